"""What the tests that start the real desktop program share: an X server of their own, the tools
run against it, the program's window, and a wine prefix and session of the test's own.

wine binds its desktop to the X display of the first program of a session, so a program under wine
runs in a prefix and session of its own (made on the first run, kept for the next).
"""
import os
import subprocess
import sys
import time

TITLE = "Recovery Zerith"


def start_xvfb(width, height):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
         "-nolisten", "tcp"],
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
