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

// Idle also without handlers (a command run on its own, in a test). Pending: handlers in place,
// the command not known yet. Released: the command does not cancel.
enum State : int { Idle, Copying, Ending, Pending, Released };

// Only lock-free atomics and a text built before any handler runs: all a handler may touch.
std::atomic<int> state{Idle};
std::atomic<bool> requested{false};
std::atomic<int> first_signal{0}; // the first one caught, to raise again on release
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
bool request(int signal) {
    int none = 0;
    first_signal.compare_exchange_strong(none, signal);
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
    if (request(static_cast<int>(event) + 1)) {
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

void restore_handlers() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
}
#else
struct sigaction previous_int {};
struct sigaction previous_term {};
sigset_t previous_mask;

extern "C" void on_signal(int signal) {
    const int saved = errno;
    if (request(signal)) {
        (void)!::write(STDERR_FILENO, line, line_length);
        ::_exit(2);
    }
    errno = saved;
}

void restore_handlers() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}
#endif

} // namespace

InterruptHandlers::InterruptHandlers() {
    prepare_line();
    requested.store(false);
    first_signal.store(0);
    state.store(Pending);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
    // One that came before the handlers and was held back by the parent's mask arrives now.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &both, &previous_mask);
#endif
}

InterruptHandlers::~InterruptHandlers() {
    if (state.exchange(Idle) != Released) {
        restore_handlers();
    }
}

bool accept_interrupts() {
    int pending = Pending;
    state.compare_exchange_strong(pending, Idle);
    if (!requested.load()) {
        return true;
    }
    state.store(Ending); // the caller reports it; a later one needs no line of its own
    return false;
}

void release_interrupts() {
    int expected = Pending;
    if (!state.compare_exchange_strong(expected, Released)) {
        return;
    }
    restore_handlers();
    requested.store(false);
    if (const int signal = first_signal.exchange(0); signal != 0) {
#ifdef _WIN32
        (void)signal;
        ExitProcess(STATUS_CONTROL_C_EXIT); // what the console's own handler does
#else
        ::raise(signal); // held again when the parent blocked it
#endif
    }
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
