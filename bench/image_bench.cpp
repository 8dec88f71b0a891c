// Images a volume through the linux layer pointed at a fixture sysfs tree, and measures the parts
// of a run by leaving each out. Usage:
//   image_bench <sysfs-root> <dev-root> <letter> <image> [--no-identity-query | --no-checkpoint]
//   image_bench <sysfs-root> <dev-root> <letter> <image> --breakdown
// Without a flag it runs the "image --volume" command body itself.
#ifndef _WIN32
#include "image_command.hpp"
#include "kestrel/core/device.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/linux_os.hpp"
#include "kestrel/core/platform/sha256.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using kestrel::Result;
namespace core = kestrel::core;
namespace cli = kestrel::cli;

// Converts a clock duration into fractional seconds for the printed breakdown.
double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Bench only: positioned reads on the source's handle without the identity query before each.
class UncheckedReader final : public core::ImagingReader {
  public:
    // Keeps only a reference, so the DeviceSource must outlive the reader.
    explicit UncheckedReader(core::DeviceSource& source) : source_(source) {}
    // Reports the identity the source was opened with, without querying the device again.
    const core::DeviceIdentity& identity() const override { return source_.identity(); }
    // Reads straight from the source's raw handle at the offset. A count below the buffer size
    // becomes a short_read error carrying the expected and actual lengths; a full read returns Ok.
    Result<void, core::SourceError> read(std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) override {
        auto got = core::read_raw_at(source_.handle().os(), source_.handle().raw(), offset, buffer);
        if (!got) {
            return kestrel::err(std::move(got).error());
        }
        if (*got != buffer.size()) {
            return kestrel::err(core::SourceError::short_read(buffer.size(), *got));
        }
        return kestrel::Ok{};
    }

  private:
    core::DeviceSource& source_;
};

// Prints the message on stderr and returns 1, which keeps run failures apart from the usage
// error's 2.
int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

} // namespace

