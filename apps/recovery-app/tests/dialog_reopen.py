#!/usr/bin/env python3
"""Starts the desktop program for real under a window manager (openbox) and closes its image dialog
with the pointer off the window, by Esc and by a click on the dialog's own Cancel: each time the
first click on the button that opened it opens it again, the window has the focus back, and at the
end Ctrl+O opens it without a click first. Last, a dialog the window manager closes while another
program is active leaves the focus with that program.

usage: dialog_reopen.py [--wine-prefix DIR] SCREENSHOT.png PROGRAM [ARG...]

Made for the Windows program under wine (PROGRAM is then wine), whose shell dialog is a window of
its own on the X server; the Linux program has the same test in C++ over its zenity dialogs.
"""
import os
import re
import subprocess
import sys
import time

from x_session import (program_on_own_display, report, request_close, tool, wait_for,
                       window_corner)

SCREEN = (1920, 1080)
DIALOG = "읽기 전용으로 분석할 복구 이미지 선택"
# Where the program lays them out in its 1280x720 window, from the window's top left.
CHECKLIST_BOX = (359, 494)  # step 1: "지원 범위와 원본 보호 원칙을 확인했습니다."
OPEN_IMAGE = (426, 420)  # step 2, central panel: "기존 이미지 열기 · Ctrl+O"
OPEN_IMAGE_EDGE = (345, 410)  # inside that button, off its text
UNCHECKED_BOX = "#FFFFFF"
TRIES = 20
OTHER = "another program"


def pixel(x, y):
    """The colour the screen shows at a point, as #RRGGBB."""
    text = tool("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout
    found = re.search(r"#[0-9A-F]{6}", text)
    return found.group(0) if found else None


def shown_named(pattern):
    """A window on screen whose name matches the pattern, or None."""
    ids = tool("xdotool", "search", "--onlyvisible", "--name", pattern).stdout.split()
    return int(ids[0]) if ids else None


def dialog():
    return shown_named(DIALOG)


def dialog_within(seconds):
    return dialog() if wait_for(lambda: dialog() is not None, seconds) else None


def active_window():
    found = re.search(r"0x[0-9a-f]+", tool("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout)
    return int(found.group(0), 16) if found else 0


def close_by_esc(shown):
    tool("xdotool", "mousemove", "--sync", str(SCREEN[0] - 1), str(SCREEN[1] - 1))
    tool("xdotool", "windowfocus", "--sync", str(shown), "key", "Escape")


def close_by_cancel(shown):
    # Below and right of the window, so that Cancel lies off it.
    tool("xdotool", "windowmove", "--sync", str(shown), "1100", "550")
    geometry = dict(re.findall(r"(\w+)=(\d+)",
                               tool("xdotool", "getwindowgeometry", "--shell", str(shown)).stdout))
    x = int(geometry["X"]) + int(geometry["WIDTH"]) - 41
    y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 37
    tool("xdotool", "mousemove", "--sync", str(x), str(y))
    tool("xdotool", "click", "1")


def close_beside_another_program(shown):
    """Closes the dialog by the window manager, as from a taskbar, while xmessage is active; what
    went wrong, or nothing."""
    other_program = subprocess.Popen(["xmessage", "-title", OTHER, "hello"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: other() is not None, 30):
            return "no xmessage window appeared"
        tool("xdotool", "windowactivate", "--sync", str(other()))
        if active_window() != other():
            return "xmessage could not be made active"
        request_close(shown)
        if not wait_for(lambda: dialog() is None, 30):
            return "the window manager's close did not end the dialog"
        # Time for a focus request the program might send after its dialog; none is the point.
        time.sleep(2)
        if active_window() != other():
            return f"the focus went from the other program to {active_window():#x}"
        return ""
    finally:
        other_program.kill()
        other_program.wait()


def other():
    return shown_named(f"^{OTHER}$")


def closed(close, shown):
    """Closes the dialog the given way, again while it is still setting itself up."""
    for _ in range(5):
        close(shown)
        if wait_for(lambda: dialog() is None, 5):
            return True
    return False


def main():
    arguments = sys.argv[1:]
    wine_prefix = None
    if len(arguments) > 1 and arguments[0] == "--wine-prefix":
        wine_prefix = os.path.abspath(arguments[1])
        arguments = arguments[2:]
    if len(arguments) < 2:
        sys.exit(__doc__)
    screenshot, command = arguments[0], arguments[1:]
    os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
    failures = []
    log_path = os.path.splitext(screenshot)[0] + ".log"
    with program_on_own_display(command, log_path, SCREEN, wine_prefix,
                                window_manager=True) as (_, window):
        left, top = window_corner(window)

        def click(at):
            tool("xdotool", "mousemove", "--sync", str(left + at[0]), str(top + at[1]))
            tool("xdotool", "click", "1")

        def shown_at(at):
            return pixel(left + at[0], top + at[1])

        if not wait_for(lambda: shown_at(CHECKLIST_BOX) == UNCHECKED_BOX, 60):
            sys.exit(f"step 1's checklist box was not drawn (seen: {shown_at(CHECKLIST_BOX)})")
        step_one = shown_at(OPEN_IMAGE_EDGE)
        click(CHECKLIST_BOX)
        if not wait_for(lambda: shown_at(OPEN_IMAGE_EDGE) != step_one, 60):
            sys.exit("the checklist click did not lead to step 2")
        for name, close in (("Esc, the pointer in the screen's corner", close_by_esc),
                            ("a click on the dialog's Cancel", close_by_cancel)):
            for attempt in range(1, TRIES + 1):
                click(OPEN_IMAGE)
                shown = dialog_within(30)
                if shown is None:
                    failures.append(f"{name}, try {attempt}: the click opened no dialog")
                    break
                if not closed(close, shown):
                    failures.append(f"{name}, try {attempt}: the dialog did not close")
                    break
                if not wait_for(lambda: active_window() == window, 10):
                    failures.append(f"{name}, try {attempt}: the window did not get the focus "
                                    f"back (active: {active_window():#x})")
                    break
            if failures:
                break
        if not failures:
            tool("xdotool", "key", "ctrl+o")
            shown = dialog_within(30)
            if shown is None:
                failures.append("Ctrl+O after the dialogs opened nothing")
            elif not closed(close_by_esc, shown):
                failures.append("the dialog Ctrl+O opened did not close")
        if not failures:
            click(OPEN_IMAGE)
            shown = dialog_within(30)
            trouble = "the click opened no dialog" if shown is None else \
                close_beside_another_program(shown)
            if trouble:
                failures.append(f"a dialog closed while another program was active: {trouble}")
        time.sleep(1)
        tool("import", "-window", "root", screenshot)
    report(failures, f"{2 * TRIES} dialogs reopened at the first click, and the focus left with "
                     f"another program; screenshot in {screenshot}")


if __name__ == "__main__":
    main()
