// Another process that cuts, extends or replaces a file at the worst instant: just as a program's
// write into it, or its own cut of it, begins, after the program last looked at the length; just
// after the program read from it, before it looks at the length again; or just as the program
// names it, or just after. Linked into a test program it takes that program's own calls; the
// library `kestrel-write-cut`, put in front of a real program with LD_PRELOAD, is armed by the
// environment (preload_write_cut).
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrel::test {

enum class CutAt {
    Write,    // write, pwrite, pwritev2
    Truncate, // ftruncate
    Naming,   // linkat, renameat, renameat2 from the file: just before the call
    Named,    // the same onto the file's new name: just after the call gave it
    Created,  // openat that creates the file (O_CREAT | O_EXCL): just after it
    Read,     // pread: after the call, before it returns
};

// What the other process does to the file, or to the name it has.
enum class Act {
    SetLength,  // sets it to the given length
    RenameOver, // renames a file of its own over the name
    Recreate,   // removes the name and writes a file of its own under it
};

// The bytes of the other process's own file.
inline constexpr std::string_view other_process_bytes = "written by another process\n";

// At the `nth` such call (from 1) on a file whose path, as /proc/self/fd shows it, matches the
// fnmatch `pattern` (for Named, the new name's path; for Created, the name made), the other
// process does `act` to it: with SetLength it sets the file to `length` bytes. A file without a
// name is not renamed over or replaced.
void arm_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth, std::uint64_t length,
                   Act act = Act::SetLength);
// Disarms it; how many times it acted since it was armed.
unsigned disarm_write_cut();
// How many calls of the armed kind on a matching file there have been since it was armed, up to
// now: with an `nth` never reached, where to put the cut for the last of them.
std::uint64_t write_cut_calls_seen();

// The `env ...` words that arm the library in front of a real program the same way; once it has
// acted it creates `acted`.
std::string preload_write_cut(const std::string& pattern, CutAt call, std::uint64_t nth,
                              std::uint64_t length, const std::filesystem::path& acted,
                              Act act = Act::SetLength);

// What a file system lacks, as FAT, exFAT and FUSE file systems do.
struct Lacks {
    bool nameless_files = false;    // O_TMPFILE fails with EOPNOTSUPP
    bool hard_links = false;        // linkat fails with EPERM
    bool rename_no_replace = false; // renameat2 with RENAME_NOREPLACE fails with EINVAL
};
// Folders whose path matches the fnmatch `pattern` behave as on such a file system, for files
// made or named in them. One pattern at a time; an empty one ends it.
void lack_in(const std::string& pattern, Lacks lacks);

} // namespace kestrel::test

#endif
