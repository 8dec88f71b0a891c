#include "kestrel/core/bytes.hpp"
#include "kestrel/core/image_files.hpp"
#include "kestrel/core/imaging.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/held_by_another_run.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_cut.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include "support/fuse_folder.hpp"
#endif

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
    std::uint64_t expected_total = kCapacity;
    std::vector<std::uint64_t> progress;
    std::vector<ImageCheckpoint> stored;
    std::optional<std::size_t> cancel_at;
    std::optional<std::size_t> fail_store_at;

    ProgressCallback on_progress() {
        return [this](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, expected_total);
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

// The drive is told about every chunk before it is read, each byte once and never past its end;
// the bytes are what they are without the hints.
TEST(CreateImage, TellsTheDriveWhichRangeComesNext) {
    test::TempDir dir;
    // Longer than the window, so that it moves.
    constexpr std::uint64_t kLong = 40 * kChunk + 1024;
    const auto data = test::pattern_bytes(kLong);
    FakeImagingReader reader(test::usb_identity(kLong), data);
    Calls calls;
    calls.expected_total = kLong;
    const auto result = run(reader, dir / "a.img", calls);
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(test::read_file(dir / "a.img"), data);
    ASSERT_EQ(reader.log.size(), 41u);
    for (std::size_t i = 0; i < reader.log.size(); ++i) {
        const auto [offset, length] = reader.log[i];
        const auto hinted = std::any_of(
            reader.read_aheads.begin(), reader.read_aheads.end(), [&](const auto& hint) {
                const auto [reads_before, at, span] = hint;
                return reads_before <= i && at <= offset && at + span >= offset + length;
            });
        EXPECT_TRUE(hinted) << "chunk at " << offset;
    }
    std::uint64_t next = 0;
    for (const auto& [reads_before, at, span] : reader.read_aheads) {
        EXPECT_EQ(at, next);
        EXPECT_GT(span, 0u);
        next = at + span;
    }
    EXPECT_EQ(next, kLong);
    EXPECT_GT(reader.read_aheads.size(), 1u);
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

// A run stopped after two chunks at `path`; its last checkpoint.
ImageCheckpoint two_chunks_imaged(const Fixture& f, const std::filesystem::path& path) {
    auto first = f.reader();
    Calls calls;
    calls.cancel_at = 4;
    EXPECT_EQ(text_of(run(first, path, calls)), "operation cancelled");
    return calls.stored.back();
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
        {"checkpoint raised by hand", [](const auto&, auto& c) { c->bytes_written = 3 * kChunk; },
         "SN-0001", "invalid structure: image checkpoint length does not match partial image"},
        // Shorter than the image, as a tail left unconfirmed would make it: still sealed.
        {"checkpoint lowered by hand",
         [](const auto&, auto& c) { c->bytes_written = kChunk + 512; }, "SN-0001",
         "checksum mismatch: image checkpoint"},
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
        std::optional<ImageCheckpoint> checkpoint = two_chunks_imaged(f, dir / "a.img");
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

// A two-step store sees each checkpoint staged, then published, never two stages in a row; a
// failure in either step ends the run with it, and nothing is published after it.
TEST(CreateImage, AStoreInTwoStepsStagesThenPublishesEachCheckpoint) {
    struct Store final : CheckpointStore {
        std::vector<std::string> steps;
        std::optional<std::string> fail;
        Result<void, RecoveryError> step(std::string name) {
            steps.push_back(name);
            if (fail == name) {
                return err(RecoveryError::io(IoError::custom(IoErrorKind::StorageFull, name)));
            }
            return Ok{};
        }
        Result<void, RecoveryError> stage(const ImageCheckpoint& c) override {
            return step("stage " + std::to_string(c.bytes_written));
        }
        Result<void, RecoveryError> publish() override { return step("publish"); }
    };
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases{
        {std::nullopt, 10}, {"stage 4096", 3}, {"publish", 2}};
    for (const auto& [fail, steps] : cases) {
        SCOPED_TRACE(fail.value_or("none"));
        test::TempDir dir;
        const auto data = test::pattern_bytes(kCapacity);
        FakeImagingReader reader(test::usb_identity(kCapacity), data);
        Store store;
        store.fail = fail;
        const auto result = create_image(
            reader, dir / "a.img", options(), std::nullopt,
            [](std::uint64_t, std::uint64_t) { return false; }, store);
        EXPECT_EQ(result.has_value(), !fail);
        ASSERT_EQ(store.steps.size(), steps);
        for (std::size_t i = 0; i < steps; ++i) {
            EXPECT_EQ(store.steps[i].starts_with("stage"), i % 2 == 0) << store.steps[i];
        }
        if (!fail) {
            EXPECT_EQ(store.steps[8], "stage " + std::to_string(kCapacity));
        }
    }
}

// A kill between a write and its checkpoint leaves a chunk (or part of one) that no checkpoint
// confirms, a power cut several, up to the whole rest of the image; it is cut off and read again.
TEST(CreateImage, ResumesAfterAnUnconfirmedTail) {
    const Fixture f;
    for (const std::uint64_t tail :
         {std::uint64_t{100}, std::uint64_t{512}, kChunk, kChunk + 512, kCapacity - kChunk}) {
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

// A run killed after its last chunk, before its result was written, leaves a checkpoint over the
// whole drive: the next run checks the image against it and reports it without reading the drive.
TEST(CreateImage, AFinishedImageWithItsCheckpointIsReportedWithoutReadingTheDrive) {
    const Fixture f;
    test::TempDir dir;
    auto first = f.reader();
    Calls calls;
    const auto finished = run(first, dir / "a.img", calls);
    ASSERT_TRUE(finished) << text_of(finished);
    const ImageCheckpoint last = calls.stored.back();
    ASSERT_EQ(last.bytes_written, kCapacity);

    auto reader = f.reader();
    Calls again;
    const auto r = run(reader, dir / "a.img", again, last);
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(reader.reads, 0u);
    EXPECT_EQ(r->resumed_from, kCapacity);
    EXPECT_EQ(r->sha256, finished->sha256);
    EXPECT_EQ(r->read_errors, f.expected_errors());
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(again.progress, (std::vector<std::uint64_t>{kCapacity}));
    EXPECT_EQ(again.stored, (std::vector<ImageCheckpoint>{last}));

    // Changed since: refused by its digest, still without a read.
    auto bytes = test::read_file(dir / "a.img");
    bytes[kChunk + 7] ^= 0x01;
    test::write_file(dir / "a.img", bytes);
    auto other = f.reader();
    Calls refused;
    EXPECT_EQ(text_of(run(other, dir / "a.img", refused, last)),
              "checksum mismatch: partial image prefix does not match checkpoint");
    EXPECT_EQ(other.reads, 0u);
}

// Cards of one make: the same partition table (one volume at 4 MiB) and the same bytes where a
// run stopped, different only in one structure of the volume or in one chunk of the content.
struct CardLayout {
    static constexpr std::uint64_t mib = 1048576;
    static constexpr std::uint64_t capacity = 42 * mib;
    static constexpr std::uint64_t prefix = 40 * mib; // 40 chunks: 16 spread ones miss 4, 8, 12, 14
    static constexpr std::uint64_t volume = 4 * mib;

    // FAT32: 4 KiB clusters, 32 reserved sectors, two FATs of 2 MiB: the root folder (cluster 2)
    // starts at 8 MiB + 16 KiB.
    static std::vector<std::uint8_t> fat32() {
        auto bytes = with_table(0x0C);
        const std::span<std::uint8_t> boot(bytes.data() + volume, 512);
        put(boot, 3, "MSWIN4.1");
        store_le<std::uint16_t>(boot, 11, 512);
        boot[13] = 8;
        store_le<std::uint16_t>(boot, 14, 32);
        boot[16] = 2;
        store_le<std::uint16_t>(boot, 19, 0);
        store_le<std::uint32_t>(boot, 32, static_cast<std::uint32_t>((capacity - volume) / 512));
        store_le<std::uint32_t>(boot, 36, 4096);
        store_le<std::uint32_t>(boot, 44, 2);
        put(boot, 82, "FAT32   ");
        boot[510] = 0x55;
        boot[511] = 0xAA;
        return bytes;
    }
    static constexpr std::uint64_t fat32_root = 8 * mib + 16384;

    // exFAT: 4 KiB clusters, the heap at 12 MiB; the allocation bitmap is cluster 2, the root
    // folder cluster 514 (at 14 MiB), whose second entry lists the bitmap.
    static std::vector<std::uint8_t> exfat() {
        auto bytes = with_table(0x07);
        const std::span<std::uint8_t> boot(bytes.data() + volume, 512);
        put(boot, 3, "EXFAT   ");
        store_le<std::uint32_t>(boot, 80, 128);
        store_le<std::uint32_t>(boot, 88, 16384);
        store_le<std::uint32_t>(boot, 92, 8192);
        store_le<std::uint32_t>(boot, 96, 514);
        boot[108] = 9;
        boot[109] = 3;
        const std::span<std::uint8_t> root(bytes.data() + exfat_root, 512);
        root[0] = 0x83;
        root[32] = 0x81;
        store_le<std::uint32_t>(root, 32 + 20, 2);
        store_le<std::uint64_t>(root, 32 + 24, 1024);
        return bytes;
    }
    static constexpr std::uint64_t exfat_bitmap = 12 * mib;
    static constexpr std::uint64_t exfat_root = 14 * mib;

  private:
    static void put(std::span<std::uint8_t> at, std::size_t offset, std::string_view text) {
        std::copy(text.begin(), text.end(), at.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    static std::vector<std::uint8_t> with_table(std::uint8_t type) {
        auto bytes = test::pattern_bytes(capacity, 7);
        const std::span<std::uint8_t> mbr(bytes.data(), 512);
        std::fill(mbr.begin() + 446, mbr.end(), std::uint8_t{0});
        mbr[446 + 4] = type;
        store_le<std::uint32_t>(mbr, 446 + 8, static_cast<std::uint32_t>(volume / 512));
        store_le<std::uint32_t>(mbr, 446 + 12,
                                static_cast<std::uint32_t>((capacity - volume) / 512));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        return bytes;
    }
};

TEST(CreateImage, ResumeComparesTheVolumesStructuresAndChunksSpreadOverThePrefix) {
    using L = CardLayout;
    const std::string refused = "checksum mismatch: drive content does not match the partial "
                                "image; this is not the drive imaged before";
    const std::vector<std::uint8_t> fat32 = L::fat32(), exfat = L::exfat();
    struct Case {
        std::string name;
        const std::vector<std::uint8_t>& card;
        std::uint64_t changed_byte;
        std::string text;
    };
    const Case cases[] = {
        {"the same card", fat32, L::capacity - 1, "ok"},
        {"only a middle chunk differs", fat32, 20 * L::mib + 4321, refused},
        {"only the volume boot sector at 4 MiB differs", fat32, L::volume + 67, refused},
        {"only the FAT32 root folder differs", fat32, L::fat32_root + 40, refused},
        {"only the exFAT allocation bitmap differs", exfat, L::exfat_bitmap + 3, refused},
        {"only the exFAT root folder differs", exfat, L::exfat_root + 100, refused},
    };
    const DeviceIdentity id = test::usb_identity(L::capacity);
    const ImagingOptions opts{L::mib, 2, true, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a run stopped at the prefix left, and a power cut two chunks that no checkpoint
        // confirms: they stay until the drive is proved.
        const auto prefix_end = c.card.begin() + static_cast<std::ptrdiff_t>(L::prefix);
        const std::vector<std::uint8_t> partial(c.card.begin(), prefix_end + 2 * L::mib);
        const ImageCheckpoint checkpoint =
            build_image_checkpoint(id, L::prefix, hex_of(std::span(c.card).first(L::prefix)), {});
        test::TempDir dir;
        test::write_file(dir / "a.img", partial);

        auto other = c.card;
        other[c.changed_byte] ^= 0xFF;
        FakeImagingReader reader(id, other);
        Calls again;
        again.expected_total = L::capacity;
        EXPECT_EQ(text_of(run(reader, dir / "a.img", again, checkpoint, opts)), c.text);
        if (c.text == "ok") {
            EXPECT_EQ(test::read_file(dir / "a.img"), other);
        } else {
            EXPECT_TRUE(again.stored.empty());
            EXPECT_EQ(test::read_file(dir / "a.img"), partial);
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

// The folder a run holds is where its files go, whatever its name leads to by then.
#ifndef _WIN32
TEST(HeldImageRun, TheRunsFilesStayInTheFolderItHolds) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "stick");
    const std::vector<std::uint8_t> data = test::pattern_bytes(4096 * 3);
    test::StickMachine m(data, dir.path());
    m.place(dir / "stick", test::StickMachine::stick, 1 << 30);
    const auto files = image_run_files(dir / "out" / "usb.img", true);
    ASSERT_TRUE(files);
    DestinationTexts texts;
    texts.same_disk = "same disk";
    auto run = hold_image_run(m.os, test::StickMachine::stick, *files, texts);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->created());
    fs::rename(dir / "out", dir / "out.moved");
    fs::create_directory_symlink(dir / "stick", dir / "out");

    CheckpointFile checkpoints(run->folder(), run->checkpoint_name());
    FakeImagingReader reader(test::usb_identity(data.size()), data);
    const auto result = create_image(
        reader, run->image(), ImagingOptions{4096, 0, true, true}, std::nullopt,
        [](std::uint64_t, std::uint64_t) { return false; }, checkpoints);
    ASSERT_TRUE(result);
    run->keep();
    auto staged = platform::StagedReplacement::stage(run->folder(), *run->manifest_name(),
                                                     std::vector<std::uint8_t>{'{', '}'});
    ASSERT_TRUE(staged && staged->commit());
    EXPECT_EQ(test::read_file(dir / "out.moved" / "usb.img"), data);
    EXPECT_TRUE(fs::exists(dir / "out.moved" / "usb.img.partial.json"));
    EXPECT_TRUE(fs::exists(dir / "out.moved" / "usb.img.manifest.json"));
    EXPECT_TRUE(fs::is_empty(dir / "stick"));
    // Judged again, the held folder is where it lies now, not where its old name leads.
    auto again = hold_image_run(m.os, test::StickMachine::stick, *files, texts);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "same disk");
    EXPECT_TRUE(fs::is_empty(dir / "stick"));
}
#endif

#ifdef _WIN32
// On Windows the held folder cannot be moved while the run holds it.
TEST(HeldImageRun, TheHeldFolderCannotBeMoved) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::create_directories(dir / "out");
    test::StickMachine m(test::pattern_bytes(4096), dir.path());
    const auto files = image_run_files(dir / "out" / "usb.img", false);
    ASSERT_TRUE(files);
    {
        auto run = hold_image_run(m.os, test::StickMachine::stick, *files, DestinationTexts{});
        ASSERT_TRUE(run) << run.error();
        std::error_code ec;
        fs::rename(dir / "out", dir / "out.moved", ec);
        EXPECT_TRUE(ec);
        EXPECT_TRUE(fs::exists(dir / "out" / "usb.img"));
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "usb.img")); // made by the run, not kept
}

// Nor can the held image be removed, renamed or replaced: its name always names it, which is why
// the check of the name at the run's end has nothing to look at there.
TEST(HeldImageRun, TheHeldImageKeepsItsName) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    test::StickMachine m(test::pattern_bytes(4096), dir.path());
    const auto files = image_run_files(dir / "usb.img", false);
    ASSERT_TRUE(files);
    DestinationTexts texts;
    texts.output_replaced = "replaced: ";
    auto run = hold_image_run(m.os, test::StickMachine::stick, *files, texts);
    ASSERT_TRUE(run) << run.error();
    test::write_text(dir / "other", "foreign");
    std::error_code renamed, removed, replaced;
    fs::rename(dir / "usb.img", dir / "usb.img.moved", renamed);
    fs::remove(dir / "usb.img", removed);
    fs::rename(dir / "other", dir / "usb.img", replaced);
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(fs::exists(dir / "other"));
    EXPECT_TRUE(run->check_image_unchanged(texts, 0));
}

// Nor can another program write to it, cut it or extend it: it is shared for reading only.
TEST(HeldImageRun, NoOtherProgramCanWriteToTheHeldImage) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    test::StickMachine m(test::pattern_bytes(4096), dir.path());
    const auto files = image_run_files(dir / "usb.img", false);
    ASSERT_TRUE(files);
    auto run = hold_image_run(m.os, test::StickMachine::stick, *files, DestinationTexts{});
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->image().append_all(std::vector<std::uint8_t>(4096, 7)));
    // A second process appending to it, as a script would (wine's cmd reports the sharing
    // violation but exits 0 all the same).
    const std::string line = "cmd /c \"echo foreign>>" + (dir / "usb.img").string() + "\" 2>nul";
    (void)std::system(line.c_str());
    // Any handle that asks to write, whatever it shares.
    for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{FILE_APPEND_DATA}}) {
        const platform::File other(
            CreateFileW((dir / "usb.img").c_str(), access,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(other.is_open());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // A reader that lets the run write can read it.
    auto reader = platform::File::open_read(dir / "usb.img");
    ASSERT_TRUE(reader) << reader.error().text();
    std::vector<std::uint8_t> bytes(8192);
    const auto got = reader->read_at(0, bytes);
    ASSERT_TRUE(got);
    bytes.resize(static_cast<std::size_t>(*got));
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(4096, 7));
    EXPECT_TRUE(run->check_image_unchanged(DestinationTexts{}, 4096));
}

// A folder above the held one is not held: wine lets it be renamed with the image in it. The run
// ends complete only while the output as given leads to the image.
TEST(HeldImageRun, TheOutputAsGivenMustStillLeadToTheImageWritten) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        // Whether it changed anything: a system may refuse to rename a folder above an open file.
        std::function<bool(const fs::path&)> meanwhile;
        std::string fails_with; // empty: ends complete
    };
    const auto rename = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return !ec;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) { return false; }, ""},
        {"a folder above renamed away and back",
         [&](const fs::path& d) {
             return rename(d / "top", d / "top.moved") && rename(d / "top.moved", d / "top");
         },
         ""},
        {"a folder above renamed away, a new one in its place",
         [&](const fs::path& d) {
             return rename(d / "top", d / "top.moved") && fs::create_directories(d / "top" / "out");
         },
         "replaced: "},
    };
    DestinationTexts texts;
    texts.output_replaced = "replaced: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directories(dir / "top" / "out");
        test::StickMachine m(test::pattern_bytes(4096), dir.path());
        const fs::path output = dir / "top" / "out" / "usb.img";
        const auto files = image_run_files(output, false);
        ASSERT_TRUE(files);
        auto run = hold_image_run(m.os, test::StickMachine::stick, *files, texts);
        ASSERT_TRUE(run) << run.error();
        const bool changed = c.meanwhile(dir.path());
        const auto named = run->check_image_unchanged(texts, 0);
        EXPECT_EQ(named ? "ok" : named.error(), changed && !c.fails_with.empty()
                                                    ? c.fails_with + platform::path_text(output)
                                                    : "ok");
    }
}
#endif

