// Native file dialogs. They run modally on the UI thread; tests replace them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::app {

struct FileFilter {
    std::string name;                    // "디스크 이미지"
    std::vector<std::string> extensions; // without the dot: "img", "bin"
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // None when the user cancelled (or no dialog could be shown).
    virtual std::optional<std::filesystem::path>
    open_file(const std::string& title, const std::vector<FileFilter>& filters) = 0;
    virtual std::optional<std::filesystem::path>
    save_file(const std::string& title, const std::string& default_name,
              const std::vector<FileFilter>& filters) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
};

// The window the dialogs belong to and block: its HWND on Windows, its X window id on Linux; 0
// when there is none (the dialogs then stand alone).
using OwnerWindow = std::uintptr_t;

// Windows: IFileOpenDialog / IFileSaveDialog. Linux: zenity, started with an argument vector.
std::unique_ptr<Dialogs> make_native_dialogs(OwnerWindow owner);

} // namespace kestrel::app
