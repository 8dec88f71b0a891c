/*
 * Checks the report writer. write_recovery_report turns a RecoveryRun, the image path and a clock
 * value into one HTML file and one JSON file in the run's output folder, named from the clock's
 * whole seconds. The clock is pinned with fixed_now, so names and contents repeat, and full
 * outputs are compared with expected files from the source tree after their folder marker is
 * filled in. Other tests check that taken names are skipped, that existing files are never
 * overwritten, and that errors leave the folder empty. escape_html is tested on its own, and a
 * last test loads the HTML in a headless browser when one is installed.
 */
#include "kestrel/core/platform/file.hpp"
#include "report.hpp"
#include "support/fs_images.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel::app {
namespace {

using core::platform::path_text;
using test::TempDir;

// Every report written with fixed_now is named after this number of seconds, as in
// Recovery-…-1765000000.html.
constexpr std::int64_t fixed_seconds = 1'765'000'000;
const std::chrono::system_clock::time_point fixed_now{std::chrono::seconds(fixed_seconds)};
// The image path has a space, angle brackets and Korean text, and every report test passes it in.
const std::filesystem::path image_path =
    core::platform::path_from_text("/media/카드 백업/sd <1>.img");

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Expected files hold @FOLDER@ wherever the temporary folder's path goes, since that path differs
// on each run. Each occurrence is replaced with the folder's text.
std::string expected_text(const std::string& name, const std::filesystem::path& folder) {
    std::string text = file_text(std::filesystem::path(KESTREL_SOURCE_DIR) /
                                 "apps/recovery-app/tests/expected" / name);
    const std::string marker = "@FOLDER@";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), path_text(folder));
    }
    return text;
}

// A verified file, one whose size differs, one whose read-back failed, and two failures; names
// with < & ' and Korean.
RecoveryRun sample_run(const std::filesystem::path& folder) {
    // Files and failures are given directly. The first output name has "_" where the candidate
    // name has "<" and ">". Row two's sizes differ (3000 against 2048), and row three has no
    // digest.
    RecoveryRun run;
    run.output_folder = folder;
    run.files = {
        {"fat32:0:5",
         "여름 <휴가> & 'best'.jpg",
         folder / "여름 _휴가_ & 'best'.jpg",
         2500,
         2500,
         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
         std::nullopt,
         "FAT32",
         "JPEG 이미지",
         "높음",
         85,
         {"JPEG 시그니처 확인", "확장자 \"jpg\" 일치"}},
        {"exfat:1:9",
         "보고서.pdf",
         folder / "보고서.pdf",
         3000,
         2048,
         "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
         "후보 크기 3000와 출력 크기 2048가 다릅니다.",
         "exFAT",
         "PDF 문서",
         "보통",
         55,
         {}},
        {"fat32:0:7",
         "notes.txt",
         folder / "notes.txt",
         700,
         700,
         std::nullopt,
         "출력 파일 SHA-256 계산 중 읽기 오류: Input/output error (os error 5)",
         "FAT32",
         "판별 안 됨",
         "낮음",
         20,
         {"확장자만 일치"}},
    };
    run.failures = {
        {"archive.zip", "기존 파일을 덮어쓰지 않는 출력 파일명을 만들 수 없습니다."},
        {"<bad>&'name'.bin", "destination already exists"},
    };
    return run;
}

TEST(RecoveryReport, BothFilesMatchTheExpectedBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "the expected reports spell POSIX paths";
#endif
    TempDir folder;
    const auto paths = write_recovery_report(image_path, sample_run(folder.path()), fixed_now);
    // A failed write leaves an error text, which is printed before the test stops.
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(paths->html, folder / "Recovery-Zerith-report-1765000000.html");
    EXPECT_EQ(paths->json, folder / "Recovery-Zerith-report-1765000000.json");
    // Both files must match their expected bytes exactly, including key order, whitespace and
    // escaping.
    EXPECT_EQ(file_text(paths->json), expected_text("recovery_report.json", folder.path()));
    EXPECT_EQ(file_text(paths->html), expected_text("recovery_report.html", folder.path()));
}

