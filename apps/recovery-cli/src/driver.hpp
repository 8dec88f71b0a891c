// The front of kestrel-recovery-cli: arguments to one command, outcome to an exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestrel/core/result.hpp"

namespace kestrel::cli {

// Success, or an error text the caller owns.
using Outcome = Result<void, std::string>;

struct CliOptions {
    std::optional<std::filesystem::path> image;
    std::optional<std::string> id;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> output_directory;
    std::optional<std::string> name_prefix;
    std::optional<std::uint32_t> physical_drive;
    std::optional<char> volume;
    std::uint32_t sector_size = 512;
    bool resume = true;
};

namespace command {
struct Devices {};
struct Scan {
    std::filesystem::path image;
    std::uint32_t sector_size;
};
struct Recover {
    std::filesystem::path image;
    std::uint32_t sector_size;
    std::string id;
    std::filesystem::path output;
};
struct RecoverAll {
    std::filesystem::path image;
    std::uint32_t sector_size;
    std::filesystem::path output_directory;
    std::optional<std::string> name_prefix;
};
struct ImagePhysicalDrive {
    std::uint32_t drive_number;
    std::filesystem::path output;
    bool resume;
};
struct ImageVolume {
    char letter;
    std::filesystem::path output;
    bool resume;
};
} // namespace command

using Command = std::variant<command::Devices, command::Scan, command::Recover,
                             command::RecoverAll, command::ImagePhysicalDrive,
                             command::ImageVolume>;

// Where the commands print: documents to `out`, progress lines to `err`.
struct Console {
    std::ostream& out;
    std::ostream& err;
};

// Arguments as UTF-8 texts, the program name first.
Result<Command, std::string> parse_command(std::span<const std::string> args);
Outcome run(std::span<const std::string> args, Console console);
// The entry point's work: run, then the error line and the exit code.
int run_entry(std::span<const std::string> args, Console console);

Result<std::uint32_t, std::string> parse_u32_option(std::string_view name,
                                                    const std::optional<std::string>& value);
Result<char, std::string> normalize_volume(std::string_view value);

// The message followed by the usage lines.
std::string usage_error(std::string_view message);

// Command bodies.
Outcome run_devices(Console console);
Outcome run_scan(const command::Scan& cmd, Console console);
Outcome run_recover(const command::Recover& cmd, Console console);
Outcome run_recover_all(const command::RecoverAll& cmd, Console console);
Outcome run_image_physical_drive(const command::ImagePhysicalDrive& cmd, Console console);
Outcome run_image_volume(const command::ImageVolume& cmd, Console console);

} // namespace kestrel::cli
