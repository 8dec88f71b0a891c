#include "kestrel/core/image_files.hpp"
#include "kestrel/core/imaging.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace kestrel::core {
namespace {

using test::FakeImagingReader;
using test::kAlways;

constexpr std::uint64_t kChunk = 4096;
// Three whole chunks and a short one.
constexpr std::uint64_t kCapacity = 3 * kChunk + 1024;
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const SourceError kBadSector =
    SourceError::io("Input/output error (os error 5)", IoErrorKind::Uncategorized);
const SourceError kTimeout = SourceError::io("timed out (os error 110)", IoErrorKind::TimedOut);

ImagingOptions options(bool allow_resume = true, bool fallback = true) {
    return ImagingOptions{kChunk, 2, allow_resume, fallback};
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    return platform::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Records every callback; asks to stop at one progress call, fails the sink at one store.
struct Calls {
    std::vector<std::uint64_t> progress;
    std::vector<ImageCheckpoint> stored;
    std::optional<std::size_t> cancel_at;
    std::optional<std::size_t> fail_store_at;

    ProgressCallback on_progress() {
        return [this](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, kCapacity);
            progress.push_back(done);
            return cancel_at && progress.size() - 1 == *cancel_at;
        };
    }
    CheckpointSink sink() {
        return [this](const ImageCheckpoint& c) -> Result<void, RecoveryError> {
            if (fail_store_at && stored.size() == *fail_store_at) {
                return err(
                    RecoveryError::io(IoError::custom(IoErrorKind::StorageFull, "disk full")));
            }
            stored.push_back(c);
            return Ok{};
        };
    }
};

// A source whose faults exercise retries, zero-filling and merging across a chunk boundary.
struct Fixture {
    DeviceIdentity identity = test::usb_identity(kCapacity);
    std::vector<std::uint8_t> data = test::pattern_bytes(kCapacity);

    FakeImagingReader reader() const {
        FakeImagingReader r(identity, data);
        r.faults = {
            {kChunk - 512, kAlways, kBadSector}, // last sector of chunk 0 ...
            {kChunk, kAlways, kBadSector},       // ... touches the first of chunk 1
            {2 * kChunk, kAlways, kTimeout},     {2 * kChunk + 1536, kAlways, kBadSector},
            {3 * kChunk, 2, kBadSector}, // recovers on the last retry
        };
        return r;
    }
    std::vector<ReadErrorRange> expected_errors() const {
        return {{kChunk - 512, 1024, display_source_error(kBadSector)},
                {2 * kChunk, 512, display_source_error(kTimeout)},
                {2 * kChunk + 1536, 512, display_source_error(kBadSector)}};
    }
    std::vector<std::uint8_t> expected_image() const {
        auto out = data;
        for (const auto& r : expected_errors()) {
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r.offset), r.length, 0);
        }
        return out;
    }
};

Result<ImageResult, RecoveryError> run(ImagingReader& reader, const std::filesystem::path& path,
                                       Calls& calls,
                                       const std::optional<ImageCheckpoint>& checkpoint = {},
                                       const ImagingOptions& opts = options()) {
    return create_image(reader, path, opts, checkpoint, calls.on_progress(), calls.sink());
}

std::string text_of(const Result<ImageResult, RecoveryError>& r) {
    return r ? "ok" : display_recovery_error(r.error());
}

// The partial image on disk is what its last checkpoint says.
void expect_agree(const std::filesystem::path& path, const ImageCheckpoint& last,
                  const DeviceIdentity& id) {
    const auto bytes = test::read_file(path);
    EXPECT_EQ(bytes.size(), last.bytes_written);
    EXPECT_EQ(hex_of(bytes), last.image_prefix_sha256);
    EXPECT_TRUE(validate_image_checkpoint(last, id, bytes.size()));
}

TEST(CreateImage, CallbackOrderOfAFreshRun) {
    test::TempDir dir;
    const auto data = test::pattern_bytes(3 * kChunk);
    FakeImagingReader reader(test::usb_identity(3 * kChunk), data);
    std::vector<std::uint64_t> progress;
    std::vector<ImageCheckpoint> stored;
    const auto result = create_image(
        reader, dir / "a.img", options(), std::nullopt,
        [&](std::uint64_t done, std::uint64_t) { return progress.push_back(done), false; },
        [&](const ImageCheckpoint& c) -> Result<void, RecoveryError> {
            // Each store comes before the progress call of its step.
            EXPECT_EQ(progress.size(), 2 * stored.size());
            stored.push_back(c);
            return Ok{};
        });
    ASSERT_TRUE(result) << display_recovery_error(result.error());
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 0, 4096, 4096, 8192, 8192, 12288}));
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].image_prefix_sha256, kEmptySha);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].bytes_written, i * kChunk);
        EXPECT_EQ(stored[i], build_image_checkpoint(reader.identity(), i * kChunk,
                                                    hex_of(std::span(data).first(i * kChunk)), {}));
    }
    EXPECT_EQ(*result, (ImageResult{3 * kChunk, 3 * kChunk, 0, hex_of(data), true, {}}));
    EXPECT_EQ(test::read_file(dir / "a.img"), data);
    EXPECT_EQ(reader.reads, 3u);
}

