#include "driver.hpp"
#include "interrupt.hpp"
#include "standard_output.hpp"

#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
// <windows.h> must come before <shellapi.h>.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

namespace {
std::string to_utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) {
        WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    }
    return out;
}
} // namespace
#endif

int main(int argc, char** argv) {
    // Before anything else: an interrupt from here on is never lost.
    const kestrel::cli::InterruptHandlers interrupts;
    std::vector<std::string> args;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    // The UTF-16 command line: the ANSI argv would lose characters outside the code page.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) {
        args.push_back(to_utf8(wide[i]));
    }
    LocalFree(wide);
    // Documents are UTF-8 with bare line feeds, byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    args.assign(argv, argv + argc);
#endif
    std::ios::sync_with_stdio(false);
    kestrel::cli::StandardOutputBuffer out_buffer;
    std::ostream out(&out_buffer);
    return kestrel::cli::run_entry(args, {out, std::cerr});
}
