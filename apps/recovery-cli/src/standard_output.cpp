/*
 * Puts standard output behind a streambuf that gathers characters in a 64 KiB array and hands them
 * to the operating system with write or WriteFile. overflow, xsputn and sync all end in drain,
 * which empties the put area and writes what was pending. The first failure from the operating
 * system is kept in failure_. After that, write_all refuses every further write, so the stream
 * sees eof, 0 or -1 and sets its error state, and standard_output_failure_text can add the
 * system's reason. The destructor drains once more, so text still buffered is written out when the
 * buffer goes away.
 */
#include "standard_output.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrel::cli {

StandardOutputBuffer::StandardOutputBuffer() {
    // The put area is the whole array; pptr() - pbase() is the count of bytes waiting to be
    // written.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StandardOutputBuffer::~StandardOutputBuffer() {
    drain();
}

bool StandardOutputBuffer::write_all(const char* data, std::size_t count) {
    // Once a failure is recorded, nothing more reaches the handle, so output stops at the first
    // error instead of resuming with a gap.
    if (failure_) {
        return false;
    }
    while (count > 0) {
#ifdef _WIN32
        DWORD written = 0;
        // WriteFile takes a DWORD count, so each call writes at most 0x40000000 bytes (1 GiB); a 3
        // GiB request takes at least three turns of the loop.
        const DWORD piece = count > 0x40000000U ? 0x40000000U : static_cast<DWORD>(count);
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, piece, &written, nullptr)) {
            failure_ = core::IoError::from_os(core::last_os_error());
            return false;
        }
        const std::size_t done = written;
#else
        const ssize_t n = ::write(STDOUT_FILENO, data, count);
        if (n < 0) {
            // A write interrupted by a signal is retried instead of being recorded as a failure.
            if (errno == EINTR) {
                continue;
            }
            failure_ = core::IoError::from_os(core::last_os_error());
            return false;
        }
        const auto done = static_cast<std::size_t>(n);
#endif
        // A write that reports zero bytes would make this loop spin forever, so it is recorded as
        // a failure of its own kind.
        if (done == 0) {
            failure_ =
                core::IoError::custom(core::IoErrorKind::WriteZero, "failed to write whole buffer");
            return false;
        }
        data += done;
        count -= done;
    }
    return true;
}

bool StandardOutputBuffer::drain() {
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    // The put area is reset before writing, so the buffer is empty afterwards even when the write
    // fails. The pending bytes are still read from buffer_, because setp only moves pointers.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return write_all(buffer_.data(), pending);
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
    if (!drain()) {
        return traits_type::eof();
    }
    // After a successful drain the put area is empty, so the one extra character always fits.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize StandardOutputBuffer::xsputn(const char* data, std::streamsize count) {
    const auto wanted = static_cast<std::size_t>(count);
    const auto room = static_cast<std::size_t>(epptr() - pptr());
    if (wanted <= room) {
        std::memcpy(pptr(), data, wanted);
        pbump(static_cast<int>(wanted));
        return count;
    }
    // Large documents go straight through once what is buffered has gone ahead of them.
    if (!drain() || !write_all(data, wanted)) {
        // Returning 0 tells the ostream that nothing was written, which makes it set badbit.
        return 0;
    }
    return count;
}

int StandardOutputBuffer::sync() {
    return drain() ? 0 : -1;
}

std::string standard_output_failure_text(const std::streambuf* buffer) {
    std::string text = "cannot write standard output";
    // Any other streambuf, such as a string buffer in tests, gets only the plain text.
    const auto* own = dynamic_cast<const StandardOutputBuffer*>(buffer);
    if (own != nullptr && own->failure()) {
        text += ": " + own->failure()->text();
    }
    return text;
}

} // namespace kestrel::cli
