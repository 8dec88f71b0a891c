#ifndef _WIN32
#ifndef KESTREL_WRITE_CUT_ONLY
#include "support/write_cut.hpp"

#include "support/shell_tool.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/syscall.h>
#include <unistd.h>

// Stands in for the system's write, pwrite, ftruncate and pread of the whole program: each call
// goes to the kernel directly, after the armed cut where it applies (a read: before the cut).
namespace {

enum Call : int { kWrite = 0, kTruncate = 1, kRead = 2 };

struct Arming {
    char pattern[4096];
    int call;
    unsigned long nth;
    unsigned long length;
    char acted[4096]; // empty: no mark
};

Arming arming;
int armed = 0;          // read without a lock by every call: set only while no call is in flight
unsigned long seen = 0; // matching calls since arming
unsigned acted_count = 0;

bool matches(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const auto n = static_cast<long>(syscall(SYS_readlink, link, target, sizeof target - 1));
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    return fnmatch(arming.pattern, target, 0) == 0;
}

void cut_if_due(int fd, int call) {
    if (__atomic_load_n(&armed, __ATOMIC_ACQUIRE) == 0 || call != arming.call || !matches(fd) ||
        __atomic_add_fetch(&seen, 1, __ATOMIC_ACQ_REL) != arming.nth) {
        return;
    }
    (void)syscall(SYS_ftruncate, fd, static_cast<long>(arming.length));
    __atomic_add_fetch(&acted_count, 1, __ATOMIC_ACQ_REL);
    if (arming.acted[0] != '\0') {
        const auto mark = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, arming.acted, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (mark >= 0) {
            (void)syscall(SYS_close, mark);
        }
    }
}

int call_named(const char* name) {
    if (std::strcmp(name, "truncate") == 0) {
        return kTruncate;
    }
    return std::strcmp(name, "read") == 0 ? kRead : kWrite;
}

void arm(const char* pattern, int call, unsigned long nth, unsigned long length,
         const char* acted) {
    std::snprintf(arming.pattern, sizeof arming.pattern, "%s", pattern);
    std::snprintf(arming.acted, sizeof arming.acted, "%s", acted);
    arming.call = call;
    arming.nth = nth;
    arming.length = length;
    seen = 0;
    acted_count = 0;
    __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

#ifdef KESTREL_WRITE_CUT_FROM_ENVIRONMENT
__attribute__((constructor)) void arm_from_environment() {
    const char* pattern = std::getenv("KESTREL_CUT_PATTERN");
    const char* call = std::getenv("KESTREL_CUT_CALL");
    const char* nth = std::getenv("KESTREL_CUT_NTH");
    const char* length = std::getenv("KESTREL_CUT_LENGTH");
    const char* acted = std::getenv("KESTREL_CUT_ACTED");
    if (pattern != nullptr && call != nullptr && nth != nullptr && length != nullptr) {
        arm(pattern, call_named(call), std::strtoul(nth, nullptr, 10),
            std::strtoul(length, nullptr, 10), acted != nullptr ? acted : "");
    }
}
#endif

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    cut_if_due(fd, kWrite);
    return static_cast<ssize_t>(syscall(SYS_write, fd, buffer, n));
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    cut_if_due(fd, kWrite);
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, n, offset));
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t n, off64_t offset) {
    cut_if_due(fd, kWrite);
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, n, offset));
}

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
    const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, n, offset));
    cut_if_due(fd, kRead);
    return got;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
    const auto got = static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, n, offset));
    cut_if_due(fd, kRead);
    return got;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
    cut_if_due(fd, kTruncate);
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int ftruncate64(int fd, off64_t length) noexcept {
    cut_if_due(fd, kTruncate);
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

#ifndef KESTREL_WRITE_CUT_ONLY
namespace kestrel::test {

namespace {

const char* name_of(CutAt call) {
    switch (call) {
    case CutAt::Write:
        break;
    case CutAt::Truncate:
        return "truncate";
    case CutAt::Read:
        return "read";
    }
    return "write";
}

} // namespace

void arm_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth,
                   std::uint64_t length) {
    arm(pattern.c_str(), call_named(name_of(call)), nth, length, "");
}

unsigned disarm_write_cut() {
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    return __atomic_load_n(&acted_count, __ATOMIC_ACQUIRE);
}

std::uint64_t write_cut_calls_seen() {
    return __atomic_load_n(&seen, __ATOMIC_ACQUIRE);
}

std::string preload_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth,
                              std::uint64_t length, const std::filesystem::path& acted) {
    // The library comes before the sanitizers' runtime, which would refuse to start otherwise.
    return "env ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD=" +
           test::quoted(std::filesystem::path(KESTREL_WRITE_CUT_LIBRARY)) +
           " KESTREL_CUT_PATTERN=" + test::quoted(std::filesystem::path(pattern)) +
           " KESTREL_CUT_CALL=" + name_of(call) +
           " KESTREL_CUT_NTH=" + std::to_string(nth) +
           " KESTREL_CUT_LENGTH=" + std::to_string(length) +
           " KESTREL_CUT_ACTED=" + test::quoted(acted);
}

} // namespace kestrel::test
#endif
#endif
