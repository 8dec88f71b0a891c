#ifdef _WIN32
#include "kestrel/core/platform/file.hpp"

#include "kestrel/core/text.hpp"
#include "platform/win32/file_identity.hpp"
#include "platform/win32/reparse_tag.hpp"
#include "platform/win32/wide.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>
#include <windows.h>

namespace kestrel::core::platform {

namespace {

IoError last_error() {
    return IoError::from_os(GetLastError());
}

// The final path comes in the "\\?\" form, which takes names literally: a name with trailing
// blanks or dots would then be made as given, while every other call of the program, through
// the plain form, trims them. Unless the caller chose that form itself, names join the plain one.
std::wstring dos_form_like(std::wstring final_path, const std::filesystem::path& given) {
    const std::wstring_view extended = L"\\\\?\\";
    if (std::wstring_view(given.native()).starts_with(extended) ||
        !std::wstring_view(final_path).starts_with(extended)) {
        return final_path;
    }
    const std::wstring_view unc = L"\\\\?\\UNC\\";
    if (std::wstring_view(final_path).starts_with(unc)) {
        return L"\\\\" + final_path.substr(unc.size());
    }
    if (final_path.size() >= 6 && final_path[5] == L':') {
        return final_path.substr(extended.size());
    }
    return final_path;
}

Result<File, IoError> open_with(const std::filesystem::path& path, DWORD access, DWORD share,
                                DWORD disposition) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    return File(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack.
constexpr DWORD kStoppedOnLink = 681;

// What a name is itself, a reparse point there not followed.
struct Entry {
    DWORD attributes = 0;
    bool leads_elsewhere = false; // a link, junction or mount point (reparse_tag_leads_elsewhere)
};

// `h` opened with FILE_FLAG_OPEN_REPARSE_POINT.
Result<Entry, IoError> entry_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        return err(last_error());
    }
    const bool reparse = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return Entry{info.FileAttributes,
                 reparse && win32::reparse_tag_leads_elsewhere(info.ReparseTag)};
}

// An entry that is not there is none.
Result<std::optional<Entry>, IoError> entry_itself(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::optional<Entry>{};
        }
        return err(IoError::from_os(code));
    }
    File file(h);
    KESTREL_TRY(const Entry entry, entry_of(h));
    return std::optional<Entry>(entry);
}

// What a path names, links followed; a dangling link counts as absent.
Result<PathKind, IoError> path_kind(const std::filesystem::path& path) {
    // Device namespaces name volumes and disks, never files.
    const std::wstring& text = path.native();
    if (text.rfind(L"\\\\.\\", 0) == 0 || text.rfind(L"\\\\?\\GLOBALROOT", 0) == 0) {
        return PathKind::Other;
    }
    // Opened without access rights: links and mount points are followed to what they name.
    HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return PathKind::Absent;
        }
        return err(IoError::from_os(code));
    }
    File file(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        return PathKind::Other;
    }
    if (!GetFileInformationByHandle(h, &info)) {
        return err(last_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return PathKind::Directory;
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::Other
                                                                : PathKind::RegularFile;
}

// Whether `path` leads to the open `file`, links followed or not; a path that names nothing, or
// a link that leads nowhere, does not.
Result<bool, IoError> leads_to(const std::filesystem::path& path, const File& file,
                               bool follow_links) {
    // No data access and every sharing, so this open disturbs nobody.
    HANDLE h = CreateFileW(
        path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_CANT_RESOLVE_FILENAME) {
            return false;
        }
        return err(IoError::from_os(code));
    }
    const File reached(h);
    KESTREL_TRY(const win32::HandleIdentity a, win32::handle_identity(h));
    KESTREL_TRY(const win32::HandleIdentity b, win32::handle_identity(file.native()));
    return win32::same_file(a, b);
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
        CloseHandle(native_);
        native_ = invalid_native();
    }
}

