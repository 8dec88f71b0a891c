// Another process that cuts or extends a file at the worst instant: just as a program's write
// into it, or its own cut of it, begins, after the program last looked at the length, or just
// after the program read from it, before it looks at the length again. Linked into
// a test program it takes that program's own calls; the library `kestrel-write-cut`, put in front
// of a real program with LD_PRELOAD, is armed by the environment (preload_write_cut).
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrel::test {

enum class CutAt {
    Write,    // write, pwrite
    Truncate, // ftruncate
    Read,     // pread: after the call, before it returns
};

// At the `nth` such call (from 1) on a file whose path, as /proc/self/fd shows it, matches the
// fnmatch `pattern`, the file is first set to `length` bytes through that same descriptor.
void arm_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth, std::uint64_t length);
// Disarms it; how many times it acted since it was armed.
unsigned disarm_write_cut();
// How many calls of the armed kind on a matching file there have been since it was armed, up to
// now: with an `nth` never reached, where to put the cut for the last of them.
std::uint64_t write_cut_calls_seen();

// The `env ...` words that arm the library in front of a real program the same way; once it has
// acted it creates `acted`.
std::string preload_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth,
                              std::uint64_t length, const std::filesystem::path& acted);

} // namespace kestrel::test

#endif