TEST(RecoveryReport, EmptyRunHasZeroCountsAndEmptyLists) {
    TempDir folder;
    RecoveryRun run;
    run.output_folder = folder.path();
    const auto paths = write_recovery_report(image_path, run, fixed_now);
    ASSERT_TRUE(paths.has_value()) << paths.error();
    const std::string json = file_text(paths->json);
    // In the JSON, empty lists stay inline, with "failures" written before "files", and the
    // summary holds three zero counts.
    EXPECT_NE(json.find("\"failures\": [],\n  \"files\": [],\n"), std::string::npos) << json;
    EXPECT_EQ(nlohmann::json::parse(json).at("summary"),
              (nlohmann::json{{"recovered", 0}, {"recovery_failed", 0}, {"sha256_verified", 0}}));
    const std::string html = file_text(paths->html);
    EXPECT_NE(html.find("<strong>복구 0개 · SHA-256 계산 0개 · 복구 실패 0개</strong>"),
              std::string::npos);
    // The HTML still has the table head, followed by an empty body, when the run is empty.
    EXPECT_TRUE(html.ends_with("</th></tr></thead><tbody></tbody></table></body></html>"));
}

// Nothing that exists is replaced: a stem is used only when neither of its files exists.
TEST(RecoveryReport, StemsSkipEveryTakenName) {
    // Worked case: with the .html and .json of t and the .json of t-1 present, t and t-1 are both
    // blocked, so t-2 is used. A "-1" file without an extension, an ".htm" file and another
    // second's .json block nothing.
    const std::string t = "Recovery-Zerith-report-1765000000";
    const struct {
        std::string label;
        std::vector<std::string> existing;
        std::string stem;
    } cases[] = {
        {"free folder", {}, t},
        {"only the JSON of the stem", {t + ".json"}, t + "-1"},
        {"only the HTML of the stem", {t + ".html"}, t + "-1"},
        {"an earlier run and half of the next",
         {t + ".html", t + ".json", t + "-1.json"},
         t + "-2"},
        {"other files do not count",
         {t + ".htm", t + "-1", "Recovery-Zerith-report-1765000001.json"},
         t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir folder;
        for (const auto& name : c.existing) {
            // Each existing file gets its own content, so the check afterwards proves that none
            // was replaced.
            std::ofstream(folder / name) << "kept " << name;
        }
        const auto paths = write_recovery_report(image_path, sample_run(folder.path()), fixed_now);
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(paths->html, folder / (c.stem + ".html"));
        EXPECT_EQ(paths->json, folder / (c.stem + ".json"));
        for (const auto& name : c.existing) {
            EXPECT_EQ(file_text(folder / name), "kept " + name);
        }
    }
}

TEST(RecoveryReport, TwoRunsInTheSameSecond) {
    TempDir folder;
    const auto first = write_recovery_report(image_path, sample_run(folder.path()), fixed_now);
    ASSERT_TRUE(first.has_value());
    const std::string first_json = file_text(first->json);
    const std::string first_html = file_text(first->html);
    RecoveryRun second_run;
    second_run.output_folder = folder.path();
    // The second run is empty and written in the same second. It gets the -1 stem, and the first
    // run's files keep their exact text.
    const auto second = write_recovery_report(image_path, second_run, fixed_now);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->html, folder / "Recovery-Zerith-report-1765000000-1.html");
    EXPECT_EQ(second->json, folder / "Recovery-Zerith-report-1765000000-1.json");
    EXPECT_EQ(file_text(first->json), first_json);
    EXPECT_EQ(file_text(first->html), first_html);
}

TEST(RecoveryReport, ClockBefore1970IsAnError) {
    TempDir folder;
    const auto paths =
        write_recovery_report(image_path, sample_run(folder.path()),
                              std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)));
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), "second time provided was later than self");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(RecoveryReport, ExistingFileIsNeverReplaced) {
    TempDir folder;
    std::ofstream(folder / "taken.html") << "kept";
    // The target already exists. Calling create_new on it again gives the same error the writer
    // met, which is how the expected text is built.
    const auto written = write_report_file(folder / "taken.html", "new");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(),
              "보고서 파일을 만들지 못했습니다: " +
                  core::platform::File::create_new(folder / "taken.html").error().text());
    EXPECT_EQ(file_text(folder / "taken.html"), "kept");
    // A name that does not exist yet is written with exactly the content given.
    ASSERT_TRUE(write_report_file(folder / "new.html", "<p>새 보고서</p>").has_value());
    EXPECT_EQ(file_text(folder / "new.html"), "<p>새 보고서</p>");
}

