"""Fake runtime programs for the measured fallback of optimize().

Each fake is described by data: what it answers for each set of arguments
(a `Reply`).  The same description writes a small /bin/sh script into a
test's bin directory and answers `reply(argv)` in Python, so plan_oracle can
predict every measurement from exactly what the script will print.

A script checks its whole argument list against the one the adapter must
pass and, for anything else, exits 97 naming the arguments: a wrong command
line then shows up as a benchmark error instead of passing unnoticed.

The scripts run with PATH holding only the test's bin directory, so every
tool they use (sleep, date, cat) is called by the absolute path found here
at import time.
"""

from __future__ import annotations

import errno
import os
import shlex
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path

import plan_oracle as oracle

TOOLS = {name: shutil.which(name) for name in ("sleep", "date", "cat", "tee")}
assert all(TOOLS.values()), TOOLS

# Longer than any test waits for, but finite: a broken time limit makes a
# test slow and red, never stuck.
HANG_S = 30
UNEXPECTED = 97
NVIDIA_DETECT_ARGS = ("--query-gpu=name,memory.total,compute_cap",
                      "--format=csv,noheader,nounits")


@dataclass(frozen=True)
class Reply:
    """One answer of a fake program."""

    stdout: str = ""
    stderr: str = ""
    status: int = 0
    delay: float = 0.0         # seconds slept before answering
    hang: bool = False         # never answers (sleeps HANG_S)
    fork: str | None = None    # "exit": leaves a child holding the pipes and exits;
                               # "wait": starts such a child and waits for it
    ignore_term: bool = False  # SIGTERM and SIGHUP ignored (a kill must be SIGKILL)

    def as_run(self):
        """What the oracle sees: None for a program that never finishes."""
        if self.hang or self.fork:
            return None
        return oracle.Run(self.status, self.stdout, self.stderr)


def q(text):
    return shlex.quote(str(text))


def write_script(directory, name, body):
    path = Path(directory) / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


@dataclass
class Log:
    """Where fakes note their runs: one line per start and one per end,
    `start|end <ns> <pid> <pgid> <program> <key>`, and the pids of the
    children they leave behind."""

    runs: Path
    pids: Path

    def shell_note(self, what, program):
        return (f'read -r _p _c _s _pp _pg _rest < /proc/$$/stat; '
                f'printf "%s %s %s %s %s %s\\n" {what} "$({TOOLS["date"]} +%s%N)" '
                f'"$$" "$_pg" {q(program)} "$key" >> {q(self.runs)}')

    def entries(self):
        if not self.runs.exists():
            return []
        out = []
        for line in self.runs.read_text().splitlines():
            what, ns, pid, pgid, program, *key = line.split(" ")
            out.append((what, int(ns), int(pid), int(pgid), program, " ".join(key)))
        return out

    def child_pids(self):
        if not self.pids.exists():
            return []
        return [int(p) for p in self.pids.read_text().split()]


def reply_code(reply, log, program):
    """Shell lines that act out `reply` and exit."""
    lines = []
    if reply.ignore_term:
        lines.append("trap '' TERM HUP")
    if log:
        lines.append(log.shell_note("start", program))
    if reply.delay:
        lines.append(f"{TOOLS['sleep']} {reply.delay}")
    if reply.fork:
        pids = q(log.pids) if log else "/dev/null"
        lines.append(f"{TOOLS['sleep']} {HANG_S} &")
        lines.append(f"printf '%s\\n' \"$!\" >> {pids}")
        if reply.fork == "wait":
            lines.append("wait")
    if reply.hang:
        lines.append(f"{TOOLS['sleep']} {HANG_S}")
    if reply.stdout:
        lines.append(f"printf '%s' {q(reply.stdout)}")
    if reply.stderr:
        lines.append(f"printf '%s' {q(reply.stderr)} >&2")
    if log:
        lines.append(log.shell_note("end", program))
    lines.append(f"exit {reply.status}")
    return "\n".join(lines)


def dispatch(cases, default, log, program):
    """A `case "$key"` over the replies (key text -> Reply)."""
    out = ['case "$key" in']
    for key, reply in cases.items():
        out.append(f"  {q(key)})")
        out.append(reply_code(reply, log, program) + " ;;")
    out.append("  *)")
    out.append(reply_code(default, log, program) + " ;;")
    out.append("esac")
    return "\n".join(out)


