/*
 * Computes SHA-256 incrementally through Windows CNG. State owns the algorithm provider and the
 * hash object, and its destructor releases them in the reverse order of creation. Any failing CNG
 * status aborts the process, so update and finish_copy return no error. finish_copy reads the
 * digest from a duplicate, which leaves the running hash open for further update calls.
 */
#ifdef _WIN32
#include "kestrel/core/platform/sha256.hpp"

#include <cstdlib>
#include <limits>
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

namespace kestrel::core::platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

namespace {
void check(NTSTATUS status) {
    // Negative NTSTATUS values are errors; zero and positive ones, including informational codes,
    // pass.
    if (status < 0) {
        std::abort();
    }
}
} // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    check(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    // A null object buffer lets CNG own the hash object's memory.
    check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a ULONG length, so a larger span is fed in pieces of at most this size;
    // with a 32-bit ULONG, a 5 GiB span takes two calls.
    constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const std::size_t n = bytes.size() < kMaxPiece ? bytes.size() : kMaxPiece;
        // BCryptHashData takes a non-const pointer but does not write through it.
        check(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n),
                             0));
        bytes = bytes.subspan(n);
    }
}

Sha256Digest Sha256::finish_copy() const {
    BCRYPT_HASH_HANDLE copy = nullptr;
    // Finishing closes a hash for further data, so the duplicate is finished instead and this
    // object can go on hashing.
    check(BCryptDuplicateHash(state_->hash, &copy, nullptr, 0, 0));
    Sha256Digest out{};
    const NTSTATUS status = BCryptFinishHash(copy, out.data(), static_cast<ULONG>(out.size()), 0);
    // The duplicate is released before the status is checked, so it is freed on success and is not
    // left open when the call fails.
    BCryptDestroyHash(copy);
    check(status);
    return out;
}

} // namespace kestrel::core::platform
#endif
