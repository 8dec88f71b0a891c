/*
 * Turns a failed operation's error text into user guidance. The text is lowered in ASCII, then
 * each keyword group in the table is tried in order. The first group with any keyword found as a
 * substring supplies the cause, impact and next action. Only a cause holding "{}" gets the
 * operation's title put in. Text that matches no group gets a generic cause quoting the title and
 * the raw error text, and show_error_guidance passes the result to set_error with a failure
 * headline built from the title.
 */
#include "guidance.hpp"

#include <array>
#include <vector>

namespace kestrel::app {

namespace {

// One row of the table: any one of its keywords selects all three of its texts.
struct KeywordGroup {
    // Keywords must be written in lowercase: they are searched for in text passed through
    // ascii_lower, so an uppercase keyword would never match.
    std::vector<std::string_view> keywords;
    const char* cause; // groups whose cause names the operation hold "{}"
    const char* impact;
    const char* next_action;
};

// Order decides between groups: a text with both "checkpoint" and "permission" is a permission
// problem.
const std::array<KeywordGroup, 7> groups = {{
    {{"다른 프로그램에 의해 변경", "changed by another process"},
     "이미지를 만드는 동안 다른 프로그램이 이미지 파일을 잘라 내거나 늘렸습니다.",
     "이미지를 완료로 표시하지 않았고 매니페스트를 쓰지 않았으며 원본은 변경되지 않았습니다.",
     "이미지 파일을 여는 다른 프로그램(동기화·백업·백신 등)을 닫고 같은 원본 장치로 다시 "
     "시도하세요. 이어서 할 수 없다는 오류가 나오면 새 출력 파일로 이미지화를 시작하세요."},
    {{"permission", "access is denied", "액세스가 거부"},
     "{}에 필요한 Windows 읽기 권한을 얻지 못했습니다.",
     "원본은 변경되지 않았고 해당 작업은 시작 또는 완료되지 않았습니다.",
     "앱을 관리자 권한으로 다시 실행하거나, 권한 없이 만들 수 있는 기존 이미지 파일을 여세요."},
    {{"저장 공간 부족", "insufficient", "not enough space"},
     "선택한 목적지의 남은 공간이 이미지 또는 복구 출력보다 작습니다.",
     "불완전 결과를 완료로 표시하지 않으며 원본은 변경되지 않았습니다.",
     "더 큰 다른 물리 디스크를 선택하고 같은 이미지 파일이면 이어서 실행하세요."},
    {{"같은 물리 디스크", "same physical", "system disk", "시스템 디스크"},
     "원본 또는 시스템 디스크와 목적지가 안전 정책상 충돌합니다.",
     "원본 덮어쓰기 위험을 막기 위해 파일 생성 전에 차단했습니다.",
     "원본과 다른 물리 디스크의 폴더를 목적지로 선택하세요."},
    {{"disconnect", "removed", "장치가"},
     "읽는 동안 장치 연결 또는 장치 신원이 바뀌었습니다.",
     "잘못된 장치를 계속 읽지 않도록 즉시 중단했습니다.",
     "같은 장치를 다시 연결하고 모델·용량·장치 ID를 확인한 뒤 재개하세요."},
    {{"checkpoint", "partial image prefix", "체크포인트"},
     "부분 이미지와 재개 체크포인트의 신원 또는 무결성이 일치하지 않습니다.",
     "다른 장치나 변경된 데이터를 이어 읽지 않도록 새 섹터를 읽기 전에 중단했습니다.",
     "부분 이미지와 같은 이름의 .partial.json 파일을 원래 위치에 함께 두고 같은 원본 장치로 "
     "다시 시도하세요. 둘 중 하나가 변경되었다면 새 출력 파일로 이미지화를 시작하세요."},
    {{"range", "truncated", "범위"},
     "이미지 선언 크기와 실제 읽을 수 있는 범위가 일치하지 않습니다.",
     "경계 밖 읽기와 잘못된 복구 결과 생성을 막기 위해 스캔을 중단했습니다.",
     "완전한 이미지 또는 오류 맵이 포함된 새 이미지를 사용하세요."},
}};

// Only A-Z: Korean and every other byte stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Only the first "{}" is replaced. A pattern without one comes back unchanged, so groups whose
// cause has no placeholder ignore the title.
std::string with_title(std::string_view pattern, std::string_view title) {
    std::string text(pattern);
    if (const auto at = text.find("{}"); at != std::string::npos) {
        text.replace(at, 2, title);
    }
    return text;
}

} // namespace

ErrorGuidance error_guidance(std::string_view title, std::string_view error_text) {
    const std::string lower = ascii_lower(error_text);
    for (const KeywordGroup& group : groups) {
        for (const std::string_view keyword : group.keywords) {
            // Example: "Access is denied" lowers to "access is denied". It misses the first group
            // and hits the second, so the cause carries the title where "{}" stood.
            if (lower.find(keyword) != std::string::npos) {
                return {with_title(group.cause, title), group.impact, group.next_action};
            }
        }
    }
    // No group matched: the raw error text is kept in the cause so the user still sees what was
    // reported.
    return {std::string(title) + " 처리 중 오류가 발생했습니다: " + std::string(error_text),
            "완료되지 않은 작업은 성공으로 표시하지 않았으며 원본 쓰기는 수행하지 않았습니다.",
            "장치·이미지·목적지 경로를 확인하고 다시 시도하세요. 반복되면 JSON 보고서와 오류 "
            "문구를 보존하세요."};
}

void show_error_guidance(RecoveryApp& app, std::string_view title, std::string_view error_text) {
    ErrorGuidance guidance = error_guidance(title, error_text);
    set_error(app, std::string(title) + "에 실패했습니다.", std::move(guidance.cause),
              std::move(guidance.impact), std::move(guidance.next_action));
}

} // namespace kestrel::app