// The drive is told which range comes next before the chunk in hand is written and checkpointed,
// never past its end; the bytes are what they are without the hints.
TEST(CreateImage, TellsTheDriveWhichRangeComesNext) {
    test::TempDir dir;
    const auto data = test::pattern_bytes(kCapacity);
    FakeImagingReader reader(test::usb_identity(kCapacity), data);
    Calls calls;
    const auto result = run(reader, dir / "a.img", calls);
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(test::read_file(dir / "a.img"), data);
    ASSERT_EQ(reader.log.size(), 4u);
    for (std::size_t i = 0; i < reader.log.size(); ++i) {
        const auto [offset, length] = reader.log[i];
        // Hinted before this read: after the previous one (or before any), and before its store.
        const auto hinted = std::any_of(
            reader.read_aheads.begin(), reader.read_aheads.end(), [&](const auto& hint) {
                const auto [reads_before, at, span] = hint;
                return reads_before == i && at <= offset && at + span >= offset + length;
            });
        EXPECT_TRUE(hinted) << "chunk at " << offset;
    }
    for (const auto& [reads_before, at, span] : reader.read_aheads) {
        EXPECT_GT(span, 0u);
        EXPECT_LE(at + span, kCapacity);
    }
}

TEST(CreateImage, ZeroFillsSectorsThatFailWithIoOnEveryAttempt) {
    test::TempDir dir;
    const Fixture f;
    auto reader = f.reader();
    Calls calls;
    const auto result = run(reader, dir / "a.img", calls);
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(result->read_errors, f.expected_errors());
    EXPECT_EQ(result->bytes_written, kCapacity);
    EXPECT_EQ(result->sha256, hex_of(f.expected_image()));
    EXPECT_EQ(test::read_file(dir / "a.img"), f.expected_image());
    EXPECT_EQ(calls.stored.back().read_errors, f.expected_errors());
    // Three attempts of the chunk, then three of the failing sector.
    const auto attempts = std::count_if(reader.log.begin(), reader.log.end(), [](const auto& e) {
        return e.first <= kChunk - 512 && kChunk - 512 < e.first + e.second;
    });
    EXPECT_EQ(attempts, 6);
}

