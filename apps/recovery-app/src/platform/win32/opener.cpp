/*
 * Opens a path by starting explorer.exe with the path as a single quoted argument. Both process
 * handles are closed at once, so the call returns without waiting. The OpenerEnded callback is not
 * used here.
 */
#include "platform/opener.hpp"

#include "kestrel/core/errors.hpp"

#include <string>
#include <windows.h>

namespace kestrel::app {

namespace {

// One argument as the C runtime splits command lines: quoted, with the backslashes before the
// closing quote doubled. Paths cannot hold '"'.
std::wstring quoted_argument(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        backslashes = c == L'\\' ? backslashes + 1 : 0;
        out += c;
    }
    out.append(backslashes, L'\\');
    out += L'"';
    return out;
}

class ExplorerOpener final : public Opener {
  public:
    Result<void, std::string> open(const std::filesystem::path& path, OpenerEnded) override {
        std::wstring command = L"explorer.exe " + quoted_argument(path.native());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into its command-line buffer, so it is given the mutable data
        // of a local string.
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process)) {
            return err(open_failure_text(core::IoError::from_os(::GetLastError()).text()));
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return Ok{};
    }
};

} // namespace

// Each call returns a new Explorer-based opener.
std::unique_ptr<Opener> make_native_opener() {
    return std::make_unique<ExplorerOpener>();
}

} // namespace kestrel::app
