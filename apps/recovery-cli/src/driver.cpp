/*
 * Parses the command line into one of six commands and runs it. parse_command reads every option
 * first, in any order, then checks what the named command needs, and its usage errors carry the
 * usage text. run decides from the parse result whether to release interrupt handling, then
 * dispatches through std::visit. run_entry wraps run with out-of-memory handling and a check that
 * standard output was written, and turns any failure into one prefixed error message and exit code
 * 2.
 */
#include "driver.hpp"

#include "interrupt.hpp"
#include "kestrel/core/platform/file.hpp"
#include "standard_output.hpp"

#include <new>
#include <ostream>

namespace kestrel::cli {

namespace {

using core::platform::path_from_text;

// Appended after every usage message.
constexpr std::string_view kUsageLines =
    "usage:\n"
    "kestrel-recovery-cli devices\n"
    "kestrel-recovery-cli scan --image <path> [--sector-size 512]\n"
    "kestrel-recovery-cli recover --image <path> --id <candidate> --output <path>\n"
    "kestrel-recovery-cli recover-all --image <path> --output-directory <path> "
    "[--name-prefix <prefix>]\n"
    "kestrel-recovery-cli image (--physical-drive <N> | --volume <LETTER>) --output <path> "
    "[--no-resume]";

Unexpected<std::string> usage(std::string_view message) {
    return err(usage_error(message));
}

} // namespace

// The message, a newline, then the usage lines, with no final newline.
std::string usage_error(std::string_view message) {
    std::string text(message);
    text += '\n';
    text += kUsageLines;
    return text;
}

// Accepts only decimal digits, with an optional leading '+'; whitespace, '-' and empty text are
// rejected, and leading zeros are allowed. A 64-bit sum is checked after each digit, so
// "4294967295" passes while "4294967296" fails on its last digit.
Result<std::uint32_t, std::string> parse_u32_option(std::string_view name,
                                                    const std::optional<std::string>& value) {
    const auto fail = [&](std::string_view reason) {
        return usage("invalid --" + std::string(name) + ": " + std::string(reason));
    };
    if (!value) {
        return usage("--" + std::string(name) + " requires a value");
    }
    std::string_view digits = *value;
    if (digits.empty()) {
        return fail("cannot parse integer from empty string");
    }
    // "+" alone and "-" alone fail here. "-5" fails at the '-' inside the loop.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return fail("invalid digit found in string");
        }
    } else if (digits == "-") {
        return fail("invalid digit found in string");
    }
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
        // The value before each step is at most 0xFFFFFFFF, so result * 10 + 9 still fits in 64
        // bits and this check cannot be passed through wraparound.
        if (result > 0xFFFFFFFFull) {
            return fail("number too large to fit in target type");
        }
    }
    return static_cast<std::uint32_t>(result);
}

// Trailing colons are removed, so "e:", "E" and "e::" all give 'E'.
Result<char, std::string> normalize_volume(std::string_view value) {
    while (!value.empty() && value.back() == ':') {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return usage("invalid --volume: expected a drive letter");
    }
    // One character, not one byte: a lone non-ASCII letter is still "a single" bad letter.
    if (value.size() != 1) {
        return usage("invalid --volume: expected a single ASCII drive letter");
    }
    char c = value.front();
    // Lower-case letters are shifted to upper case before the range check.
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c < 'A' || c > 'Z') {
        return usage("invalid --volume: expected a single ASCII drive letter");
    }
    return c;
}