def reject(check):
    """Exit UNEXPECTED with the arguments unless the shell test `check` holds."""
    return (f'if ! {{ {check}; }}; then printf "unexpected arguments: %s\\n" "$*" >&2; '
            f"exit {UNEXPECTED}; fi")


def argv_test(expected):
    """A shell test that "$@" is exactly `expected` (None: any one word)."""
    parts = [f'[ "$#" = {len(expected)} ]']
    for i, word in enumerate(expected, start=1):
        if word is not None:
            parts.append(f'[ "${{{i}}}" = {q(word)} ]')
    return " && ".join(parts)


# --- the programs ------------------------------------------------------------------


@dataclass
class LlamaCli:
    """llama-cli: replies by (threads, gpu_layers); --version answers `version`."""

    model_path: str
    replies: dict = field(default_factory=dict)
    default: Reply = Reply(stdout="no timing here\n")
    version: Reply = Reply(stdout="version: 1 (fake)\n")
    name = "llama-cli"

    def reply(self, argv):
        if list(argv) == ["--version"]:
            return self.version
        expected = oracle.llama_arguments(self.model_path, int(argv[3]), int(argv[5]))
        assert list(argv) == expected
        return self.replies.get((int(argv[3]), int(argv[5])), self.default)

    def write(self, directory, log=None):
        run_args = oracle.llama_arguments(self.model_path, 0, 0)
        run_args[3] = run_args[5] = None
        body = "\n".join([
            'if [ "$#" = 1 ] && [ "$1" = --version ]; then',
            "  key=--version",
            reply_code(self.version, log, self.name),
            "fi",
            reject(argv_test(run_args)),
            'key="$4/$6"',
            dispatch({f"{t}/{l}": r for (t, l), r in self.replies.items()}, self.default,
                     log, self.name),
        ])
        return write_script(directory, self.name, body)


@dataclass
class Ollama:
    """ollama: one reply for every `run <tag> <prompt> --verbose` (it sees
    nothing of the configuration)."""

    model_path: str
    answer: Reply = Reply()
    name = "ollama"

    def reply(self, argv):
        assert list(argv) == oracle.ollama_arguments(self.model_path)
        return self.answer

    def write(self, directory, log=None):
        body = "\n".join([reject(argv_test(oracle.ollama_arguments(self.model_path))),
                          "key=run", dispatch({}, self.answer, log, self.name)])
        return write_script(directory, self.name, body)


@dataclass
class Trtexec:
    """trtexec: replies by precision flag ("--fp16", "--int8") for the
    expected batch size; any other batch size gets the default."""

    model_path: str
    replies: dict = field(default_factory=dict)
    default: Reply = Reply(stdout="nothing\n")
    batch: int = 512
    name = "trtexec"

    def reply(self, argv):
        if argv[2] != f"--batch={self.batch}":
            return self.default
        return self.replies.get(argv[1], self.default)

    def write(self, directory, log=None):
        shape = oracle.trtexec_arguments(self.model_path, "--fp16", self.batch)
        shape[1] = shape[2] = None
        cases = {f"{flag} --batch={self.batch}": r for flag, r in self.replies.items()}
        body = "\n".join([reject(argv_test(shape)), 'key="$2 $3"',
                          dispatch(cases, self.default, log, self.name)])
        return write_script(directory, self.name, body)


@dataclass
class NvidiaSmi:
    """nvidia-smi for hardware detection (`detect_line`) and for the
    compute-capability probe before a TensorRT measurement."""

    detect_line: str | None = None
    compute_cap: Reply = Reply(status=9)
    name = "nvidia-smi"

    def reply(self, argv):
        assert list(argv) == list(oracle.NVIDIA_COMPUTE_CAP_ARGS)
        return self.compute_cap

    def write(self, directory, log=None):
        detect = (f"printf '%s\\n' {q(self.detect_line)}; exit 0" if self.detect_line
                  else "exit 9")
        body = "\n".join([
            f"if {argv_test(NVIDIA_DETECT_ARGS)}; then {detect}; fi",
            reject(argv_test(oracle.NVIDIA_COMPUTE_CAP_ARGS)),
            "key=compute_cap",
            dispatch({}, self.compute_cap, log, self.name),
        ])
        return write_script(directory, self.name, body)