// The OS layer is rooted at the given sysfs and dev trees. Only the first character of the letter
// argument is used, and arguments after the fifth are ignored.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s <sysfs-root> <dev-root> <letter> <image> "
                     "[--no-identity-query | --no-checkpoint | --breakdown]\n",
                     argv[0]);
        return 2;
    }
    core::platform::LinuxOs os(argv[1], argv[2]);
    const char letter = argv[3][0];
    const std::filesystem::path image_path = argv[4];
    const std::string flag = argc > 5 ? argv[5] : "";

    // With no flag, the real command body runs; what it prints goes to in-memory streams that are
    // discarded, and only its success decides the exit code.
    if (flag.empty()) {
        std::ostringstream out, err;
        const auto r = cli::run_image_volume_on(os, {letter, image_path, true}, {out, err});
        return r ? 0 : fail(r.error());
    }

    // Probe, open, then wrap as a device source: the same steps the command takes, needed here so
    // each part can be timed on its own.
    auto expected = core::probe_drive_letter(os, letter);
    if (!expected) {
        return fail(core::display_source_error(expected.error()));
    }
    auto opened = core::open_volume_for_imaging(os, letter, *expected);
    if (!opened) {
        return fail(core::display_source_error(opened.error()));
    }
    auto source = core::open_device_source(std::move(opened->handle), opened->physical_drive_number,
                                           *expected, core::device_max_request_bytes, true);
    if (!source) {
        return fail(core::display_source_error(source.error()));
    }
    const std::uint64_t capacity = expected->capacity_bytes;
    // Ceiling division: with 1 MiB requests, a capacity of 1 MiB plus one byte gives 2 chunks, as
    // a run reads a final partial chunk.
    const std::uint64_t chunks =
        (capacity + core::device_max_request_bytes - 1) / core::device_max_request_bytes;
    // value() requires that a checkpoint path can be derived from the image path.
    const auto checkpoint_path = cli::checkpoint_path_for(image_path).value();

    if (flag == "--breakdown") {
        // Each part alone, as often as one run does it.
        auto start = Clock::now();
        // One identity query for each chunk, matching the re-check that a run makes before every
        // read.
        for (std::uint64_t i = 0; i < chunks; ++i) {
            auto identity = core::query_device_identity(os, source->handle().raw(),
                                                        source->physical_drive_number());
            if (!identity) {
                return fail(core::display_source_error(identity.error()));
            }
        }
        const auto identity_time = Clock::now() - start;

        std::vector<std::uint8_t> buffer(core::device_max_request_bytes, 0x5A);
        core::platform::Sha256 digest;
        start = Clock::now();
        // Each chunk both extends the running digest and renders a hex copy of its prefix, as each
        // checkpoint carries one.
        for (std::uint64_t i = 0; i < chunks; ++i) {
            digest.update(buffer);
            (void)core::platform::to_hex(digest.finish_copy()); // each checkpoint's prefix text
        }
        const auto digest_time = Clock::now() - start;

        // A single checkpoint is built once and rewritten chunk by chunk, so the loop times only
        // writing and flushing the file.
        const auto checkpoint =
            core::build_image_checkpoint(*expected, 0, std::string(64, '0'), {});
        start = Clock::now();
        for (std::uint64_t i = 0; i < chunks; ++i) {
            if (auto stored = cli::write_checkpoint_file(checkpoint_path, checkpoint); !stored) {
                return fail(core::display_recovery_error(stored.error()));
            }
        }
        const auto checkpoint_time = Clock::now() - start;
        (void)cli::remove_checkpoint_file(checkpoint_path);

        auto image = core::platform::File::create_new(image_path);
        if (!image) {
            return fail(image.error().text());
        }
        start = Clock::now();
        // Each append is followed by a data flush, so the timing includes reaching the disk and
        // not only the page cache.
        for (std::uint64_t i = 0; i < chunks; ++i) {
            if (auto written = image->append_all(buffer); !written) {
                return fail(written.error().text());
            }
            if (auto flushed = image->sync_data(); !flushed) {
                return fail(flushed.error().text());
            }
        }
        const auto image_time = Clock::now() - start;
        (void)image->remove_created(image_path);

        // The four parts are timed separately, so their sum need not equal the time of a whole
        // run.
        std::printf("per run of %llu chunks: identity_query=%.3fs digest=%.3fs "
                    "checkpoint_write_and_flush=%.3fs image_write_and_flush=%.3fs\n",
                    static_cast<unsigned long long>(chunks), seconds(identity_time),
                    seconds(digest_time), seconds(checkpoint_time), seconds(image_time));
        return 0;
    }

    // Without checkpoints: a store that keeps nothing.
    struct NoStore final : core::CheckpointStore {
        // Accepts each checkpoint and keeps nothing, so --no-checkpoint times a run without
        // checkpoint I/O.
        Result<void, core::RecoveryError> stage(const core::ImageCheckpoint&) override {
            return kestrel::Ok{};
        }
        Result<void, core::RecoveryError> publish() override { return kestrel::Ok{}; }
    } nothing;
    core::CheckpointFile checkpoints(checkpoint_path);
    // Any flag other than --no-checkpoint, including an unknown one, keeps the real checkpoint
    // file.
    core::CheckpointStore& store =
        flag == "--no-checkpoint" ? static_cast<core::CheckpointStore&>(nothing) : checkpoints;
    // The progress callback ignores both counts and always returns false.
    const auto progress = [](std::uint64_t, std::uint64_t) { return false; };
    // --no-identity-query images through UncheckedReader; otherwise the device source itself is
    // the reader.
    auto result = flag == "--no-identity-query"
                      ? [&] {
                            UncheckedReader reader(*source);
                            return core::create_image(reader, image_path, core::ImagingOptions{},
                                                      std::nullopt, progress, store);
                        }()
                      : core::create_image(*source, image_path, core::ImagingOptions{},
                                           std::nullopt, progress, store);
    if (!result) {
        return fail(core::display_recovery_error(result.error()));
    }
    (void)cli::remove_checkpoint_file(checkpoint_path);
    // Reached only after create_image succeeded and the leftover checkpoint file was removed.
    return 0;
}
#else
int main() {
    // The Windows build does nothing and exits with the usage code 2.
    return 2; // the fixture sysfs tree is a linux thing
}
#endif
