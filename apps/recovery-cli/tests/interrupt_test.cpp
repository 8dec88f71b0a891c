// The built program interrupted while it copies a large file: by SIGINT and SIGTERM, which it
// handles, and by SIGKILL, which it cannot.
#ifndef _WIN32
#include "support/fuse_folder.hpp"
#include "support/shell_tool.hpp"
#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so that posix_spawn in spawn() and execve in the signal-mask test pass this test
// process's own environment on to the child.
extern char** environ;

namespace kestrel::cli {
namespace {

using test::TempDir;

// 32 MiB in 512-byte clusters: 65,536 pieces, so a copy is caught midway.
constexpr std::uint64_t kBigSize = 32u << 20;

// Lists only the top level of `folder`, not its subfolders; a set is used so tests can compare
// against an empty set without caring about order.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// regex_match needs the whole name to fit: a leading dot, exactly eight lowercase hex digits, then
// ".tmp". A longer name that merely contains this pattern does not count. The static pattern is
// compiled once.
bool is_temporary_name(const std::string& name) {
    static const std::regex pattern(R"(\.kestrel-partial-[0-9a-f]{8}\.tmp)");
    return std::regex_match(name, pattern);
}

// The descriptor of a file the process has open in `folder` (the copy's output).
std::optional<std::string> writing_into(pid_t pid, const std::string& folder) {
    // Linux-only: each entry under /proc/<pid>/fd is a link to whatever that descriptor has open.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    // Happens if the process has already exited or its fd folder cannot be read; the caller treats
    // this as "not writing yet".
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string fd = fds + "/" + entry->d_name;
        char target[4096];
        // readlink does not end the text with a null byte, so only the first n bytes are used. The
        // "." and ".." entries are not links and fail here, so the n > 0 check skips them.
        const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        // Adding the "/" keeps a sibling folder such as "found2" from matching "found". The text
        // must match the kernel's canonical path exactly.
        if (n > 0 &&
            std::string_view(target, static_cast<std::size_t>(n)).starts_with(folder + "/")) {
            // Returns the /proc link itself, not its target, so a later stat follows it to the
            // file that is open.
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// argv[0] is used as a path as it stands, since posix_spawn does not search PATH. Stdout and
// stderr go to the two files, emptied on each spawn; stdin is inherited. Returns -1 if the spawn
// fails.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer to the buffers inside `args`, so `args` must outlive the posix_spawn
    // call.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// `status` holds the raw waitpid value and is read with WIFEXITED, WEXITSTATUS, WIFSIGNALED and
// WTERMSIG. `out` and `err` hold the captured output.
struct Interrupted {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the command until it is stopped midway through the big copy (its file not yet whole), then
// sends `signal`. A run that finishes before it is caught is tried again.
std::optional<Interrupted> interrupt_copy(const std::vector<std::string>& args,
                                          const std::filesystem::path& folder, int signal,
                                          const TempDir& logs) {
    // Only the parent is canonicalized, because `folder` itself is deleted and remade on each
    // attempt. If the temp area sits behind a symlink, the /proc links show the resolved path, and
    // an unresolved prefix would never match.
    const std::string where =
        (std::filesystem::canonical(folder.parent_path()) / folder.filename()).string();
    // Up to 20 tries; if none catches the copy midway, the result is nullopt.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A fresh, empty folder each time, so files left by an earlier attempt are not mistaken
        // for this run's output.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const pid_t pid = spawn(args, logs / "out", logs / "err");
        if (pid < 0) {
            return std::nullopt;
        }
        int status = 0;
        std::optional<std::string> fd;
        // Busy-polls until an fd into the folder appears. The loop also ends when waitpid stops
        // returning 0, meaning the child has been reaped or waitpid failed.
        while (!(fd = writing_into(pid, where)) && ::waitpid(pid, &status, WNOHANG) == 0) {
        }
        // With no fd found, the child ended before its output could be seen, so another attempt is
        // made.
        if (!fd) {
            continue; // finished unseen
        }
        ::kill(pid, SIGSTOP);
        ::waitpid(pid, &status, WUNTRACED);
        // While the child is stopped, the test checks that the same descriptor is still open and
        // the file is under 32 MiB, so the copy is truly unfinished. The signal is sent before
        // SIGCONT so it is already pending when the process resumes.
        struct stat st {};
        // Pieces left to copy: the copy has not reached its naming.
        if (writing_into(pid, where) == fd && ::stat(fd->c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) < kBigSize) {
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
            ::waitpid(pid, &status, 0);
            // The logs are read only after waitpid, so the child's output is complete.
            return Interrupted{status, test::read_text(logs / "out"),
                               test::read_text(logs / "err")};
        }
        ::kill(pid, SIGCONT);
        ::waitpid(pid, &status, 0);
    }
    return std::nullopt;
}

// Builds one FAT32 image shared by every test in the suite; if the build fails, ready_ stays false
// and each test is skipped in SetUp.
class InterruptedRecovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Heap-allocated because it is a static that must live for the whole suite;
        // TearDownTestSuite frees it.
        dir_ = new TempDir();
        std::vector<std::uint8_t> bytes(kBigSize);
        // A linear congruential step with a fixed seed, keeping the top byte of each state: the
        // same pseudo-random content on every run.
        std::uint32_t x = 12345;
        for (auto& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        test::write_file(*dir_ / "BIG.BIN", bytes);
        const std::string image = test::quoted(*dir_ / "big.img");
        // -C makes a new image of 65536 one-KiB blocks with 512-byte sectors and one sector per
        // cluster. BIG.BIN is copied in and then deleted with mdel, so it survives only as deleted
        // data for the program to recover.
        ready_ = test::tool_available("mkfs.fat") && test::tool_available("mcopy") &&
                 test::run_tool(
                     "export MTOOLS_SKIP_CHECK=1 && mkfs.fat -C -F 32 -s 1 -S 512 -n BIG "
                     "--invariant " +
                     image + " 65536 >/dev/null && mcopy -i " + image + " " +
                     test::quoted(*dir_ / "BIG.BIN") + " :: && mdel -i " + image + " ::BIG.BIN");
        // The host copy is no longer needed; only the image holds the data.
        std::filesystem::remove(*dir_ / "BIG.BIN");
        std::string scan;
        std::smatch m;
        // The scan must succeed and print an id of the form fat32:<n>:<n>; the first match is
        // used.
        ready_ = ready_ &&
                 test::run_tool(std::string(KESTREL_CLI_PATH) + " scan --image " + image, &scan) &&
                 std::regex_search(scan, m, std::regex(R"re("id": "(fat32:\d+:\d+)")re"));
        id_ = ready_ ? m[1].str() : "";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!ready_) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed to build the image";
        }
    }
    // "recover" copies the single scanned id into folder/big.bin. Any other word is passed as the
    // subcommand along with --output-directory.
    static std::vector<std::string> command(const std::string& word,
                                            const std::filesystem::path& folder) {
        const std::string image = (*dir_ / "big.img").string();
        if (word == "recover") {
            return {KESTREL_CLI_PATH, "recover", "--image",  image,
                    "--id",           id_,       "--output", (folder / "big.bin").string()};
        }
        return {KESTREL_CLI_PATH, word, "--image", image, "--output-directory", folder.string()};
    }

