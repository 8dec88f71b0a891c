/*
 * Maps operating-system error codes (Windows codes or errno values) to the portable IoErrorKind,
 * turns codes into readable messages, and builds and formats the IoError, SourceError and
 * RecoveryError values. A code read by last_os_error becomes an IoError or SourceError through the
 * from_os and source_error_from_* helpers, and becomes text through the display functions.
 * SourceError and RecoveryError keep kind-specific data in shared slots (a_, b_, c_, text_); each
 * factory fills them and the display functions read them back in the same order. Both code tables
 * are compiled on every platform, and os_error_kind picks the native one.
 */
#include "kestrel/core/errors.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "platform/win32/wide.hpp"

#include <windows.h>
#endif

namespace kestrel::core {

namespace {

// Looked up by the numeric value of IoErrorKind, so each name must sit at its enumerator's
// position; a kind added to the enum out of step with this list shifts every later name.
constexpr std::array<std::string_view, io_error_kind_count> kIoKindNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "Other",
    "Uncategorized",
};

// System messages can end in a line break, which is removed so " (os error N)" can follow on the
// same line; an all-space string becomes empty.
std::string trim_trailing_space(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\v' || s.back() == '\f')) {
        s.pop_back();
    }
    return s;
}

} // namespace

// A value outside the table, such as one cast from a stray integer, gets "Uncategorized" instead
// of reading past the array.
std::string_view io_error_kind_name(IoErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kIoKindNames.size() ? kIoKindNames[index] : "Uncategorized";
}

// Several codes can share a kind, and any code not listed, 0 included, yields Uncategorized:
// windows_error_kind(5) returns PermissionDenied, windows_error_kind(4) returns Uncategorized.
IoErrorKind windows_error_kind(std::uint32_t code) {
    using K = IoErrorKind;
    switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
        return K::NotFound;
    case 5:
    case 10013:
        return K::PermissionDenied;
    case 10061:
        return K::ConnectionRefused;
    case 10054:
        return K::ConnectionReset;
    case 1232:
    case 10065:
        return K::HostUnreachable;
    case 1231:
    case 10051:
        return K::NetworkUnreachable;
    case 10053:
        return K::ConnectionAborted;
    case 10057:
        return K::NotConnected;
    case 10048:
        return K::AddrInUse;
    case 10049:
        return K::AddrNotAvailable;
    case 10050:
        return K::NetworkDown;
    case 109:
    case 232:
    case 10058:
        return K::BrokenPipe;
    case 80:
    case 183:
        return K::AlreadyExists;
    case 10035:
        return K::WouldBlock;
    case 267:
        return K::NotADirectory;
    case 336:
        return K::IsADirectory;
    case 145:
        return K::DirectoryNotEmpty;
    case 19:
        return K::ReadOnlyFilesystem;
    case 1921:
        return K::FilesystemLoop;
    case 87:
    case 10022:
        return K::InvalidInput;
    case 121:
    case 258:
    case 594:
    case 995:
    case 1053:
    case 1121:
    case 1460:
    case 5910:
    case 7012:
    case 7040:
    case 8014:
    case 8226:
    case 9705:
    case 10060:
    case 13805:
    case 15402:
    case 15403:
        return K::TimedOut;
    case 39:
    case 112:
        return K::StorageFull;
    case 132:
        return K::NotSeekable;
    case 1295:
    case 10069:
        return K::QuotaExceeded;
    case 223:
        return K::FileTooLarge;
    case 170:
        return K::ResourceBusy;
    case 1131:
        return K::Deadlock;
    case 17:
        return K::CrossesDevices;
    case 1142:
        return K::TooManyLinks;
    case 123:
    case 161:
    case 206:
        return K::InvalidFilename;
    case 120:
        return K::Unsupported;
    case 8:
    case 14:
        return K::OutOfMemory;
    default:
        return K::Uncategorized;
    }
}