TEST(RecoveryReport, MissingFolderFailsWithTheCreateText) {
    TempDir folder;
    RecoveryRun run;
    run.output_folder = folder / "gone";
    const auto paths = write_recovery_report(image_path, run, fixed_now);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(),
              "보고서 파일을 만들지 못했습니다: " +
                  core::platform::File::create_new(run.output_folder / "x").error().text());
}

TEST(EscapeHtml, EntitiesOnce) {
    // Each of the five characters is replaced exactly once. An existing entity is escaped again
    // ("&amp;" becomes "&amp;amp;"), and empty text stays empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain 한글 text", "plain 한글 text"},
        {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
        {"&amp;", "&amp;amp;"},
        {"a<b>'c'", "a&lt;b&gt;&#39;c&#39;"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escape_html(text), escaped) << text;
    }
}

#ifndef _WIN32
// The page in a real browser: it loads, its Korean text and its table are there, and a
// screenshot is kept in the build folder to be looked at.
TEST(RecoveryReport, PageRendersInHeadlessChromium) {
    // The test is skipped unless a browser binary is executable at this fixed path.
    if (test::run_command("test -x /usr/bin/chromium").status != 0) {
        GTEST_SKIP() << "/usr/bin/chromium is not installed";
    }
    TempDir folder;
    const auto paths = write_recovery_report(image_path, sample_run(folder.path()), fixed_now);
    ASSERT_TRUE(paths.has_value()) << paths.error();
    const std::filesystem::path shots = std::filesystem::path(KESTREL_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    const std::filesystem::path png = shots / "recovery_report.png";
    // An old screenshot is removed, so the existence check below proves this run wrote it.
    std::filesystem::remove(png);

    // Each browser call gets a fresh profile folder, and both the folder and the file URL are
    // shell-quoted. Browser stderr is discarded.
    const auto chromium = [&](const std::string& action) {
        TempDir profile;
        return test::run_command(
            "/usr/bin/chromium --headless --no-sandbox --disable-gpu "
            "--disable-background-networking --disable-component-update --disable-sync "
            "--no-first-run --user-data-dir=" +
            test::shell_quote(profile.path().string()) + " --window-size=1200,800 " + action + " " +
            test::shell_quote("file://" + paths->html.string()) + " 2>/dev/null");
    };
    const test::CommandResult dom = chromium("--dump-dom");
    ASSERT_EQ(dom.status, 0);
    // The browser's own serialisation: parsed, not an error page.
    EXPECT_NE(dom.output.find("<title>Recovery Zerith 복구 보고서</title>"), std::string::npos)
        << dom.output;
    EXPECT_NE(dom.output.find("<h1>Recovery Zerith 복구·검증 보고서</h1>"), std::string::npos);
    // The browser re-serialises the page, so the apostrophes come back unescaped while &, < and >
    // stay as entities.
    EXPECT_NE(dom.output.find("<td>여름 &lt;휴가&gt; &amp; 'best'.jpg</td>"), std::string::npos);
    EXPECT_NE(dom.output.find("<td colspan=\"5\">복구 실패: destination already exists</td>"),
              std::string::npos);
    // Counts "<tr>" openings in the dumped DOM: one header row, three file rows and two failure
    // rows.
    std::size_t rows = 0;
    for (std::size_t at = dom.output.find("<tr>"); at != std::string::npos;
         at = dom.output.find("<tr>", at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, 6u); // the header and five rows

    const test::CommandResult shot = chromium("--screenshot=" + test::shell_quote(png.string()));
    ASSERT_EQ(shot.status, 0);
    ASSERT_TRUE(std::filesystem::exists(png));
    // A PNG over 10 000 bytes is taken as a sign that the page drew more than a blank area.
    EXPECT_GT(std::filesystem::file_size(png), 10'000u);
}
#endif

} // namespace
} // namespace kestrel::app
