// Files as the core and the programs use them: owned handles, positioned reads, durable writes.
#pragma once

#include "kestrel/core/errors.hpp"
#include "kestrel/core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::core::platform {

class File {
  public:
#ifdef _WIN32
    using Native = void*;
    // INVALID_HANDLE_VALUE, without pulling in <windows.h>.
    static Native invalid_native() {
        return reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
    }
#else
    using Native = int;
    static constexpr Native invalid_native() {
        return -1;
    }
#endif

    File() = default;
    explicit File(Native native) : native_(native) {}
    File(File&& other) noexcept : native_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Read only, never created; others may read, write and delete meanwhile.
    static Result<File, IoError> open_read(const std::filesystem::path& path);
    // Created new for writing; fails with AlreadyExists when the name is taken.
    static Result<File, IoError> create_new(const std::filesystem::path& path);
    // An existing file opened for reading and writing, never created or truncated.
    static Result<File, IoError> open_read_write_existing(const std::filesystem::path& path);

    bool is_open() const {
        return native_ != invalid_native();
    }
    Native native() const {
        return native_;
    }
    Native release();
    void close();

    Result<std::uint64_t, IoError> length() const;
    // Reads until the buffer is full or the file ends; returns the count.
    Result<std::uint64_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // At `offset` on every system, also in a file written with append_all before.
    Result<void, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Writes at the file's end as it stands when each piece lands, never at an offset of its own:
    // a file cut or extended by another process meanwhile takes the data at its new end, so a
    // length compared afterwards sees the change instead of the write hiding it. Each write
    // appends by itself; the handle is left in no append mode.
    Result<void, IoError> append_all(std::span<const std::uint8_t> data);
    Result<void, IoError> set_length(std::uint64_t length);
    // Whether the open file is a plain file (not a folder, device, pipe or socket).
    Result<bool, IoError> is_regular_file() const;
    // Data and metadata reach the medium before this returns.
    Result<void, IoError> sync();
    // The data, and the metadata needed to read it back (the length), reach the medium.
    Result<void, IoError> sync_data();
    // Asks the system to start writing the range to the medium now, without waiting, so that a
    // sync_data that follows finds less to do. A hint: nothing is reported.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    // Deletes the file this handle created under `path`, then closes the handle. A file that
    // has taken the name meanwhile is not this one and stays.
    Result<void, IoError> remove_created(const std::filesystem::path& path);

  private:
    Native native_ = invalid_native();
};

class NewFile;
class Directory;

enum class PathKind { Absent, RegularFile, Directory, Other };

// What a name in a folder is itself, a link there not followed: taken when a run takes its file,
// so that it can tell later whether the name is still that entry.
struct NameIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
};

// Why a file could not be held for a run, beside the system's errors.
enum class HoldRefusal { None, Folder, NotFile, LinkToNothing, Locked };
// A file opened once for reading and writing and held exclusively; `created`: made (empty) for
// it. With a refusal the handle is closed and nothing was left behind.
struct HeldFile {
    File file;
    bool created = false;
    HoldRefusal refusal = HoldRefusal::None;
};

// A folder held open for a whole run: names are looked up and files made relative to it, never
// through its path again, so the folder cannot be swapped under the run (Linux: an O_PATH
// descriptor; Windows: a handle that keeps it from being renamed or removed).
class Directory {
  public:
    static Result<Directory, IoError> open(const std::filesystem::path& path);

    // The path it was opened with.
    const std::filesystem::path& path() const { return path_; }
    // Whether anything has the name, a dangling link included; a failed query counts as nothing.
    bool has_entry(const std::filesystem::path& name) const;
    // The named file for reading, links not followed (a link there fails to open). On Windows
    // a link is a reparse point that stands for another name (symbolic link, junction, mount
    // point); any other, such as a cloud sync client's placeholder, is the plain file it is.
    Result<File, IoError> open_read(const std::filesystem::path& name) const;
    // A file to write that takes its name only once complete: nameless where the file system
    // allows (Linux O_TMPFILE), else under a temporary name of the pattern below (Windows: shared
    // for reading only, so no other program can write, rename, replace or delete it while held).
    Result<NewFile, IoError> create_unnamed();