TEST(CreateImage, ReadFailuresThatEndTheRun) {
    const Fixture f;
    struct Case {
        std::string name;
        std::function<void(FakeImagingReader&)> script;
        ImagingOptions opts;
        std::string text;
        std::uint64_t left_at;
    };
    const Case cases[] = {
        {"disconnect", [](auto& r) { r.faults.clear(), r.disconnect_after = 2; }, options(),
         "device disconnected during read", 2 * kChunk},
        {"disconnect in a sector",
         [](auto& r) {
             r.faults = {{kChunk + 512, kAlways, SourceError::disconnected()}};
         },
         options(), "device disconnected during read", kChunk},
        {"other drive answers", [](auto& r) { r.faults.clear(), r.swapped_after = 1; }, options(),
         "device identity mismatch: serial_number", kChunk},
        {"fallback off", [](auto&) {}, options(true, false),
         "source I/O error (Uncategorized): Input/output error (os error 5)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto reader = f.reader();
        c.script(reader);
        Calls calls;
        const auto result = run(reader, dir / "a.img", calls, std::nullopt, c.opts);
        EXPECT_EQ(text_of(result), c.text);
        ASSERT_FALSE(calls.stored.empty());
        EXPECT_EQ(calls.stored.back().bytes_written, c.left_at);
        expect_agree(dir / "a.img", calls.stored.back(), f.identity);

        // The same drive, back in working order, finishes the image.
        FakeImagingReader healthy(f.identity, f.data);
        Calls again;
        const auto resumed = run(healthy, dir / "a.img", again, calls.stored.back());
        ASSERT_TRUE(resumed) << text_of(resumed);
        EXPECT_EQ(resumed->resumed_from, c.left_at);
        EXPECT_EQ(resumed->sha256, hex_of(test::read_file(dir / "a.img")));
    }
}

TEST(CreateImage, CancelAtEveryCancelPointThenResumeMatchesAnUninterruptedRun) {
    const Fixture f;
    test::TempDir ref_dir;
    auto ref_reader = f.reader();
    Calls ref_calls;
    const auto reference = run(ref_reader, ref_dir / "a.img", ref_calls);
    ASSERT_TRUE(reference);
    const std::size_t points = ref_calls.progress.size(); // 1 + 2 per chunk

    for (std::size_t at = 0; at < points; ++at) {
        SCOPED_TRACE(at);
        test::TempDir dir;
        auto reader = f.reader();
        Calls calls;
        calls.cancel_at = at;
        EXPECT_EQ(text_of(run(reader, dir / "a.img", calls)), "operation cancelled");
        ASSERT_FALSE(calls.stored.empty());
        expect_agree(dir / "a.img", calls.stored.back(), f.identity);

        auto reader2 = f.reader();
        Calls resumed_calls;
        const auto resumed = run(reader2, dir / "a.img", resumed_calls, calls.stored.back());
        ASSERT_TRUE(resumed) << text_of(resumed);
        EXPECT_EQ(resumed->resumed_from, calls.stored.back().bytes_written);
        EXPECT_EQ(resumed->sha256, reference->sha256);
        EXPECT_EQ(resumed->read_errors, reference->read_errors);
        EXPECT_EQ(test::read_file(dir / "a.img"), test::read_file(ref_dir / "a.img"));
        if (at + 1 == points) { // cancelled with the last chunk: nothing left to image
            EXPECT_EQ(resumed->resumed_from, kCapacity);
            EXPECT_EQ(resumed_calls.progress, std::vector<std::uint64_t>{kCapacity});
            // Only the first and the last whole chunk are read again, to compare with the image.
            for (const auto& [offset, length] : reader2.log) {
                EXPECT_TRUE(offset + length <= kChunk ||
                            (offset >= 2 * kChunk && offset + length <= 3 * kChunk))
                    << offset;
            }
        }
    }

    // One chunk per run, each run resuming the last.
    test::TempDir dir;
    std::optional<ImageCheckpoint> checkpoint;
    for (int runs = 1;; ++runs) {
        ASSERT_LE(runs, 5);
        auto reader = f.reader();
        Calls calls;
        calls.cancel_at = 2; // after the first chunk's checkpoint
        const auto result = run(reader, dir / "a.img", calls, checkpoint);
        if (result) {
            EXPECT_EQ(result->sha256, reference->sha256);
            EXPECT_EQ(result->read_errors, reference->read_errors);
            break;
        }
        checkpoint = calls.stored.back();
    }
    EXPECT_EQ(test::read_file(dir / "a.img"), test::read_file(ref_dir / "a.img"));
}

TEST(CreateImage, RefusesAPartialImageThatDoesNotProveItsSource) {
    const Fixture f;
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&, std::optional<ImageCheckpoint>&)> edit;
        std::string serial;
        std::string text;
    };
    const auto append = [](const std::filesystem::path& p, std::size_t n) {
        auto bytes = test::read_file(p);
        bytes.resize(bytes.size() + n, 0);
        test::write_file(p, bytes);
    };
    const Case cases[] = {
        {"checkpoint edited by hand", [](const auto&, auto& c) { c->bytes_written = 0; }, "SN-0001",
         "invalid structure: image checkpoint length does not match partial image"},
        {"checkpoint and image both cut by hand",
         [](const auto& p, auto& c) {
             c->bytes_written = kChunk + 512; // still covers the read-error range
             std::filesystem::resize_file(p, kChunk + 512);
         },
         "SN-0001", "checksum mismatch: image checkpoint"},
        {"prefix changed on disk",
         [](const auto& p, auto&) {
             auto bytes = test::read_file(p);
             bytes[100] ^= 0x01;
             test::write_file(p, bytes);
         },
         "SN-0001", "checksum mismatch: partial image prefix does not match checkpoint"},
        {"checkpoint of another drive", [](const auto&, auto&) {}, "SN-0002",
         "invalid structure: image checkpoint source identity mismatch"},
        {"image longer than its checkpoint by more than a chunk",
         [&](const auto& p, auto&) { append(p, kChunk + 512); }, "SN-0001",
         "invalid structure: image checkpoint length does not match partial image"},
        {"no checkpoint", [](const auto&, auto& c) { c.reset(); }, "SN-0001",
         "invalid structure: partial image checkpoint is required for resume"},
        {"not whole sectors",
         [&](const auto& p, auto& c) {
             append(p, 100);
             c.reset();
         },
         "SN-0001", "invalid structure: partial image is not sector aligned"},
        {"unconfirmed tail of another drive's checkpoint",
         [&](const auto& p, auto&) { append(p, 512); }, "SN-0002",
         "invalid structure: image checkpoint source identity mismatch"},
        {"longer than the source", [&](const auto& p, auto&) { append(p, kCapacity); }, "SN-0001",
         "byte range exceeds source: offset=0 length=" + std::to_string(2 * kChunk + kCapacity) +
             " capacity=" + std::to_string(kCapacity)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto first = f.reader();
        Calls calls;
        calls.cancel_at = 4; // two chunks on disk
        ASSERT_EQ(text_of(run(first, dir / "a.img", calls)), "operation cancelled");
        std::optional<ImageCheckpoint> checkpoint = calls.stored.back();
        c.edit(dir / "a.img", checkpoint);
        const auto before = test::read_file(dir / "a.img");

        FakeImagingReader reader(test::usb_identity(kCapacity, 512, c.serial), f.data);
        Calls again;
        EXPECT_EQ(text_of(run(reader, dir / "a.img", again, checkpoint)), c.text);
        EXPECT_EQ(reader.reads, 0u);
        EXPECT_TRUE(again.stored.empty());
        EXPECT_EQ(test::read_file(dir / "a.img"), before);
    }
}

