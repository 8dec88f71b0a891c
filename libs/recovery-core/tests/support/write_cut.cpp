/*
 * Lets a test make one chosen file call of the program misbehave. arm() records a glob pattern, a
 * kind of call, a count and an act. Each wrapped call turns what it touches into a path and hands
 * it to meddle, which counts the matching calls and acts on the nth. Separately, lack_in makes
 * hard links, no-replace renames or O_TMPFILE opens fail for paths under a pattern, as on a file
 * system without them. When the library is preloaded into another process, environment variables
 * arm the same state; preload_write_cut builds that command prefix.
 */
#ifndef _WIN32
#include "write_cut.hpp"

#ifndef KESTREL_WRITE_CUT_ONLY
#include "support/shell_tool.hpp"
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// Stands in for the system's write, pwrite, pwritev2, ftruncate, pread, linkat, renameat,
// renameat2 and openat of the whole program: each call goes to the kernel directly, after the
// armed act where it applies (a read: before the act). What the other process does goes to the kernel directly too, so it never counts
// as a call of the program.
namespace {

using kestrel::test::Act;
using kestrel::test::CutAt;
using kestrel::test::Lacks;

// Fixed arrays, so arming copies into static storage without allocating; snprintf cuts a pattern
// or mark path longer than 4095 characters short.
struct Arming {
    char pattern[4096];
    CutAt call;
    unsigned long nth;
    unsigned long length;
    Act act;
    char acted[4096]; // empty: no mark
};

Arming arming;
int armed = 0;          // read without a lock by every call: set only while no call is in flight
unsigned long seen = 0; // matching calls since arming
// Acts that succeeded since arming, as disarm_write_cut returns it; at most one, because `seen`
// equals `nth` only once.
unsigned acted_count = 0;

struct Lacking {
    char pattern[4096];
    Lacks what;
};
Lacking lacking;
int lacks = 0; // as `armed`

using Path = char[4096];

// What the descriptor's /proc link shows; false when it shows nothing.
bool fd_path(int fd, Path& out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte is kept free for it; a longer target comes back
    // cut short.
    const auto n = static_cast<long>(syscall(SYS_readlink, link, out, sizeof out - 1));
    if (n <= 0) {
        return false;
    }
    out[n] = '\0';
    return true;
}

// `name` relative to the folder `dir` as the program gave them, as a path from the root.
bool joined(int dir, const char* name, Path& out) {
    // An absolute name ignores `dir`, as openat does.
    if (name[0] == '/') {
        const int n = std::snprintf(out, sizeof out, "%s", name);
        return n > 0 && static_cast<std::size_t>(n) < sizeof out;
    }
    Path folder;
    if (dir == AT_FDCWD) {
        // The getcwd system call returns the length including the terminator, so zero or less
        // means failure.
        if (syscall(SYS_getcwd, folder, sizeof folder) <= 0) {
            return false;
        }
    } else if (!fd_path(dir, folder)) {
        return false;
    }
    const int n = std::snprintf(out, sizeof out, "%s/%s", folder, name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

// The descriptor a /proc/self/fd link names, else -1.
int proc_fd(const char* path) {
    constexpr char prefix[] = "/proc/self/fd/";
    if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    char* end = nullptr;
    const long fd = std::strtol(path + sizeof prefix - 1, &end, 10);
    // For example, "/proc/self/fd/7" gives 7, while "/proc/self/fd/" (end did not move) or
    // "/proc/self/fd/7x" (end not at the terminator) give -1.
    return end != path + sizeof prefix - 1 && *end == '\0' ? static_cast<int>(fd) : -1;
}

bool has_name(const Path& path) {
    const std::size_t n = std::strlen(path);
    constexpr char gone[] = " (deleted)";
    // The kernel appends " (deleted)" to the /proc link of an unlinked file, so "/t/a (deleted)"
    // has no name and the rename and recreate acts refuse it; paths shorter than the suffix count
    // as named.
    return n < sizeof gone - 1 || std::strcmp(path + n - (sizeof gone - 1), gone) != 0;
}

// A new file of the other process at `path`, holding its own bytes.
bool write_other_file(const char* path, int flags) {
    const auto fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_WRONLY | O_CLOEXEC, 0644));
    if (fd < 0) {
        return false;
    }
    const std::string_view bytes = kestrel::test::other_process_bytes;
    // Only one write that takes every byte counts as success; a short write fails the act.
    const bool written =
        syscall(SYS_write, fd, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
    (void)syscall(SYS_close, fd);
    return written;
}

// The armed act on the file at `path`, or through `fd` where that is given.
bool act_on(const Path& path, int fd) {
    switch (arming.act) {
    case Act::SetLength:
        // Through the descriptor when there is one, so the file the program holds is cut even if
        // its name has moved.
        return fd >= 0 ? syscall(SYS_ftruncate, fd, static_cast<long>(arming.length)) == 0
                       : syscall(SYS_truncate, path, static_cast<long>(arming.length)) == 0;
    case Act::RenameOver: {
        if (!has_name(path)) {
            return false;
        }
        Path other;
        // For example, "/t/img" gets "/t/img.other", which is filled and renamed over "/t/img":
        // the name now holds another inode while the program's descriptor keeps the old one.
        const int n = std::snprintf(other, sizeof other, "%s.other", path);
        return n > 0 && static_cast<std::size_t>(n) < sizeof other &&
               write_other_file(other, O_CREAT | O_TRUNC) &&
               syscall(SYS_renameat2, AT_FDCWD, other, AT_FDCWD, path, 0) == 0;
    }
    case Act::Recreate:
        // Unlink, then create with O_EXCL, so the same name gets a new inode and an open
        // descriptor stays on the removed one.
        return has_name(path) && syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0 &&
               write_other_file(path, O_CREAT | O_EXCL);
    default:
        return false;
    }
}

// Acts when this is the armed call's nth on a matching file.
void meddle(CutAt call, const Path& path, int fd) {
    // The order matters: `seen` counts only calls of the armed kind whose path matches, so with
    // nth 3 the act falls on the third match. fnmatch with flags 0 lets '*' match '/' as well. A
    // failed act still used up its count, so no later call retries.
    if (__atomic_load_n(&armed, __ATOMIC_ACQUIRE) == 0 || call != arming.call ||
        fnmatch(arming.pattern, path, 0) != 0 ||
        __atomic_add_fetch(&seen, 1, __ATOMIC_ACQ_REL) != arming.nth || !act_on(path, fd)) {
        return;
    }
    __atomic_add_fetch(&acted_count, 1, __ATOMIC_ACQ_REL);
    // The mark file is made only after an act succeeded, so a test can see through the file system
    // that the act took place, even from another process.
    if (arming.acted[0] != '\0') {
        const auto mark = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, arming.acted, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (mark >= 0) {
            (void)syscall(SYS_close, mark);
        }
    }
}

void before(int fd, CutAt call) {
    Path path;
    // The path is looked up only when this kind of call is armed, so unarmed writes cost no
    // readlink.
    if (__atomic_load_n(&armed, __ATOMIC_ACQUIRE) != 0 && call == arming.call &&
        fd_path(fd, path)) {
        meddle(call, path, fd);
    }
}

// A naming call from `from` (in `from_dir`) to `to`: the act before it on the file named, the
// act after it on its new name.
template <typename Name>
int around_naming(int from_dir, const char* from, int to_dir, const char* to, const Name& name) {
    const bool on = __atomic_load_n(&armed, __ATOMIC_ACQUIRE) != 0;
    Path source;
    const int fd = proc_fd(from);
    // A /proc/self/fd link as the source, as linkat takes for a nameless file, is resolved through
    // its descriptor, which is then also passed to the act.
    if (on && arming.call == CutAt::Naming &&
        (fd >= 0 ? fd_path(fd, source) : joined(from_dir, from, source))) {
        meddle(CutAt::Naming, source, fd);
    }
    const int result = name();
    // Saved because meddle's own system calls may overwrite errno, and the caller reads the naming
    // call's errno.
    const int code = errno;
    Path target;
    if (result == 0 && on && arming.call == CutAt::Named && joined(to_dir, to, target)) {
        // Only after success, on the new name, and without a descriptor.
        meddle(CutAt::Named, target, -1);
    }
    errno = code;
    return result;
}

// Whether a file made or named at `name` in `dir` lies where the armed lack applies.
bool lacks_at(int dir, const char* name, bool Lacks::*what) {
    Path path;
    // `what` picks one flag of the lack, for example &Lacks::hard_links.
    return __atomic_load_n(&lacks, __ATOMIC_ACQUIRE) != 0 && lacking.what.*what &&
           joined(dir, name, path) && fnmatch(lacking.pattern, path, 0) == 0;
}

int failed(int code) {
    errno = code;
    return -1;
}

void arm(const char* pattern, CutAt call, unsigned long nth, unsigned long length, Act act,
         const char* acted) {
    // Every field is filled and the counters reset before the release store, so a call that sees
    // `armed` set reads complete fields.
    std::snprintf(arming.pattern, sizeof arming.pattern, "%s", pattern);
    std::snprintf(arming.acted, sizeof arming.acted, "%s", acted);
    arming.call = call;
    arming.nth = nth;
    arming.length = length;
    arming.act = act;
    seen = 0;
    acted_count = 0;
    __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

#ifdef KESTREL_WRITE_CUT_FROM_ENVIRONMENT
// Runs when the library loads, before the preloaded program's main. All four of pattern, call,
// count and length are needed, or nothing is armed; a missing act means SetLength and a missing
// mark means none.
__attribute__((constructor)) void arm_from_environment() {
    const char* pattern = std::getenv("KESTREL_CUT_PATTERN");
    const char* call = std::getenv("KESTREL_CUT_CALL");
    const char* nth = std::getenv("KESTREL_CUT_NTH");
    const char* length = std::getenv("KESTREL_CUT_LENGTH");
    const char* act = std::getenv("KESTREL_CUT_ACT");
    const char* acted = std::getenv("KESTREL_CUT_ACTED");
    if (pattern != nullptr && call != nullptr && nth != nullptr && length != nullptr) {
        // Numbered as the enumerations are.
        arm(pattern, static_cast<CutAt>(std::strtol(call, nullptr, 10)),
            std::strtoul(nth, nullptr, 10), std::strtoul(length, nullptr, 10),
            act != nullptr ? static_cast<Act>(std::strtol(act, nullptr, 10)) : Act::SetLength,
            acted != nullptr ? acted : "");
    }
}
#endif

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    before(fd, CutAt::Write);
    return static_cast<ssize_t>(syscall(SYS_write, fd, buffer, n));
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    before(fd, CutAt::Write);
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, n, offset));
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t n, off64_t offset) {
    before(fd, CutAt::Write);
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, n, offset));
}

