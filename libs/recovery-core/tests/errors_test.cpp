/*
 * Checks the error vocabulary of the recovery core. It covers the display names of I/O error
 * kinds, the exact message texts of source and recovery errors, how platform error codes map to
 * I/O kinds, and how I/O or OS errors become source errors. Each test builds errors through their
 * named constructors and compares the rendered text or kind with literals, so a changed message
 * string or mapping fails here. OS-dependent checks are split by _WIN32: one branch uses Windows
 * codes and the other uses errno values.
 */
#include "kestrel/core/errors.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace kestrel::core {
namespace {

// The value 41 is one past Other's value of 40, so casting any value out of the named range must
// fall back to "Uncategorized" rather than fail. Pinning Other to 40 and UnexpectedEof to 37 keeps
// the enum's numeric values fixed.
TEST(IoErrorKind, NamesFollowCodes) {
    EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
    EXPECT_EQ(io_error_kind_name(IoErrorKind::StaleNetworkFileHandle), "StaleNetworkFileHandle");
    EXPECT_EQ(io_error_kind_name(IoErrorKind::InvalidInput), "InvalidInput");
    EXPECT_EQ(io_error_kind_name(static_cast<IoErrorKind>(41)), "Uncategorized");
    EXPECT_EQ(static_cast<int>(IoErrorKind::Other), 40);
    EXPECT_EQ(static_cast<int>(IoErrorKind::UnexpectedEof), 37);
}

TEST(SourceError, DisplayTexts) {
    // Each pair holds a constructor call and the exact text display_source_error must produce.
    // Numeric arguments appear verbatim; for example, request_too_large(2097152, 1048576) prints
    // both numbers joined by " > ". The io case puts the kind's name in parentheses before the
    // message.
    const std::pair<SourceError, std::string> cases[] = {
        {SourceError::system_disk_blocked(), "system disk is blocked"},
        {SourceError::system_disk_unknown(), "system disk state is unknown; fail-closed"},
        {SourceError::bus_type_not_allowed("nvme"),
         "physical raw reading is not allowed for bus type: nvme"},
        {SourceError::identity_mismatch("serial_number"),
         "device identity mismatch: serial_number"},
        {SourceError::zero_capacity(), "device capacity must be greater than zero"},
        {SourceError::zero_sector_size(), "logical sector size must be greater than zero"},
        {SourceError::request_too_large(2097152, 1048576),
         "read request is too large: 2097152 > 1048576"},
        {SourceError::range_overflow(), "read range overflow"},
        {SourceError::range_exceeds_source(1, 2, 3),
         "read range exceeds source: offset=1 length=2 capacity=3"},
        {SourceError::offset_not_aligned(513, 512),
         "read offset is not aligned: offset=513 sector=512"},
        {SourceError::length_not_aligned(100, 4096),
         "read length is not aligned: length=100 sector=4096"},
        {SourceError::short_read(512, 0), "short read: expected=512 actual=0"},
        {SourceError::disconnected(), "device disconnected during read"},
        {SourceError::permission_denied(), "permission denied while reading source"},
        {SourceError::io("boom", IoErrorKind::TimedOut), "source I/O error (TimedOut): boom"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(display_source_error(error), text);
        // Wrapped, the text is unchanged.
        EXPECT_EQ(display_recovery_error(RecoveryError(error)), text);
    }
}

TEST(RecoveryError, DisplayTexts) {
    // For RecoveryError::io, the custom message "disk full" follows "I/O error: " without the
    // kind's name. SourceError::io differs here, since its text shows "(TimedOut)". The byte-range
    // case uses the same offset/length/capacity layout as the source range error.
    const std::pair<RecoveryError, std::string> cases[] = {
        {RecoveryError::io(IoError::custom(IoErrorKind::Other, "disk full")),
         "I/O error: disk full"},
        {RecoveryError::invalid_structure("invalid GUID length"),
         "invalid structure: invalid GUID length"},
        {RecoveryError::unsupported("sector size"), "unsupported: sector size"},
        {RecoveryError::checksum_mismatch("GPT header"), "checksum mismatch: GPT header"},
        {RecoveryError::byte_range_overflow(), "byte range overflow"},
        {RecoveryError::byte_range_exceeds_source(10, 20, 25),
         "byte range exceeds source: offset=10 length=20 capacity=25"},
        {RecoveryError::destination_already_exists(), "destination already exists"},
        {RecoveryError::cancelled(), "operation cancelled"},
        {RecoveryError::image_changed(), "image was changed by another process during the run"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(display_recovery_error(error), text);
    }
}

TEST(WindowsErrorKind, Table) {
    // Several codes share one kind: 2 and 3 are both NotFound, and 1460 and 15403 are both
    // TimedOut. Codes the mapping does not know, including 0, 1117 and 1167, come out as
    // Uncategorized.
    const std::pair<std::uint32_t, IoErrorKind> cases[] = {
        {2, IoErrorKind::NotFound},         {3, IoErrorKind::NotFound},
        {5, IoErrorKind::PermissionDenied}, {87, IoErrorKind::InvalidInput},
        {109, IoErrorKind::BrokenPipe},     {183, IoErrorKind::AlreadyExists},
        {1460, IoErrorKind::TimedOut},      {15403, IoErrorKind::TimedOut},
        {112, IoErrorKind::StorageFull},    {206, IoErrorKind::InvalidFilename},
        {8, IoErrorKind::OutOfMemory},      {1117, IoErrorKind::Uncategorized},
        {1167, IoErrorKind::Uncategorized}, {0, IoErrorKind::Uncategorized},
    };
    for (const auto& [code, kind] : cases) {
        EXPECT_EQ(windows_error_kind(code), kind) << code;
    }
}

// NotFound, BrokenPipe and UnexpectedEof all collapse into disconnected, and PermissionDenied
// becomes permission_denied. Any other kind, here Uncategorized, stays an I/O source error whose
// text carries the kind's name and the original message "odd".
TEST(SourceErrorFromIoError, MapsByKind) {
    EXPECT_EQ(source_error_from_io_error(IoError::custom(IoErrorKind::NotFound, "x")),
              SourceError::disconnected());
    EXPECT_EQ(source_error_from_io_error(IoError::custom(IoErrorKind::BrokenPipe, "x")),
              SourceError::disconnected());
    EXPECT_EQ(source_error_from_io_error(IoError::custom(IoErrorKind::UnexpectedEof, "x")),
              SourceError::disconnected());
    EXPECT_EQ(source_error_from_io_error(IoError::custom(IoErrorKind::PermissionDenied, "x")),
              SourceError::permission_denied());
    EXPECT_EQ(display_source_error(
                  source_error_from_io_error(IoError::custom(IoErrorKind::Uncategorized, "odd"))),
              "source I/O error (Uncategorized): odd");
}

TEST(OsError, TextCarriesSystemMessageAndCode) {
#ifdef _WIN32
    // The code picked for each platform must come out as InvalidInput, which the check below
    // confirms.
    const OsErrorCode invalid_parameter = 87;
#else
    const OsErrorCode invalid_parameter = EINVAL;
#endif
    const IoError io = IoError::from_os(invalid_parameter);
    EXPECT_EQ(io.kind, IoErrorKind::InvalidInput);
    // The IoError text is the system message followed by " (os error N)"; with code 87, for
    // example, the suffix is " (os error 87)". Whatever precedes the suffix must equal
    // os_error_message for the same code exactly.
    const std::string suffix = " (os error " + std::to_string(invalid_parameter) + ")";
    const std::string text = io.text();
    // This assertion stops the test unless the text is longer than the suffix, so the size
    // arithmetic in the substr calls below cannot wrap around.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_EQ(text.substr(0, text.size() - suffix.size()), os_error_message(invalid_parameter));
    // No trailing white space (Windows messages end in CR LF).
    const std::string message = os_error_message(invalid_parameter);
    ASSERT_FALSE(message.empty());
    EXPECT_NE(message.back(), '\n');
    EXPECT_NE(message.back(), ' ');
    // Converting straight from the OS code yields the InvalidInput prefix followed by the full
    // IoError text, suffix included, the same text that goes through IoError::from_os produces.
    EXPECT_EQ(display_source_error(source_error_from_os_error(invalid_parameter)),
              "source I/O error (InvalidInput): " + text);
}

TEST(OsError, DeviceCodesForDisconnectAndPermission) {
#ifdef _WIN32
    const OsErrorCode disconnected[] = {6, 21, 31, 55, 433, 1117, 1167};
    const OsErrorCode denied = 5;
    // On a device handle, "not found" is only an I/O error.
    EXPECT_EQ(source_error_from_os_error(2).io_kind(), IoErrorKind::NotFound);
    EXPECT_EQ(source_error_from_os_error(2).kind(), SourceError::Kind::Io);
    // On an image file the same code 1167 is Uncategorized.
    EXPECT_EQ(display_source_error(source_error_from_io_error(IoError::from_os(1167)))
                  .rfind("source I/O error (Uncategorized): ", 0),
              0u);
#else
    const OsErrorCode disconnected[] = {ENODEV, ENXIO, ENOMEDIUM, EBADF};
    const OsErrorCode denied = EACCES;
    EXPECT_EQ(source_error_from_os_error(EPERM), SourceError::permission_denied());
    // A bad sector is an I/O error, retried and zero-filled, never an unplugged drive.
    EXPECT_EQ(source_error_from_os_error(EIO).kind(), SourceError::Kind::Io);
#endif
    // On Windows this list includes 1117 and 1167, which windows_error_kind leaves Uncategorized.
    // Here they must still read as a disconnect, so the device mapping does not rely on the kind
    // alone.
    for (const OsErrorCode code : disconnected) {
        EXPECT_EQ(display_source_error(source_error_from_os_error(code)),
                  "device disconnected during read")
            << code;
    }
    EXPECT_EQ(display_source_error(source_error_from_os_error(denied)),
              "permission denied while reading source");
    // Through IoError, the denied code first becomes the PermissionDenied kind, which
    // source_error_from_io_error turns into the same variant as the direct conversion.
    EXPECT_EQ(display_source_error(source_error_from_io_error(IoError::from_os(denied))),
              "permission denied while reading source");
}

} // namespace
} // namespace kestrel::core