// Matched by symbolic name, so the platform's own errno numbering is followed; unlisted values, 0
// included, give Uncategorized.
IoErrorKind errno_error_kind(int code) {
    using K = IoErrorKind;
    switch (code) {
    case E2BIG:
        return K::ArgumentListTooLong;
    case EADDRINUSE:
        return K::AddrInUse;
    case EADDRNOTAVAIL:
        return K::AddrNotAvailable;
    case EBUSY:
        return K::ResourceBusy;
    case ECONNABORTED:
        return K::ConnectionAborted;
    case ECONNREFUSED:
        return K::ConnectionRefused;
    case ECONNRESET:
        return K::ConnectionReset;
    case EDEADLK:
        return K::Deadlock;
    case EEXIST:
        return K::AlreadyExists;
    case EFBIG:
        return K::FileTooLarge;
    case EHOSTUNREACH:
        return K::HostUnreachable;
    case EINTR:
        return K::Interrupted;
    case EINVAL:
        return K::InvalidInput;
    case EISDIR:
        return K::IsADirectory;
    case ELOOP:
        return K::FilesystemLoop;
    case ENOENT:
        return K::NotFound;
    case ENOMEM:
        return K::OutOfMemory;
    case ENOSPC:
        return K::StorageFull;
    case ENOSYS:
        return K::Unsupported;
    case EMLINK:
        return K::TooManyLinks;
    case ENAMETOOLONG:
        return K::InvalidFilename;
    case ENETDOWN:
        return K::NetworkDown;
    case ENETUNREACH:
        return K::NetworkUnreachable;
    case ENOTCONN:
        return K::NotConnected;
    case ENOTDIR:
        return K::NotADirectory;
    case ENOTEMPTY:
        return K::DirectoryNotEmpty;
    case EPIPE:
        return K::BrokenPipe;
    case EROFS:
        return K::ReadOnlyFilesystem;
    case ESPIPE:
        return K::NotSeekable;
    case ETIMEDOUT:
        return K::TimedOut;
    case EXDEV:
        return K::CrossesDevices;
    case EINPROGRESS:
        return K::InProgress;
    case EACCES:
    case EPERM:
        return K::PermissionDenied;
    // A platform whose EWOULDBLOCK equals EAGAIN gets WouldBlock for both through this one label.
    case EAGAIN:
        return K::WouldBlock;
#ifdef EDQUOT
    case EDQUOT:
        return K::QuotaExceeded;
#endif
#ifdef ESTALE
    case ESTALE:
        return K::StaleNetworkFileHandle;
#endif
#ifdef ETXTBSY
    case ETXTBSY:
        return K::ExecutableFileBusy;
#endif
    default:
        return K::Uncategorized;
    }
}

// OsErrorCode holds either kind of code, so the same number means different errors on Windows and
// elsewhere.
IoErrorKind os_error_kind(OsErrorCode code) {
#ifdef _WIN32
    return windows_error_kind(code);
#else
    return errno_error_kind(static_cast<int>(code));
#endif
}

