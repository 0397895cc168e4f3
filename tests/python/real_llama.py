"""The real llama.cpp programs (llama-cli, llama-quantize, llama-bench) for
the few tests that must run them; every other test keeps its fakes.

``real_llama_bin(build)`` returns the directory that holds the three
programs, as built and cached per machine by ``scripts/build-llama-cpp.sh``
(pinned llama.cpp sources, CPU only; the cache lives outside the checkout,
under ``${XDG_CACHE_HOME:-~/.cache}/halvorn``).  Put it first on ``PATH`` or
call the programs by full path.

``build`` says what to do when the cache is empty:

* ``False`` -- only look in the cache (a fraction of a second);
* ``True`` -- build them now: about 7 minutes on 2 cores, once per machine;
* ``None`` (the default) -- build only when ``HALVORN_REQUIRE_REAL_LLAMA=1``,
  so a developer's ordinary run never turns into a build by surprise while CI,
  which sets the variable, always gets the programs.

When the programs cannot be had (not built and not asked to build, no
compiler and no way to install one, no network for the sources, a failed
build), the calling test is skipped with the script's one-line reason --
unless ``HALVORN_REQUIRE_REAL_LLAMA=1`` is set, in which case it fails with
that reason, so CI cannot pass by skipping them.

The outcome is remembered for the rest of the process, so a session-scoped
fixture or many tests calling this cost one look-up (or one build).  A build
prints its progress to standard error, which pytest captures and shows with
a failing test's output.
"""

from __future__ import annotations

import functools
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

PROGRAMS = ("llama-cli", "llama-quantize", "llama-bench")
SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "build-llama-cpp.sh"
REQUIRE_ENV = "HALVORN_REQUIRE_REAL_LLAMA"

# Generous against the 7 minutes a build takes on 2 cores, but a stalled
# download or compiler must not hang the whole test run.
BUILD_TIMEOUT_S = 60 * 60


def required() -> bool:
    """Whether the environment demands the real programs (CI does)."""
    return os.environ.get(REQUIRE_ENV) == "1"


def real_llama_bin(build: bool | None = None, *, script: Path = SCRIPT) -> Path:
    """The bin directory of the real programs; skips or fails the calling
    test when they cannot be had (see the module docstring)."""
    if build is None:
        build = required()
    directory, reason = locate(bool(build), str(script))
    if directory is not None:
        return directory
    if required():
        pytest.fail(f"{REQUIRE_ENV}=1 but the real llama.cpp programs are unavailable: {reason}",
                    pytrace=False)
    pytest.skip(f"real llama.cpp programs unavailable: {reason}")


@functools.lru_cache(maxsize=None)
def locate(build: bool, script: str) -> tuple[Path | None, str]:
    """Runs the build script once per (build, script); returns the bin
    directory and "", or None and the reason."""
    command = ["bash", script] + ([] if build else ["--no-build"])
    if build:
        print(f"real_llama: finding or building llama.cpp with {script}", file=sys.stderr, flush=True)
    try:
        # A session of its own, so that a timeout or an interrupt can stop
        # the compilers along with the script.
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace",
                                start_new_session=True)
    except OSError as err:
        return None, f"cannot run {script}: {err}"

    watchdog = threading.Timer(BUILD_TIMEOUT_S, _stop, (proc, signal.SIGKILL))
    watchdog.start()
    last = ""
    try:
        # Forward the script's progress as it comes; its last line is the
        # reason when it fails.  Standard output is one short line, so
        # reading it after standard error cannot deadlock.
        for line in proc.stderr:
            sys.stderr.write(line)
            sys.stderr.flush()
            if line.strip():
                last = line.strip()
        out = proc.stdout.read()
        status = proc.wait()
    except BaseException:
        _stop(proc, signal.SIGTERM)
        proc.wait()
        raise
    finally:
        watchdog.cancel()
        proc.stdout.close()
        proc.stderr.close()

    if status != 0:
        if status < 0:
            last = f"killed by signal {-status} (after the {BUILD_TIMEOUT_S} s limit?)"
        return None, last or f"{script} exited with status {status}"
    lines = out.splitlines()
    if len(lines) != 1:
        return None, f"{script} printed {len(lines)} lines on standard output instead of one"
    directory = Path(lines[0])
    absent = [p for p in PROGRAMS if not os.access(directory / p, os.X_OK)]
    if absent:
        return None, f"{directory} lacks {', '.join(absent)}"
    return directory, ""


def _stop(proc: subprocess.Popen, sig: int) -> None:
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass
