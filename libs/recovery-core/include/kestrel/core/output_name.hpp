// The one naming rule for recovered files that must never overwrite anything.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::core::platform {
class Directory;
}

namespace kestrel::core {

// Each of " * / : < > ? \ | becomes '_'; everything else stays, control characters included.
std::string sanitize_file_name(std::string_view name);

// Whether Windows maps the name to a device (CON, NUL.txt, com1 ., ...), whatever follows its
// first dot and whatever trailing dots or blanks it has; such a name would open the device.
bool is_windows_device_name(std::string_view name);

// The first free path in `folder` for a candidate named `name`: the sanitised name, else
// "{stem}-recovered-{n}.{extension}" for n = 1..9999. A path is free when asking for its metadata
// fails and its name is no Windows device name. None when all are taken.
std::optional<std::filesystem::path> choose_output_path(const std::filesystem::path& folder,
                                                        std::string_view name);
// The same rule in a folder held open for the run; the free file name alone.
std::optional<std::filesystem::path> choose_output_name(const platform::Directory& folder,
                                                        std::string_view name);
// The same rule with each name tried by taking it: `take` is given one name after another, device
// names left out, until it returns true. The name it took, or none when it took none.
std::optional<std::filesystem::path>
take_output_name(std::string_view name,
                 const std::function<bool(const std::filesystem::path&)>& take);

} // namespace kestrel::core
