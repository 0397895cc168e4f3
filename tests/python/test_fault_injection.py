"""Faults injected through fake programs and files: programs that flood
both streams, close them early, die of SIGKILL, SIGSEGV or SIGPIPE, turn
into a directory or lose their execute bit; a child started while this
interpreter ignores SIGPIPE; a cache directory that is a file; a read-only
output directory for export and conversion; a model removed between
analysis and measurement.

Every case ends in a result or a clean RuntimeError, with no descriptor and
no child process left behind.  Fakes live in temporary bin directories that
are all of PATH, so they call their tools by absolute path; every
measurement runs under HALVORN_BENCH_TIMEOUT_S, so a broken fake fails a
test instead of hanging it.
"""

from __future__ import annotations

import ctypes
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _halvorn
import halvorn
import optimize_runs
from fake_programs import write_script
from gguf_fixtures import gguf_bytes

REPO = Path(__file__).resolve().parents[2]
DASH = "\u2014"
LIMIT = 1.0  # ms: below every estimate, so optimize measures through the fakes
LLAMA = {"general.architecture": "llama", "llama.context_length": 2048,
         "llama.block_count": 2, "llama.embedding_length": 64}
TIMING = ("llama_perf_context_print:        eval time =     30.50 ms /    49 runs   "
          "(    0.61 ms per token,  1639.34 tokens per second)\n")
BENCH_ERROR = "[halvorn-optimizer] benchmark error: "
TOOLS = {name: shutil.which(name) for name in ("head", "tr", "sleep", "rm", "mkdir", "chmod",
                                              "grep", "yes", "true", "cat")}
assert all(TOOLS.values()), TOOLS
T = {name: shlex.quote(path) for name, path in TOOLS.items()}
PERMISSION_DENIED = os.strerror(13)


def q(text):
    return shlex.quote(str(text))


class Env:
    def __init__(self, root: Path):
        self.root = root
        self.bin, self.home, self.work = root / "bin", root / "home", root / "work"
        for d in (self.bin, self.home, self.work):
            d.mkdir()
        self.marker = root / "once"  # made by the first run that acts out a one-off fault

    def llama_cli(self, run=f"printf '%s' {q(TIMING)}", probe="", directory=None):
        """llama-cli answering its version probe (after `probe`) and acting
        out `run` for every measurement."""
        directory = Path(directory or self.bin)
        directory.mkdir(exist_ok=True)
        return write_script(directory, "llama-cli", "\n".join([
            'if [ "$#" = 1 ] && [ "$1" = --version ]; then',
            probe or ":",
            "  echo 'version: 1 (fake)'",
            "  exit 0",
            "fi",
            run,
        ]))

    def once(self, body):
        """Shell lines that run `body` in the first run to get here only."""
        return f"if {T['mkdir']} {q(self.marker)} 2>/dev/null; then\n{body}\nfi"

    def model(self, name="m.gguf"):
        path = self.work / name
        path.write_bytes(gguf_bytes(LLAMA))
        return path


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path)
    monkeypatch.setenv("PATH", str(e.bin))
    monkeypatch.setenv("HOME", str(e.home))
    monkeypatch.setenv("HALVORN_BENCH_TIMEOUT_S", "60")
    monkeypatch.delenv("HALVORN_DEV_DIR", raising=False)
    monkeypatch.chdir(e.work)
    return e


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"), key=int)


def our_children():
    """Processes whose parent is this one, zombies included."""
    me, found = str(os.getpid()), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if fields[1] == me:
            found.append(int(entry))
    return found


@pytest.fixture
def nothing_left():
    """Checks after the test that it left no descriptor and no child."""
    fds, children = open_descriptors(), our_children()
    yield
    assert our_children() == children
    assert open_descriptors() == fds


