#include "kestrel/core/errors.hpp"
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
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
        const auto opened = make_native_opener()->open(path, {});
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const std::string expected = path.starts_with('-') ? "./" + path : path;
        EXPECT_EQ(stand_in.arguments(), (std::vector<std::string>{"1", expected}));
    }
}

TEST(Opener, FailedStartIsReportedWithTheGuidanceText) {
    TempDir empty;
    const ScopedPath scoped(empty.path().string());
    const auto opened = make_native_opener()->open("/tmp", {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(),
              "기본 앱을 실행하지 못했습니다: " + core::IoError::from_os(ENOENT).text());
}

// A stand-in `xdg-open` that prints `said` on standard error and exits with `code`, as xdg-open
// does when the desktop has no program for the path.
struct AnsweringStandIn {
    TempDir dir;

    AnsweringStandIn(const std::string& said, int code) {
        std::ofstream(dir / "said", std::ios::binary) << said;
        const auto script = dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "cat \"${0%/*}/said\" >&2\n"
                                 "exit "
                              << code << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
};

// How the opener ended, as told to the window; waits at most a generous while.
Result<void, std::string> answer_of(AnsweringStandIn& stand_in) {
    const ScopedPath scoped(stand_in.dir.path().string() + ":/usr/bin:/bin");
    std::promise<Result<void, std::string>> told;
    auto answer = told.get_future();
    const auto opened = make_native_opener()->open(
        "/tmp", [&told](Result<void, std::string> ended) { told.set_value(std::move(ended)); });
    if (!opened) {
        return opened;
    }
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return err(std::string("the opener's end was never told"));
    }
    return answer.get();
}

TEST(Opener, AFailedOpenerIsToldWithWhatItPrinted) {
    const std::string hangul_run = "a" + [] {
        std::string run;
        for (int i = 0; i < 200; ++i) {
            run += "가";
        }
        return run;
    }();
    const struct {
        std::string said;
        int code;
        std::optional<std::string> error; // none: it succeeded
    } cases[] = {
        {"no method available", 3, "no method available"},
        {"\n  xdg-open: no method available for opening '/tmp'\n\n", 4,
         "xdg-open: no method available for opening '/tmp'"},
        {"", 5, "xdg-open exit status 5"},
        {std::string(1000, 'x'), 3, std::string(opener_output_limit, 'x') + "…"},
        // Cut before the character that crosses the limit, never inside it.
        {hangul_run, 3, hangul_run.substr(0, 298) + "…"},
        {"opened\n", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said.substr(0, 40) + " / " + std::to_string(c.code));
        AnsweringStandIn stand_in(c.said, c.code);
        const auto answer = answer_of(stand_in);
        if (!c.error) {
            EXPECT_TRUE(answer.has_value()) << answer.error();
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), open_failure_text(*c.error));
        }
    }
}

// An opener that tells the test once the window was told how the real opener ended.
class ObservedOpener final : public Opener {
  public:
    std::promise<void> ended;

    Result<void, std::string> open(const std::filesystem::path& path, OpenerEnded tell) override {
        return inner_->open(path, [this, tell = std::move(tell)](Result<void, std::string> answer) {
            tell(std::move(answer));
            ended.set_value();
        });
    }

  private:
    std::unique_ptr<Opener> inner_ = make_native_opener();
};

// "결과 폴더 열기" with an opener that starts and then fails: the status says so with the guidance
// and what the opener printed; one that succeeds leaves the status as it was.
TEST(Opener, TheResultStepSaysWhenTheOpenerFailed) {
    const struct {
        int code;
        bool failed;
    } cases[] = {{3, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        AnsweringStandIn stand_in("no method available", c.code);
        const ScopedPath scoped(stand_in.dir.path().string() + ":/usr/bin:/bin");
        auto opener = std::make_shared<ObservedOpener>();
        auto ended = opener->ended.get_future();
        testing::Harness h({.opener = opener});
        RecoveryApp& app = h.app();
        testing::show_scan_results(app, {testing::candidate("fat32:1:1")});
        app.recovery_run = RecoveryRun{"/tmp/복구 결과", {}, {}, std::nullopt, std::nullopt, {}};
        h.frames(2);
        const StatusLine before = app.status;
        ASSERT_TRUE(h.click("결과 폴더 열기"));
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        h.settle();
        if (!c.failed) {
            EXPECT_EQ(app.status, before);
            continue;
        }
        EXPECT_EQ(app.status.text, "결과 열기에 실패했습니다.");
        EXPECT_EQ(app.status.tone, StatusTone::Error);
        ASSERT_TRUE(app.status.guidance.has_value());
        EXPECT_EQ(app.status.guidance->cause,
                  "결과 열기 처리 중 오류가 발생했습니다: 기본 앱을 실행하지 못했습니다: no "
                  "method available");
        EXPECT_NE(h.find(app.status.guidance->cause), nullptr);
        EXPECT_TRUE(app.recovery_run.has_value());
    }
}

} // namespace
} // namespace kestrel::app
#endif