    static inline TempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    static inline std::string id_;
};

TEST_F(InterruptedRecovery, HandledSignalsRemoveTheCopyInFlightAndFail) {
    const std::pair<std::string, int> cases[] = {
        {"recover-all", SIGINT},
        {"recover-all", SIGTERM},
        {"recover", SIGINT},
        {"recover", SIGTERM},
    };
    // One log folder for all cases; spawn empties its files each time.
    TempDir logs;
    for (const auto& [word, signal] : cases) {
        SCOPED_TRACE(word + " " + strsignal(signal));
        TempDir out;
        const auto folder = out / "found";
        const auto r = interrupt_copy(command(word, folder), folder, signal, logs);
        ASSERT_TRUE(r.has_value()) << "the copy was never caught midway";
        // Both signals are handled, so the program must exit normally with code 2 rather than be
        // terminated by the signal.
        ASSERT_TRUE(WIFEXITED(r->status)) << "ended by signal " << WTERMSIG(r->status);
        EXPECT_EQ(WEXITSTATUS(r->status), 2);
        EXPECT_EQ(r->err, "KESTREL_ERROR=operation cancelled\n");
        EXPECT_EQ(r->out, "");
        // Empty means the file being written when the signal arrived was removed.
        EXPECT_EQ(entries(folder), std::set<std::string>{});
    }
}

// The program started with the signal already pending, held back by a mask it inherits: the
// earliest an interrupt can reach it. A command that cancels reports it before any work; one that
// does not keeps the signal as it found it (here: still held, so the scan finishes).
TEST_F(InterruptedRecovery, ASignalBeforeTheCommandStartsIsReported) {
    struct Case {
        std::string word;
        int signal;
        bool cancels;
    };
    const Case cases[] = {
        {"recover", SIGTERM, true},    {"recover", SIGINT, true}, {"recover-all", SIGTERM, true},
        {"recover-all", SIGINT, true}, {"scan", SIGTERM, false},
    };
    TempDir logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word + " " + strsignal(c.signal));
        TempDir out;
        const auto folder = out / "found";
        std::filesystem::create_directory(folder);
        // There is no "scan" branch in command(). Its args are built from recover-all's, resized
        // to four (program, word, --image, image), and the word is then replaced.
        std::vector<std::string> args = command(c.word == "scan" ? "recover-all" : c.word, folder);
        if (c.word == "scan") {
            args.resize(4);
            args[1] = "scan";
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Computed before fork, so the child only opens files, redirects, masks, signals itself
        // and execs.
        const std::string out_path = (logs / "out").string(), err_path = (logs / "err").string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // Blocking the signal and then raising it leaves it pending. Both the mask and the
            // pending signal carry over through execve, so the program starts with the signal
            // already waiting.
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, c.signal);
            ::sigprocmask(SIG_BLOCK, &held, nullptr);
            ::kill(::getpid(), c.signal);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Even "scan" must exit normally, because it leaves the inherited mask in place and the
        // signal stays blocked.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const std::string err = test::read_text(logs / "err");
        const std::string printed = test::read_text(logs / "out");
        if (c.cancels) {
            EXPECT_EQ(WEXITSTATUS(status), 2);
            EXPECT_EQ(err, "KESTREL_ERROR=operation cancelled\n");
            EXPECT_EQ(printed, "");
            EXPECT_EQ(entries(folder), std::set<std::string>{});
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << err;
            EXPECT_NE(printed.find("\"candidates\""), std::string::npos) << printed;
        }
    }
}