def measure(capfd, model):
    """optimize() falling back to measurements: (result or None, error text
    or None, the benchmark error lines)."""
    run = optimize_runs.optimize(capfd, str(model), "gguf", gpu="cpu", max_latency_ms=LIMIT,
                                 use_cache=False)
    reasons = [line[len(BENCH_ERROR):] for line in run.lines if line.startswith(BENCH_ERROR)]
    return run.result, None if run.error is None else str(run.error), reasons


# --- programs that misbehave while they are measured ------------------------------------------


def flood(size, stream=""):
    return f"{T['head']} -c {size} /dev/zero | {T['tr']} '\\000' x {stream}"


TIMING_OUT = f"printf '%s' {q(TIMING)}"
MIB = 1 << 20

# id -> (the run's shell lines (env -> text), the reason every failed
# measurement gives, or None when all succeed)
MISBEHAVIOUR = {
    "sixty-four-mib-on-both-streams": (
        lambda e: e.once(f"{flood(64 * MIB)} &\n{flood(64 * MIB, '>&2')}\nwait") + "\n" + TIMING_OUT,
        None),
    "output-beyond-the-ceiling": (
        lambda e: e.once(flood(300 * MIB)) + "\n" + TIMING_OUT,
        "inference failed: standard output exceeds 268435456 bytes"),
    "closes-its-output-early-then-succeeds": (
        lambda e: f"{TIMING_OUT}\nexec 1>&- 2>&-\n{T['sleep']} 0.05\nexit 0", None),
    "closes-its-output-early-then-fails": (
        lambda e: f"exec 1>&-\n{T['sleep']} 0.05\necho 'gave up' >&2\nexit 1",
        "inference failed: llama-cli exited non-zero: gave up"),
    "sigkill": (lambda e: "echo 'out of memory' >&2\nkill -KILL $$",
                "inference failed: llama-cli exited non-zero: out of memory"),
    "sigsegv": (lambda e: "echo 'Segmentation fault' >&2\nulimit -c 0\nkill -SEGV $$",
                "inference failed: llama-cli exited non-zero: Segmentation fault"),
    # Ignored, as this interpreter ignores it, the signal would let the
    # program go on to print a report that counts.
    "sigpipe": (lambda e: f"echo 'broken pipe' >&2\nkill -PIPE $$\n{TIMING_OUT}",
                "inference failed: llama-cli exited non-zero: broken pipe"),
}


@pytest.mark.parametrize("run, reason", MISBEHAVIOUR.values(), ids=MISBEHAVIOUR.keys())
def test_misbehaving_program_is_a_failed_measurement(env, capfd, nothing_left, run, reason):
    env.llama_cli(run(env))
    result, error, reasons = measure(capfd, env.model())
    if reason is None:
        assert error is None and reasons == []
        assert result.runtime == "LlamaCpp" and result.tokens_per_sec == 1639.34
    elif env.marker.exists():  # a one-off fault fails exactly one measurement
        assert reasons == [reason]
        assert result.runtime == "LlamaCpp"
    else:
        assert error is not None and reason in error
        assert reasons and set(reasons) == {reason}


@pytest.mark.parametrize("change", [
    f'{T["rm"]} -f "$0"\n{T["mkdir"]} "$0"',
    f'{T["chmod"]} a-x "$0"',
], ids=["replaced-by-a-directory", "loses-its-execute-bit"])
def test_program_that_cannot_be_started_any_more(env, nothing_left, change):
    # python3 is found, then asked where the installed package keeps the
    # runner; answering, it makes itself unusable, so the conversion that
    # follows cannot start the interpreter it found.
    runner = env.work / "runner.py"
    runner.write_text("")
    write_script(env.bin, "python3", "\n".join([
        'if [ "$1" = -c ]; then', change, f"  echo {q(runner)}", "  exit 0", "fi", "exit 64"]))
    with pytest.raises(RuntimeError) as caught:
        _halvorn.convert_gguf_to_onnx("m.gguf", "m.onnx")
    assert str(caught.value) == f"failed to spawn conversion process: {PERMISSION_DENIED}"


