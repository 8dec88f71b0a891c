// A window's own dialogs: each runs through the window, which sets its input aside while the
// dialog is open and takes the pointer, keys and focus back as they are once it closed.
#pragma once

#include "platform/dialogs.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel::app {

using DialogCall = std::function<std::optional<std::filesystem::path>()>;
// Runs the dialog it is given and returns what was chosen.
using AroundDialog = std::function<std::optional<std::filesystem::path>(const DialogCall&)>;

std::unique_ptr<Dialogs> dialogs_around(std::unique_ptr<Dialogs> inner, AroundDialog around);

} // namespace kestrel::app
