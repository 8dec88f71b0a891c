/*
 * Builds the recovery report for one RecoveryRun. It counts recovered, verified and failed files
 * once, then picks the first stem in the output folder whose .html and .json names are both
 * unused. From the same counts and timestamp it writes a JSON document, through the public
 * file_items_json and failure_items_json, and an HTML page whose run texts all pass through
 * escape_html. Both files go through write_report_file, which only creates new files, so an
 * existing report is never replaced.
 */
#include "report.hpp"

#include "kestrel/core/json.hpp"
#include "kestrel/core/platform/file.hpp"
#include "kestrel/core/text.hpp"

#include <span>

namespace kestrel::app {

namespace {

using core::platform::path_text;

// Written as the `product` member of the JSON document; the HTML page spells its own title.
constexpr std::string_view product = "Recovery Zerith";
// Shared by the JSON `version` member and the page's meta line, so both documents name the same
// build.
constexpr std::string_view version = "0.4.0 Beta 1 Dev 9";
// With suffixes 1 through this value, free_report_paths tries 10,000 stems per timestamp before
// giving up.
constexpr int max_stem_suffix = 9999;

struct Counts {
    std::size_t recovered = 0;
    std::size_t sha256_verified = 0;
    std::size_t failed = 0;
};

// A file counts as verified only when its SHA-256 was computed and no verification error was
// recorded; a digest with an error still shows as a warning.
bool verified(const RecoveredFile& file) {
    return file.sha256.has_value() && !file.verification_error.has_value();
}

Counts count(const RecoveryRun& run) {
    // Recovered and failed come straight from the two vector sizes; only the verified count needs
    // the loop.
    Counts counts{run.files.size(), 0, run.failures.size()};
    for (const RecoveredFile& file : run.files) {
        if (verified(file)) {
            ++counts.sha256_verified;
        }
    }
    return counts;
}

// The display form of a text from the run, ready for the page.
std::string html_text(std::string_view text) {
    // Invalid UTF-8 is replaced first, so escaping works on well-formed text and the page stays
    // valid under its utf-8 charset.
    return escape_html(core::utf8_lossy(text));
}

std::string html_path(const std::filesystem::path& path) {
    return escape_html(path_text(path));
}

// Example: for unix_seconds 42 the stems are the prefix plus "-42", then "-42-1", "-42-2" and so
// on up to "-42-9999". The first stem whose two files are both absent wins, and nullopt means
// every one was taken.
std::optional<ReportPaths> free_report_paths(const std::filesystem::path& folder,
                                             std::int64_t unix_seconds) {
    const std::string base = "Recovery-Zerith-report-" + std::to_string(unix_seconds);
    for (int n = 0; n <= max_stem_suffix; ++n) {
        const std::string stem = n == 0 ? base : base + "-" + std::to_string(n);
        ReportPaths paths{folder / (stem + ".html"), folder / (stem + ".json")};
        // A stem is free only while neither of its two files exists.
        if (!core::platform::path_metadata_exists(paths.html) &&
            !core::platform::path_metadata_exists(paths.json)) {
            return paths;
        }
    }
    return std::nullopt;
}

std::string json_document(const std::filesystem::path& image_path, const RecoveryRun& run,
                          std::int64_t unix_seconds, const Counts& counts) {
    // nlohmann::json keeps object members sorted by key, so the written order is alphabetical
    // whatever the assignment order below.
    nlohmann::json document;
    document["failures"] = failure_items_json(run.failures);
    document["files"] = file_items_json(run.files);
    document["generated_unix_seconds"] = unix_seconds;
    document["notice"] =
        "SHA-256 is calculated from each recovered output. It proves output stability, not "
        "equality to the unknown pre-deletion source unless an external source manifest is "
        "supplied.";
    document["output_directory"] = path_text(run.output_folder);
    document["product"] = product;
    document["schema_version"] = 1;
    // Interactive recovery has no source manifest, so this member states that the comparison could
    // not be made instead of leaving it out.
    document["source_hash_comparison"] = "not-available-in-interactive-recovery";
    document["source_image"] = path_text(image_path);
    // The same Counts drive this summary and the HTML headline, so the two documents report the
    // same numbers.
    document["summary"] = {{"recovered", counts.recovered},
                           {"recovery_failed", counts.failed},
                           {"sha256_verified", counts.sha256_verified}};
    document["version"] = version;
    return core::pretty_json(document);
}

std::string table_rows(const RecoveryRun& run) {
    std::string rows;
    for (const RecoveredFile& file : run.files) {
        // Each of the seven cells matches one header in html_page. Text from the run is escaped;
        // numbers are not, as to_string gives only digits.
        rows += "<tr><td>" + html_text(file.candidate_name) + "</td><td>" +
                html_path(file.output_path) + "</td><td>" + std::to_string(file.written_bytes) +
                "</td><td>" + html_text(file.detected_kind) + "</td><td>" +
                std::to_string(file.confidence_score) + "점 " + html_text(file.confidence) +
                "</td><td><code>" + html_text(file.sha256.value_or("계산 실패")) +
                "</code></td><td>" + (verified(file) ? "출력 검증 완료" : "검증 경고") +
                "</td></tr>";
    }
    // Failures follow all recovered files. The colspan of 5 covers the output, bytes, kind,
    // confidence and SHA-256 columns, so each row still fills seven columns.
    for (const RecoveryFailure& failure : run.failures) {
        rows += "<tr><td>" + html_text(failure.candidate_name) +
                "</td><td colspan=\"5\">복구 실패: " + html_text(failure.error) +
                "</td><td>실패</td></tr>";
    }
    return rows;
}

std::string html_page(const std::filesystem::path& image_path, const RecoveryRun& run,
                      std::int64_t unix_seconds, const Counts& counts) {
    std::string page =
        "<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><title>Recovery Zerith 복구 "
        "보고서</title><style>"
        "body{font-family:Segoe UI,Malgun Gothic,sans-serif;margin:32px;color:#172033}"
        "h1{margin-bottom:4px}"
        ".meta{color:#526070}"
        ".notice{padding:14px;background:#fff7df;border-left:4px solid #d89b20}"
        "table{width:100%;border-collapse:collapse;margin-top:20px;font-size:14px}"
        "th,td{padding:9px;border:1px solid #dce2ea;text-align:left;vertical-align:top}"
        "th{background:#eef4fb}"
        "code{word-break:break-all}"
        "</style></head><body><h1>Recovery Zerith 복구·검증 보고서</h1><p class=\"meta\">버전: ";
    // A compile-time constant, so it goes in without escaping.
    page += version;
    page +=
        " · 생성 시각(Unix): " + std::to_string(unix_seconds) + "</p><p>원본 이미지: <code>" +
        html_path(image_path) + "</code></p><p>출력 폴더: <code>" + html_path(run.output_folder) +
        "</code></p><p><strong>복구 " + std::to_string(counts.recovered) + "개 · SHA-256 계산 " +
        std::to_string(counts.sha256_verified) + "개 · 복구 실패 " + std::to_string(counts.failed) +
        "개</strong></p><p class=\"notice\">표시된 SHA-256은 복구 출력의 안정성을 "
        "확인합니다. 별도 원본 매니페스트가 없으면 삭제 전 원본과 동일하다는 뜻은 "
        "아닙니다.</p><table><thead><tr><th>후보</th><th>출력</th><th>바이트</th><th>유형</"
        "th><th>신뢰도</th><th>SHA-256</th><th>상태</th></tr></thead><tbody>";
    page += table_rows(run);
    page += "</tbody></table></body></html>";
    return page;
}

} // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    // Reserving the input size covers text with nothing to escape; each entity only grows the
    // string.
    out.reserve(text.size());
    // Works byte by byte: every escaped character is ASCII, so UTF-8 multi-byte sequences pass
    // through unchanged.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

Result<void, std::string> write_report_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
    // create_new fails when the path exists, so a file that appeared after free_report_paths
    // checked becomes an error rather than being overwritten.
    auto created = core::platform::File::create_new(path);
    if (!created) {
        return err("보고서 파일을 만들지 못했습니다: " + created.error().text());
    }
    core::platform::File file = std::move(created).value();
    // The whole text goes out in one write at offset 0 of the fresh file.
    const auto written = file.write_all_at(
        0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!written) {
        return err("보고서 파일을 쓰지 못했습니다: " + written.error().text());
    }
    file.close();
    return Ok{};
}

