// SHA-256 over the platform's library (OpenSSL EVP on Linux, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::core::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running digest. Failure of the library to set up or feed a digest aborts: it only happens
// when the process is out of memory or the library is broken.
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far, from a copy: this digest can be fed further.
    Sha256Digest finish_copy() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits.
std::string to_hex(std::span<const std::uint8_t> bytes);
// One-shot digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace kestrel::core::platform