// Between finding the image's name free and creating the image, another run may make it: the
// refusal says what is really there.
TEST(HeldImageRun, AnImageMadeBeforeItsCreateIsNamedByWhatIsThere) {
    namespace fs = std::filesystem;
    DestinationTexts texts;
    texts.output_in_use = "in use: ";
    texts.output_link_to_nothing = "link to nothing: ";
    struct Case {
        std::string name;
        std::function<void(const fs::path&, std::optional<test::HeldByAnotherRun>&)> meanwhile;
        std::string refusal; // empty: held, not made by this run
    };
    const std::vector<Case> cases{
        {"made and locked by another run",
         [](const fs::path& image, std::optional<test::HeldByAnotherRun>& other) {
             other.emplace(image);
         },
         "in use: "},
        {"made by another run, not locked yet",
         [](const fs::path& image, std::optional<test::HeldByAnotherRun>&) {
             test::write_file(image, {});
         },
         ""},
#ifndef _WIN32
        {"a link to a missing file",
         [](const fs::path& image, std::optional<test::HeldByAnotherRun>&) {
             fs::create_symlink(image.parent_path() / "missing", image);
         },
         "link to nothing: "},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::StickMachine m(test::pattern_bytes(4096), dir.path());
        const auto files = image_run_files(dir / "usb.img", false);
        ASSERT_TRUE(files);
        std::optional<test::HeldByAnotherRun> other;
        auto run = hold_image_run(m.os, test::StickMachine::stick, *files, texts,
                                  [&] { c.meanwhile(dir / "usb.img", other); });
        if (other) {
            ASSERT_EQ(other->trouble(), "");
        }
        if (c.refusal.empty()) {
            ASSERT_TRUE(run) << run.error();
            EXPECT_FALSE(run->created());
        } else {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), c.refusal + platform::path_text(dir / "usb.img"));
        }
    }
}

