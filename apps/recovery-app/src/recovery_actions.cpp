/*
 * Decides which recovery controls are enabled, from is_idle, results_ready, acknowledged, the
 * image path and the selection. It also carries out the matching actions. start_recovery runs its
 * checks in order and stops at the first failure. It then asks for an output folder, checks that
 * folder against the selected drive, and hands the job to a worker thread. open_result and
 * result_counts/result_row_text report on what the recovery wrote.
 */
#include "recovery_actions.hpp"

#include "actions.hpp"
#include "conditions.hpp"
#include "format.hpp"
#include "guidance.hpp"
#include "jobs/imaging_job.hpp"
#include "kestrel/core/platform/file.hpp"

namespace kestrel::app {

bool candidate_actions_enabled(const RecoveryApp& app) {
    return is_idle(app) && app.results_ready;
}

bool search_field_enabled(const RecoveryApp& app) {
    return is_idle(app);
}

bool clear_search_enabled(const RecoveryApp& app) {
    return is_idle(app) && !app.filter_text.empty();
}

bool select_all_enabled(const RecoveryApp& app) {
    // Stays enabled while fewer ids are selected than the scans hold candidates in total.
    return candidate_actions_enabled(app) && app.selected_ids.size() < candidate_total(app.scans);
}

bool checkboxes_enabled(const RecoveryApp& app) {
    // Unlike the other candidate controls, this does not require the app to be idle.
    return app.results_ready;
}

bool preview_enabled(const RecoveryApp& app) {
    return candidate_actions_enabled(app);
}

bool scan_enabled(const RecoveryApp& app) {
    return is_idle(app) && app.image_path.has_value();
}

const char* scan_button_label(const RecoveryApp& app) {
    // The label changes once results exist.
    return app.results_ready ? "이미지 다시 스캔" : "4. 이미지 스캔 시작";
}

bool open_session_enabled(const RecoveryApp& app) {
    return is_idle(app) && app.acknowledged;
}

bool save_session_enabled(const RecoveryApp& app) {
    return is_idle(app) && app.results_ready;
}

bool select_visible_enabled(const RecoveryApp& app, std::uint64_t visible_count) {
    return candidate_actions_enabled(app) && visible_count > 0;
}

bool unselect_enabled(const RecoveryApp& app) {
    return is_idle(app) && !app.selected_ids.empty();
}

bool recover_enabled(const RecoveryApp& app) {
    return candidate_actions_enabled(app) && !app.selected_ids.empty();
}

const std::vector<CandidateRef>& visible_rows(RecoveryApp& app, std::string_view query) {
    // The index is rebuilt only when its shape no longer matches the scans; otherwise it is reused
    // for every query.
    if (!app.search_index.has_shape_of(app.scans)) {
        app.search_index = CandidateSearchIndex(app.scans);
    }
    return app.search_index.matching(query);
}

void select_all_candidates(RecoveryApp& app) {
    // Cleared first, so ids left over from earlier scans do not stay selected.
    app.selected_ids.clear();
    for (const core::FileSystemScan& scan : app.scans) {
        for (const core::RecoveryCandidate& candidate : scan.candidates) {
            app.selected_ids.insert(candidate.id);
        }
    }
}

void select_visible_candidates(RecoveryApp& app, std::string_view query) {
    // Adds to the selection without clearing it, so rows hidden by the query stay selected.
    for (const CandidateRef& ref : visible_rows(app, query)) {
        app.selected_ids.insert(app.scans[ref.scan].candidates[ref.candidate].id);
    }
}

Result<void, std::string> check_recovery_destination(RecoveryApp& app,
                                                     const core::ExternalDrive& drive,
                                                     const std::filesystem::path& folder) {
    // The folder is checked against the drive's physical drive number.
    return check_destination_disk(*app.services.os, drive.identity.physical_drive_number, folder);
}

void start_recovery(RecoveryApp& app) {
    // Returns silently when busy or without results; the button's enabled state already covers
    // these cases.
    if (!is_idle(app) || !app.results_ready) {
        return;
    }
    if (!app.acknowledged) {
        set_error(app, "안전 안내 확인이 필요합니다.", "원본 보호 원칙을 아직 확인하지 않았습니다.",
                  "복구 출력을 만들지 않았습니다.", "1단계 안내를 확인한 뒤 다시 시도하세요.");
        return;
    }
    if (!app.image_path) {
        set_error(app, "복구 이미지가 선택되지 않았습니다.",
                  "복구 후보가 참조할 이미지 파일이 없습니다.",
                  "불완전하거나 다른 원본에서 복구하는 것을 막기 위해 중단했습니다.",
                  "3단계에서 이미지를 확보한 뒤 4단계 스캔을 다시 실행하세요.");
        return;
    }
    std::filesystem::path image = *app.image_path;
    std::vector<core::RecoveryCandidate> candidates =
        selected_candidates(app.scans, app.selected_ids);
    // A selection whose ids match no current candidate also ends here.
    if (candidates.empty()) {
        set_error(app, "복구 대상이 선택되지 않았습니다.",
                  "5단계 후보 표에서 선택된 파일이 0개입니다.",
                  "출력 폴더에 아무 파일도 만들지 않았습니다.",
                  "검색·유형·신뢰도 근거를 확인하고 하나 이상의 후보를 선택하세요.");
        return;
    }
    std::optional<std::filesystem::path> folder =
        app.services.dialogs->pick_folder("복구 파일을 저장할 별도 폴더 선택");
    if (!folder) {
        // A cancelled folder dialog ends the action without a message.
        return;
    }
    // Whenever the selected drive is listed, not only after imaging it: an opened image of the
    // card must not have its files recovered onto that card.
    if (const core::ExternalDrive* drive = selected_drive(app)) {
        if (auto checked = check_recovery_destination(app, *drive, *folder); !checked) {
            show_error_guidance(app, "복구 목적지 확인", checked.error());
            return;
        }
    }
    // The job is marked and the previous run cleared before the worker starts. The completion
    // callback clears the job again.
    app.job = JobKind::Recovering;
    app.recovery_run.reset();
    set_status(app, StatusTone::Working,
               "선택한 " + std::to_string(candidates.size()) +
                   "개 파일을 기존 파일을 덮어쓰지 않고 복구·검증합니다.");
    // The image path is copied from the app, while the candidates and folder are moved into the
    // job.
    RecoveryJob job{app.sender, std::move(image), std::move(candidates), std::move(*folder)};
    start_worker(
        app, [job = std::move(job)]() mutable { recovery_thread(std::move(job)); }, "파일 복구",
        [](RecoveryApp& a) { a.job.reset(); });
}

void open_result(RecoveryApp& app, const std::filesystem::path& path) {
    // Only failures are reported; they arrive later as an OpenerFailed message through the app's
    // sender.
    const auto ended = [sender = app.sender](Result<void, std::string> answer) {
        if (!answer) {
            sender.send(OpenerFailed{std::move(answer.error())});
        }
    };
    // A failure returned at once is shown immediately.
    if (auto opened = app.services.opener->open(path, ended); !opened) {
        show_error_guidance(app, "결과 열기", opened.error());
    }
}

ResultCounts result_counts(const RecoveryRun& run) {
    // Written, digested and failed counts; digested is counted below.
    ResultCounts counts{run.files.size(), 0, run.failures.size()};
    for (const RecoveredFile& file : run.files) {
        // A file counts as digested only if it has a hash and no verification error.
        if (file.sha256 && !file.verification_error) {
            ++counts.digested;
        }
    }
    return counts;
}

std::string result_row_text(const RecoveredFile& file) {
    return "✓ " + file.candidate_name + " → " + core::platform::path_text(file.output_path) + " (" +
           byte_size_text(file.written_bytes) + ") · SHA-256 " +
           (file.sha256 ? file.sha256->substr(0, 12) : std::string("계산 실패"));
}

} // namespace kestrel::app
