// Runs a piece of a test in a forked child with a time limit and an address-space limit, so
// that a hang, a blow-up or an abort fails the test instead of the test program. POSIX only.
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <functional>
#include <string>

// AddressSanitizer reserves terabytes of address space: RLIMIT_AS cannot bound it.
#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_UNDER_ASAN 1
#endif
#endif

namespace kestrel::test {

struct BoundedRun {
    std::string result;         // what the body returned
    std::string failure;        // why the child did not finish, or empty
    std::uint64_t peak_rss = 0; // bytes, of the child
};

// The address space of the calling process, in bytes.
std::uint64_t address_space_bytes();

// Calls `body` in a child that is stopped after `seconds`; `address_space` (when given, and
// not under AddressSanitizer) gives the child's address-space limit, asked for inside the child
// so that it can build on the child's own size. A bad_alloc becomes the result "out of memory".
BoundedRun run_bounded(const std::function<std::string()>& body, unsigned seconds,
                       const std::function<std::uint64_t()>& address_space = {});

} // namespace kestrel::test

#endif
