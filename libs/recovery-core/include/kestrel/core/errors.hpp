// The core's two error values and the I/O error they are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::core {

// Codes 0..41, in this order; the names appear inside error texts.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};
inline constexpr std::size_t io_error_kind_count = 42;

std::string_view io_error_kind_name(IoErrorKind kind);

// The native error code of the platform: a Windows error code, or an errno value on Linux.
using OsErrorCode = std::uint32_t;

// Kind of a Windows error code (the table is platform-independent so it is testable everywhere).
IoErrorKind windows_error_kind(std::uint32_t code);
// Kind of an errno value.
IoErrorKind errno_error_kind(int code);
// Kind of a native code of the platform the program runs on.
IoErrorKind os_error_kind(OsErrorCode code);
// The system's message for a native code, trailing white space removed.
std::string os_error_message(OsErrorCode code);

// What a file or handle operation of the platform reports.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;                // own message; unused for an operating-system error
    std::optional<OsErrorCode> os_code; // set for an operating-system error

    static IoError from_os(OsErrorCode code);
    static IoError custom(IoErrorKind kind, std::string message);
    // "<system message> (os error N)" for an OS error, else the own message.
    std::string text() const;
    bool operator==(const IoError&) const = default;
};

// The last native error of the calling thread (GetLastError / errno).
OsErrorCode last_os_error();

class SourceError {
  public:
    enum class Kind : std::uint8_t {
        SystemDiskBlocked,
        SystemDiskUnknown,
        BusTypeNotAllowed,
        IdentityMismatch,
        ZeroCapacity,
        ZeroSectorSize,
        RequestTooLarge,
        RangeOverflow,
        RangeExceedsSource,
        OffsetNotAligned,
        LengthNotAligned,
        ShortRead,
        Disconnected,
        PermissionDenied,
        Io,
    };

    SourceError() = default;

    static SourceError system_disk_blocked() { return SourceError(Kind::SystemDiskBlocked); }
    static SourceError system_disk_unknown() { return SourceError(Kind::SystemDiskUnknown); }
    static SourceError bus_type_not_allowed(std::string bus_text);
    static SourceError identity_mismatch(std::string field);
    static SourceError zero_capacity() { return SourceError(Kind::ZeroCapacity); }
    static SourceError zero_sector_size() { return SourceError(Kind::ZeroSectorSize); }
    static SourceError request_too_large(std::uint64_t requested, std::uint64_t max);
    static SourceError range_overflow() { return SourceError(Kind::RangeOverflow); }
    static SourceError range_exceeds_source(std::uint64_t offset, std::uint64_t length,
                                            std::uint64_t capacity);
    static SourceError offset_not_aligned(std::uint64_t offset, std::uint32_t sector);
    static SourceError length_not_aligned(std::uint64_t length, std::uint32_t sector);
    static SourceError short_read(std::uint64_t expected, std::uint64_t actual);
    static SourceError disconnected() { return SourceError(Kind::Disconnected); }
    static SourceError permission_denied() { return SourceError(Kind::PermissionDenied); }
    static SourceError io(std::string message, IoErrorKind kind);

    Kind kind() const { return kind_; }
    // Bus text, field name or I/O message, by kind.
    const std::string& text() const { return text_; }
    IoErrorKind io_kind() const { return io_kind_; }
    std::uint64_t a() const { return a_; }
    std::uint64_t b() const { return b_; }
    std::uint64_t c() const { return c_; }

    bool operator==(const SourceError&) const = default;

  private:
    explicit SourceError(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::Disconnected;
    std::string text_;
    IoErrorKind io_kind_ = IoErrorKind::Other;
    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

class RecoveryError {
  public:
    enum class Kind : std::uint8_t {
        Source,
        Io,
        InvalidStructure,
        Unsupported,
        ChecksumMismatch,
        ByteRangeOverflow,
        ByteRangeExceedsSource,
        DestinationAlreadyExists,
        Cancelled,
        ImageChanged,
    };

    RecoveryError() = default;
    RecoveryError(SourceError source) // NOLINT(google-explicit-constructor): wrapping is lossless
        : kind_(Kind::Source), source_(std::move(source)) {}

    static RecoveryError io(IoError error);
    static RecoveryError invalid_structure(std::string text);
    static RecoveryError unsupported(std::string text);
    static RecoveryError checksum_mismatch(std::string text);
    static RecoveryError byte_range_overflow() { return RecoveryError(Kind::ByteRangeOverflow); }
    static RecoveryError byte_range_exceeds_source(std::uint64_t offset, std::uint64_t length,
                                                   std::uint64_t capacity);
    static RecoveryError destination_already_exists() {
        return RecoveryError(Kind::DestinationAlreadyExists);
    }
    // The image file's length is not what the run wrote: another process cut or extended it.
    static RecoveryError image_changed() { return RecoveryError(Kind::ImageChanged); }
    static RecoveryError cancelled() { return RecoveryError(Kind::Cancelled); }

    Kind kind() const { return kind_; }
    const SourceError& source() const { return source_; }
    const IoError& io_error() const { return io_; }
    const std::string& text() const { return text_; }
    std::uint64_t a() const { return a_; }
    std::uint64_t b() const { return b_; }
    std::uint64_t c() const { return c_; }

    bool operator==(const RecoveryError&) const = default;

  private:
    explicit RecoveryError(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::Cancelled;
    SourceError source_;
    IoError io_;
    std::string text_;
    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

std::string display_source_error(const SourceError& error);
std::string display_recovery_error(const RecoveryError& error);

// For failures of a call on a raw device handle, with the code taken right after the call.
SourceError source_error_from_os_error(OsErrorCode code);
// For failures of a file operation on an image file.
SourceError source_error_from_io_error(const IoError& error);

} // namespace kestrel::core
