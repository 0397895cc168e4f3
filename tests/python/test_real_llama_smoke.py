"""scripts/build-llama-cpp.sh, the real_llama helper over it, and the facts
about the real llama.cpp programs that a driver of them relies on.

The script and helper tests use stand-in programs and a cache in tmp_path,
so they take milliseconds; the tests at the end run the real programs on the
tiny model and skip (or, under HALVORN_REQUIRE_REAL_LLAMA=1, fail) where
those cannot be had.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import real_llama
from real_llama import PROGRAMS, SCRIPT, real_llama_bin

VERSION = "0.3.36"


# --- the script's cache, with stand-in programs -----------------------------

GOOD = {
    "llama-cli": 'echo "version: 1 (abc)"; echo "built with cc" ; exit 0',
    # Like the real ones: usage text and status 1 for --help.
    "llama-quantize": 'echo "usage: $0 [--help] in out type"; exit 1',
    "llama-bench": 'echo "usage: $0 [options]"; exit 0',
}
# What the dynamic loader does when a library is missing.
NO_LIBRARY = 'echo "$0: error while loading shared libraries: libggml.so" >&2; exit 127'


def install_programs(bin_dir: Path, bodies: dict[str, str]) -> None:
    bin_dir.mkdir(parents=True)
    for name, body in bodies.items():
        path = bin_dir / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)


def run_script(cache: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if not k.startswith("HALVORN_LLAMA_")}
    environment.update(HALVORN_LLAMA_CACHE=str(cache), **env)
    return subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=environment, timeout=120)


def last_line(text: str) -> str:
    return text.strip().splitlines()[-1] if text.strip() else ""


@pytest.mark.parametrize("args", [(), ("--no-build",)])
def test_a_complete_cache_prints_only_its_bin_directory(tmp_path, args):
    bin_dir = tmp_path / f"llama.cpp-{VERSION}" / "bin"
    install_programs(bin_dir, GOOD)
    proc = run_script(tmp_path, *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{bin_dir}\n"
    assert proc.stderr == ""


@pytest.mark.parametrize(
    "layout, reason",
    [
        ("empty", "not built yet"),
        # An interrupted build leaves only its scratch directory, which must
        # not pass for a cache, however complete its programs look.
        ("interrupted", "not built yet"),
        ("missing program", "llama-bench is missing"),
        ("program cannot load", "llama-quantize --help failed"),
    ],
)
def test_no_build_refuses_what_is_not_a_working_cache(tmp_path, layout, reason):
    dest = tmp_path / f"llama.cpp-{VERSION}"
    if layout == "interrupted":
        install_programs(tmp_path / f".build-llama.cpp-{VERSION}.x1y2z3" / "stage" / "bin", GOOD)
    elif layout == "missing program":
        install_programs(dest / "bin", {k: v for k, v in GOOD.items() if k != "llama-bench"})
    elif layout == "program cannot load":
        install_programs(dest / "bin", {**GOOD, "llama-quantize": NO_LIBRARY})
    proc = run_script(tmp_path, "--no-build")
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert last_line(proc.stderr).startswith("build-llama-cpp: error: ")
    assert reason in last_line(proc.stderr)


def test_cache_check_ignores_the_callers_library_path(tmp_path):
    # A program that works only thanks to the caller's environment would
    # break in CI or under another user; the check runs it with none.
    body = '[ -n "$LD_LIBRARY_PATH" ] || { echo "libllama.so: cannot open" >&2; exit 127; }; echo "version: 1"'
    install_programs(tmp_path / f"llama.cpp-{VERSION}" / "bin", {**GOOD, "llama-cli": body})
    proc = run_script(tmp_path, "--no-build", LD_LIBRARY_PATH="/somewhere")
    assert proc.returncode == 1
    assert "llama-cli --version failed" in last_line(proc.stderr)


def test_bad_arguments_are_a_usage_error(tmp_path):
    proc = run_script(tmp_path, "--fast")
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert "unknown argument --fast" in proc.stderr


def test_a_failed_build_leaves_no_cache_and_no_scratch(tmp_path):
    if not (shutil.which("cmake") and (shutil.which("g++") or shutil.which("c++"))
            and (shutil.which("ninja") or shutil.which("make"))):
        pytest.skip("build tools absent; the script would install them first")
    sdist = tmp_path / f"llama_cpp_python-{VERSION}.tar.gz"
    sdist.write_bytes(b"not the sources")
    cache = tmp_path / "cache"
    proc = run_script(cache, HALVORN_LLAMA_SDIST=str(sdist))
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "sha256" in last_line(proc.stderr)
    left = sorted(p.name for p in cache.iterdir() if not p.name.endswith((".log", ".lock")))
    assert left == []


# --- the helper's skip / fail / build choices, over a stand-in script -------

@pytest.fixture
def fake_script(tmp_path, monkeypatch):
    """Writes a stand-in build script; returns (path, file its arguments
    are recorded in).  Clears the helper's memo around the test."""
    real_llama.locate.cache_clear()
    args_file = tmp_path / "args"

    def make(body: str) -> Path:
        script = tmp_path / "build.sh"
        script.write_text(f'printf "%s\\n" "$@" >"{args_file}"\n{body}\n')
        return script

    yield make, args_file
    real_llama.locate.cache_clear()


@pytest.fixture
def working_bin(tmp_path):
    bin_dir = tmp_path / "bin"
    install_programs(bin_dir, GOOD)
    return bin_dir


@pytest.mark.parametrize(
    "build, require, expect_args",
    [
        (False, "", ["--no-build"]),
        (True, "", []),
        (None, "", ["--no-build"]),
        (None, "1", []),
        (False, "1", ["--no-build"]),
        (True, "1", []),
    ],
)
def test_build_choice_reaches_the_script(fake_script, working_bin, monkeypatch, build, require,
                                         expect_args):
    make, args_file = fake_script
    monkeypatch.setenv(real_llama.REQUIRE_ENV, require)
    script = make(f'echo building >&2; echo "{working_bin}"')
    assert real_llama_bin(build, script=script) == working_bin
    assert args_file.read_text().split() == expect_args


@pytest.mark.parametrize(
    "body, reason",
    [
        ('echo "compiled 10%" >&2; echo "build-llama-cpp: error: no C++ compiler" >&2; exit 1',
         "build-llama-cpp: error: no C++ compiler"),
        ("exit 3", "exited with status 3"),
        ('echo /a; echo /b', "printed 2 lines"),
        ('echo /nonexistent/bin', "lacks llama-cli, llama-quantize, llama-bench"),
    ],
)
@pytest.mark.parametrize("require", ["", "1"])
def test_unavailable_programs_skip_or_fail_with_the_reason(fake_script, monkeypatch, body, reason,
                                                           require):
    make, _ = fake_script
    monkeypatch.setenv(real_llama.REQUIRE_ENV, require)
    outcome = pytest.fail.Exception if require else pytest.skip.Exception
    with pytest.raises(outcome, match=re.escape(reason)):
        real_llama_bin(True, script=make(body))


def test_the_outcome_is_remembered(fake_script, working_bin):
    make, args_file = fake_script
    script = make(f'echo "{working_bin}"')
    assert real_llama_bin(False, script=script) == working_bin
    args_file.unlink()
    assert real_llama_bin(False, script=script) == working_bin
    assert not args_file.exists()
