"""Running a native-module call on behalf of the command line.

While the call runs:

* descriptor 1 points at standard error, so that the programs the module
  starts with inherited streams (llama-quantize prints on standard output)
  cannot mix into the answer the command line prints afterwards;
* descriptors 1 and 2 both lead into a pipe that a small forked process
  copies to the real standard error as it comes, keeping the module's own
  notice lines ("[halvorn] ...", "[Bayes final] ...") aside, so that the
  command line can tell afterwards why no re-quantized file was written and
  whether the figures were estimated or measured.  The copier is a process,
  not a thread: the module holds the interpreter lock for the whole call, so
  a Python thread could not drain the pipe and the module would block on a
  full one;
* the directory of the running interpreter comes first on PATH when it
  holds a ``python3`` that is not the one PATH finds, so that the runner
  scripts the module starts with ``python3`` get the interpreter (and the
  packages) that this command line was installed with, even when its
  virtual environment is not activated.

Everything is put back when the call returns or raises.
"""

from __future__ import annotations

import os
import shutil
import signal
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Callable, Iterator, List, Mapping, Optional, TypeVar

T = TypeVar("T")

# Lines of the module that the command line reads back; nothing else is kept.
_NOTICE_PREFIXES = (b"[halvorn]", b"[Bayes final]")
# A pathological stream of notice lines must not fill the disk.
_NOTICE_LIMIT = 1 << 20
# How long to wait for the copier after the call: it ends as soon as every
# program that shared the pipe has gone; one that lingers (a daemon) keeps
# the copier alive on its own, and the notices are read all the same.
_COPIER_GRACE_S = 2.0


@dataclass
class Notices:
    """The module's notice lines of one call, in order."""

    lines: List[str] = field(default_factory=list)

    def after(self, prefix: str) -> Optional[str]:
        """The rest of the last line that starts with `prefix`."""
        for line in reversed(self.lines):
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def any_contains(self, text: str) -> bool:
        return any(text in line for line in self.lines)


def interpreter_path_entry(environ: Optional[Mapping[str, str]] = None) -> Optional[str]:
    """The directory to put first on PATH for module calls, or None when
    PATH already finds this interpreter's python3 (or there is none)."""
    if environ is None:
        environ = os.environ
    directory = os.path.dirname(os.path.abspath(sys.executable))
    ours = os.path.join(directory, "python3")
    if not os.access(ours, os.X_OK):
        return None
    found = shutil.which("python3", path=environ.get("PATH", os.defpath))
    try:
        if found is not None and os.path.samefile(found, ours):
            return None
    except OSError:
        pass
    return directory


@contextmanager
def _interpreter_first_on_path() -> Iterator[None]:
    entry = interpreter_path_entry()
    if entry is None:
        yield
        return
    saved = os.environ.get("PATH")
    os.environ["PATH"] = entry if not saved else entry + os.pathsep + saved
    try:
        yield
    finally:
        if saved is None:
            del os.environ["PATH"]
        else:
            os.environ["PATH"] = saved


def _copy(read_fd: int, err_fd: int, notice_fd: int) -> None:
    """The copier's whole life: pipe to standard error until end of file."""
    # Ctrl-C is for the command line; the copier goes on until the programs
    # that write into the pipe have gone, so that nothing they print is lost.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    writing, partial, kept = True, b"", 0
    while True:
        try:
            chunk = os.read(read_fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        view = memoryview(chunk)
        while writing and view:
            try:
                view = view[os.write(err_fd, view):]
            except OSError:  # standard error closed or full: keep draining
                writing = False
        lines = (partial + chunk).split(b"\n")
        partial = lines.pop()[-4096:]
        for line in lines:
            if line.startswith(_NOTICE_PREFIXES) and kept < _NOTICE_LIMIT:
                try:
                    os.write(notice_fd, line + b"\n")
                except OSError:
                    pass
                kept += len(line) + 1


def _wait_for(pid: int, grace_s: float) -> None:
    deadline = time.monotonic() + grace_s
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return
        if done or time.monotonic() >= deadline:
            return
        time.sleep(0.005)


def module_call(call: Callable[[], T], notices: Optional[Notices] = None) -> T:
    """Runs `call` (a function of the native module) with the streams and
    PATH arranged as the module docstring says; fills `notices`."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    with _interpreter_first_on_path(), tempfile.TemporaryFile() as kept:
        read_fd, write_fd = os.pipe()
        copier = os.fork()
        if copier == 0:  # pragma: no cover - runs in the forked copier
            status = 0
            try:
                os.close(write_fd)
                _copy(read_fd, 2, kept.fileno())
            except BaseException:
                status = 1
            finally:
                os._exit(status)
        os.close(read_fd)
        saved_out, saved_err = os.dup(1), os.dup(2)
        try:
            os.dup2(write_fd, 1)
            os.dup2(write_fd, 2)
            os.close(write_fd)
            return call()
        finally:
            os.dup2(saved_out, 1)
            os.dup2(saved_err, 2)
            os.close(saved_out)
            os.close(saved_err)
            _wait_for(copier, _COPIER_GRACE_S)
            if notices is not None:
                kept.seek(0)
                text = kept.read().decode("utf-8", errors="replace")
                notices.lines.extend(text.splitlines())