    // The folder's own handle, for asking which disk holds it.
    const File& handle() const { return handle_; }
    // What the name leads to; a dangling link counts as absent, and without `follow_links` any
    // link (as open_read has it) counts as Other.
    Result<PathKind, IoError> entry_kind(const std::filesystem::path& name,
                                         bool follow_links = true) const;
    // What the name itself is, a link not followed.
    Result<NameIdentity, IoError> name_identity(const std::filesystem::path& name) const;
    // Whether the name is still the entry `taken` and, links followed, leads to `file`; a name
    // that is not there, or a link that leads nowhere, does not.
    Result<bool, IoError> still_names(const std::filesystem::path& name, const NameIdentity& taken,
                                      const File& file) const;
    // The named file for reading and writing, links followed, or when missing a new one (never
    // made through a link), held exclusively without waiting. Linux: an flock; Windows: shared
    // for reading only, so no other handle can write to it, cut it, rename it or delete it. A file
    // held so by another handle, also one of this process, is a refusal; so is a folder,
    // anything but a plain file, and a link to nothing. `before_create` runs between finding the
    // name free and creating it.
    Result<HeldFile, IoError> open_locked(const std::filesystem::path& name,
                                          const std::function<void()>& before_create = {});
    // Deletes the file `file` made under `name`, then closes it; a file that has taken the name
    // meanwhile is not that one and stays.
    Result<void, IoError> remove_created(File& file, const std::filesystem::path& name);
    // Removes the name; a name that is not there counts as removed.
    Result<void, IoError> remove_name(const std::filesystem::path& name);
    // The names in the folder, "." and ".." left out.
    Result<std::vector<std::filesystem::path>, IoError> names() const;
    // A new file under `name`, never through a link; AlreadyExists when the name is taken.
    Result<File, IoError> create_new(const std::filesystem::path& name);
    // Renames `from` over `to` inside the folder, replacing a file (or a link, not its target)
    // of that name durably: a new name is flushed with the folder.
    Result<void, IoError> replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

    static constexpr std::string_view temporary_prefix = ".kestrel-partial-";
    static constexpr std::string_view temporary_suffix = ".tmp";

  private:
    friend class NewFile;
    // Temporary names start at a random point, so two runs in one folder rarely meet.
    Directory(File handle, std::filesystem::path path);
    std::filesystem::path next_temporary_name();

    // Where names in the folder are joined on Windows: the handle's own final path, so that a
    // link in the path it was opened with is not followed again.
    std::filesystem::path child(const std::filesystem::path& name) const;

    File handle_;
    std::filesystem::path path_;
    std::filesystem::path final_path_;
    std::uint32_t next_temporary_ = 0;
    // What this file system was found to lack; each is tried once per run.
    bool nameless_files_ = true;
    bool rename_no_replace_ = true;
    bool hard_links_ = true;
};

// How NewFile::publish ended.
enum class Naming {
    Named,     // the file has the name and is closed
    NameTaken, // something else has the name: the file stays unnamed, to be named otherwise
    Changed,   // another process cut, extended, moved or replaced it: it is removed, by each
               // name that still leads to it
};

// A file being written into a Directory, held open from its first byte until it has its name;
// dropped unnamed, it leaves nothing behind. It is only ever appended to.
class NewFile {
  public:
    NewFile(Directory& folder, File file, std::filesystem::path temporary_name)
        : folder_(&folder), file_(std::move(file)), temporary_name_(std::move(temporary_name)) {}
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // As File::append_all; what was appended is counted.
    Result<void, IoError> append(std::span<const std::uint8_t> data);
    // Gives the file `name` and closes it, never replacing anything: only while it is exactly as
    // long as what was appended and its temporary name still leads to it, and once named the
    // name must lead to it at that length, else Changed. Linux: linked from the descriptor
    // where the file system links, so the name cannot lead elsewhere; else renamed without
    // replacing; else (exFAT through FUSE) renamed onto an empty file that claims the name, just
    // after a last look at both names (a claim another program wrote into or replaced by then is
    // a taken name). Windows: renamed through the held handle. Not seen: a write that keeps the
    // length; on Linux, what is done in the instant between a look and the call after it (a file
    // renamed over the temporary name then takes the name, and the look after naming fails it;
    // a write into the claim is lost with it; a file put under a name being removed is removed).
    // A failure of the system leaves the file unnamed, or removes it once named.
    Result<Naming, IoError> publish(const std::filesystem::path& name);
    // Removes the file and its temporary name (a file that took that name meanwhile stays).
    void discard();

