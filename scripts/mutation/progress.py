"""The run's progress on a terminal: one line on standard error rewritten in place with
the mutants done, the survivors so far and the time left, cleared before the run prints.
In a pipe or a file nothing is written, so that a log keeps only the run's own lines."""

import math
import shutil
import sys
import time


def rough_duration(seconds):
    """'45 s', '3 min 20 s', '2 h 5 min': a duration in whole units, as a person reads it."""
    seconds = math.ceil(seconds)
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60} min"


def counted(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


class ProgressLine:
    def __init__(self, title, stream=None):
        self.title = title
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.started = time.monotonic()
        self.shown = 0  # the characters of the line on the terminal now

    def update(self, done, total, survivors):
        if not self.terminal:
            return
        line = f"{self.title}: {done}/{total}, {counted(survivors, 'survivor')}"
        if 0 < done < total:
            left = (time.monotonic() - self.started) * (total - done) / done
            line += f", about {rough_duration(left)} left"
        self._write(line)

    def clear(self):
        """Takes the line off the terminal, so that what is printed next starts a clean line."""
        if self.shown:
            self._write("")

    def _write(self, line):
        # The last column stays free (a full line moves some terminals' cursor down, and a
        # wrapped line cannot be rewritten); spaces cover the rest of a longer line before.
        text = line[:shutil.get_terminal_size().columns - 1]
        blanks = max(0, self.shown - len(text))
        self.stream.write("\r" + text + " " * blanks + ("\r" + text if blanks else ""))
        self.stream.flush()
        self.shown = len(text)