#ifndef _WIN32
// How one run into a folder's "usb.img" ended: whether create_image finished, and "ok" or the
// text of its failure or of the check at its end.
struct HeldRunEnd {
    bool finished = false;
    std::string text;
};
// The run of a stick holding `data`, through the image and folder it holds, kept when it ends.
HeldRunEnd run_held(const std::filesystem::path& folder, const std::vector<std::uint8_t>& data,
                    const DestinationTexts& texts, const ProgressCallback& progress) {
    test::StickMachine m(data, folder);
    const auto files = image_run_files(folder / "usb.img", false);
    if (!files) {
        return {false, files.error()};
    }
    auto run = hold_image_run(m.os, test::StickMachine::stick, *files, texts);
    if (!run) {
        return {false, run.error()};
    }
    run->keep();
    CheckpointFile checkpoints(run->folder(), run->checkpoint_name());
    FakeImagingReader reader(test::usb_identity(data.size()), data);
    const auto result =
        create_image(reader, run->image(), options(), std::nullopt, progress, checkpoints);
    if (!result) {
        return {false, run->run_error_text(result.error(), texts)};
    }
    const auto unchanged = run->check_image_unchanged(texts, result->bytes_written);
    return {true, unchanged ? "ok" : unchanged.error()};
}

// Another process moving, removing or replacing the image's name or its folder, or cutting or
// extending the image, while the run writes. A cut or an extension between two chunks stops the
// run before its next write, which would grow the image back over a cut: nothing more is written
// and the last checkpoint is the one before. When the run ends, the name must still be the entry
// the run took, the output path as given must lead to the file it wrote, and that file must be as
// long as what was written. Links only where the file system has them.
void expect_the_image_unchanged(const std::filesystem::path& folder, bool links) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        bool named_by_link; // the output name a link to a plain file at the start
        std::function<void(const fs::path&)> meanwhile; // empty: left alone
        bool needs_links;
        bool at_end = false;             // meanwhile after the last write, else after the first
        std::string ends = "replaced: "; // the failure meanwhile leads to; empty: none
    };
    const auto put = [](const fs::path& p) { test::write_text(p, "foreign"); };
    const auto move_folder = [](const fs::path& f) {
        fs::rename(f, f.string() + ".moved");
        fs::create_directory(f);
    };
    const auto resize = [](std::uint64_t length) {
        return [length](const fs::path& f) { fs::resize_file(f / "usb.img", length); };
    };
    const Case cases[] = {
        {"left alone", false, {}, false},
        {"left alone, named by a link", true, {}, true},
        {"replaced by another file", false,
         [&](const fs::path& f) {
             put(f / "other");
             fs::rename(f / "other", f / "usb.img");
         },
         false},
        {"renamed away", false,
         [](const fs::path& f) { fs::rename(f / "usb.img", f / "usb.img.moved"); }, false},
        {"removed", false, [](const fs::path& f) { fs::remove(f / "usb.img"); }, false},
        {"replaced by a link to another file", false,
         [&](const fs::path& f) {
             put(f / "other");
             fs::remove(f / "usb.img");
             fs::create_symlink(f / "other", f / "usb.img");
         },
         true},
        {"renamed away, a link to it in its place", false,
         [](const fs::path& f) {
             fs::rename(f / "usb.img", f / "usb.img.moved");
             fs::create_symlink(f / "usb.img.moved", f / "usb.img");
         },
         true},
        {"named by a link whose file is replaced", true,
         [&](const fs::path& f) {
             put(f / "other");
             fs::rename(f / "other", f / "target.img");
         },
         true},
        {"its folder renamed away, a new empty one in its place", false, move_folder, false},
        {"its folder renamed away, another file under the name", false,
         [&](const fs::path& f) {
             move_folder(f);
             put(f / "usb.img");
         },
         false},
        {"its folder renamed away and back", false,
         [](const fs::path& f) {
             fs::rename(f, f.string() + ".moved");
             fs::rename(f.string() + ".moved", f);
         },
         false, false, ""},
        {"cut short", false, resize(1024), false, false, "changed: "},
        {"cut to nothing", false, resize(0), false, false, "changed: "},
        {"extended", false, resize(5 * kChunk), false, false, "changed: "},
        {"cut after the last write", false, resize(kChunk), false, true, "changed: "},
    };
    DestinationTexts texts;
    texts.output_replaced = "replaced: ";
    texts.image_changed = "changed: ";
    const std::vector<std::uint8_t> data = test::pattern_bytes(4 * kChunk);
    int n = 0;
    for (const Case& c : cases) {
        if (c.needs_links && !links) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const fs::path f = folder / ("case" + std::to_string(n++));
        fs::create_directory(f);
        if (c.named_by_link) {
            test::write_file(f / "target.img", {});
            fs::create_symlink(f / "target.img", f / "usb.img");
        }
        int ticks = 0;
        std::uint64_t left = 0; // the image's length as meanwhile left it
        const HeldRunEnd ended =
            run_held(f, data, texts, [&](std::uint64_t done, std::uint64_t total) {
                ++ticks;
                if (c.meanwhile && (c.at_end ? done == total : ticks == 3)) {
                    c.meanwhile(f);
                    std::error_code gone;
                    left = fs::file_size(f / "usb.img", gone);
                }
                return false;
            });
        const bool stopped = c.ends == "changed: " && !c.at_end;
        ASSERT_GT(ticks, stopped ? 2 : 3);
        EXPECT_EQ(ended.finished, !stopped);
        EXPECT_EQ(ended.text, c.meanwhile && !c.ends.empty()
                                  ? c.ends + platform::path_text(f / "usb.img")
                                  : "ok");
        if (stopped) { // nothing written since, and the last checkpoint is the first chunk's
            EXPECT_EQ(fs::file_size(f / "usb.img"), left);
            const auto kept = load_image_checkpoint(f / "usb.img.partial.json", 1);
            ASSERT_TRUE(kept && *kept);
            EXPECT_EQ((*kept)->bytes_written, kChunk);
        }
    }
}

