// Opening a result folder or report with the desktop's default program. Tests replace it.
#pragma once

#include "kestrel/core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::app {

// How a started opener ended, told from another thread once it has: an error is shown as a failed
// start is. Only where the opener's exit status is its answer (xdg-open); never on Windows, where
// explorer.exe's status means nothing.
using OpenerEnded = std::function<void(Result<void, std::string> answer)>;

class Opener {
  public:
    virtual ~Opener() = default;
    // Starts one process with the path as its only argument and does not wait for it. The error
    // is the text shown under the title "결과 열기".
    virtual Result<void, std::string> open(const std::filesystem::path& path,
                                           OpenerEnded ended) = 0;
};

// Windows: "explorer.exe" through CreateProcessW. Linux: `xdg-open` through posix_spawnp, never a
// shell; a thread waits for it and tells `ended`.
std::unique_ptr<Opener> make_native_opener();

// What a failed opener printed, as the error's text: blanks at the ends trimmed, at most
// `opener_output_limit` bytes (whole UTF-8 characters) and "…" after a cut.
inline constexpr std::size_t opener_output_limit = 300;
std::string opener_output_text(std::string_view printed);

// "기본 앱을 실행하지 못했습니다: {}" with the system's error text.
inline std::string open_failure_text(const std::string& system_error) {
    return "기본 앱을 실행하지 못했습니다: " + system_error;
}

} // namespace kestrel::app
