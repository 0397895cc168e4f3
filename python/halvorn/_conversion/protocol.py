"""The request/answer protocol of the runner scripts and the output-file rules
they share.

A script reads one JSON object ``{"input_path": ..., "output_path": ...}`` from
standard input and prints exactly one JSON value on standard output:
``{"output_path": <absolute path>}`` or ``{"error": <why>}``.  Anything a
library prints while the conversion runs must not reach that stream, so file
descriptor 1 is pointed at standard error for the whole run and the answer is
written to a saved copy of the original descriptor at the end.

Outputs are written to a temporary file in the destination directory and
renamed into place only when complete, so that a failure never leaves a half
file under the name the caller asked for.
"""

from __future__ import annotations

import json
import os
import signal
import stat
import sys
import tempfile
import traceback
from typing import Callable, Iterable

INSTALL_HINT = "pip install halvorn[runners]"


class ConversionError(Exception):
    """A failure whose message is shown to the caller as it stands."""


class _Interrupted(BaseException):
    pass


def require_modules(*names: str) -> None:
    """Imports the optional dependencies up front, so that a missing one is
    reported by name instead of as a failure somewhere later."""
    missing = []
    for name in names:
        try:
            __import__(name)
        except ImportError as exc:
            missing.append(f"{name} ({exc})")
    if missing:
        raise ConversionError(
            "missing Python package " + ", ".join(missing)
            + f"; install the runner dependencies with: {INSTALL_HINT}"
            + " (or pip install " + " ".join(n.split(" ")[0] for n in missing) + ")"
        )


def _read_request(raw: bytes) -> tuple[str, str]:
    try:
        request = json.loads(raw)
    except ValueError as exc:
        raise ConversionError(f"invalid request: not JSON ({exc})") from None
    if not isinstance(request, dict):
        raise ConversionError("invalid request: expected a JSON object")
    paths = []
    for key in ("input_path", "output_path"):
        value = request.get(key)
        if not isinstance(value, str) or not value:
            raise ConversionError(f"invalid request: '{key}' must be a non-empty string")
        if "\0" in value:
            raise ConversionError(f"invalid request: '{key}' contains a NUL byte")
        paths.append(value)
    return paths[0], paths[1]


def run(convert: Callable[[str, str], str]) -> int:
    """Runs one conversion as a script: ``convert(input_path, output_path)``
    returns the absolute path it wrote or raises.  Returns the exit status."""
    answer_fd = os.dup(1)
    os.dup2(2, 1)  # whatever anyone prints from now on goes to stderr

    def on_term(signum, frame):  # let the cleanup of partial files run
        raise _Interrupted(f"interrupted by signal {signum}")

    signal.signal(signal.SIGTERM, on_term)
    try:
        input_path, output_path = _read_request(sys.stdin.buffer.read())
        answer = {"output_path": convert(input_path, output_path)}
    except ConversionError as exc:
        answer = {"error": str(exc)}
    except OSError as exc:  # the disk filled up, a file vanished, ...
        traceback.print_exc()
        where = f": {exc.filename}" if exc.filename else ""
        answer = {"error": f"I/O error: {exc.strerror or exc}{where}"}
    except MemoryError:
        answer = {"error": "out of memory"}
    except (_Interrupted, KeyboardInterrupt) as exc:
        answer = {"error": str(exc) or "interrupted"}
    except Exception as exc:  # a bug or an unforeseen input: say what it was
        traceback.print_exc()
        answer = {"error": f"conversion failed: {type(exc).__name__}: {exc}"}
    try:
        sys.stdout.flush()
    except Exception:
        pass
    data = (json.dumps(answer) + "\n").encode()
    while data:
        written = os.write(answer_fd, data)
        data = data[written:]
    os.close(answer_fd)
    return 0 if "output_path" in answer else 1


def _absolute(path: str) -> str:
    # Joined, not normalised: "a/../b" must keep meaning what the system
    # makes of it (it fails when "a" is a regular file).
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def existing_input(path: str, what: str) -> str:
    """The absolute path of an input file that must exist and be a file."""
    absolute = _absolute(path)
    if not os.path.exists(absolute):
        raise ConversionError(f"input file not found: {path}")
    if os.path.isdir(absolute):
        raise ConversionError(f"input path is a directory, not {what}: {path}")
    return absolute


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def output_target(path: str, inputs: Iterable[str], companions: Iterable[str] = ()) -> str:
    """Checks that ``path`` (and the companion files that go with it) can be
    written without touching any input, and returns its absolute path.

    Files are compared by device and inode where the output exists, so that
    another spelling of the input, a symbolic link or a hard link to it is
    refused like the input's own name."""
    absolute = _absolute(path)
    directory = os.path.dirname(absolute)
    try:
        if not stat.S_ISDIR(os.stat(directory).st_mode):
            raise NotADirectoryError
    except FileNotFoundError:
        raise ConversionError(f"output directory does not exist: {directory}") from None
    except NotADirectoryError:
        raise ConversionError(f"output directory is not a directory: {directory}") from None
    except OSError as exc:
        raise os_error(f"cannot use output directory {directory}", exc) from None
    if os.path.isdir(absolute):
        raise ConversionError(f"output path is a directory: {path}")
    inputs = list(inputs)
    for candidate in [absolute, *companions]:
        for source in inputs:
            if _same_file(candidate, source):
                raise ConversionError(
                    f"output would overwrite the input: {candidate} is the same file as {source}")
    return absolute


def reported_path(path: str) -> str:
    """The canonical absolute name of a file just written."""
    directory, name = os.path.split(path)
    return os.path.join(os.path.realpath(directory), name)


_UMASK = os.umask(0)
os.umask(_UMASK)


class PendingFile:
    """A file written under a temporary name next to its final name and
    renamed over it by :meth:`commit`; :meth:`discard` removes it."""

    def __init__(self, final_path: str):
        self.final_path = final_path
        directory, name = os.path.split(final_path)
        try:
            self.fd, self.temp_path = tempfile.mkstemp(
                prefix=f".{name}.", suffix=".partial", dir=directory)
        except OSError as exc:
            raise ConversionError(
                f"cannot write to output directory {directory}: {exc.strerror}") from None
        os.fchmod(self.fd, 0o666 & ~_UMASK)

    def commit(self) -> None:
        os.close(self.fd)
        self.fd = -1
        try:
            os.replace(self.temp_path, self.final_path)
        except OSError as exc:
            raise ConversionError(f"cannot rename output into place: {self.final_path}: {exc.strerror}") from None

    def discard(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        try:
            os.unlink(self.temp_path)
        except FileNotFoundError:
            pass


class PendingOutputs:
    """Context manager over a set of pending files: all are renamed into place
    (in creation order) when the block ends normally, all are removed if it
    raises."""

    def __init__(self):
        self.files: list[PendingFile] = []

    def create(self, final_path: str) -> PendingFile:
        pending = PendingFile(final_path)
        self.files.append(pending)
        return pending

    def __enter__(self) -> "PendingOutputs":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None:
            for pending in self.files:
                pending.discard()
            return
        try:
            for index, pending in enumerate(self.files):
                pending.commit()
        except BaseException:
            for rest in self.files[index:]:
                rest.discard()
            raise


def write_all(fd: int, data, offset: int) -> int:
    """Writes all of ``data`` at ``offset``; returns the offset after it."""
    view = memoryview(data).cast("B")
    while view:
        written = os.pwrite(fd, view, offset)
        offset += written
        view = view[written:]
    return offset


def os_error(what: str, exc: OSError) -> ConversionError:
    return ConversionError(f"{what}: {exc.strerror or exc}")
