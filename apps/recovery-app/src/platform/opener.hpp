// Opening a result folder or report with the desktop's default program. Tests replace it.
#pragma once

#include "kestrel/core/result.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrel::app {

class Opener {
  public:
    virtual ~Opener() = default;
    // Starts one process with the path as its only argument and does not wait for it. The error
    // is the text shown under the title "결과 열기".
    virtual Result<void, std::string> open(const std::filesystem::path& path) = 0;
};

// Windows: "explorer.exe" through CreateProcessW. Linux: `xdg-open` through posix_spawnp, never a
// shell; the child is reaped in the background.
std::unique_ptr<Opener> make_native_opener();

// "기본 앱을 실행하지 못했습니다: {}" with the system's error text.
inline std::string open_failure_text(const std::string& system_error) {
    return "기본 앱을 실행하지 못했습니다: " + system_error;
}

} // namespace kestrel::app
