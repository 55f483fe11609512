#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs sha256tree's live display on a pseudo-terminal and checks what
reaches the screen: no line ever wider than the terminal, even across a
resize; a line for a big file under the root's; a clean screen after Ctrl-C,
with whole digest lines on standard output; a clean screen and a stopped
job after Ctrl-Z, and a fresh status after `fg`; a gauge that keeps its
width; the cursor hidden while the status is up; one summary line at the
end.

    terminal-test.py PROGRAM CASE

A file of 64 GiB, sparse, keeps the program busy until the test interrupts
it: the test waits for what it must see, never for a time.
"""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

PATIENCE = 60.0  # seconds before a wait that never ends is a failure
ESCAPE = re.compile(rb"\x1b\[\??(\d*)([A-Za-z])")
HIDE, SHOW = b"\x1b[?25l", b"\x1b[?25h"  # the cursor


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def set_size(descriptor, columns, rows):
    fcntl.ioctl(descriptor, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class Session:
    """The program on the slave side of a pseudo-terminal, standard output
    going to a file; everything written on the terminal is kept."""

    def __init__(self, program, arguments, columns, rows, stdout_path=None):
        self.master, slave = os.openpty()
        set_size(slave, columns, rows)
        # No echo: the test types Ctrl-C, and a terminal would show "^C"
        # where the status is; the screen checked is the program's alone.
        attributes = termios.tcgetattr(slave)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.stdout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
        self.process = subprocess.Popen(
            [program, *arguments], stdin=slave, stdout=self.stdout, stderr=slave,
            start_new_session=True,
            # The terminal becomes the program's controlling one, so that
            # Ctrl-C and resizes signal it as they would a shell's job.
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = b""

    def read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the slave side is closed: the program is gone
            return False
        self.output += data
        return bool(data)

    def wait_for(self, what, condition):
        """Reads until `condition(output)` holds."""
        deadline = time.monotonic() + PATIENCE
        while not condition(self.output):
            if time.monotonic() > deadline:
                fail("waited in vain for " + what + "; the screen got: " + repr(self.output[-500:]))
            if not self.read(0.1) and self.process.poll() is not None:
                fail("the program ended (status %s) before %s" % (self.process.returncode, what))

    def interrupt(self):
        os.write(self.master, b"\x03")  # Ctrl-C, which the terminal makes SIGINT
        return self.finish()

    def finish(self):
        self.process.wait(timeout=PATIENCE)
        while self.read(0.2):
            pass
        if self.stdout != subprocess.PIPE:
            self.stdout.close()
        return self.process.returncode


def draws(output):
    """Splits the screen's bytes into the status's draws: each ends by
    erasing the rest of the screen."""
    return output.split(b"\x1b[J")


def segments(output):
    """The runs of text the program writes from a line's start: every line
    begins after a carriage return or a newline, escapes aside."""
    return [ESCAPE.sub(b"", part) for part in re.split(rb"[\r\n]", output)]


def widest(output):
    return max((len(part.decode("utf-8", "replace")) for part in segments(output)), default=0)


def status_lines(draw):
    """The lines of one draw of the status."""
    return [part for part in ESCAPE.sub(b"", draw).split(b"\n") if part.strip(b"\r")]


def screen(output, widths):
    """What a terminal shows after `output`: rows of text, as far as the
    program's few controls go (carriage return, newline, up, erase).
    `widths` lists (offset, columns): the terminal's width from that byte
    of the output on. Widths are checked apart, on the segments."""
    rows, row, column = [b""], 0, 0
    columns = widths[0][1]
    at = 0
    while at < len(output):
        for offset, width in widths:
            if offset == at:
                columns = width
        match = ESCAPE.match(output, at)
        if match:
            count, command = int(match.group(1) or 1), match.group(2)
            if command == b"A":
                row = max(0, row - count)
            elif command == b"K":
                rows[row] = rows[row][:column]
            elif command == b"J":
                rows[row] = rows[row][:column]
                del rows[row + 1:]
            at = match.end()
            continue
        byte = output[at:at + 1]
        if byte == b"\r":
            column = 0
        elif byte == b"\n":
            row, column = row + 1, 0
        else:
            if column >= columns:  # a wrap, as a terminal would do it
                row, column = row + 1, 0
            while len(rows) <= row:
                rows.append(b"")
            rows[row] = rows[row][:column].ljust(column) + byte + rows[row][column + 1:]
            column += 1
        while len(rows) <= row:
            rows.append(b"")
        at += 1
    return [line.rstrip().decode("utf-8", "replace") for line in rows]


def expect_clean_interrupt(session, stdout_path, small, widths):
    status = session.interrupt()
    if status != -signal.SIGINT:
        fail("after Ctrl-C the status is %s, not death by SIGINT" % status)
    left = [line for line in screen(session.output, widths) if line]
    if left:
        fail("the status stayed on the screen: %r" % left)
    with open(stdout_path, "rb") as output:
        digests = output.read()
    wanted = subprocess.run(["sha256sum", small], capture_output=True, check=True).stdout
    if digests != wanted:
        fail("standard output holds %r, not the whole line %r" % (digests, wanted))


def main():
    program, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        small = os.path.join(work, "small")
        with open(small, "wb") as file:
            file.write(b"small\n")
        huge = os.path.join(work, "huge")
        with open(huge, "wb") as file:
            file.truncate(64 << 30)
        stdout_path = os.path.join(work, "stdout")

        if case == "narrow":
            # 24 columns and 4 rows: too narrow for a big file's line, or a
            # gauge; the root's line drops fields rather than wrap.
            columns = 24
            session = Session(program, ["-j", "2", small, huge], columns, 4, stdout_path)
            session.wait_for("a whole digest line", lambda _: os.path.getsize(stdout_path) > 0)
            session.wait_for("a few draws of the status", lambda out: len(draws(out)) > 4)
            expect_clean_interrupt(session, stdout_path, small, [(0, columns)])
            if widest(session.output) > columns - 1:
                fail("a line of %d columns on a terminal of %d" % (widest(session.output), columns))
        elif case == "resize":
            # Wide enough for the big file's own line, then narrower: from the
            # first draw after the resize that fits, every draw fits.
            session = Session(program, ["-j", "1", small, huge], 100, 10, stdout_path)
            session.wait_for("the big file's line", lambda out: any(
                len(status_lines(draw)) >= 2 for draw in draws(out)[-3:]))
            if widest(session.output) > 99:
                fail("a line wider than 99 columns: %d" % widest(session.output))
            if not any(b"huge" in draw for draw in draws(session.output)):
                fail("the big file's line does not name it")
            resized_at = len(session.output)
            set_size(session.master, 50, 10)

            def fits_after_resize(out):
                return any(widest(draw) <= 49 and len(status_lines(draw)) >= 2
                           for draw in draws(out[resized_at:])[1:-1])
            session.wait_for("a draw that fits the new width", fits_after_resize)
            after = draws(session.output[resized_at:])
            first = next(i for i, draw in enumerate(after)
                         if 0 < i < len(after) - 1 and widest(draw) <= 49)
            expect_clean_interrupt(session, stdout_path, small, [(0, 100), (resized_at, 50)])
            after = draws(session.output[resized_at:])
            for draw in after[first:]:
                if widest(draw) > 49:
                    fail("after the resize, a line of %d columns: %r" % (widest(draw), draw))
        elif case == "closed-pipe":
            # Standard output a pipe whose reader leaves after one line, as
            # `| head -n 1` does: the program dies of SIGPIPE, as sha256sum
            # would, and leaves the terminal clean.
            many = os.path.join(work, "many")
            os.mkdir(many)
            for index in range(3000):
                open(os.path.join(many, "file%04d" % index), "wb").close()
            columns = 80
            session = Session(program, [many], columns, 10)
            session.wait_for("the status", lambda out: len(draws(out)) > 1)
            line = session.process.stdout.readline()
            if not line.endswith(b"  " + os.path.join(many, "file0000").encode() + b"\n"):
                fail("the first line is %r" % line)
            session.process.stdout.close()
            status = session.finish()
            if status != -signal.SIGPIPE:
                fail("with its reader gone the status is %s, not death by SIGPIPE" % status)
            left = [line for line in screen(session.output, [(0, columns)]) if line]
            if left:
                fail("the status stayed on the screen: %r" % left)
        elif case == "suspend":
            # Ctrl-Z: the status is cleared and the cursor shown before the
            # job stops; `fg` (SIGCONT) draws it afresh below whatever the
            # shell wrote, never moving up into it.
            columns = 80
            session = Session(program, ["-j", "1", small, huge], columns, 10, stdout_path)
            session.wait_for("a few draws", lambda out: len(draws(out)) > 3)
            os.write(session.master, b"\x1a")  # Ctrl-Z, which the terminal makes SIGTSTP
            _, status = os.waitpid(session.process.pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                fail("after Ctrl-Z the program did not stop: status %d" % status)
            while session.read(0.2):
                pass
            left = [line for line in screen(session.output, [(0, columns)]) if line]
            if left:
                fail("the status stayed on the screen of a stopped job: %r" % left)
            if session.output.rfind(SHOW) < session.output.rfind(HIDE):
                fail("the cursor stayed hidden while the job is stopped")
            stopped_at = len(session.output)
            os.write(session.master, b"$ fg\r\n")  # what a shell would have written
            os.kill(session.process.pid, signal.SIGCONT)
            session.wait_for("a draw after fg", lambda out: len(draws(out[stopped_at:])) > 2)
            resumed = session.output[stopped_at:]
            first = resumed.split(b"\x1b[K")[0]
            if re.search(rb"\x1b\[\d*A", first):
                fail("the first draw after fg moves up over the shell's lines: %r" % first)
            expect_clean_interrupt(session, stdout_path, small, [(0, columns)])
        elif case == "check-percent":
            # -c on a list longer than the window, the huge file first: the
            # reader waits for room behind it until it is hashed, yet the
            # lists are summed ahead, so the percent shows from the start.
            listing = os.path.join(work, "list")
            digest = subprocess.run(["sha256sum", small], capture_output=True,
                                    check=True).stdout
            with open(listing, "wb") as out:
                out.write(b"0" * 64 + b"  " + huge.encode() + b"\n")
                out.write(digest * 6000)
            columns = 100
            session = Session(program, ["-c", "-j", "1", listing], columns, 10, stdout_path)
            session.wait_for("a percent while the list is still being read", lambda out: any(
                re.search(rb"\] \d+% .* of 64\.0 GiB, 0 of 6001 files", draw)
                for draw in draws(ESCAPE.sub(b"", out).replace(b"\r", b"\x1b[J"))))
            session.interrupt()
        elif case == "forty-then-thirty":
            # A terminal of 40 columns has room for a big file's line; one of
            # 30 keeps the time left, the field people look for, over the
            # byte counts.
            session = Session(program, ["-j", "1", small, huge], 40, 10, stdout_path)
            session.wait_for("the big file's line at 40 columns", lambda out: any(
                len(status_lines(draw)) >= 2 for draw in draws(out)[-3:]))
            resized_at = len(session.output)
            set_size(session.master, 30, 10)
            session.wait_for("the time left at 30 columns", lambda out: any(
                re.search(rb"\d+% .*left", line) and widest(line) <= 29
                for draw in draws(out[resized_at:])[1:-1] for line in status_lines(draw)))
            expect_clean_interrupt(session, stdout_path, small, [(0, 40), (resized_at, 30)])
        elif case == "gauge":
            # The gauge keeps its width while the text beside it changes.
            columns = 100
            session = Session(program, ["-j", "1", small, huge], columns, 10, stdout_path)
            session.wait_for("a few draws", lambda out: len(draws(out)) > 8)
            expect_clean_interrupt(session, stdout_path, small, [(0, columns)])
            widths = {len(match) for match in re.findall(rb"\[[#.]+\] \d+%",
                                                         ESCAPE.sub(b"", session.output))}
            if len(widths) != 1:
                fail("the root's gauge changed width: %s" % sorted(widths))
        elif case == "finish":
            # A run that ends: the status gives way to one summary line.
            columns = 60
            session = Session(program, [small, small], columns, 10, stdout_path)
            status = session.finish()
            if status != 0:
                fail("exit status %s" % status)
            shown = [line for line in screen(session.output, [(0, columns)]) if line]
            if len(shown) != 1 or not shown[0].startswith("100% ") or "done in" not in shown[0]:
                fail("the screen ends with %r, not one summary line" % shown)
            if HIDE in session.output and not session.output.endswith(SHOW):
                fail("the cursor is left hidden: %r" % session.output[-40:])
            # Check mode leaves the listed files' sizes to the workers: the
            # summary still counts every byte and file.
            medium = os.path.join(work, "medium")
            with open(medium, "wb") as file:
                file.truncate(5 << 20)
            listing = os.path.join(work, "list")
            with open(listing, "wb") as out:
                out.write(subprocess.run(["sha256sum", small, medium, small],
                                         capture_output=True, check=True).stdout)
            session = Session(program, ["-c", listing], columns, 10, stdout_path)
            status = session.finish()
            shown = [line for line in screen(session.output, [(0, columns)]) if line]
            if status != 0 or len(shown) != 1 or not shown[0].startswith("100% 5.0 MiB, 3 files"):
                fail("check mode ends with %r, status %s" % (shown, status))
        else:
            fail("unknown case " + case)
    print("passed: " + case)


if __name__ == "__main__":
    main()
