#!/usr/bin/env python3
"""Runs the Windows program at a real console: Wine's, on a pseudo-terminal,
typed at as a user would.

usage: console_test.py LOADER PROGRAM [TEST...]   (LOADER: Wine's loader for PROGRAM)
"""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

LOADER, PROGRAM = sys.argv[1], sys.argv[2]
CTRL_Z, ENTER = b"\x1a", b"\r"


class Console:
    """The program started on a new pseudo-terminal, which Wine makes its console."""

    def __init__(self, environment=None, stdin_fd=None):
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:  # the child: becomes the program
            try:
                settings = termios.tcgetattr(0)
                # Ctrl+Z must reach the program, not stop it.
                settings[6][termios.VSUSP] = 0
                termios.tcsetattr(0, termios.TCSANOW, settings)
                if stdin_fd is not None:
                    os.dup2(stdin_fd, 0)
                os.environ.update(environment or {})
                os.execv(LOADER, [LOADER, PROGRAM])
            finally:
                os._exit(127)
        self.seen = b""
        self.ready = False

    def _wait_until_ready(self, limit=60):
        """Waits for Wine to take the terminal over as its console, which it
        shows by turning the terminal's own line editing and echo off; keys
        typed before that would be the terminal's, not the console's."""
        deadline = time.monotonic() + limit
        while termios.tcgetattr(self.terminal)[3] & termios.ICANON and time.monotonic() < deadline:
            self._read(0.05)

    def type(self, keys):
        if not self.ready:
            self._wait_until_ready()
            self.ready = True
        os.write(self.terminal, keys)

    def wait_for(self, text, limit=60):
        """Reads the screen until `text` shows (escape sequences removed)."""
        deadline = time.monotonic() + limit
        while text not in self.screen() and time.monotonic() < deadline:
            if not self._read(deadline - time.monotonic()):
                break
        return text in self.screen()

    def screen(self):
        """What was shown, as text: Wine's console moves the cursor over a
        blank instead of writing it, so a move forward counts as blanks, and
        any other control sequence as nothing."""
        blanks = re.sub(rb"\x1b\[(\d*)C", lambda move: b" " * int(move[1] or 1), self.seen)
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", blanks)

    def exit_status(self, limit=60):
        """The program's exit status, or None if it runs on past `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self._read(0.1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self._read(0.2):
                    pass
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        return None

    def _read(self, timeout):
        ready, _, _ = select.select([self.terminal], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = os.read(self.terminal, 65536)
        except OSError:  # the terminal closed with the program
            return False
        self.seen += chunk
        return bool(chunk)


class AtTheConsole(unittest.TestCase):
    def test_a_typed_line_comes_back_converted_at_once(self):
        console = Console()
        console.type(b'<a href="x" class=nav>Home</a>' + ENTER)
        self.assertTrue(console.wait_for(b'<A HREF="x" CLASS=NAV>Home</A>'), console.screen())
        console.type(CTRL_Z + ENTER)
        self.assertEqual(console.exit_status(), 0, console.screen())

    def test_ctrl_z_on_a_line_of_its_own_ends_the_input(self):
        console = Console()
        console.type(CTRL_Z + ENTER)
        self.assertEqual(console.exit_status(), 0, console.screen())

    def test_ctrl_z_after_text_ends_the_input_there(self):
        console = Console()
        console.type(b"ab <cd>ef" + CTRL_Z + b"<gh>" + ENTER)
        self.assertEqual(console.exit_status(), 0, console.screen())
        self.assertIn(b"ab <CD>ef", console.screen())
        self.assertNotIn(b"<GH>", console.screen(), "the rest of the line after Ctrl+Z was not dropped")

    def test_output_larger_than_a_console_write_arrives_whole(self):
        lines = 6000  # about 100 KiB: several console writes of at most 32 KiB
        with tempfile.TemporaryFile() as document:
            document.write(b"".join(b"<p>line %05d</p>\n" % n for n in range(lines)))
            document.seek(0)
            console = Console(stdin_fd=document.fileno())
            self.assertEqual(console.exit_status(limit=120), 0)
        shown = console.screen()
        self.assertEqual(shown.count(b"<P>line "), lines)
        self.assertIn(b"<P>line %05d</P>" % (lines - 1), shown)

    def test_a_message_shows_in_the_consoles_own_characters(self):
        # A German system's messages have letters outside ASCII. The locale
        # is built privately, so the machine's own settings stay as they are.
        localedef = shutil.which("localedef")
        if localedef is None:
            self.skipTest("localedef is missing (Debian package libc-bin)")
        with tempfile.TemporaryDirectory() as locales:
            built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                                   capture_output=True)
            if built.returncode not in (0, 1):  # 1: built with warnings
                self.skipTest("no German locale can be built here (Debian package locales): "
                              + built.stderr.decode(errors="replace"))
            directory = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
            try:
                console = Console({"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8"}, stdin_fd=directory)
                status = console.exit_status()
            finally:
                os.close(directory)
        self.assertEqual(status, 1, console.screen())
        # Wine's text for ERROR_INVALID_FUNCTION, which reading a directory gives.
        self.assertIn("tagcase: read error: Ungültige Funktion.".encode(), console.screen())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
