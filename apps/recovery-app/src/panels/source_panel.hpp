// What the source side panel shows, as small functions over the state.
#pragma once

#include "app.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

struct DeviceRowText {
    std::string key; // the drive's stable id
    std::string title;
    std::string details;
};
std::vector<DeviceRowText> device_row_text(const std::vector<core::ExternalDrive>& drives);

bool refresh_button_enabled(const RecoveryApp& app);
// A running device refresh does not disable the rows.
bool drive_rows_enabled(const RecoveryApp& app);
bool imaging_button_enabled(const RecoveryApp& app);
bool open_image_button_enabled(const RecoveryApp& app);
bool show_empty_drive_text(const RecoveryApp& app);
// "일부 장치 검사 제외: {}" with the first note; empty when there is none.
std::string skip_note_text(const RecoveryApp& app);
bool show_busy_row(const RecoveryApp& app);
const char* busy_label(const RecoveryApp& app);

struct StatusBadge {
    std::string text; // "● 대기"
    ImU32 colour = 0;
};
StatusBadge status_badge(StatusTone tone);

// Bytes done over total bytes, within 0..1; 0 for a total of 0.
float progress_fraction(std::uint64_t done, std::uint64_t total);
std::string progress_text(std::uint64_t done, std::uint64_t total);

// A click on a drive row: another drive (or the first) resets the image context first.
void choose_source_drive(RecoveryApp& app, const std::string& key);

} // namespace kestrel::app
