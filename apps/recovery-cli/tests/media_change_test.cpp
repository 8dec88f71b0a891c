// A card swapped in its reader during an imaging run: the same reader, node, size and serial,
// only another medium. The run stops, and its checkpoint claims only the first card's chunks.
#include "image_command.hpp"
#include "support/fake_imaging_reader.hpp"
#include "support/simulated_os.hpp"
#include "support/stick_machine.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <streambuf>

#ifndef _WIN32
#include "kestrel/core/platform/linux_os.hpp"
#include "support/loop_device.hpp"
#include "support/shell_tool.hpp"
#include "support/usb_stick_sysfs.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 1048576;
constexpr std::uint64_t kCapacity = 4 * kChunk + 4096;
const std::string kMediaChanged = "device identity mismatch: media_change_count";
const std::string kNotTheDrive = "checksum mismatch: drive content does not match the partial "
                                 "image; this is not the drive imaged before";

std::string progress_line(std::uint64_t done) {
    return "PROGRESS=" + std::to_string(done) + "/" + std::to_string(kCapacity);
}

std::vector<std::uint8_t> first_bytes(const std::vector<std::uint8_t>& bytes, std::uint64_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Standard error of an in-process run: runs `action` once, when `line` is first complete.
class OnLine final : public std::streambuf {
  public:
    OnLine(std::string line, std::function<void()> action)
        : line_(std::move(line)), action_(std::move(action)) {}

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        if (ch != '\n') {
            current_.push_back(ch);
        } else {
            if (action_ && current_ == line_) {
                std::exchange(action_, nullptr)();
            }
            current_.clear();
        }
        return c;
    }

  private:
    std::string line_;
    std::function<void()> action_;
    std::string current_;
};

// Over the simulated drive: the swap lands inside a chunk's read or between two chunks; either
// way the chunk read from the new card is never written, and the next run, comparing the
// partial image with the card now in the reader, refuses it.
TEST(MediaChange, TheRunStopsAndKeepsOnlyTheFirstCardsChunks) {
    struct Case {
        const char* name;
        std::uint64_t swap_in_read;           // that read brings the new card (0: none)
        std::optional<std::uint64_t> at_line; // or swapped at this progress line
        std::uint64_t kept;                   // chunks the checkpoint claims
    };
    const Case cases[] = {
        {"inside the second chunk's read", 2, std::nullopt, 1},
        {"after the second chunk's checkpoint", 0, 2 * kChunk, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::StickMachine m(test::pattern_bytes(kCapacity, 1), dir.path());
        const auto second_card = test::pattern_bytes(kCapacity, 2);
        const auto swap = [&] { m.os.change_medium(test::StickMachine::stick, second_card); };
        if (c.swap_in_read != 0) {
            m.os.after_reads(c.swap_in_read, [&](test::SimulatedOs&) { swap(); });
        }
        OnLine hook(c.at_line ? progress_line(*c.at_line) : "",
                    c.at_line ? std::function<void()>(swap) : std::function<void()>());
        std::ostream err(&hook);
        std::ostringstream out;
        const fs::path image = dir / "usb.img";
        const Outcome r =
            run_image_physical_drive_on(m.os, {test::StickMachine::stick, image, true}, {out, err});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kMediaChanged);
        EXPECT_EQ(out.str(), "");
        const auto checkpoint =
            load_image_checkpoint(dir / "usb.img.partial.json", c.kept * kChunk);
        ASSERT_TRUE(checkpoint) << checkpoint.error();
        ASSERT_TRUE(*checkpoint);
        EXPECT_EQ((*checkpoint)->bytes_written, c.kept * kChunk);
        EXPECT_EQ(test::read_file(image), first_bytes(m.data, c.kept * kChunk));

        std::ostringstream again_out, again_err;
        const Outcome again = run_image_physical_drive_on(
            m.os, {test::StickMachine::stick, image, true}, {again_out, again_err});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), kNotTheDrive);
        EXPECT_EQ(test::read_file(image), first_bytes(m.data, c.kept * kChunk));
        EXPECT_EQ(m.os.open_handles(), 0U);
    }
}

// A drive that keeps no media change count (an older driver) is imaged as before.
TEST(MediaChange, ADriveWithoutACountIsImagedAsBefore) {
    test::TempDir dir;
    test::StickMachine m(test::pattern_bytes(kCapacity, 1), dir.path());
    test::SimulatedDisk stick;
    stick.number = test::StickMachine::stick;
    stick.bytes = m.data;
    stick.counts_media = false;
    m.os.replace_disk(test::StickMachine::stick, stick);
    std::ostringstream out, err;
    const Outcome r = run_image_physical_drive_on(
        m.os, {test::StickMachine::stick, dir / "usb.img", true}, {out, err});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "usb.img"), m.data);
    EXPECT_NE(out.str().find("\"complete\": true"), std::string::npos);
    EXPECT_GT(m.os.request_count(test::Request::MediaChange), 0U);
}

