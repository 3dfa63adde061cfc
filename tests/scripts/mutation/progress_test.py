"""The progress line of `make mutants` (scripts/mutation/progress.py): rewritten in place
on a terminal (a pseudo-terminal here) and cleared at the end; nothing in a pipe."""

import errno
import os
import pty
import unittest
from unittest import mock

from mutation.progress import ProgressLine, rough_duration


def written_to_terminal(steps):
    """What the line writes to a pseudo-terminal of 40 columns through steps(line)."""
    main, terminal = pty.openpty()
    with os.fdopen(terminal, "w") as stream, \
            mock.patch("shutil.get_terminal_size", return_value=os.terminal_size((40, 24))):
        steps(ProgressLine("mutants", stream))
    # Read until the terminal's other end, closed, has nothing left (Linux then says EIO):
    # a read may return only a part of what was written.
    written = b""
    try:
        while chunk := os.read(main, 4096):
            written += chunk
    except OSError as error:
        if error.errno != errno.EIO:
            raise
    os.close(main)
    return written.decode()


class ProgressLineTest(unittest.TestCase):
    def test_a_terminal_sees_the_line_rewritten_and_cleared(self):
        clock = iter([100.0, 110.0, 130.0])

        def steps(line):
            line.update(1, 4, 0)
            line.update(3, 4, 1)
            line.update(4, 4, 2)
            line.clear()

        with mock.patch("time.monotonic", side_effect=lambda: next(clock)):
            written = written_to_terminal(steps)
        # One mutant in 10 s: 30 s for the three left; three in 30 s: 10 s for the last.
        # Each line is cut at 39 columns; spaces cover what a shorter one leaves of the
        # one before, and the clear covers the last.
        last = "mutants: 4/4, 2 survivors"
        self.assertEqual(written,
                         "\r" + "mutants: 1/4, 0 survivors, about 30 s left"[:39]
                         + "\r" + "mutants: 3/4, 1 survivor, about 10 s left"[:39]
                         + "\r" + last + " " * (39 - len(last)) + "\r" + last
                         + "\r" + " " * len(last) + "\r")

    def test_nothing_goes_to_a_pipe(self):
        reading, writing = os.pipe()
        with os.fdopen(writing, "w") as stream:
            line = ProgressLine("mutants", stream)
            line.update(1, 4, 0)
            line.clear()
        with os.fdopen(reading) as pipe:
            self.assertEqual(pipe.read(), "")

    def test_durations_read_in_whole_units(self):
        for seconds, text in [(0.2, "1 s"), (59, "59 s"), (60, "1 min 0 s"), (3599, "59 min 59 s"),
                              (3600, "1 h 0 min"), (7500, "2 h 5 min")]:
            self.assertEqual(rough_duration(seconds), text, seconds)


if __name__ == "__main__":
    unittest.main()
