// Error guidance: keyword groups in order, keywords anywhere, ASCII-only lower-casing.
#include "guidance.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

// The expected cause of each keyword group; the permission cause starts with the operation name,
// here "이미지 스캔".
constexpr const char* permission_cause_of_scan =
    "이미지 스캔에 필요한 Windows 읽기 권한을 얻지 못했습니다.";
constexpr const char* space_cause =
    "선택한 목적지의 남은 공간이 이미지 또는 복구 출력보다 작습니다.";
constexpr const char* disk_cause = "원본 또는 시스템 디스크와 목적지가 안전 정책상 충돌합니다.";
constexpr const char* device_cause = "읽는 동안 장치 연결 또는 장치 신원이 바뀌었습니다.";
constexpr const char* checkpoint_cause =
    "부분 이미지와 재개 체크포인트의 신원 또는 무결성이 일치하지 않습니다.";
constexpr const char* range_cause =
    "이미지 선언 크기와 실제 읽을 수 있는 범위가 일치하지 않습니다.";
constexpr const char* changed_cause =
    "이미지를 만드는 동안 다른 프로그램이 이미지 파일을 잘라 내거나 늘렸습니다.";

// A text holding keywords of two groups shows which group is checked first. "partial image prefix
// does not match checkpoint; permission" gets the permission cause, so permission comes before
// checkpoint. "arrange" reaches the range group, so keywords match inside words. A path holding
// "removed" still gives the changed cause.
TEST(ErrorGuidance, GroupsInOrder) {
    const std::pair<const char*, std::string> cases[] = {
        {"이미지 출력 파일이 작업 중에 다른 프로그램에 의해 변경되었습니다: D:\\usb.img",
         changed_cause},
        // Before the groups whose keywords a path can hold.
        {"image output was changed by another process during the run: E:\\removed\\usb.img",
         changed_cause},
        {"permission denied while reading source", permission_cause_of_scan},
        {"Access is denied. (os error 5)", permission_cause_of_scan},
        {"ACCESS IS DENIED", permission_cause_of_scan},
        {"액세스가 거부되었습니다. (os error 5)", permission_cause_of_scan},
        {"partial image prefix does not match checkpoint; permission", permission_cause_of_scan},
        {"저장 공간 부족: 2.0 GB 필요", space_cause},
        {"Insufficient free space", space_cause},
        {"There is not enough space on the disk. (os error 112)", space_cause},
        {"system disk state is unknown; fail-closed", disk_cause},
        {"system disk is blocked", disk_cause},
        {"원본 장치와 같은 물리 디스크에는 이미지를 저장할 수 없습니다.", disk_cause},
        {"destination is on the same physical disk", disk_cause},
        {"device disconnected during read", device_cause},
        {"The device was REMOVED", device_cause},
        {"장치가 바뀌었습니다", device_cause},
        {"partial image prefix does not match checkpoint", checkpoint_cause},
        {"체크포인트 불일치", checkpoint_cause},
        {"read range exceeds source: offset=0 length=512 capacity=0", range_cause},
        {"we could not arrange the clusters", range_cause},
        {"image truncated", range_cause},
        {"범위를 벗어났습니다", range_cause},
    };
    // Every case uses the operation "이미지 스캔"; the input text labels a failing case.
    for (const auto& [text, cause] : cases) {
        EXPECT_EQ(error_guidance("이미지 스캔", text).cause, cause) << text;
    }
}

// A matched group gives three fixed texts, with the operation name put into the cause. An
// unmatched text gives the default cause, which quotes the error, plus a fixed impact and next
// action.
TEST(ErrorGuidance, FixedTextsOfAGroupAndTheDefaultThatQuotesTheError) {
    EXPECT_EQ(error_guidance("장치 확인", "permission denied"),
              (ErrorGuidance{"장치 확인에 필요한 Windows 읽기 권한을 얻지 못했습니다.",
                             "원본은 변경되지 않았고 해당 작업은 시작 또는 완료되지 않았습니다.",
                             "앱을 관리자 권한으로 다시 실행하거나, 권한 없이 만들 수 있는 기존 "
                             "이미지 파일을 여세요."}));
    EXPECT_EQ(
        error_guidance("이미지 생성", "partial image prefix does not match checkpoint").next_action,
        "부분 이미지와 같은 이름의 .partial.json 파일을 원래 위치에 함께 두고 같은 원본 "
        "장치로 다시 시도하세요. 둘 중 하나가 변경되었다면 새 출력 파일로 이미지화를 "
        "시작하세요.");
    const std::string impact =
        "완료되지 않은 작업은 성공으로 표시하지 않았으며 원본 쓰기는 수행하지 않았습니다.";
    const std::string next = "장치·이미지·목적지 경로를 확인하고 다시 시도하세요. 반복되면 JSON "
                             "보고서와 오류 문구를 보존하세요.";
    // The default quotes the text as received, not lower-cased; an empty text matches nothing.
    EXPECT_EQ(error_guidance("후보 미리보기", "Operation Cancelled"),
              (ErrorGuidance{"후보 미리보기 처리 중 오류가 발생했습니다: Operation Cancelled",
                             impact, next}));
    // With an empty error the default cause ends in ": " with nothing after it.
    EXPECT_EQ(error_guidance("결과 열기", "").cause, "결과 열기 처리 중 오류가 발생했습니다: ");
    // An image moved or replaced during its run fits no group: its own text says what happened.
    const std::string replaced =
        "이미지 출력 파일이 작업 중에 옮겨지거나 바뀌었습니다: D:\\images\\usb.img";
    EXPECT_EQ(
        error_guidance("이미지 생성", replaced),
        (ErrorGuidance{"이미지 생성 처리 중 오류가 발생했습니다: " + replaced, impact, next}));
    // Nor does an image another run or another program holds: it was not changed.
    const std::string in_use =
        "다른 이미징 작업 또는 다른 프로그램이 이 이미지 파일에 쓰고 있습니다: D:\\usb.img";
    EXPECT_EQ(error_guidance("이미지 생성", in_use),
              (ErrorGuidance{"이미지 생성 처리 중 오류가 발생했습니다: " + in_use, impact, next}));
    // Lower-casing is ASCII only: the Korean keyword is matched byte for byte.
    EXPECT_EQ(error_guidance("이미지 스캔", "RANGE").cause, range_cause);
}

// show_error_guidance makes the status "<operation>에 실패했습니다." with the Error tone and attaches the
// group's guidance.
TEST(ErrorGuidance, ShownAsAnErrorStatusNamingTheOperation) {
    testing::Harness h;
    show_error_guidance(h.app(), "이미지 스캔", "device disconnected during read");
    EXPECT_EQ(h.app().status.text, "이미지 스캔에 실패했습니다.");
    EXPECT_EQ(h.app().status.tone, StatusTone::Error);
    ASSERT_TRUE(h.app().status.guidance);
    EXPECT_EQ(h.app().status.guidance->cause, device_cause);
}

} // namespace
} // namespace kestrel::app
