"""What the tests that start the real desktop program share: an X server of their own, the tools
run against it, the program's window, and a wine prefix and session of the test's own.

wine binds its desktop to the X display of the first program of a session, so a program under wine
runs in a prefix and session of its own (made on the first run, kept for the next).
"""
import contextlib
import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import time

TITLE = "Recovery Zerith"


def start_xvfb(width, height):
    # Without -noreset the server resets whenever its last client leaves, and a client that
    # connects meanwhile (openbox right after a probe) is dropped.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    if not number:
        server.kill()
        sys.exit("Xvfb did not report a display")
    return server, ":" + number


def tool(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=60)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_client_message(window, message_type, data=(), atoms=(), to_root=False):
    """Sends the window a client message of `message_type`, the names in `atoms` first in its data
    as atoms and then `data`: to the window itself, or with `to_root` to the window manager, as
    EWMH requests go. xdotool has no way to send one."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the X display to send a client message")
    event = _Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, message_type.encode(), 0)
    event.xclient.format = 32
    values = [x11.XInternAtom(display, name.encode(), 0) for name in atoms] + list(data)
    for i, value in enumerate(values):
        event.xclient.data[i] = value
    if to_root:
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, substructure,
                       ctypes.byref(event))
    else:
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XCloseDisplay(display)  # flushes


def request_close(window):
    """Asks the window manager to close the window, as a taskbar's close does."""
    send_client_message(window, "_NET_CLOSE_WINDOW", data=(0, 2), to_root=True)  # 2: a pager's


def window_corner(window):
    """Where the window's inner area begins on the screen."""
    info = tool("xwininfo", "-id", str(window)).stdout
    left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    return left, top


def find_window(program, deadline, title=TITLE):
    while time.monotonic() < deadline:
        if program is not None and program.poll() is not None:
            sys.exit(f"the program ended with code {program.returncode} before its window appeared")
        found = tool("xdotool", "search", "--onlyvisible", "--name", f"^{title}$")
        ids = found.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.25)
    return None


def use_wine_prefix(prefix):
    """A prefix of the test's own, with the stand-ins for the fonts the program loads."""
    os.environ["WINEPREFIX"] = prefix
    tool("wineserver", "-k")  # a session left over from an earlier run
    fonts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                         "scripts", "wine-fonts.sh")
    subprocess.run(["bash", fonts, prefix], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    tool("wineserver", "-k")


def end_wine_session():
    tool("wineserver", "-k")
    tool("wineserver", "-w")


def managing_window():
    """The window openbox names as its own, once it has taken the display."""
    found = re.search(r"window id # (0x[0-9a-f]+)",
                      tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout)
    if found is None:
        return None
    own = re.search(r"window id # (0x[0-9a-f]+)",
                    tool("xprop", "-id", found.group(1), "_NET_SUPPORTING_WM_CHECK").stdout)
    return found.group(1) if own is not None and own.group(1) == found.group(1) else None


def start_window_manager(log_path):
    """openbox, once it has taken the display; one that ends before fails the test at once."""
    output = open(os.path.splitext(log_path)[0] + ".openbox.log", "w+b")
    manager = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                               stdout=output, stderr=output)
    deadline = time.monotonic() + 60
    while managing_window() is None:
        ended = manager.poll() is not None
        if ended or time.monotonic() > deadline:
            output.seek(0)
            printed = output.read().decode(errors="replace").strip() or "(nothing)"
            if not ended:
                manager.kill()
            sys.exit(f"openbox {'ended' if ended else 'did not take the display'}: {printed}")
        time.sleep(0.1)
    output.close()
    return manager


@contextlib.contextmanager
def program_on_own_display(command, log_path, screen, wine_prefix=None, window_manager=False):
    """Runs the program on an X server of its own (under openbox with `window_manager`) and yields
    it with its window; everything started is ended after."""
    if wine_prefix is not None:
        use_wine_prefix(wine_prefix)
    server, display = start_xvfb(*screen)
    os.environ["DISPLAY"] = display
    manager = program = log = None
    try:
        if window_manager:
            manager = start_window_manager(log_path)
        # wine's helper processes outlive the program: they must not hold the test's streams open
        log = open(log_path, "wb")
        program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # wine's first start in a fresh prefix takes a while
        window = find_window(program, time.monotonic() + 120)
        if window is None:
            sys.exit(f'no window named "{TITLE}" appeared')
        yield program, window
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        if wine_prefix is not None:
            end_wine_session()
        if manager is not None:
            manager.terminate()
            manager.wait()
        server.terminate()
        server.wait()
        if log is not None:
            log.close()


def report(failures, success):
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(success)


def wait_for(condition, seconds):
    """Whether the condition came true within the seconds, looked at ten times a second."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()
