// Images a file through create_image with the command line's checkpoint sink, and reports where
// the time went. Usage: image_bench <source> <image> [--no-checkpoint | --breakdown]
#include "image_command.hpp"
#include "kestrel/core/imaging.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/platform/sha256.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using kestrel::Result;
namespace core = kestrel::core;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A regular file standing in for the drive: exact reads, no identity query.
class FileReader : public core::ImagingReader {
  public:
    FileReader(core::DeviceIdentity identity, core::platform::File file)
        : identity_(std::move(identity)), file_(std::move(file)) {}
    const core::DeviceIdentity& identity() const override { return identity_; }
    Result<void, core::SourceError> read(std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) override {
        const auto start = Clock::now();
        auto got = file_.read_at(offset, buffer);
        read_time += Clock::now() - start;
        if (!got) {
            return kestrel::err(core::source_error_from_io_error(got.error()));
        }
        if (*got != buffer.size()) {
            return kestrel::err(core::SourceError::short_read(buffer.size(), *got));
        }
        return kestrel::Ok{};
    }
    Clock::duration read_time{};

  private:
    core::DeviceIdentity identity_;
    core::platform::File file_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <source> <image> [--no-checkpoint | --breakdown]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path source_path = argv[1];
    const std::filesystem::path image_path = argv[2];
    const std::string flag = argc > 3 ? argv[3] : "";
    const bool checkpoint = flag != "--no-checkpoint";

    auto file = core::platform::File::open_read(source_path);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().text().c_str());
        return 2;
    }
    core::DeviceIdentity id;
    id.bus_type = core::BusType::Tag::Usb;
    id.capacity_bytes = file->length().value();
    id.logical_sector_size = 512;
    id.stable_id = "bench:" + kestrel::core::platform::path_text(source_path);
    id.system_disk_status = core::SystemDiskStatus::ConfirmedNonSystem;
    FileReader reader(id, std::move(file).value());

    auto checkpoint_path = kestrel::cli::checkpoint_path_for(image_path).value();
    Clock::duration sink_time{};
    const auto start = Clock::now();
    auto result = core::create_image(
        reader, image_path, core::ImagingOptions{}, std::nullopt,
        [](std::uint64_t, std::uint64_t) { return false; },
        [&](const core::ImageCheckpoint& c) -> Result<void, core::RecoveryError> {
            if (!checkpoint) {
                return kestrel::Ok{};
            }
            const auto t = Clock::now();
            auto stored = kestrel::cli::write_checkpoint_file(checkpoint_path, c);
            sink_time += Clock::now() - t;
            return stored;
        });
    const auto total = Clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", core::display_recovery_error(result.error()).c_str());
        return 1;
    }
    (void)kestrel::cli::remove_checkpoint_file(checkpoint_path);

    if (flag != "--breakdown") {
        return 0;
    }
    // The digest alone over the same amount of data, from one reused buffer.
    std::vector<std::uint8_t> buffer(1048576, 0x5A);
    core::platform::Sha256 digest;
    const auto digest_start = Clock::now();
    for (std::uint64_t done = 0; done < id.capacity_bytes; done += buffer.size()) {
        digest.update(buffer);
    }
    const auto digest_time = Clock::now() - digest_start;

    std::fprintf(stderr,
                 "total=%.3fs read=%.3fs checkpoint_store=%.3fs digest(measured alone)=%.3fs "
                 "image_write_and_rest=%.3fs\n",
                 seconds(total), seconds(reader.read_time), seconds(sink_time),
                 seconds(digest_time), seconds(total - reader.read_time - sink_time - digest_time));
    return 0;
}
