#!/usr/bin/env python3
"""Starts the desktop program for real on an X server of its own, takes the sample card through
to step 6 and clicks "결과 폴더 열기" with an xdg-open that fails once the test lets it: the
failure is drawn with no input after it, the pointer left still.

usage: opener_failure.py SCREENSHOT.png PROGRAM [ARG...]

zenity and xdg-open are stand-ins on PATH. The paths the zenity one answers are relative to the
program's working folder, so the layout, and where the buttons lie, is the same wherever it runs.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from x_session import program_on_own_display, report, tool, wait_for, window_corner

SIZE = (1280, 720)
HOVERED = bytes.fromhex("4296fa")  # a hovered button
CHECKBOX_HOVERED = bytes.fromhex("aaccf4")  # the box of a hovered checkbox
ERROR = bytes.fromhex("b43636")  # the error tone of the status and its guidance
# What is clicked in turn, from the window's top left: where to point, and where it shows the
# colour it has hovered (off its label).
CLICKS = (
    ("the checklist box", (359, 494), (359, 494), CHECKBOX_HOVERED),
    ("기존 이미지 열기 · Ctrl+O", (426, 420), (342, 420), HOVERED),  # step 2
    ("4. 이미지 스캔 시작", (532, 295), (466, 295), HOVERED),
    ("모든 후보 선택", (831, 373), (781, 373), HOVERED),  # step 5
    ("5. 선택 파일 복구·검증", (416, 334), (342, 334), HOVERED),
    ("결과 폴더 열기", (488, 295), (437, 295), HOVERED),  # step 6
)
# Bounds for what a loaded machine may take; never a measure of speed.
PATIENCE = 60

ZENITY = """#!/bin/sh
for a in "$@"; do
    case "$a" in --directory) echo out; exit 0 ;; --save) exit 1 ;; esac
done
echo card/sample.img
"""
# Fails once the test lets it; the cap keeps it from outliving a test that died.
XDG_OPEN = """#!/bin/sh
echo "$1" > opener-started
for i in $(seq 3000); do [ -e let-opener-fail ] && break; sleep 0.1; done
echo "no application opens $1"
exit 1
"""


class Screen:
    def __init__(self, window):
        left, top = window_corner(window)
        self.geometry = f"{SIZE[0]}x{SIZE[1]}+{left}+{top}"

    def pixels(self):
        # GL windows read back black through their own id on Xvfb: cut them out of the root.
        return subprocess.run(["import", "-window", "root", "-crop", self.geometry, "+repage",
                               "-depth", "8", "rgb:-"], capture_output=True, timeout=60).stdout

    def save(self, path):
        tool("import", "-window", "root", "-crop", self.geometry, "+repage", path)


def colour_at(pixels, at):
    start = (at[1] * SIZE[0] + at[0]) * 3
    return pixels[start:start + 3]


def error_pixels(pixels):
    count, at = 0, pixels.find(ERROR)
    while at >= 0:
        count += at % 3 == 0
        at = pixels.find(ERROR, at + 1)
    return count


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    screenshot = os.path.abspath(sys.argv[1])
    command = [os.path.abspath(sys.argv[2])] + sys.argv[3:]
    os.makedirs(os.path.dirname(screenshot), exist_ok=True)
    work = tempfile.mkdtemp(prefix="opener-failure-")
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                          "scripts", "make_sample_image.sh")
    made = subprocess.run(["bash", sample, os.path.join(work, "card")], capture_output=True)
    if made.returncode != 0:
        print(made.stderr.decode(errors="replace"), file=sys.stderr)
        sys.exit(made.returncode)
    tools = os.path.join(work, "bin")
    os.makedirs(tools)
    for name, text in (("zenity", ZENITY), ("xdg-open", XDG_OPEN)):
        with open(os.path.join(tools, name), "w") as script:
            script.write(text)
        os.chmod(os.path.join(tools, name), 0o755)
    os.makedirs(os.path.join(work, "out"))
    os.environ["PATH"] = tools + os.pathsep + os.environ["PATH"]
    os.chdir(work)

    failures = []
    log_path = os.path.splitext(screenshot)[0] + ".log"
    try:
        with program_on_own_display(command, log_path, (1600, 1000)) as (_, window):
            screen = Screen(window)

            for name, (x, y), shows, hovered in CLICKS:
                # Hovered, it is drawn and enabled, and the program has taken the input before.
                tool("xdotool", "mousemove", "--sync", "--window", str(window), str(x), str(y))
                if not wait_for(lambda: colour_at(screen.pixels(), shows) == hovered, PATIENCE):
                    failures.append(f"{name} was never drawn hovered")
                    break
                tool("xdotool", "click", "1")
            if not failures and not wait_for(lambda: os.path.exists("opener-started"), PATIENCE):
                failures.append("the click started no opener")
            if not failures:
                # For the frames after the click to be drawn and the loop to wait for events; a
                # slower machine makes the test weaker, never wrong.
                time.sleep(1)
                if error_pixels(screen.pixels()) != 0:
                    failures.append("an error is shown before the opener failed")
                open("let-opener-fail", "w").close()
                if not wait_for(lambda: error_pixels(screen.pixels()) > 0, PATIENCE):
                    failures.append("the opener's failure was not drawn without input")
            screen.save(screenshot)
    finally:
        open(os.path.join(work, "let-opener-fail"), "w").close()
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)
    report(failures, f"the opener's failure drawn without input; screenshot in {screenshot}")


if __name__ == "__main__":
    main()
