// Error guidance: a failed operation's title and error text turned into a cause, an impact and a
// next action, by keyword groups tried in order.
#pragma once

#include "app.hpp"

#include <string>
#include <string_view>

namespace kestrel::app {

ErrorGuidance error_guidance(std::string_view title, std::string_view error_text);

// Status: tone Error, "{title}에 실패했습니다.", the guidance above.
void show_error_guidance(RecoveryApp& app, std::string_view title, std::string_view error_text);

} // namespace kestrel::app