@dataclass
class Python3:
    """python3 answering the vLLM probe and program (replies by dtype) and,
    unless `onnx` is None (then the real interpreter runs the real runner),
    the ONNX runner's check and requests (replies by request text)."""

    model_path: str
    vllm_check: Reply = Reply(status=1, stderr="ModuleNotFoundError: No module named 'vllm'\n")
    vllm: dict = field(default_factory=dict)
    vllm_default: Reply = Reply(status=1, stderr='{"error": "no reply"}\n')
    onnx_check: Reply | None = None
    onnx: dict | None = None  # request JSON text -> Reply
    onnx_default: Reply = Reply(stdout='{"error": "no reply"}')
    real: str = sys.executable
    name = "python3"

    def reply(self, argv):
        if argv[0] == "-c":
            if argv[1] == "import vllm":
                return self.vllm_check
            for dtype, reply in self.vllm.items():
                if argv[1] == oracle.vllm_program(self.model_path, dtype):
                    return reply
            return self.vllm_default
        raise AssertionError(f"the fake does not answer {argv}")

    def onnx_reply(self, argv, request=None):
        if argv[-1] == "--check":
            return self.onnx_check
        return self.onnx.get(request, self.onnx_default)

    def write(self, directory, log=None):
        lines = ['if [ "$#" = 2 ] && [ "$1" = -c ]; then',
                 '  if [ "$2" = "import vllm" ]; then',
                 "    key=import-vllm",
                 reply_code(self.vllm_check, log, "vllm-check"),
                 "  fi"]
        for dtype, reply in self.vllm.items():
            lines += [f'  if [ "$2" = {q(oracle.vllm_program(self.model_path, dtype))} ]; then',
                      f"    key={dtype}",
                      reply_code(reply, log, "vllm"),
                      "  fi"]
        lines += ["  key=other-program",
                  reply_code(self.vllm_default, log, "vllm"),
                  "fi"]
        if self.onnx is not None:
            lines += ['case "$1" in */onnx_runner.py)',
                      '  if [ "$#" = 2 ] && [ "$2" = --check ]; then',
                      "    key=check",
                      reply_code(self.onnx_check, log, "onnx-check"),
                      "  fi",
                      reject('[ "$#" = 1 ]'),
                      f'  key="$({TOOLS["cat"]})"',
                      dispatch(dict(self.onnx), self.onnx_default, log, "onnx-runner"),
                      "esac"]
        lines.append(f'exec {q(self.real)} "$@"')
        return write_script(directory, self.name, "\n".join(lines))


@dataclass
class Unstartable:
    """A program on PATH that cannot be started: a script whose interpreter
    does not exist."""

    name: str

    def reply(self, argv):
        return self

    def as_run(self):
        return oracle.StartFailed(os.strerror(errno.ENOENT))

    def write(self, directory, log=None):
        path = Path(directory) / self.name
        path.write_text("#!/nonexistent/interpreter\n")
        path.chmod(0o755)
        return path


def world(model_path, programs, runner_script=True, time_limit=None):
    """The oracle's view of a bin directory holding `programs`."""
    by_name = {p.name: p for p in programs}
    python = by_name.get("python3")

    def answer(name):
        program = by_name.get(name)
        if program is None:
            return None
        return lambda argv, *_: program.reply(argv).as_run()

    onnx = None
    if python is not None and runner_script:
        def onnx(argv, request=None):
            if isinstance(python, Unstartable):
                return python.as_run()
            if python.onnx is None:
                raise AssertionError("the real runner's answers cannot be foreseen")
            return python.onnx_reply(argv, request).as_run()
    return oracle.World(
        model_path=str(model_path),
        llama_cli=answer("llama-cli"),
        ollama=answer("ollama"),
        trtexec=answer("trtexec"),
        nvidia_smi=answer("nvidia-smi"),
        python3=answer("python3"),
        onnx_runner=onnx,
        python3_present=python is not None,
        time_limit=time_limit,
    )