Result<File, IoError> File::open_read(const std::filesystem::path& path) {
    return open_with(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
}

Result<File, IoError> File::create_new(const std::filesystem::path& path) {
    // DELETE, so a failed copy can be removed through its own handle.
    return open_with(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW);
}

Result<File, IoError> File::open_read_write_existing(const std::filesystem::path& path) {
    return open_with(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
}

Result<std::uint64_t, IoError> File::length() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(native_, &size)) {
        return err(last_error());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::uint64_t, IoError> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::uint64_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t position = offset + done;
        if (position < offset || position > 0x7FFFFFFFFFFFFFFFull) {
            break; // beyond any file: nothing more to read
        }
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::uint64_t left = buffer.size() - done;
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(native_, buffer.data() + done, want, &got, &ov)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF) {
                break;
            }
            return err(IoError::from_os(code));
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

namespace {

// Until every byte is written, each piece at the offset `at(done)` gives.
template <typename At>
Result<void, IoError> write_all(HANDLE file, std::span<const std::uint8_t> data, const At& at) {
    std::uint64_t done = 0;
    while (done < data.size()) {
        const std::uint64_t position = at(done);
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::uint64_t left = data.size() - done;
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD put = 0;
        if (!WriteFile(file, data.data() + done, want, &put, &ov)) {
            return err(last_error());
        }
        if (put == 0) {
            return err(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        done += put;
    }
    return Ok{};
}

} // namespace

Result<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    return write_all(native_, data, [offset](std::uint64_t done) { return offset + done; });
}

Result<void, IoError> File::append_all(std::span<const std::uint8_t> data) {
    // Both offset halves all ones: the system writes at the end of file as it stands.
    return write_all(native_, data, [](std::uint64_t) { return ~std::uint64_t{0}; });
}

Result<void, IoError> File::set_length(std::uint64_t length) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(native_, FileEndOfFileInfo, &info, sizeof info)) {
        return err(last_error());
    }
    return Ok{};
}

