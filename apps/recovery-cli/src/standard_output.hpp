// Standard output as a stream that remembers why a write failed, so a document cut short (a full
// disk, a closed pipe) is reported with the system's reason instead of passing for success.
#pragma once

#include "kestrel/core/errors.hpp"

#include <array>
#include <optional>
#include <streambuf>
#include <string>

namespace kestrel::cli {

class StandardOutputBuffer final : public std::streambuf {
  public:
    StandardOutputBuffer();
    StandardOutputBuffer(const StandardOutputBuffer&) = delete;
    StandardOutputBuffer& operator=(const StandardOutputBuffer&) = delete;
    ~StandardOutputBuffer() override;

    // The first write failure; nothing is written after it.
    const std::optional<core::IoError>& failure() const { return failure_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

  private:
    bool drain();
    bool write_all(const char* data, std::size_t count);

    std::array<char, 64 * 1024> buffer_{};
    std::optional<core::IoError> failure_;
};

// "cannot write standard output", with the system's reason when the buffer knows it.
std::string standard_output_failure_text(const std::streambuf* buffer);

} // namespace kestrel::cli