def test_model_removed_between_analysis_and_measurement(env, capfd, nothing_left):
    # Read while planning, gone by the time each measurement loads it.
    model = env.model()
    env.llama_cli(probe=f"{T['rm']} -f {q(model)}")
    result, error, reasons = measure(capfd, model)
    assert result is None
    lost = f"model load failed for '{model}': file not found"
    assert reasons and set(reasons) == {lost}
    assert lost in error


# --- a parent that ignores SIGPIPE --------------------------------------------------------------

# Reports, as one word, whether the program started with SIGPIPE and SIGXFSZ
# at their default action and nothing blocked, and how a writer into a pipe
# nobody reads ended: 141 is death by SIGPIPE, 1 a write error it survived.
SIGNAL_REPORT = (
    f"ign=$({T['grep']} '^SigIgn:' /proc/self/status)\n"
    f"blk=$({T['grep']} '^SigBlk:' /proc/self/status)\n"
    f"{{ {T['yes']} 2>/dev/null; echo $? > \"$report.status\"; }} | {T['true']}\n"
    f'report_text="ign=${{ign#SigIgn:\t}},blk=${{blk#SigBlk:\t}},'
    f'writer=$({T["cat"]} "$report.status")"\n'
)


def signal_flags(report):
    fields = dict(part.split("=") for part in report.split(","))
    ignored = int(fields["ign"], 16)
    return {"pipe-ignored": bool(ignored >> (signal.SIGPIPE - 1) & 1),
            "xfsz-ignored": bool(ignored >> (signal.SIGXFSZ - 1) & 1),
            "blocked": int(fields["blk"], 16), "writer": fields["writer"]}


DEFAULTS = {"pipe-ignored": False, "xfsz-ignored": False, "blocked": 0, "writer": "141"}


def test_children_get_the_default_sigpipe_back(env, monkeypatch, nothing_left):
    assert signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN  # the interpreter's own choice
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE, signal.SIGUSR1})
    try:
        # A conversion: piped streams.
        write_script(env.bin, "python3", "\n".join([
            f"{T['cat']} > /dev/null", f"report={q(env.root / 'conversion')}", SIGNAL_REPORT,
            'printf \'{"output_path": "%s"}\' "$report_text"']))
        runner = env.home / "dev" / "python" / "halvorn" / "gguf_to_onnx_runner.py"
        runner.parent.mkdir(parents=True)
        runner.write_text("")
        monkeypatch.setenv("HALVORN_DEV_DIR", str(env.home / "dev"))
        piped = _halvorn.convert_gguf_to_onnx("m.gguf", "m.onnx")

        # An export's conversion: inherited streams.
        write_script(env.bin, "convert_hf_to_gguf.py", "exit 99")
        write_script(env.bin, "python3", "\n".join([
            f"report={q(env.root / 'export')}", SIGNAL_REPORT,
            'printf \'%s\' "$report_text" > "$4"']))
        done = halvorn.optimize("m.onnx", "onnx", gpu="cpu", use_cache=False)
        _halvorn.export_ollama(done, "out")
        inherited = (env.work / "out" / "model.gguf").read_text()
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGPIPE, signal.SIGUSR1})
        signal.signal(signal.SIGXFSZ, previous)
    assert signal_flags(piped) == DEFAULTS
    assert signal_flags(inherited) == DEFAULTS


# --- obstacles in the file system ---------------------------------------------------------------


def test_cache_directory_that_is_a_file(env, capfd, nothing_left):
    (env.home / ".cindrel").mkdir()
    (env.home / ".cindrel" / "cache").write_text("not a directory")
    model = env.model()
    for _ in range(2):  # the lookup that follows a failed store misses quietly
        capfd.readouterr()
        done = halvorn.optimize(str(model), "gguf", gpu="cpu")
        err = capfd.readouterr().err
        assert done.runtime
        assert f"[halvorn] Warning: could not write cache: {os.strerror(17)}\n" in err
        assert "Cache hit" not in err
    assert (env.home / ".cindrel" / "cache").read_text() == "not a directory"


PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2

