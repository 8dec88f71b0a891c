#include "session_actions.hpp"

#include "actions.hpp"
#include "kestrel/core/platform/file.hpp"

#include <utility>

namespace kestrel::app {

namespace {

const std::vector<FileFilter>& session_filters() {
    static const std::vector<FileFilter> filters = {{"Recovery Zerith 세션", {"json"}}};
    return filters;
}

} // namespace

bool can_save_session(const RecoveryApp& app) {
    return !app.job && !app.pending_preview_id && app.results_ready;
}

bool can_open_session(const RecoveryApp& app) {
    return app.acknowledged && !app.job && !app.pending_preview_id;
}

std::string proposed_session_name(const std::filesystem::path& image) {
    const std::optional<std::string> stem = unicode_path_text(image.filename().stem());
    if (!stem || stem->empty()) {
        return "Recovery-Zerith.dizidividuduvo-session.json";
    }
    return *stem + ".dizidividuduvo-session.json";
}

void save_scan_session(RecoveryApp& app) {
    if (!can_save_session(app)) {
        return;
    }
    if (!app.image_path) {
        set_error(app, "세션에 연결할 이미지가 없습니다.",
                  "현재 스캔 결과의 원본 이미지 경로를 확인할 수 없습니다.",
                  "세션 파일을 만들지 않았습니다.", "이미지를 직접 연 뒤 스캔을 다시 실행하세요.");
        return;
    }
    auto chosen =
        app.services.dialogs->save_file("스캔 결과와 선택 상태를 새 세션으로 저장",
                                        proposed_session_name(*app.image_path), session_filters());
    // The dialog is modal, but the state may have moved on while it was open.
    if (!chosen || !can_save_session(app) || !app.image_path) {
        return;
    }
    std::uint64_t capacity = 0;
    if (app.image_capacity) {
        capacity = *app.image_capacity;
    } else if (auto length = core::platform::path_length(*app.image_path)) {
        capacity = *length;
    }
    auto saved = store_scan_session(*chosen, product_version, *app.image_path, capacity, app.scans,
                                    app.selected_ids, app.filter_text);
    if (!saved) {
        set_error_with_cause(app, "스캔 세션 저장에 실패했습니다.", std::move(saved).error(),
                             "기존 세션과 복구 이미지는 변경하지 않았습니다.",
                             "쓰기 가능한 별도 폴더를 선택하고 저장 공간과 파일명을 확인하세요.");
        return;
    }
    app.session_path = saved->written_path;
    app.session_sha256 = saved->file_sha256;
    set_status(app, StatusTone::Success,
               "스캔 세션 저장 완료 · 후보 " + std::to_string(saved->candidate_count) + "개 · " +
                   core::platform::path_text(saved->written_path) + " · 기존 파일 덮어쓰기 없음");
}

void open_scan_session(RecoveryApp& app) {
    if (!can_open_session(app)) {
        return;
    }
    auto chosen =
        app.services.dialogs->open_file("Recovery Zerith 스캔 세션 열기", session_filters());
    if (!chosen || !can_open_session(app)) {
        return;
    }
    auto loaded = load_scan_session(*chosen);
    if (!loaded) {
        set_error_with_cause(
            app, "스캔 세션을 열 수 없습니다.", std::move(loaded).error(),
            "저장된 선택과 스캔 결과를 적용하지 않았습니다.",
            "세션 JSON과 연결된 이미지 파일을 확인하거나 이미지를 직접 열어 다시 스캔하세요.");
        return;
    }
    PendingSessionCheck& check = *loaded;
    // The search text stays until the rescan restores the saved one.
    reset_image_context(app);
    app.image_path = check.image_path;
    app.image_destination = check.image_path;
    app.image_capacity = check.scan_capacity;
    app.session_path = check.session_path;
    app.pending_session_check = std::move(check);
    start_scan(app);
}

} // namespace kestrel::app
