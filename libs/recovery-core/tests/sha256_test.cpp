/*
 * Checks sha256_hex against fixed input/digest pairs, and checks that the incremental Sha256 state
 * keeps hashing after finish_copy and after a move.
 */
#include "kestrel/core/platform/sha256.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kestrel::core::platform {
namespace {

TEST(Sha256, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, hex] : cases) {
        // Streaming the input size rather than the input keeps a failure on the million-byte case
        // readable.
        EXPECT_EQ(sha256_hex(input), hex) << input.size();
    }
}

TEST(Sha256, FinishingACopyLeavesTheDigestRunning) {
    Sha256 state;
    state.update(std::string_view("a"));
    EXPECT_EQ(to_hex(state.finish_copy()), sha256_hex("a"));
    state.update(std::string_view("bc"));
    EXPECT_EQ(to_hex(state.finish_copy()), sha256_hex("abc"));
    // A repeated finish_copy with no update between must match, so finishing does not alter the
    // state.
    EXPECT_EQ(to_hex(state.finish_copy()), sha256_hex("abc"));

    // The moved-to state carries the bytes already fed, so "d" extends "abc".
    Sha256 moved = std::move(state);
    moved.update(std::string_view("d"));
    EXPECT_EQ(to_hex(moved.finish_copy()), sha256_hex("abcd"));
}

} // namespace
} // namespace kestrel::core::platform