CHILD = textwrap.dedent("""\
    import json, os, sys
    import _halvorn
    call, args = sys.argv[1], json.loads(sys.argv[2])
    try:  # the obstacle must hold for this process, or the test proves nothing
        open(os.path.join(args["read_only"], "probe"), "x").close()
        print(json.dumps(["writable"]))
        sys.exit(0)
    except PermissionError:
        pass
    try:
        if call == "export_ollama":
            done = _halvorn.optimize(args["model"], "gguf", gpu="cpu", use_cache=False)
            value = _halvorn.export_ollama(done, args["output"])
        else:
            value = getattr(_halvorn, call)(args["model"], args["output"])
        print(json.dumps(["ok", value]))
    except RuntimeError as error:
        print(json.dumps(["error", str(error)]))
""")


def _without_permission_overrides():
    """In the child before exec: root keeps its identity (so it can still
    reach the interpreter and the test's files) but loses the capabilities
    that let it ignore permission bits, for itself and all it starts."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            os._exit(90)


def run_restricted(call, **args):
    """`call` in a fresh interpreter that permission bits bind."""
    paths = [os.path.dirname(_halvorn.__file__), os.path.dirname(os.path.dirname(halvorn.__file__))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, "-c", CHILD, call, json.dumps(args)], env=env,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=_without_permission_overrides)
    if done.returncode == 90:
        pytest.skip("this root cannot give up CAP_DAC_OVERRIDE (no CAP_SETPCAP)")
    assert done.returncode == 0, done.stderr
    return tuple(json.loads(done.stdout))


@pytest.fixture
def read_only(env):
    directory = env.work / "read-only"
    directory.mkdir()
    directory.chmod(0o555)
    yield directory
    directory.chmod(0o755)


@pytest.mark.parametrize("output", ["read-only", "read-only/new"])
def test_export_into_a_read_only_directory(env, read_only, output):
    model = env.model()
    outcome = run_restricted("export_ollama", read_only=str(read_only), model=str(model),
                             output=output)
    assert outcome == ("error", PERMISSION_DENIED)
    assert os.listdir(read_only) == []


def test_conversion_into_a_read_only_directory(env, monkeypatch, read_only):
    for package in ("numpy", "onnx", "gguf"):
        pytest.importorskip(package)
    import tiny_model

    write_script(env.bin, "python3", f'exec {q(sys.executable)} "$@"')
    monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    model = tiny_model.write_tiny_llama(env.work / "tiny.gguf")
    outcome = run_restricted("convert_gguf_to_onnx", read_only=str(read_only), model=str(model),
                             output=str(read_only / "tiny.onnx"))
    assert outcome == ("error",
                       f"cannot write to output directory {read_only}: {PERMISSION_DENIED}")
    assert os.listdir(read_only) == []


def test_package_answer_with_a_nul_names_no_script(env):
    # One place the runner is looked for is what python3 says the installed
    # package holds; a NUL in that answer would cut the path short, and the
    # shorter path exists here.  The answer is refused, so the script that
    # runs is the one beside the loaded module; the fake names it on stderr.
    (env.work / "runner").write_text("")
    write_script(env.bin, "python3", "\n".join([
        'if [ "$1" = -c ]; then',
        f"  printf '%s\\000%s\\n' {q(env.work / 'runner')} gguf_to_onnx_runner.py",
        "  exit 0",
        "fi",
        "printf '%s' \"$1\" >&2",
        "exit 64",
    ]))
    beside = Path(_halvorn.__file__).parent / "halvorn" / "gguf_to_onnx_runner.py"
    with pytest.raises(RuntimeError) as caught:
        _halvorn.convert_gguf_to_onnx("m.gguf", "m.onnx")
    if beside.exists():
        assert str(caught.value) == f"conversion process returned invalid output (stderr: {beside})"
    else:
        assert str(caught.value) == (f"gguf_to_onnx_runner.py not found {DASH} "
                                     "ensure halvorn is properly installed")