// args[0] is the program name and args[1] the command word, so options start at index 2. All
// options are parsed before the word is checked, which means an unknown argument is reported even
// when the command is unknown. A repeated option keeps its last value.
Result<Command, std::string> parse_command(std::span<const std::string> args) {
    if (args.size() < 2) {
        return usage("missing command");
    }
    const std::string& word = args[1];
    CliOptions options;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // next consumes the following argument by advancing the loop index, and gives nullopt at
        // the end. A trailing path option, such as --image, is left empty and is later reported as
        // required.
        const auto next = [&]() -> std::optional<std::string> {
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        const auto next_path = [&]() -> std::optional<std::filesystem::path> {
            auto v = next();
            if (!v) {
                return std::nullopt;
            }
            return path_from_text(*v);
        };
        if (arg == "--image") {
            options.image = next_path();
        } else if (arg == "--id") {
            options.id = next();
        } else if (arg == "--output") {
            options.output = next_path();
        } else if (arg == "--output-directory") {
            options.output_directory = next_path();
        } else if (arg == "--name-prefix") {
            options.name_prefix = next();
        } else if (arg == "--sector-size") {
            // A bad or missing value returns from parse_command at once, with a usage error.
            KESTREL_TRY(options.sector_size, parse_u32_option("sector-size", next()));
        } else if (arg == "--physical-drive") {
            KESTREL_TRY(options.physical_drive, parse_u32_option("physical-drive", next()));
        } else if (arg == "--volume") {
            const auto value = next();
            if (!value) {
                return usage("--volume requires a value");
            }
            KESTREL_TRY(options.volume, normalize_volume(*value));
        } else if (arg == "--no-resume") {
            // --no-resume takes no value.
            options.resume = false;
        } else {
            return usage("unknown argument: " + arg);
        }
    }

    // devices ignores every option given to it.
    if (word == "devices") {
        return Command(command::Devices{});
    }
    if (word == "scan") {
        if (!options.image) {
            return usage("--image is required");
        }
        return Command(command::Scan{*options.image, options.sector_size});
    }
    if (word == "recover") {
        if (!options.image) {
            return usage("--image is required");
        }
        if (!options.id) {
            return usage("--id is required");
        }
        if (!options.output) {
            return usage("--output is required");
        }
        return Command(
            command::Recover{*options.image, options.sector_size, *options.id, *options.output});
    }
    if (word == "recover-all") {
        if (!options.image) {
            return usage("--image is required");
        }
        if (!options.output_directory) {
            return usage("--output-directory is required");
        }
        return Command(command::RecoverAll{*options.image, options.sector_size,
                                           *options.output_directory, options.name_prefix});
    }
    if (word == "image") {
        if (!options.output) {
            return usage("--output is required");
        }
        // Either option alone is valid, but giving both is an error.
        if (options.physical_drive && options.volume) {
            return usage("--physical-drive and --volume are mutually exclusive");
        }
        if (options.physical_drive) {
            return Command(command::ImagePhysicalDrive{*options.physical_drive, *options.output,
                                                       options.resume});
        }
        if (options.volume) {
            return Command(command::ImageVolume{*options.volume, *options.output, options.resume});
        }
        return usage("--physical-drive or --volume is required");
    }
    return usage("unknown command");
}

// Parsing comes first, so interrupts are released before any other command runs, and also when
// parsing fails.
Outcome run(std::span<const std::string> args, Console console) {
    auto parsed = parse_command(args);
    // Only the recovery commands cancel; every other command takes signals as it always has.
    if (!parsed || !(std::holds_alternative<command::Recover>(*parsed) ||
                     std::holds_alternative<command::RecoverAll>(*parsed))) {
        release_interrupts();
    }
    // A parse error returns here, after the release above.
    KESTREL_TRY(const Command command, std::move(parsed));
    // One overload per command. std::visit needs every alternative covered, so a new command does
    // not compile until it is handled here.
    struct Visitor {
        Console console;
        Outcome operator()(const command::Devices&) const { return run_devices(console); }
        Outcome operator()(const command::Scan& c) const { return run_scan(c, console); }
        Outcome operator()(const command::Recover& c) const { return run_recover(c, console); }
        Outcome operator()(const command::RecoverAll& c) const {
            return run_recover_all(c, console);
        }
        Outcome operator()(const command::ImagePhysicalDrive& c) const {
            return run_image_physical_drive(c, console);
        }
        Outcome operator()(const command::ImageVolume& c) const {
            return run_image_volume(c, console);
        }
    };
    return std::visit(Visitor{console}, command);
}

// Returns 0 on success and 2 on any failure.
int run_entry(std::span<const std::string> args, Console console) {
    Outcome outcome = Ok{};
    try {
        // Only std::bad_alloc is caught. Any other exception leaves this function.
        outcome = run(args, console);
    } catch (const std::bad_alloc&) {
        // Hostile input can still ask for more than the machine has: report it, never abort.
        outcome = err(std::string("out of memory"));
    }
    // Flushing before the state check makes buffered write errors count.
    console.out.flush();
    // A document cut short must not pass for success; the command's own failure comes first.
    if (outcome && !console.out) {
        // Only a successful command is turned into an output failure, so a command's own error is
        // the one reported.
        outcome = err(standard_output_failure_text(console.out.rdbuf()));
    }
    if (!outcome) {
        // The error text goes to standard error after a KESTREL_ERROR= prefix. A usage error
        // continues over the following lines with the usage text.
        console.err << "KESTREL_ERROR=" << outcome.error() << '\n';
        console.err.flush();
        return 2;
    }
    return 0;
}

} // namespace kestrel::cli