TEST(CreateImage, DestinationAndOptionChecks) {
    const Fixture f;
    test::TempDir dir;
    Calls calls;
    auto reader = f.reader();

    test::write_file(dir / "taken.img", {1, 2, 3});
    EXPECT_EQ(text_of(run(reader, dir / "taken.img", calls, std::nullopt, options(false))),
              "destination already exists");
    EXPECT_EQ(test::read_file(dir / "taken.img"), (std::vector<std::uint8_t>{1, 2, 3}));

    for (const std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{1000}}) {
        EXPECT_EQ(text_of(create_image(reader, dir / "x.img", {chunk, 2, true, true}, std::nullopt,
                                       calls.on_progress(), calls.sink())),
                  "invalid structure: image chunk size must be a non-zero sector multiple");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x.img"));
    EXPECT_EQ(reader.reads, 0u);

    // A checkpoint for a destination that did not exist: created empty, then refused.
    const auto stale = build_image_checkpoint(f.identity, kChunk, kEmptySha, {});
    EXPECT_EQ(text_of(run(reader, dir / "new.img", calls, stale)),
              "invalid structure: image checkpoint length does not match partial image");
    EXPECT_TRUE(std::filesystem::exists(dir / "new.img"));
    EXPECT_EQ(std::filesystem::file_size(dir / "new.img"), 0u);

    // An empty file without checkpoint is imaged from the start.
    test::write_file(dir / "empty.img", {});
    const auto fresh = run(reader, dir / "empty.img", calls);
    ASSERT_TRUE(fresh) << text_of(fresh);
    EXPECT_EQ(fresh->resumed_from, 0u);
    EXPECT_EQ(test::read_file(dir / "empty.img"), f.expected_image());

    std::vector<std::uint8_t> odd(1000);
    EXPECT_EQ(
        display_recovery_error(
            read_chunk_by_sectors(reader, 0, odd, 512, 2, calls.stored.back().read_errors).error()),
        "invalid structure: image read-error fallback requires sector-aligned chunks");
}

TEST(CreateImage, AFailingSinkEndsTheRunAndTheUnconfirmedChunkIsCutOnResume) {
    const Fixture f;
    test::TempDir dir;
    auto reader = f.reader();
    Calls calls;
    calls.fail_store_at = 2; // the store after the second chunk
    EXPECT_EQ(text_of(run(reader, dir / "a.img", calls)), "I/O error: disk full");
    EXPECT_EQ(calls.progress, (std::vector<std::uint64_t>{0, 0, kChunk, kChunk}));
    EXPECT_EQ(std::filesystem::file_size(dir / "a.img"), 2 * kChunk);

    auto again = f.reader();
    Calls resumed;
    const auto result = run(again, dir / "a.img", resumed, calls.stored.back());
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(result->resumed_from, kChunk);
    EXPECT_EQ(resumed.stored.front().bytes_written, kChunk);
    EXPECT_EQ(result->read_errors, f.expected_errors());
    EXPECT_EQ(test::read_file(dir / "a.img"), f.expected_image());
}