Result<bool, IoError> File::is_regular_file() const {
    if (GetFileType(native_) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(native_, &info)) {
        return err(last_error());
    }
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Result<void, IoError> File::sync() {
    if (!FlushFileBuffers(native_)) {
        return err(last_error());
    }
    return Ok{};
}

Result<void, IoError> File::sync_data() {
    return sync(); // FlushFileBuffers is the one flush Windows has
}

void File::start_writeback(std::uint64_t, std::uint64_t) {
    // Windows has no asynchronous start of writeback for a range; the cache manager's lazy
    // writer is already at work on it.
}

Result<void, IoError> File::remove_created(const std::filesystem::path& /*path*/) {
    // Through the handle: the file goes whatever name it has by now, and no other file can.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    Result<void, IoError> result = Ok{};
    if (!SetFileInformationByHandle(native_, FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
        result = err(last_error());
    }
    close();
    return result;
}

Result<Directory, IoError> Directory::open(const std::filesystem::path& path) {
    // Shared for reading and writing but not for deletion: the folder can be neither renamed nor
    // removed while the run holds it, so names joined to its path keep meaning this folder.
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    File handle(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        return err(last_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return err(IoError::from_os(ERROR_DIRECTORY));
    }
    // Names are joined to where the handle really is, so a link on the way is not taken again.
    std::wstring final_path(512, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            return err(last_error());
        }
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n + 1);
    }
    Directory folder(std::move(handle), path);
    folder.final_path_ = std::filesystem::path(dos_form_like(final_path, path));
    folder.nameless_files_ = false;
    return folder;
}

std::filesystem::path Directory::child(const std::filesystem::path& name) const {
    return final_path_ / name;
}

bool Directory::has_entry(const std::filesystem::path& name) const {
    return path_metadata_exists(child(name));
}

Result<PathKind, IoError> Directory::entry_kind(const std::filesystem::path& name,
                                                bool follow_links) const {
    if (follow_links) {
        return path_kind(child(name));
    }
    KESTREL_TRY(const std::optional<Entry> entry, entry_itself(child(name)));
    if (!entry) {
        return PathKind::Absent;
    }
    if (entry->leads_elsewhere) {
        return PathKind::Other;
    }
    return (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Directory
                                                               : PathKind::RegularFile;
}

Result<NameIdentity, IoError> Directory::name_identity(const std::filesystem::path&) const {
    return NameIdentity{};
}

// A held image is opened without sharing deletion: while the run holds it, it can be neither
// removed nor renamed, nor another file renamed over it, so there is nothing to compare.
Result<bool, IoError> Directory::still_names(const std::filesystem::path&, const NameIdentity&,
                                             const File&) const {
    return true;
}

Result<HeldFile, IoError> Directory::open_locked(const std::filesystem::path& name,
                                                 const std::function<void()>& before_create) {
    const std::filesystem::path path = child(name);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Looked at first, so that a device there is never opened for writing.
        KESTREL_TRY(const PathKind kind, path_kind(path));
        if (kind == PathKind::Directory) {
            return HeldFile{File(), false, HoldRefusal::Folder};
        }
        if (kind == PathKind::Other) {
            return HeldFile{File(), false, HoldRefusal::NotFile};
        }
        bool created = false;
        // Shared for reading only: while the run holds the image no other program can write
        // to it, cut it, rename it or delete it, and a second run is refused at its open.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (kind == PathKind::RegularFile) {
            h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        } else {
            if (before_create) {
                before_create();
            }
            // DELETE, so a file this run made is removed through its own handle; never made
            // through a link.
            h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            created = true;
        }
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_SHARING_VIOLATION) {
                return HeldFile{File(), false, HoldRefusal::Locked};
            }
            if (created && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)) {
                auto entry = entry_itself(path);
                auto now = path_kind(path);
                if (entry && *entry && (*entry)->leads_elsewhere && now &&
                    *now == PathKind::Absent) {
                    return HeldFile{File(), false, HoldRefusal::LinkToNothing};
                }
                continue; // made meanwhile by another run
            }
            if (!created && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
                continue;
            }
            return err(IoError::from_os(code));
        }
        File file(h);
        KESTREL_TRY(const bool regular, file.is_regular_file());
        if (!regular) {
            return HeldFile{File(), false, HoldRefusal::NotFile};
        }
        return HeldFile{std::move(file), created, HoldRefusal::None};
    }
    return err(IoError::from_os(ERROR_FILE_NOT_FOUND));
}

Result<void, IoError> Directory::remove_created(File& file, const std::filesystem::path& name) {
    return file.remove_created(child(name));
}

Result<void, IoError> Directory::remove_name(const std::filesystem::path& name) {
    if (!DeleteFileW(child(name).c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return err(IoError::from_os(code));
        }
    }
    return Ok{};
}