  private:
    Directory* folder_;
    File file_;
    std::filesystem::path temporary_name_; // empty: the file has no name
    std::uint64_t appended_ = 0;
    bool published_ = false;
};

// UTF-8 text of a path; parts that are not valid Unicode become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);
// The canonical absolute path of an existing file or folder (Windows: the \\?\ form).
Result<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);
// Whether asking the file system for the path's metadata succeeds.
bool path_metadata_exists(const std::filesystem::path& path);
// Length of the file at the path from its metadata, links followed; the file is not opened.
Result<std::uint64_t, IoError> path_length(const std::filesystem::path& path);
// Whether the path, looked up as given (relative to the working folder, links followed), leads
// to the open `file`; a path that names nothing, or a link that leads nowhere, does not.
Result<bool, IoError> path_leads_to(const std::filesystem::path& path, const File& file);
// The folder and every missing parent; an existing folder is fine.
Result<void, IoError> create_directory_all(const std::filesystem::path& path);
// The absolute path with every link resolved, also where the path (or a link's target) does not
// exist yet: the location a file created there would have.
Result<std::filesystem::path, IoError> resolve_location(const std::filesystem::path& path);
// Renames `from` over `to`, replacing a file (or a link, not its target) of that name durably.
Result<void, IoError> replace_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
// Replaces the whole file at `path` with `bytes` so that a crash leaves the old or the new content,
// never a mix: a new temporary file in the same folder, flushed, then renamed over the name.
Result<void, IoError> store_file_atomically(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

// store_file_atomically in two steps, so that other flushes can go between: stage() writes the
// new content to its temporary file and starts writing it to the disk; commit() flushes it and
// renames it over the name. Dropped uncommitted, the temporary file is removed.
class StagedReplacement {
  public:
    static Result<StagedReplacement, IoError> stage(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);
    // The same with `name` in a held folder, which must outlive it.
    static Result<StagedReplacement, IoError> stage(Directory& folder,
                                                    const std::filesystem::path& name,
                                                    std::span<const std::uint8_t> bytes);
    StagedReplacement(StagedReplacement&& other) noexcept;
    StagedReplacement& operator=(StagedReplacement&&) = delete;
    StagedReplacement(const StagedReplacement&) = delete;
    StagedReplacement& operator=(const StagedReplacement&) = delete;
    ~StagedReplacement();

    Result<void, IoError> commit();

  private:
    StagedReplacement(File file, std::filesystem::path temporary, std::filesystem::path target,
                      Directory* folder = nullptr)
        : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)),
          folder_(folder) {}
    void discard();

    File file_;
    std::filesystem::path temporary_, target_;
    Directory* folder_; // names inside it when set, else paths
};
// Removes the temporary files that store_file_atomically for `path` leaves when its process is
// killed between creating and renaming one; only plain files of exactly its naming pattern,
// beside `path`.
Result<void, IoError> remove_store_temporaries(const std::filesystem::path& path);
// The same for `name` in a held folder.
Result<void, IoError> remove_store_temporaries(Directory& folder,
                                               const std::filesystem::path& name);
// Whole file into memory, at most max_bytes (InvalidData when longer).
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes);
// The same from a file already open.
Result<std::string, IoError> read_whole_file(File& file, std::uint64_t max_bytes);

} // namespace kestrel::core::platform