std::string os_error_message(OsErrorCode code) {
#ifdef _WIN32
    // ALLOCATE_BUFFER makes the system allocate the text and store its pointer through the address
    // passed, which must then be released with LocalFree; IGNORE_INSERTS leaves placeholders as
    // text since no arguments are given, and language 0 lets the system choose.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    // length counts the wide characters written and is 0 on failure; the buffer is freed whether
    // or not text came back.
    if (length != 0 && buffer != nullptr) {
        text = platform::win32::narrow(std::wstring_view(buffer, length));
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    if (text.empty()) {
        text = "Unknown error";
    }
    return trim_trailing_space(std::move(text));
#else
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    // The text is copied into the returned string before buffer goes out of scope; a null result
    // gives an empty message.
    return trim_trailing_space(text != nullptr ? std::string(text) : std::string());
#endif
}

// Must be called straight after the failing call, before anything else can overwrite errno or the
// Windows last-error value.
OsErrorCode last_os_error() {
#ifdef _WIN32
    return GetLastError();
#else
    return static_cast<OsErrorCode>(errno);
#endif
}

// The message stays empty; text() builds it from the code when asked.
IoError IoError::from_os(OsErrorCode code) {
    IoError e;
    e.kind = os_error_kind(code);
    e.os_code = code;
    return e;
}

// os_code stays unset, so text() returns this message exactly as given.
IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// An OS code C reads as the system message for C followed by " (os error C)"; a custom error gives
// only its message, which may be empty.
std::string IoError::text() const {
    if (os_code) {
        return os_error_message(*os_code) + " (os error " + std::to_string(*os_code) + ")";
    }
    return message;
}

// Each factory fills only the slots its kind uses, and display_source_error reads a(), b(), c()
// and text() with the same meaning, so a factory and its display case must agree on slot order.
SourceError SourceError::bus_type_not_allowed(std::string bus_text) {
    SourceError e(Kind::BusTypeNotAllowed);
    e.text_ = std::move(bus_text);
    return e;
}
SourceError SourceError::identity_mismatch(std::string field) {
    SourceError e(Kind::IdentityMismatch);
    e.text_ = std::move(field);
    return e;
}
// Example: request_too_large(2097152, 1048576) stores a=2097152 and b=1048576, displayed as "read
// request is too large: 2097152 > 1048576".
SourceError SourceError::request_too_large(std::uint64_t requested, std::uint64_t max) {
    SourceError e(Kind::RequestTooLarge);
    e.a_ = requested;
    e.b_ = max;
    return e;
}
SourceError SourceError::range_exceeds_source(std::uint64_t offset, std::uint64_t length,
                                              std::uint64_t capacity) {
    SourceError e(Kind::RangeExceedsSource);
    e.a_ = offset;
    e.b_ = length;
    e.c_ = capacity;
    return e;
}
SourceError SourceError::offset_not_aligned(std::uint64_t offset, std::uint32_t sector) {
    SourceError e(Kind::OffsetNotAligned);
    e.a_ = offset;
    e.b_ = sector;
    return e;
}
SourceError SourceError::length_not_aligned(std::uint64_t length, std::uint32_t sector) {
    SourceError e(Kind::LengthNotAligned);
    e.a_ = length;
    e.b_ = sector;
    return e;
}
SourceError SourceError::short_read(std::uint64_t expected, std::uint64_t actual) {
    SourceError e(Kind::ShortRead);
    e.a_ = expected;
    e.b_ = actual;
    return e;
}
// The kind is kept beside the message so the display can name it, as in "source I/O error
// (TimedOut): ...".
SourceError SourceError::io(std::string message, IoErrorKind kind) {
    SourceError e(Kind::Io);
    e.text_ = std::move(message);
    e.io_kind_ = kind;
    return e;
}

// Keeps the whole IoError; its text is built only when the error is displayed.
RecoveryError RecoveryError::io(IoError error) {
    RecoveryError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
}
RecoveryError RecoveryError::invalid_structure(std::string text) {
    RecoveryError e(Kind::InvalidStructure);
    e.text_ = std::move(text);
    return e;
}
RecoveryError RecoveryError::unsupported(std::string text) {
    RecoveryError e(Kind::Unsupported);
    e.text_ = std::move(text);
    return e;
}
RecoveryError RecoveryError::checksum_mismatch(std::string text) {
    RecoveryError e(Kind::ChecksumMismatch);
    e.text_ = std::move(text);
    return e;
}
RecoveryError RecoveryError::byte_range_exceeds_source(std::uint64_t offset, std::uint64_t length,
                                                       std::uint64_t capacity) {
    RecoveryError e(Kind::ByteRangeExceedsSource);
    e.a_ = offset;
    e.b_ = length;
    e.c_ = capacity;
    return e;
}

// Every kind has a case; the return after the switch is reached only for a value outside the named
// kinds.
std::string display_source_error(const SourceError& error) {
    using K = SourceError::Kind;
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    switch (error.kind()) {
    case K::SystemDiskBlocked:
        return "system disk is blocked";
    case K::SystemDiskUnknown:
        return "system disk state is unknown; fail-closed";
    case K::BusTypeNotAllowed:
        return "physical raw reading is not allowed for bus type: " + error.text();
    case K::IdentityMismatch:
        return "device identity mismatch: " + error.text();
    case K::ZeroCapacity:
        return "device capacity must be greater than zero";
    case K::ZeroSectorSize:
        return "logical sector size must be greater than zero";
    case K::RequestTooLarge:
        return "read request is too large: " + n(error.a()) + " > " + n(error.b());
    case K::RangeOverflow:
        return "read range overflow";
    case K::RangeExceedsSource:
        return "read range exceeds source: offset=" + n(error.a()) + " length=" + n(error.b()) +
               " capacity=" + n(error.c());
    case K::OffsetNotAligned:
        return "read offset is not aligned: offset=" + n(error.a()) + " sector=" + n(error.b());
    case K::LengthNotAligned:
        return "read length is not aligned: length=" + n(error.a()) + " sector=" + n(error.b());
    case K::ShortRead:
        return "short read: expected=" + n(error.a()) + " actual=" + n(error.b());
    case K::Disconnected:
        return "device disconnected during read";
    case K::PermissionDenied:
        return "permission denied while reading source";
    case K::Io:
        return "source I/O error (" + std::string(io_error_kind_name(error.io_kind())) +
               "): " + error.text();
    }
    return "source error";
}

// Source errors are shown exactly as display_source_error gives them, with no prefix, while every
// other kind gets one naming its category.
std::string display_recovery_error(const RecoveryError& error) {
    using K = RecoveryError::Kind;
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    switch (error.kind()) {
    case K::Source:
        return display_source_error(error.source());
    case K::Io:
        return "I/O error: " + error.io_error().text();
    case K::InvalidStructure:
        return "invalid structure: " + error.text();
    case K::Unsupported:
        return "unsupported: " + error.text();
    case K::ChecksumMismatch:
        return "checksum mismatch: " + error.text();
    case K::ByteRangeOverflow:
        return "byte range overflow";
    case K::ByteRangeExceedsSource:
        return "byte range exceeds source: offset=" + n(error.a()) + " length=" + n(error.b()) +
               " capacity=" + n(error.c());
    case K::DestinationAlreadyExists:
        return "destination already exists";
    case K::Cancelled:
        return "operation cancelled";
    case K::ImageChanged:
        return "image was changed by another process during the run";
    }
    return "recovery error";
}

// The listed codes become PermissionDenied or Disconnected, so callers can tell them apart from
// other failures; any other code becomes an Io error carrying the system message and its mapped
// kind.
SourceError source_error_from_os_error(OsErrorCode code) {
#ifdef _WIN32
    switch (code) {
    case 5:
        return SourceError::permission_denied();
    case 6:
    case 21:
    case 31:
    case 55:
    case 433:
    case 1117:
    case 1167:
        return SourceError::disconnected();
    default:
        break;
    }
#else
    // ENODEV, ENXIO, ENOMEDIUM and EBADF all report Disconnected; a code such as EIO falls through
    // to an Io error.
    switch (static_cast<int>(code)) {
    case EACCES:
    case EPERM:
        return SourceError::permission_denied();
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case EBADF:
        return SourceError::disconnected();
    default:
        break;
    }
#endif
    // Going through IoError makes the message and kind the same as IoError::from_os gives for this
    // code.
    const IoError io = IoError::from_os(code);
    return SourceError::io(io.text(), io.kind);
}

// NotFound, BrokenPipe and UnexpectedEof count as the device having gone; any kind other than
// these and PermissionDenied is carried over with its text.
SourceError source_error_from_io_error(const IoError& error) {
    switch (error.kind) {
    case IoErrorKind::NotFound:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
        return SourceError::disconnected();
    case IoErrorKind::PermissionDenied:
        return SourceError::permission_denied();
    default:
        return SourceError::io(error.text(), error.kind);
    }
}

} // namespace kestrel::core