TEST(HeldImageRun, TheImageMustKeepItsNameAndLengthInTheTestFolder) {
    test::TempDir dir;
    expect_the_image_unchanged(dir.path(), true);
}

// exFAT through FUSE: file numbers are made up by the driver, and there are no links.
TEST(HeldImageRun, TheImageMustKeepItsNameAndLengthOnFuseExfat) {
    const auto fuse = test::FuseFolder::exfat();
    if (!fuse)
        GTEST_SKIP() << "no exFAT through FUSE here";
    expect_the_image_unchanged(fuse->path(), false);
}

// Another process cutting or extending the image in the instant between the run's look at its
// length and its write of a chunk: the chunk lands at the end as it stands then, never at its
// own offset, which would grow a cut back over a hole of zeros, and the look right after the write
// stops the run before the chunk's checkpoint.
void expect_a_cut_mid_write_seen(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        std::uint64_t nth;    // the chunk being written
        std::uint64_t length; // what the other process leaves just before it lands
    };
    const std::vector<std::uint8_t> data = test::pattern_bytes(4 * kChunk);
    const Case cases[] = {
        {"cut to nothing", 2, 0},
        {"cut short", 3, 1024},
        {"extended", 2, 5 * kChunk},
        {"set to the length it had", 3, 2 * kChunk},
    };
    DestinationTexts texts;
    texts.image_changed = "changed: ";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = folder / ("cut" + std::to_string(n++));
        fs::create_directory(f);
        test::arm_write_cut(fs::canonical(f).string() + "/usb.img", test::CutAt::Write, c.nth,
                            c.length);
        const HeldRunEnd ended =
            run_held(f, data, texts, [](std::uint64_t, std::uint64_t) { return false; });
        ASSERT_EQ(test::disarm_write_cut(), 1U);
        const std::uint64_t before = (c.nth - 1) * kChunk;
        if (c.length == before) {
            EXPECT_EQ(ended.text, "ok");
            EXPECT_EQ(test::read_file(f / "usb.img"), data);
            continue;
        }
        EXPECT_FALSE(ended.finished);
        EXPECT_EQ(ended.text, "changed: " + platform::path_text(f / "usb.img"));
        EXPECT_EQ(fs::file_size(f / "usb.img"), c.length + kChunk);
        const auto kept = load_image_checkpoint(f / "usb.img.partial.json", 1);
        ASSERT_TRUE(kept && *kept);
        EXPECT_EQ((*kept)->bytes_written, before);
    }
}