nlohmann::json file_items_json(const std::vector<RecoveredFile>& files) {
    nlohmann::json items = nlohmann::json::array();
    for (const RecoveredFile& file : files) {
        nlohmann::json item;
        item["candidate_id"] = file.candidate_id;
        item["candidate_name"] = file.candidate_name;
        item["confidence"] = file.confidence;
        item["confidence_score"] = file.confidence_score;
        item["detected_kind"] = file.detected_kind;
        item["expected_bytes"] = file.expected_bytes;
        item["file_system"] = file.file_system;
        item["output_path"] = path_text(file.output_path);
        // A missing digest becomes JSON null rather than an absent member, so every item has the
        // same keys.
        item["sha256"] = file.sha256 ? nlohmann::json(*file.sha256) : nlohmann::json(nullptr);
        // Derived rather than stored: true only when the written byte count equals the candidate's
        // expected size.
        item["size_matches_candidate"] = file.expected_bytes == file.written_bytes;
        item["validation_notes"] = file.validation_notes;
        item["verification_error"] = file.verification_error
                                         ? nlohmann::json(*file.verification_error)
                                         : nlohmann::json(nullptr);
        item["written_bytes"] = file.written_bytes;
        items.push_back(std::move(item));
    }
    return items;
}

nlohmann::json failure_items_json(const std::vector<RecoveryFailure>& failures) {
    nlohmann::json items = nlohmann::json::array();
    for (const RecoveryFailure& failure : failures) {
        items.push_back({{"candidate_name", failure.candidate_name}, {"error", failure.error}});
    }
    return items;
}

Result<ReportPaths, std::string> write_recovery_report(const std::filesystem::path& image_path,
                                                       const RecoveryRun& run,
                                                       std::chrono::system_clock::time_point now) {
    // Measured from the clock's epoch; a negative duration is refused so that the name and the
    // stamps use non-negative seconds.
    const auto since_epoch = now - std::chrono::system_clock::time_point();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return err(std::string("second time provided was later than self"));
    }
    // duration_cast truncates toward zero, so a time 42.9 seconds after the epoch names and stamps
    // the files with 42.
    const std::int64_t unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    auto paths = free_report_paths(run.output_folder, unix_seconds);
    if (!paths) {
        return err(std::string("비덮어쓰기 보고서 파일명을 만들 수 없습니다."));
    }
    // Counted once and passed to both writers.
    const Counts counts = count(run);
    // The JSON file is written first; if the HTML write then fails, its error is returned while
    // the JSON file already exists.
    KESTREL_TRY_VOID(
        write_report_file(paths->json, json_document(image_path, run, unix_seconds, counts)));
    KESTREL_TRY_VOID(
        write_report_file(paths->html, html_page(image_path, run, unix_seconds, counts)));
    return std::move(paths).value();
}

} // namespace kestrel::app