// A kill between a write and its checkpoint leaves up to one chunk (or part of one) that no
// checkpoint confirms; it is cut off and read again.
TEST(CreateImage, ResumesAfterAnUnconfirmedTail) {
    const Fixture f;
    for (const std::uint64_t tail : {std::uint64_t{100}, std::uint64_t{512}, kChunk}) {
        SCOPED_TRACE(tail);
        test::TempDir dir;
        auto first = f.reader();
        Calls calls;
        calls.cancel_at = 2; // one chunk on disk
        ASSERT_EQ(text_of(run(first, dir / "a.img", calls)), "operation cancelled");
        auto bytes = test::read_file(dir / "a.img");
        bytes.resize(bytes.size() + tail, 0xEE);
        test::write_file(dir / "a.img", bytes);

        auto reader = f.reader();
        Calls again;
        const auto result = run(reader, dir / "a.img", again, calls.stored.back());
        ASSERT_TRUE(result) << text_of(result);
        EXPECT_EQ(result->resumed_from, kChunk);
        EXPECT_EQ(test::read_file(dir / "a.img"), f.expected_image());
    }
}

TEST(CreateImage, ResumeRefusesAnotherCardWithTheSameIdentity) {
    const Fixture f;
    test::TempDir dir;
    auto first = f.reader();
    Calls calls;
    calls.cancel_at = 6; // three chunks on disk
    ASSERT_EQ(text_of(run(first, dir / "a.img", calls)), "operation cancelled");
    const auto before = test::read_file(dir / "a.img");

    struct Case {
        std::string name;
        std::uint64_t changed_byte;
        std::string text;
    };
    const std::string refused = "checksum mismatch: drive content does not match the partial "
                                "image; this is not the drive imaged before";
    const Case cases[] = {
        {"first chunk differs", 10, refused},
        {"last whole chunk differs", 2 * kChunk + 2048, refused},
        {"only a sector recorded as unreadable differs", kChunk - 100, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = f.data;
        other[c.changed_byte] ^= 0xFF;
        FakeImagingReader reader(f.identity, other);
        reader.faults = f.reader().faults;
        Calls again;
        EXPECT_EQ(text_of(run(reader, dir / "a.img", again, calls.stored.back())), c.text);
        if (c.text != "ok") {
            EXPECT_TRUE(again.stored.empty());
            EXPECT_EQ(test::read_file(dir / "a.img"), before);
        }
    }
}

TEST(ImageResult, JsonMembersInDeclaredOrder) {
    const ImageResult r{1024, 1024, 512, kEmptySha, true, {{0, 512, "bad"}}};
    EXPECT_EQ(
        serialize_image_result(r).dump(),
        "{\"source_capacity\":1024,\"bytes_written\":1024,\"resumed_from\":512,\"sha256\":\"" +
            kEmptySha +
            "\",\"complete\":true,\"read_errors\":[{\"offset\":0,\"length\":512,\"error\":"
            "\"bad\"}]}");
}

// The lock a run holds on its image: a second one on the same file, by any name, is refused;
// the empty file made for a lock goes with it unless the run reached the image.
TEST(ImageOutputLock, HoldsTheImageForOneRunOnly) {
    namespace fs = std::filesystem;
    DestinationTexts texts;
    texts.output_in_use = "in use: ";
    test::TempDir dir;
    {
        auto first = lock_image_output(dir / "usb.img", texts);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->created());
        EXPECT_EQ(fs::file_size(dir / "usb.img"), 0U);
#ifndef _WIN32
        fs::create_symlink(dir / "usb.img", dir / "alias.img");
        const auto alias = lock_image_output(dir / "alias.img", texts);
        ASSERT_FALSE(alias);
        EXPECT_EQ(alias.error(), "in use: " + platform::path_text(dir / "alias.img"));
        fs::remove(dir / "alias.img");
#endif
        const auto second = lock_image_output(dir / "usb.img", texts);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "in use: " + platform::path_text(dir / "usb.img"));
    }
    EXPECT_FALSE(fs::exists(dir / "usb.img"));

    for (const bool kept : {false, true}) {
        {
            auto lock = lock_image_output(dir / "usb.img", texts);
            ASSERT_TRUE(lock) << lock.error();
            EXPECT_TRUE(lock->created());
            if (kept) {
                lock->keep();
            }
            test::write_file(dir / "usb.img", {1, 2, 3}); // the engine's own writes pass
        }
        EXPECT_EQ(fs::exists(dir / "usb.img"), kept);
    }
    {
        // Made before the lock: never removed by it.
        auto lock = lock_image_output(dir / "usb.img", texts);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_FALSE(lock->created());
    }
    EXPECT_EQ(test::read_file(dir / "usb.img"), (std::vector<std::uint8_t>{1, 2, 3}));
}

} // namespace
} // namespace kestrel::core