extern "C" ssize_t pwritev2(int fd, const struct iovec* pieces, int count, off_t offset,
                            int flags) {
    before(fd, CutAt::Write);
    return static_cast<ssize_t>(syscall(SYS_pwritev2, fd, pieces, count, offset, 0, flags));
}

extern "C" ssize_t pwritev64v2(int fd, const struct iovec* pieces, int count, off64_t offset,
                               int flags) {
    before(fd, CutAt::Write);
    return static_cast<ssize_t>(syscall(SYS_pwritev2, fd, pieces, count, offset, 0, flags));
}

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
    // The read happens first, so a Read act changes the file only after the program already holds
    // the bytes; errno is restored afterwards.
    const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, n, offset));
    const int code = errno;
    before(fd, CutAt::Read);
    errno = code;
    return got;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
    const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, n, offset));
    const int code = errno;
    before(fd, CutAt::Read);
    errno = code;
    return got;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
    before(fd, CutAt::Truncate);
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int ftruncate64(int fd, off64_t length) noexcept {
    before(fd, CutAt::Truncate);
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
    // EPERM, as a file system without hard links answers.
    if (lacks_at(to_dir, to, &Lacks::hard_links)) {
        return failed(EPERM);
    }
    return around_naming(from_dir, from, to_dir, to, [&] {
        return static_cast<int>(syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
    });
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept {
    // Only no-replace renames fail, with EINVAL; plain renames still go through.
    if ((flags & RENAME_NOREPLACE) != 0 && lacks_at(to_dir, to, &Lacks::rename_no_replace)) {
        return failed(EINVAL);
    }
    return around_naming(from_dir, from, to_dir, to, [&] {
        return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    });
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    // Forwarding with no flags gives renameat the same acts, and it never meets the no-replace
    // lack.
    return renameat2(from_dir, from, to_dir, to, 0);
}

namespace {

int open_at(int dir, const char* path, int flags, va_list rest) {
    mode_t mode = 0;
    // A mode argument is passed only with O_CREAT or O_TMPFILE. O_TMPFILE includes the directory
    // flag, so the whole mask is compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = va_arg(rest, mode_t);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && lacks_at(dir, path, &Lacks::nameless_files)) {
        return failed(EOPNOTSUPP);
    }
    const auto fd = static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
    const int code = errno;
    Path made;
    // Created counts only O_CREAT with O_EXCL, so opens that merely reuse an existing file never
    // count.
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
        __atomic_load_n(&armed, __ATOMIC_ACQUIRE) != 0 && arming.call == CutAt::Created &&
        joined(dir, path, made)) {
        meddle(CutAt::Created, made, -1);
    }
    errno = code;
    return fd;
}

} // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(dir, path, flags, rest);
    va_end(rest);
    return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(dir, path, flags, rest);
    va_end(rest);
    return fd;
}