TEST(HeldImageRun, ACutAsAChunkIsWrittenIsSeenInTheTestFolder) {
    test::TempDir dir;
    expect_a_cut_mid_write_seen(dir.path());
}

TEST(HeldImageRun, ACutAsAChunkIsWrittenIsSeenOnFuseExfat) {
    const auto fuse = test::FuseFolder::exfat();
    if (!fuse)
        GTEST_SKIP() << "no exFAT through FUSE here";
    expect_a_cut_mid_write_seen(fuse->path());
}

// A reader that lets another process cut the image while the drive is compared with it.
class CuttingReader final : public FakeImagingReader {
  public:
    CuttingReader(const Fixture& f, std::function<void()> cut)
        : FakeImagingReader(f.reader()), cut_(std::move(cut)) {}
    Result<void, SourceError> read(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        if (cut_) {
            std::exchange(cut_, {})();
        }
        return FakeImagingReader::read(offset, buffer);
    }

  private:
    std::function<void()> cut_;
};

// A resume compares the drive with the partial image before it cuts the tail no checkpoint
// vouches for; an image another process cut meanwhile is never grown back to the checkpoint's
// length with zeros.
TEST(CreateImage, AResumeNeverGrowsBackAnImageCutWhileTheDriveIsCompared) {
    namespace fs = std::filesystem;
    const Fixture f;
    struct Case {
        std::string name;
        bool tail;            // an unconfirmed chunk after the checkpoint's bytes
        std::uint64_t length; // what the other process leaves
    };
    const std::string changed = "image was changed by another process during the run";
    const Case cases[] = {
        {"cut to nothing, with a tail", true, 0},
        {"cut short, with a tail", true, kChunk},
        {"cut into the tail", true, 2 * kChunk + 512}, // harms nothing the checkpoint vouches for
        {"cut short, without a tail", false, kChunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const ImageCheckpoint checkpoint = two_chunks_imaged(f, dir / "a.img");
        if (c.tail) {
            auto bytes = test::read_file(dir / "a.img");
            const auto more = f.expected_image();
            bytes.insert(bytes.end(), more.begin() + 2 * kChunk, more.begin() + 3 * kChunk);
            test::write_file(dir / "a.img", bytes);
        }
        CuttingReader reader(f, [&] { fs::resize_file(dir / "a.img", c.length); });
        Calls again;
        const auto result = run(reader, dir / "a.img", again, checkpoint);
        if (c.length >= 2 * kChunk) {
            ASSERT_TRUE(result) << text_of(result);
            EXPECT_EQ(test::read_file(dir / "a.img"), f.expected_image());
            continue;
        }
        EXPECT_EQ(text_of(result), changed);
        EXPECT_EQ(fs::file_size(dir / "a.img"), c.length);
        EXPECT_TRUE(again.stored.empty());
    }
}

// A resume reads the partial image to hash its prefix and to compare it with the drive before it
// cuts the tail. Another process cutting the image the instant after such a read is seen by the
// length looked up next: a hash that then fails is the image changed, not a read error, and the
// tail is never cut to a length the image has lost meanwhile, which would grow it back with zeros.
TEST(CreateImage, AResumeSeesACutRightAfterItReadsThePartialImage) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t chunk = 1048576; // the prefix is hashed in pieces of this size
    const std::vector<std::uint8_t> data = test::pattern_bytes(4 * chunk);
    const DeviceIdentity identity = test::usb_identity(data.size());
    const ImagingOptions opts{chunk, 2, true, true};
    // Two chunks the checkpoint confirms and a third it does not.
    const auto partial = [&](const fs::path& image) {
        FakeImagingReader first(identity, data);
        Calls calls;
        calls.expected_total = data.size();
        calls.cancel_at = 4;
        EXPECT_EQ(text_of(run(first, image, calls, {}, opts)), "operation cancelled");
        auto bytes = test::read_file(image);
        EXPECT_EQ(bytes.size(), 2 * chunk);
        bytes.insert(bytes.end(), data.begin() + 2 * chunk, data.begin() + 3 * chunk);
        test::write_file(image, bytes);
        return calls.stored.back();
    };
    const auto resume = [&](const fs::path& image, const ImageCheckpoint& checkpoint,
                            Calls& calls) {
        FakeImagingReader reader(identity, data);
        calls.expected_total = data.size();
        return text_of(run(reader, image, calls, checkpoint, opts));
    };
    test::TempDir dir;
    // How many reads of the image a resume makes before it cuts the tail: it stops at its first
    // progress, right after the cut.
    const ImageCheckpoint counted = partial(dir / "count.img");
    test::arm_write_cut(fs::canonical(dir.path()).string() + "/count.img", test::CutAt::Read,
                        std::numeric_limits<std::uint64_t>::max(), 0);
    Calls stopped;
    stopped.cancel_at = 0;
    EXPECT_EQ(resume(dir / "count.img", counted, stopped), "operation cancelled");
    const std::uint64_t reads = test::write_cut_calls_seen();
    ASSERT_EQ(test::disarm_write_cut(), 0U);
    ASSERT_GE(reads, 4U); // two pieces hashed, two chunks compared

    struct Case {
        std::string name;
        std::uint64_t nth;    // the read after which the image is cut
        std::uint64_t length; // what the other process leaves
    };
    const Case cases[] = {
        {"after the first piece of the prefix is hashed", 1, 512},
        {"after the drive is compared, before the tail is cut", reads, chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir / ("cut" + std::to_string(c.nth) + ".img");
        const ImageCheckpoint checkpoint = partial(image);
        test::arm_write_cut(fs::canonical(image).string(), test::CutAt::Read, c.nth, c.length);
        Calls again;
        const std::string text = resume(image, checkpoint, again);
        ASSERT_EQ(test::disarm_write_cut(), 1U);
        EXPECT_EQ(text, "image was changed by another process during the run");
        EXPECT_EQ(fs::file_size(image), c.length);
        EXPECT_TRUE(again.stored.empty());
    }
}
#endif

// The lock a run holds on its image: a second one on the same file, by any name, is refused;
// the empty file made for a lock goes with it unless the run reached the image.
// A run holds its image, under any name, for as long as it runs; an image it made goes with it
// unless kept, and one that was there before never does.
TEST(HeldImageRun, HoldsTheImageForOneRunOnly) {
    namespace fs = std::filesystem;
    DestinationTexts texts;
    texts.output_in_use = "in use: ";
    test::TempDir dir;
    test::StickMachine m(test::pattern_bytes(4096), dir.path());
    const auto hold = [&](const char* name) {
        const auto files = image_run_files(dir / name, false);
        return hold_image_run(m.os, test::StickMachine::stick, files.value(), texts);
    };
    {
        auto first = hold("usb.img");
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->created());
        EXPECT_EQ(fs::file_size(dir / "usb.img"), 0U);
#ifndef _WIN32
        fs::create_symlink(dir / "usb.img", dir / "alias.img");
        const auto alias = hold("alias.img");
        ASSERT_FALSE(alias);
        EXPECT_EQ(alias.error(), "in use: " + platform::path_text(dir / "alias.img"));
        fs::remove(dir / "alias.img");
#endif
        const auto second = hold("usb.img");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "in use: " + platform::path_text(dir / "usb.img"));
    }
    EXPECT_FALSE(fs::exists(dir / "usb.img"));

    const std::vector<std::uint8_t> written{1, 2, 3};
    for (const bool kept : {false, true}) {
        {
            auto run = hold("usb.img");
            ASSERT_TRUE(run) << run.error();
            EXPECT_TRUE(run->created());
            if (kept) {
                run->keep();
            }
            ASSERT_TRUE(run->image().write_all_at(0, written));
        }
        EXPECT_EQ(fs::exists(dir / "usb.img"), kept);
    }
    {
        // Made before the run: never removed by it.
        auto run = hold("usb.img");
        ASSERT_TRUE(run) << run.error();
        EXPECT_FALSE(run->created());
    }
    EXPECT_EQ(test::read_file(dir / "usb.img"), written);
}

} // namespace
} // namespace kestrel::core
