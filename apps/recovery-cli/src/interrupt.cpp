#include "interrupt.hpp"

#include "kestrel/core/errors.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace kestrel::cli {

namespace {

enum State : int { Idle, Copying, Ending };

// Only lock-free atomics and a text built before any handler runs: all a handler may touch.
std::atomic<int> state{Idle};
std::atomic<bool> requested{false};
char line[96];
std::size_t line_length = 0;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void prepare_line() {
    const std::string text =
        "KESTREL_ERROR=" + core::display_recovery_error(core::RecoveryError::cancelled()) + "\n";
    line_length = std::min(text.size(), sizeof line);
    std::memcpy(line, text.data(), line_length);
}

// True when nothing is in flight and the caller is to end the process.
bool request() {
    requested.store(true);
    int idle = Idle;
    return state.compare_exchange_strong(idle, Ending);
}

#ifdef _WIN32
// Runs on a thread of its own while the command goes on.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (request()) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(line_length), &written,
                  nullptr);
        TerminateProcess(GetCurrentProcess(), 2);
    }
    if (event == CTRL_CLOSE_EVENT) {
        Sleep(5000); // the console ends the process on return: let the copy clean up first
    }
    return TRUE;
}
#else
struct sigaction previous_int {};
struct sigaction previous_term {};

extern "C" void on_signal(int) {
    const int saved = errno;
    if (request()) {
        (void)!::write(STDERR_FILENO, line, line_length);
        ::_exit(2);
    }
    errno = saved;
}
#endif

} // namespace

InterruptHandlers::InterruptHandlers() {
    prepare_line();
    state.store(Idle);
    requested.store(false);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
#endif
}

InterruptHandlers::~InterruptHandlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
#endif
}

bool begin_copy() {
    int idle = Idle;
    return state.compare_exchange_strong(idle, Copying);
}

void end_copy() {
    int copying = Copying;
    state.compare_exchange_strong(copying, Idle);
}

bool interrupt_requested() {
    return requested.load();
}

} // namespace kestrel::cli
