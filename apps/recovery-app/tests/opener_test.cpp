#include "kestrel/core/errors.hpp"
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace kestrel::app {
namespace {

using test::TempDir;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PATH for one test, restored afterwards.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& path) {
        if (const char* old = std::getenv("PATH")) {
            old_ = old;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::string old_;
};

// A stand-in `xdg-open` first on PATH: it writes its argument count and arguments, each ended
// by NUL, then stays while its folder exists, so an opener that waited for it would hang.
struct StandIn {
    TempDir dir;
    std::filesystem::path log = dir / "arguments";

    StandIn() {
        const auto script = dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "exec </dev/null >/dev/null 2>&1\n"
                                 "printf '%s\\0' \"$#\" \"$@\" > \"$0.tmp\"\n"
                                 "mv \"$0.tmp\" '"
                              << log.string()
                              << "'\n"
                                 "while [ -e '"
                              << log.string() << "' ]; do sleep 0.05; done\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The arguments it received, waiting at most a generous while for it to start.
    std::vector<std::string> arguments() const {
        for (int i = 0; i < 600 && !std::filesystem::exists(log); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<std::string> out;
        const std::string text = file_text(log);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\0', at);
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
};

TEST(Opener, PathArrivesAsOneArgument) {
    const std::string paths[] = {
        "/tmp/복구 결과/Recovery-Zerith-report-1765000000.html",
        "/media/sd card/  two  blanks /",
        "/tmp/quote ' and \" and $HOME and `x` ; | &",
        "-starts-with-a-dash",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        StandIn stand_in;
        const ScopedPath scoped(stand_in.dir.path().string() + ":/usr/bin:/bin");
        const auto opened = make_native_opener()->open(path);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const std::string expected = path.starts_with('-') ? "./" + path : path;
        EXPECT_EQ(stand_in.arguments(), (std::vector<std::string>{"1", expected}));
    }
}

TEST(Opener, FailedStartIsReportedWithTheGuidanceText) {
    TempDir empty;
    const ScopedPath scoped(empty.path().string());
    const auto opened = make_native_opener()->open("/tmp");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(),
              "기본 앱을 실행하지 못했습니다: " + core::IoError::from_os(ENOENT).text());
}

} // namespace
} // namespace kestrel::app
#endif