// SIGKILL cannot be handled, so the child dies by the signal and has no chance to remove its
// output.
TEST_F(InterruptedRecovery, AKilledCopyLeavesNoFileUnderItsName) {
    TempDir logs;
    TempDir out;
    const auto folder = out / "found";
    const auto r = interrupt_copy(command("recover-all", folder), folder, SIGKILL, logs);
    ASSERT_TRUE(r.has_value()) << "the copy was never caught midway";
    ASSERT_TRUE(WIFSIGNALED(r->status));
    // This file system has nameless files: nothing at all is left.
    EXPECT_EQ(entries(folder), std::set<std::string>{});
}

TEST_F(InterruptedRecovery, OnExfatThroughFuseOnlyATemporaryNameIsLeft) {
    const auto fuse = test::FuseFolder::exfat();
    if (!fuse) {
        GTEST_SKIP() << "exFAT through FUSE cannot be mounted here";
    }
    TempDir logs;
    // interrupt_copy removes and remakes this folder on the FUSE mount before each attempt.
    const auto folder = fuse->path() / "found";
    {
        SCOPED_TRACE("SIGINT");
        const auto r = interrupt_copy(command("recover-all", folder), folder, SIGINT, logs);
        ASSERT_TRUE(r.has_value()) << "the copy was never caught midway";
        ASSERT_TRUE(WIFEXITED(r->status));
        EXPECT_EQ(WEXITSTATUS(r->status), 2);
        EXPECT_EQ(r->err, "KESTREL_ERROR=operation cancelled\n");
        EXPECT_EQ(entries(folder), std::set<std::string>{});
    }
    {
        SCOPED_TRACE("SIGKILL");
        const auto r = interrupt_copy(command("recover-all", folder), folder, SIGKILL, logs);
        ASSERT_TRUE(r.has_value()) << "the copy was never caught midway";
        ASSERT_TRUE(WIFSIGNALED(r->status));
        const auto left = entries(folder);
        // Here a killed copy leaves exactly one entry, and it carries the temporary name, never
        // the final one.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(is_temporary_name(*left.begin())) << *left.begin();
    }
}

} // namespace
} // namespace kestrel::cli
#endif