#ifndef KESTREL_WRITE_CUT_ONLY
namespace kestrel::test {

void arm_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth, std::uint64_t length,
                   Act act) {
    // Armed in-process, with no mark file.
    arm(pattern.c_str(), call, nth, length, act, "");
}

unsigned disarm_write_cut() {
    // Cleared first, so no later call acts while the count is read.
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    return __atomic_load_n(&acted_count, __ATOMIC_ACQUIRE);
}

std::uint64_t write_cut_calls_seen() {
    return __atomic_load_n(&seen, __ATOMIC_ACQUIRE);
}

std::string preload_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth,
                              std::uint64_t length, const std::filesystem::path& acted, Act act) {
    // The library comes before the sanitizers' runtime, which would refuse to start otherwise.
    return "env ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD=" +
           test::quoted(std::filesystem::path(KESTREL_WRITE_CUT_LIBRARY)) +
           " KESTREL_CUT_PATTERN=" + test::quoted(std::filesystem::path(pattern)) +
           " KESTREL_CUT_CALL=" + std::to_string(static_cast<int>(call)) +
           " KESTREL_CUT_NTH=" + std::to_string(nth) +
           " KESTREL_CUT_LENGTH=" + std::to_string(length) +
           " KESTREL_CUT_ACT=" + std::to_string(static_cast<int>(act)) +
           " KESTREL_CUT_ACTED=" + test::quoted(acted);
}

void lack_in(const std::string& pattern, Lacks what) {
    // Cleared first, so no call reads a half-copied pattern; an empty pattern leaves every lack
    // off.
    __atomic_store_n(&lacks, 0, __ATOMIC_RELEASE);
    if (pattern.empty()) {
        return;
    }
    std::snprintf(lacking.pattern, sizeof lacking.pattern, "%s", pattern.c_str());
    lacking.what = what;
    __atomic_store_n(&lacks, 1, __ATOMIC_RELEASE);
}

} // namespace kestrel::test
#endif
#endif
