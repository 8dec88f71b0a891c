// The recovery report: an HTML page for people and a JSON document for tools, both created new in
// the recovery folder under the first free pair of names.
#pragma once

#include "jobs/recovery_job.hpp"
#include "kestrel/core/result.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

struct ReportPaths {
    std::filesystem::path html;
    std::filesystem::path json;
};

// `now` names the files and stamps both documents; a time before 1970 is an error.
Result<ReportPaths, std::string> write_recovery_report(const std::filesystem::path& image_path,
                                                       const RecoveryRun& run,
                                                       std::chrono::system_clock::time_point now);

// & < > " ' as entities; & first, so inserted entities are never escaped again.
std::string escape_html(std::string_view text);

// Created new (never replaces a file), written whole, closed.
Result<void, std::string> write_report_file(const std::filesystem::path& path,
                                            std::string_view bytes);

nlohmann::json file_items_json(const std::vector<RecoveredFile>& files);
nlohmann::json failure_items_json(const std::vector<RecoveryFailure>& failures);

} // namespace kestrel::app
