#ifndef _WIN32
#include "kestrel/core/platform/file.hpp"

#include "kestrel/core/text.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrel::core::platform {

namespace {

IoError last_error() {
    return IoError::from_os(last_os_error());
}

Result<File, IoError> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return err(last_error());
    }
    return File(fd);
}

// An exclusive flock, not waited for: false when another open file description holds it. flock
// belongs to the open file description: closing another descriptor of the file (the engine's
// own) does not drop it, as it would drop a POSIX record lock.
Result<bool, IoError> lock_without_waiting(int fd) {
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        return true;
    }
    if (errno == EWOULDBLOCK) {
        return false;
    }
    return err(last_error());
}

} // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.release();
    }
    return *this;
}

File::~File() {
    close();
}

File::Native File::release() {
    const Native n = native_;
    native_ = invalid_native();
    return n;
}

void File::close() {
    if (is_open()) {
        ::close(native_);
        native_ = invalid_native();
    }
}

Result<File, IoError> File::open_read(const std::filesystem::path& path) {
    return open_with(path, O_RDONLY);
}

Result<File, IoError> File::create_new(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

Result<File, IoError> File::open_read_write_existing(const std::filesystem::path& path) {
    return open_with(path, O_RDWR);
}

Result<std::uint64_t, IoError> File::length() const {
    struct stat st {};
    if (::fstat(native_, &st) != 0) {
        return err(last_error());
    }
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(native_, 0, SEEK_END);
        if (end < 0) {
            return err(last_error());
        }
        return static_cast<std::uint64_t>(end);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t, IoError> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::uint64_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t position = offset + done;
        if (position < offset || position > static_cast<std::uint64_t>(LLONG_MAX)) {
            break; // beyond any file: nothing more to read
        }
        const ssize_t n = ::pread(native_, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return err(last_error());
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

namespace {

// Until every byte is written: `put(from, count, done)` writes once and returns what write(2)
// returns.
template <typename Put>
Result<void, IoError> write_all(std::span<const std::uint8_t> data, const Put& put) {
    std::uint64_t done = 0;
    while (done < data.size()) {
        const ssize_t n = put(data.data() + done, data.size() - done, done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return err(last_error());
        }
        if (n == 0) {
            return err(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        done += static_cast<std::uint64_t>(n);
    }
    return Ok{};
}

} // namespace

Result<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    return write_all(data, [&](const std::uint8_t* from, std::size_t count, std::uint64_t done) {
        return ::pwrite(native_, from, count, static_cast<off_t>(offset + done));
    });
}

Result<void, IoError> File::append_all(std::span<const std::uint8_t> data) {
    // RWF_APPEND: each write finds the end and writes there in one step, as in append mode, but
    // for that write alone, so write_all_at still writes where it is told. An offset of our own
    // would write over another process's cut and grow it back with zeros.
    return write_all(data, [&](const std::uint8_t* from, std::size_t count, std::uint64_t) {
        const iovec piece{const_cast<std::uint8_t*>(from), count};
        return ::pwritev2(native_, &piece, 1, -1, RWF_APPEND);
    });
}

Result<void, IoError> File::set_length(std::uint64_t length) {
    if (::ftruncate(native_, static_cast<off_t>(length)) != 0) {
        return err(last_error());
    }
    return Ok{};
}

Result<bool, IoError> File::is_regular_file() const {
    struct stat st {};
    if (::fstat(native_, &st) != 0) {
        return err(last_error());
    }
    return S_ISREG(st.st_mode);
}

Result<void, IoError> File::sync() {
    if (::fsync(native_) != 0) {
        return err(last_error());
    }
    return Ok{};
}

Result<void, IoError> File::sync_data() {
    if (::fdatasync(native_) != 0) {
        return err(last_error());
    }
    return Ok{};
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(native_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<void, IoError> File::remove_created(const std::filesystem::path& path) {
    // Unlinking goes by name: only while the name still leads to this very file.
    struct stat own {};
    struct stat named {};
    Result<void, IoError> result = Ok{};
    if (::fstat(native_, &own) != 0 || ::lstat(path.c_str(), &named) != 0) {
        result = err(last_error());
    } else if (own.st_dev == named.st_dev && own.st_ino == named.st_ino &&
               ::unlink(path.c_str()) != 0) {
        result = err(last_error());
    }
    close();
    return result;
}

Result<Directory, IoError> Directory::open(const std::filesystem::path& path) {
    int fd = -1;
    do {
        // Readable, not O_PATH: the folder is flushed and listed through this descriptor.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return err(last_error());
    }
    Directory folder(File(fd), path);
    // A file is linked from its descriptor through its /proc link, as a nameless one must be;
    // without /proc neither can be.
    folder.nameless_files_ = ::access("/proc/self/fd", X_OK) == 0;
    folder.hard_links_ = folder.nameless_files_;
    return folder;
}

bool Directory::has_entry(const std::filesystem::path& name) const {
    struct stat st {};
    return ::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<File, IoError> Directory::open_read(const std::filesystem::path& name) const {
    int fd = -1;
    do {
        fd = ::openat(handle_.native(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return err(last_error());
    }
    return File(fd);
}

Result<NewFile, IoError> Directory::create_unnamed() {
    if (nameless_files_) {
        const int fd = ::openat(handle_.native(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return NewFile(*this, File(fd), {});
        }
        // FAT, exFAT and FUSE file systems have none; old kernels see a folder opened for writing.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return err(last_error());
        }
        nameless_files_ = false;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path name = next_temporary_name();
        const int fd = ::openat(handle_.native(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return NewFile(*this, File(fd), std::move(name));
        }
        if (errno != EEXIST) {
            return err(last_error());
        }
    }
    return err(IoError::custom(IoErrorKind::AlreadyExists, "no free temporary file name"));
}

std::filesystem::path Directory::child(const std::filesystem::path& name) const {
    return name;
}

namespace {

Result<File, IoError> open_at(int folder, const std::filesystem::path& name, int flags,
                              mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return err(last_error());
    }
    return File(fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After a failed lookup: a name that leads nowhere is simply not there.
Result<bool, IoError> not_there_or_error() {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        return false;
    }
    return err(last_error());
}

// Whether `name`, relative to `folder` and links followed, leads to the open `file`.
Result<bool, IoError> leads_to(int folder, const std::filesystem::path& name, const File& file) {
    struct stat reached {};
    if (::fstatat(folder, name.c_str(), &reached, 0) != 0) {
        return not_there_or_error();
    }
    struct stat own {};
    if (::fstat(file.native(), &own) != 0) {
        return err(last_error());
    }
    return same_file(reached, own);
}

// Whether `name` in `folder` is itself, a link not followed, the file `own` describes.
Result<bool, IoError> names_file(int folder, const char* name, const struct stat& own) {
    struct stat named {};
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return not_there_or_error();
    }
    return same_file(named, own);
}

// Unlinking goes by name: only while the name still is the file `own` describes.
Result<void, IoError> remove_if_names(int folder, const char* name, const struct stat& own) {
    KESTREL_TRY(const bool ours, names_file(folder, name, own));
    if (ours && ::unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
        return err(last_error());
    }
    return Ok{};
}

PathKind kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return PathKind::RegularFile;
    }
    return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

} // namespace

Result<PathKind, IoError> Directory::entry_kind(const std::filesystem::path& name,
                                                bool follow_links) const {
    struct stat st {};
    if (::fstatat(handle_.native(), name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) !=
        0) {
        if (errno == ENOENT) {
            return PathKind::Absent;
        }
        return err(last_error());
    }
    return kind_of(st);
}

Result<NameIdentity, IoError> Directory::name_identity(const std::filesystem::path& name) const {
    struct stat st {};
    if (::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return err(last_error());
    }
    return NameIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool, IoError> Directory::still_names(const std::filesystem::path& name,
                                             const NameIdentity& taken, const File& file) const {
    // Both: the entry alone passes a link whose target was replaced, what it leads to alone
    // passes a link put over the name onto the file moved away.
    struct stat entry {};
    if (::fstatat(handle_.native(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return not_there_or_error();
    }
    KESTREL_TRY(const bool reached, leads_to(handle_.native(), name, file));
    return static_cast<std::uint64_t>(entry.st_dev) == taken.device &&
           static_cast<std::uint64_t>(entry.st_ino) == taken.number && reached;
}

Result<HeldFile, IoError> Directory::open_locked(const std::filesystem::path& name,
                                                 const std::function<void()>& before_create) {
    const int folder = handle_.native();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Looked at without being opened for writing first, so that a device there is never
        // opened read-write; only what was looked at is then opened, through /proc where it is.
        auto found = open_at(folder, name, O_PATH);
        bool created = false;
        Result<File, IoError> opened = err(IoError::from_os(ENOENT));
        if (found) {
            struct stat st {};
            if (::fstat(found->native(), &st) != 0) {
                return err(last_error());
            }
            if (S_ISDIR(st.st_mode)) {
                return HeldFile{File(), false, HoldRefusal::Folder};
            }
            if (!S_ISREG(st.st_mode)) {
                return HeldFile{File(), false, HoldRefusal::NotFile};
            }
            char link[32];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", found->native());
            opened = open_at(AT_FDCWD, link, O_RDWR | O_NONBLOCK | O_NOCTTY);
            if (!opened && opened.error().kind == IoErrorKind::NotFound) {
                // no /proc
                opened = open_at(folder, name, O_RDWR | O_NONBLOCK | O_NOCTTY);
            }
        } else if (found.error().kind == IoErrorKind::NotFound) {
            if (before_create) {
                before_create();
            }
            opened = open_at(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            created = true;
            if (!opened && opened.error().kind == IoErrorKind::AlreadyExists) {
                // Made meanwhile by another run, or a link: only a link whose target is missing
                // is a link to nothing.
                struct stat st {};
                auto again = open_at(folder, name, O_PATH);
                if (!again && again.error().kind == IoErrorKind::NotFound &&
                    ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    return HeldFile{File(), false, HoldRefusal::LinkToNothing};
                }
                continue;
            }
        } else {
            return err(std::move(found).error());
        }
        KESTREL_TRY(File file, std::move(opened));
        struct stat own {};
        if (::fstat(file.native(), &own) != 0) {
            return err(last_error());
        }
        if (!S_ISREG(own.st_mode)) {
            return HeldFile{File(), false, HoldRefusal::NotFile}; // swapped since it was looked at
        }
        KESTREL_TRY(const bool locked, lock_without_waiting(file.native()));
        if (!locked) {
            return HeldFile{File(), false, HoldRefusal::Locked};
        }
        // A run that removed the file it had made for its lock leaves that lock on a file
        // without a name; only a lock on the file the name leads to counts.
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, 0) == 0 && same_file(own, named)) {
            return HeldFile{std::move(file), created, HoldRefusal::None};
        }
    }
    return err(IoError::from_os(ENOENT));
}

Result<void, IoError> Directory::remove_created(File& file, const std::filesystem::path& name) {
    struct stat own {};
    Result<void, IoError> result = Ok{};
    if (::fstat(file.native(), &own) != 0) {
        result = err(last_error());
    } else {
        result = remove_if_names(handle_.native(), name.c_str(), own);
    }
    file.close();
    return result;
}

Result<void, IoError> Directory::remove_name(const std::filesystem::path& name) {
    if (::unlinkat(handle_.native(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return err(last_error());
    }
    return Ok{};
}

Result<std::vector<std::filesystem::path>, IoError> Directory::names() const {
    // A descriptor of its own: the listing moves the position of what it reads.
    KESTREL_TRY(File listed, open_at(handle_.native(), ".", O_RDONLY | O_DIRECTORY));
    DIR* dir = ::fdopendir(listed.native());
    if (dir == nullptr) {
        return err(last_error());
    }
    (void)listed.release();
    std::vector<std::filesystem::path> out;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            out.emplace_back(std::string(name));
        }
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        return err(IoError::from_os(static_cast<OsErrorCode>(code)));
    }
    return out;
}

Result<File, IoError> Directory::create_new(const std::filesystem::path& name) {
    return open_at(handle_.native(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

Result<void, IoError> Directory::replace(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    const int folder = handle_.native();
    struct stat st {};
    const bool creates_name =
        ::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
        return err(last_error());
    }
    if (!creates_name) {
        return Ok{};
    }
    // A new name lives in the folder: until the folder reaches the disk, a power cut can lose
    // the file although its content was flushed.
    return handle_.sync();
}

namespace {

bool lacks_call(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// The open file's own metadata, with whether it is exactly `length` bytes long.
Result<bool, IoError> is_as_long_as(int fd, std::uint64_t length, struct stat& own) {
    if (::fstat(fd, &own) != 0) {
        return err(last_error());
    }
    return static_cast<std::uint64_t>(own.st_size) == length;
}

// The descriptor's own file as a new link `name`: it cannot lead anywhere else, and a link never
// replaces (EEXIST). 0 or the errno.
int link_descriptor(int fd, int folder, const char* name) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// What a naming call's 0 or errno means: a taken name, a file that lost its name meanwhile, or
// an error.
Result<Naming, IoError> naming_of(int code) {
    if (code == 0) {
        return Naming::Named;
    }
    if (code == EEXIST) {
        return Naming::NameTaken;
    }
    if (code == ENOENT) {
        return Naming::Changed;
    }
    return err(IoError::from_os(static_cast<OsErrorCode>(code)));
}

// Neither links nor a rename without replacing (exFAT through FUSE): the name is claimed by a
// new empty file, held open, and `temporary` renamed over it only while a last look right before
// finds both names as they were: the temporary one the file of `fd` at `length`, the claimed one
// the claim, still empty; a claim another program wrote into or replaced is its name now. What changes in the instant between that look and the rename is not
// seen here: a write into the claim is lost with it; a file renamed over the temporary name is
// renamed onto the name, and the look after naming finds it.
Result<Naming, IoError> rename_onto_claim(int folder, int fd, const char* temporary,
                                          const char* name, std::uint64_t length) {
    auto claimed = open_at(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!claimed) {
        if (claimed.error().kind == IoErrorKind::AlreadyExists) {
            return Naming::NameTaken;
        }
        return err(std::move(claimed).error());
    }
    const File claim = std::move(claimed).value();
    // Only while it is still the empty file made here.
    const auto unclaim = [&] {
        struct stat now {};
        if (::fstat(claim.native(), &now) == 0 && now.st_size == 0) {
            (void)remove_if_names(folder, name, now);
        }
    };
    struct stat own {};
    auto whole = is_as_long_as(fd, length, own);
    if (whole && *whole) {
        whole = names_file(folder, temporary, own);
    }
    if (!whole || !*whole) {
        unclaim();
        return whole ? Result<Naming, IoError>(Naming::Changed) : err(std::move(whole).error());
    }
    struct stat empty {};
    auto kept = is_as_long_as(claim.native(), 0, empty);
    if (kept && *kept) {
        kept = names_file(folder, name, empty);
    }
    if (!kept) {
        unclaim();
        return err(std::move(kept).error());
    }
    if (!*kept) {
        return Naming::NameTaken; // another program's now: left as it is
    }
    if (::renameat(folder, temporary, folder, name) != 0) {
        const int code = errno;
        unclaim();
        return naming_of(code);
    }
    return Naming::Named;
}

// The file `own`, written under `temporary`, named `name` without replacing anything: linked from
// its descriptor where the file system links, else renamed without replacing, else onto a claim.
// What the file system lacks is found once and remembered.
Result<Naming, IoError> rename_temporary(int folder, int fd, const char* temporary,
                                         const char* name, const struct stat& own,
                                         std::uint64_t length, bool& hard_links, bool& no_replace) {
    if (hard_links) {
        const int code = link_descriptor(fd, folder, name);
        if (code == 0) {
            (void)remove_if_names(folder, temporary, own); // a second name left loses nothing
        }
        if (!lacks_call(code) && code != EPERM) {
            return naming_of(code);
        }
        hard_links = false;
    }
    if (no_replace) {
        const int code =
            ::renameat2(folder, temporary, folder, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (!lacks_call(code)) {
            return naming_of(code);
        }
        no_replace = false;
    }
    return rename_onto_claim(folder, fd, temporary, name, length);
}

} // namespace

Result<Naming, IoError> NewFile::publish(const std::filesystem::path& name) {
    const int folder = folder_->handle_.native();
    const int fd = file_.native();
    const char* temporary = temporary_name_.c_str();
    // Only what this run wrote, under the name it wrote it under, is named.
    struct stat own {};
    KESTREL_TRY(bool as_written, is_as_long_as(fd, appended_, own));
    if (as_written && !temporary_name_.empty()) {
        KESTREL_TRY(as_written, names_file(folder, temporary, own));
    }
    if (!as_written) {
        discard();
        return Naming::Changed;
    }
    Result<Naming, IoError> given =
        temporary_name_.empty()
            ? naming_of(link_descriptor(fd, folder, name.c_str()))
            : rename_temporary(folder, fd, temporary, name.c_str(), own, appended_,
                               folder_->hard_links_, folder_->rename_no_replace_);
    if (!given || *given != Naming::Named) {
        if (given && *given == Naming::Changed) {
            discard();
        }
        return given;
    }
    // Named: by now the name must lead to this very file, still as long as what was written.
    auto kept = is_as_long_as(fd, appended_, own);
    if (kept && *kept) {
        kept = names_file(folder, name.c_str(), own);
    }
    if (!kept || !*kept) {
        (void)remove_if_names(folder, name.c_str(), own);
        discard();
        return kept ? Result<Naming, IoError>(Naming::Changed) : err(std::move(kept).error());
    }
    temporary_name_.clear();
    published_ = true;
    file_.close();
    return Naming::Named;
}

void NewFile::discard() {
    if (file_.is_open() && !temporary_name_.empty()) {
        struct stat own {};
        if (::fstat(file_.native(), &own) == 0) {
            (void)remove_if_names(folder_->handle_.native(), temporary_name_.c_str(), own);
        }
    }
    temporary_name_.clear();
    file_.close();
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

Result<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return err(last_error());
    }
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

bool path_metadata_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<std::uint64_t, IoError> path_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return err(last_error());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<bool, IoError> path_leads_to(const std::filesystem::path& path, const File& file) {
    return leads_to(AT_FDCWD, path, file); // as stat() looks it up
}

Result<void, IoError> replace_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    struct stat st {};
    const bool creates_name = ::lstat(to.c_str(), &st) != 0 && errno == ENOENT;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return err(last_error());
    }
    if (!creates_name) {
        return Ok{};
    }
    // A new name lives in the folder: until the folder reaches the disk, a power cut can lose
    // the file although its content was flushed.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    KESTREL_TRY(File directory, open_with(folder, O_RDONLY | O_DIRECTORY));
    return directory.sync();
}

Result<void, IoError> create_directory_all(const std::filesystem::path& path) {
    if (path.empty()) {
        return err(IoError::from_os(ENOENT));
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
        return Ok{};
    }
    if (errno == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty()) {
            KESTREL_TRY_VOID(create_directory_all(parent));
        }
        if (::mkdir(path.c_str(), 0777) == 0) {
            return Ok{};
        }
    }
    const int code = errno;
    struct stat st {};
    // Also covers a folder made by someone else meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return Ok{};
    }
    return err(IoError::from_os(static_cast<OsErrorCode>(code)));
}

} // namespace kestrel::core::platform
#endif
