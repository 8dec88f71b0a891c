#!/usr/bin/env python3
"""Starts the desktop program for real on an X server of its own and checks its window.

usage: window_smoke.py [--windows-probe PROBE.exe --wine-prefix DIR] SCREENSHOT.png PROGRAM [ARG...]

Works for the Linux program and for the Windows program under wine (PROGRAM is then wine), whose
X11 driver makes a real X window. Bare Xvfb has no window manager, so the minimum size is read back
from the size hints. wine leaves the minimum of a resizable window out of those hints: with
--windows-probe the minimum the window gives Windows (its WM_GETMINMAXINFO answer) is read instead.
"""
import os
import re
import subprocess
import sys
import time

from x_session import TITLE, program_on_own_display, report, send_client_message, tool

SIZE = (1280, 720)
MINIMUM = (980, 640)


def send_delete_window(window):
    """What a window manager sends when the user closes the window: WM_DELETE_WINDOW."""
    send_client_message(window, "WM_PROTOCOLS", atoms=("WM_DELETE_WINDOW",))


def main():
    arguments = sys.argv[1:]
    probe = None
    wine_prefix = None
    while len(arguments) > 1 and arguments[0] in ("--windows-probe", "--wine-prefix"):
        if arguments[0] == "--windows-probe":
            probe = arguments[1]
        else:
            wine_prefix = os.path.abspath(arguments[1])
        arguments = arguments[2:]
    if len(arguments) < 2:
        sys.exit(__doc__)
    screenshot, command = arguments[0], arguments[1:]
    os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
    failures = []
    log_path = os.path.splitext(screenshot)[0] + ".log"
    with program_on_own_display(command, log_path, (1600, 1000), wine_prefix) as (program, window):
        names = tool("xprop", "-id", str(window), "_NET_WM_NAME", "WM_NAME").stdout
        if f'"{TITLE}"' not in names:
            failures.append(f"title: {names!r}")

        # The program may still be laying out its first frames; the size is its own choice.
        info = tool("xwininfo", "-id", str(window)).stdout
        width = re.search(r"Width: (\d+)", info)
        height = re.search(r"Height: (\d+)", info)
        size = (int(width.group(1)), int(height.group(1))) if width and height else None
        if size != SIZE:
            failures.append(f"inner size {size}, expected {SIZE}")
        corner = re.search(r"Absolute upper-left X:\s+(-?\d+).*?Absolute upper-left Y:\s+(-?\d+)",
                           info, re.S)

        if probe is None:
            hints = tool("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout
            minimum = re.search(r"minimum size: (\d+) by (\d+)", hints)
            if not minimum or (int(minimum.group(1)), int(minimum.group(2))) != MINIMUM:
                failures.append(f"minimum size hints: {hints!r}")
        else:
            answer = tool(command[0], probe, TITLE).stdout
            client = re.search(r"^client (\d+) (\d+)$", answer, re.M)
            minimum = re.search(r"^minimum client (\d+) (\d+)$", answer, re.M)
            if not client or (int(client.group(1)), int(client.group(2))) != SIZE:
                failures.append(f"client size: {answer!r}")
            if not minimum or (int(minimum.group(1)), int(minimum.group(2))) != MINIMUM:
                failures.append(f"minimum track size: {answer!r}")

        # On a loaded machine the frames drawn around the mapping of a GL window on bare Xvfb
        # sometimes miss the screen; the pointer moving over the window makes the program draw
        # again, as a user would. A window that never draws stays blank through every attempt.
        geometry = f"{SIZE[0]}x{SIZE[1]}+{corner.group(1)}+{corner.group(2)}" if corner else ""
        colours = ""
        for attempt in range(10):
            tool("xdotool", "mousemove", "--window", str(window), str(100 + 40 * attempt), "200")
            time.sleep(1)
            # GL windows read back black through their own id on Xvfb: cut them out of the root.
            tool("import", "-window", "root", "-crop", geometry, "+repage", screenshot)
            colours = tool("identify", "-format", "%k", screenshot).stdout.strip()
            if colours.isdigit() and int(colours) > 1:
                break
        if not colours.isdigit() or int(colours) < 2:
            failures.append(f"the window looks blank ({colours or 'no'} colours) in {screenshot}")

        send_delete_window(window)
        try:
            code = program.wait(timeout=30)
            if code != 0:
                failures.append(f"exit code {code} after closing the window")
        except subprocess.TimeoutExpired:
            failures.append("the program did not end within 30 s of closing its window")
    report(failures, f"window checked; screenshot in {screenshot}")


if __name__ == "__main__":
    main()