#ifndef _WIN32
// The built program images a read-only loop device that a fixture sysfs tree, bound over /sys and
// /dev in a mount namespace of its own, presents as a USB card reader. Its standard error is a
// pipe of one page, filled so that exactly the lines up to the second chunk's checkpoint fit: the
// program then waits in the write of the next line, before it reads the third chunk, and the
// loop device is given another backing file of the same size there (LOOP_CHANGE_FD: the kernel
// counts a media change and raises the disk sequence number, which the fixture tree follows).
class SwappedCard {
  public:
    explicit SwappedCard(bool with_serial) {
        const auto root = core::platform::LinuxOs::block_device_of_path("/");
        if (!root) {
            skip_ = "\"/\" is on no block device here";
            return;
        }
        if (!loop_) {
            skip_ = "no loop devices here";
            return;
        }
        if (!test::make_usb_stick_tree(dir_ / "sys", dir_ / "dev", *root, loop_->device())) {
            skip_ = "cannot make a device node here";
            return;
        }
        if (!with_serial) {
            fs::remove(dir_ / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/serial");
        }
        core::platform::LinuxOs os(dir_ / "sys", dir_ / "dev");
        const auto listing = core::list_external_drives(os);
        if (!listing || listing->drives.size() != 1) {
            skip_ = "the fixture tree lists no stick";
            return;
        }
        letter_ = listing->drives[0].drive_letter;
        fs::create_directories(dir_ / "out");
        if (!test::run_tool("unshare --mount true 2>/dev/null")) {
            skip_ = "no private mount namespace here";
        }
    }
    const std::string& skip() const { return skip_; }
    const std::vector<std::uint8_t>& first_card() const { return first_; }
    fs::path output() const { return dir_ / "out" / "usb.img"; }

    // The program's whole run; the card is swapped once it waits after the second chunk.
    struct Run {
        int exit_code = -1;
        std::string err;
    };
    Run run(bool swap) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, 4096) != 4096) {
            ADD_FAILURE() << "no pipe of one page";
            return {};
        }
        std::string fits; // the lines written before the third chunk is read
        for (const std::uint64_t done :
             {std::uint64_t{0}, std::uint64_t{0}, kChunk, kChunk, 2 * kChunk}) {
            fits += progress_line(done) + "\n";
        }
        if (swap) {
            const std::string filler(4096 - fits.size(), 'f');
            EXPECT_EQ(::write(fds[1], filler.data(), filler.size()),
                      static_cast<ssize_t>(filler.size()));
        }
        const std::string line =
            "exec env PATH=\"$PATH:/usr/sbin:/sbin\" unshare --mount --propagation private sh -c " +
            test::quoted("mount --bind " + test::quoted(dir_ / "sys") + " /sys 2>/dev/null && " +
                         "mount --bind " + test::quoted(dir_ / "dev") + " /dev 2>/dev/null && " +
                         "exec " + test::quoted(fs::path(KESTREL_CLI_PATH)) + " image --volume " +
                         std::string(1, letter_) + " --output " + test::quoted(output()) +
                         " >/dev/null");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDERR_FILENO);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (swap && wait_in_pipe_write(pid)) {
            EXPECT_TRUE(loop_->change_medium(dir_ / "card2.bin"));
            test::put_text(dir_ / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/"
                                  "target6:0:0/6:0:0:0/block/sdb/diskseq",
                           "32\n");
        }
        Run ran;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            ran.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (swap) {
            ran.err.erase(0, ran.err.find_first_not_of('f'));
        }
        return ran;
    }

  private:
    // Bounded only against a program that hangs: the wait is for a state, not for a time.
    static bool wait_in_pipe_write(pid_t pid) {
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
            std::string wchan;
            std::ifstream(fs::path("/proc") / std::to_string(pid) / "wchan") >> wchan;
            // "pipe_write", or "anon_pipe_write" on newer kernels.
            if (wchan.ends_with("pipe_write")) {
                return true;
            }
            ::usleep(1000);
        }
        ADD_FAILURE() << "the program never waited in its progress line";
        return false;
    }

    test::TempDir dir_;
    std::vector<std::uint8_t> first_ = test::pattern_bytes(kCapacity, 5);
    std::vector<std::uint8_t> second_ = test::pattern_bytes(kCapacity, 6);
    std::optional<test::LoopDevice> loop_ = [this] {
        test::write_file(dir_ / "card1.bin", first_);
        test::write_file(dir_ / "card2.bin", second_);
        return test::LoopDevice::attach(dir_ / "card1.bin");
    }();
    char letter_ = 0;
    std::string skip_;
};

TEST(MediaChange, TheRealProgramStopsWhenTheCardInTheReaderIsSwapped) {
    for (const bool with_serial : {true, false}) {
        SCOPED_TRACE(with_serial ? "reader with a serial" : "reader without a serial");
        SwappedCard card(with_serial);
        if (!card.skip().empty()) {
            GTEST_SKIP() << card.skip();
        }
        const auto ran = card.run(true);
        EXPECT_EQ(ran.exit_code, 2) << ran.err;
        EXPECT_TRUE(ran.err.ends_with("KESTREL_ERROR=" + kMediaChanged + "\n")) << ran.err;
        const auto checkpoint =
            load_image_checkpoint(card.output().string() + ".partial.json", 2 * kChunk);
        ASSERT_TRUE(checkpoint) << checkpoint.error();
        ASSERT_TRUE(*checkpoint);
        EXPECT_EQ((*checkpoint)->bytes_written, 2 * kChunk);
        EXPECT_EQ(test::read_file(card.output()), first_bytes(card.first_card(), 2 * kChunk));

        // The next run holds the checkpoint against the drive now in the reader: its new sequence
        // number is another drive number.
        const auto again = card.run(false);
        EXPECT_EQ(again.exit_code, 2);
        EXPECT_EQ(again.err,
                  "KESTREL_ERROR=invalid structure: image checkpoint source identity mismatch\n");
        EXPECT_EQ(test::read_file(card.output()), first_bytes(card.first_card(), 2 * kChunk));
    }
}
#endif

} // namespace
} // namespace kestrel::cli