Result<std::vector<std::filesystem::path>, IoError> Directory::names() const {
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((final_path_ / L"*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    std::vector<std::filesystem::path> out;
    do {
        const std::wstring name(found.cFileName);
        if (name != L"." && name != L"..") {
            out.emplace_back(name);
        }
    } while (FindNextFileW(h, &found));
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) {
        return err(IoError::from_os(code));
    }
    return out;
}

Result<File, IoError> Directory::create_new(const std::filesystem::path& name) {
    HANDLE h =
        CreateFileW(child(name).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    return File(h);
}

Result<void, IoError> Directory::replace(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    return replace_file(child(from), child(to));
}

Result<File, IoError> Directory::open_read(const std::filesystem::path& name) const {
    const std::filesystem::path path = child(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    File entry(h);
    KESTREL_TRY(const Entry judged, entry_of(h));
    if ((judged.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return entry;
    }
    if (judged.leads_elsewhere) {
        return err(IoError::from_os(kStoppedOnLink));
    }
    // Any other reparse point is read as the plain file it is, through the file system's own
    // handling of it (a cloud placeholder is fetched): opened again, and only if the name still
    // leads to the entry judged.
    KESTREL_TRY(File file, File::open_read(path));
    KESTREL_TRY(const win32::HandleIdentity was, win32::handle_identity(entry.native()));
    KESTREL_TRY(const win32::HandleIdentity now, win32::handle_identity(file.native()));
    if (!win32::same_file(was, now)) {
        return err(IoError::from_os(kStoppedOnLink));
    }
    return file;
}

Result<NewFile, IoError> Directory::create_unnamed() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path name = next_temporary_name();
        // DELETE, so the copy is named, or removed, through its own handle; shared for reading
        // only, so while it is held no other program can write, rename, replace or delete it.
        HANDLE h =
            CreateFileW(child(name).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                        FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            return NewFile(*this, File(h), std::move(name));
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            return err(IoError::from_os(code));
        }
    }
    return err(IoError::custom(IoErrorKind::AlreadyExists, "no free temporary file name"));
}

namespace {

// The file renamed through its own handle to `path`, never replacing what is there.
Result<Naming, IoError> rename_handle(HANDLE file, const std::filesystem::path& path) {
    const std::wstring& target = path.native();
    const std::size_t bytes =
        offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t);
    std::vector<std::uint64_t> words((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(words.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    if (!SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(bytes))) {
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            return Naming::NameTaken;
        }
        return err(IoError::from_os(code));
    }
    return Naming::Named;
}

} // namespace

Result<Naming, IoError> NewFile::publish(const std::filesystem::path& name) {
    // Held from its first byte, shared for reading only, the file cannot have been renamed,
    // replaced, cut or extended by another program; it is looked at all the same.
    KESTREL_TRY(const std::uint64_t length, file_.length());
    if (length != appended_) {
        discard();
        return Naming::Changed;
    }
    const std::filesystem::path path = folder_->child(name);
    KESTREL_TRY(const Naming given, rename_handle(file_.native(), path));
    if (given != Naming::Named) {
        return given;
    }
    temporary_name_.clear();
    auto kept = file_.length();
    Result<bool, IoError> as_written =
        kept ? Result<bool, IoError>(*kept == appended_) : err(std::move(kept).error());
    if (as_written && *as_written) {
        as_written = leads_to(path, file_, false);
    }
    if (!as_written || !*as_written) {
        discard();
        return as_written ? Result<Naming, IoError>(Naming::Changed)
                          : err(std::move(as_written).error());
    }
    published_ = true;
    file_.close();
    return Naming::Named;
}

void NewFile::discard() {
    // Through the handle: the file goes whatever name it has by now, and no other file can.
    if (file_.is_open()) {
        (void)file_.remove_created(folder_->child(temporary_name_));
    }
    temporary_name_.clear();
}

std::string path_text(const std::filesystem::path& path) {
    const std::wstring& w = path.native();
    std::vector<std::uint16_t> units(w.begin(), w.end());
    return utf16_to_utf8(units);
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(win32::widen(text));
}

Result<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too.
    HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return err(last_error());
    }
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            const IoError e = last_error();
            CloseHandle(h);
            return err(e);
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    CloseHandle(h);
    return std::filesystem::path(buffer);
}

bool path_metadata_exists(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

Result<std::uint64_t, IoError> path_length(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
        return err(last_error());
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<bool, IoError> path_leads_to(const std::filesystem::path& path, const File& file) {
    return leads_to(path, file, true);
}

Result<void, IoError> replace_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return err(last_error());
    }
    return Ok{};
}

Result<void, IoError> create_directory_all(const std::filesystem::path& path) {
    if (path.empty()) {
        return err(IoError::from_os(ERROR_PATH_NOT_FOUND));
    }
    if (CreateDirectoryW(path.c_str(), nullptr) != 0) {
        return Ok{};
    }
    DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty()) {
            KESTREL_TRY_VOID(create_directory_all(parent));
        }
        if (CreateDirectoryW(path.c_str(), nullptr) != 0) {
            return Ok{};
        }
        code = GetLastError();
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Also covers a folder made by someone else meanwhile.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Ok{};
    }
    return err(IoError::from_os(code));
}

} // namespace kestrel::core::platform
#endif
