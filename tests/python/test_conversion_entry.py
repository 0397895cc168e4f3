"""convert_gguf_to_onnx / convert_onnx_to_gguf from Python: the request on
the runner's standard input, every rule by which its answer becomes a path
or an error, and the search for the runner script, step by step.

The fake runners run under a python3 on PATH that wraps this interpreter
with -S, so no installed halvorn can answer the search's `import halvorn`
unless a test puts one there.  The search-order tests run the module inside
a copy of the interpreter in a temporary directory, with the module copied
beside it, so that every step of the search points into the test's own
files whichever build or installation the tests run against.  One slow test
installs the working tree into a fresh virtual environment and converts
from an unrelated directory against that installation.
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import halvorn
import _halvorn

REPO = Path(__file__).resolve().parents[2]
DASH = "\u2014"
INVALID = "conversion process returned invalid output (stderr: {})"
NO_PATH = "conversion succeeded but no output_path was returned"
NO_PYTHON = f"required binary 'python3' was not found in PATH {DASH} install Python 3"
DIRECTIONS = {
    "gguf-to-onnx": ("convert_gguf_to_onnx", "gguf_to_onnx_runner.py"),
    "onnx-to-gguf": ("convert_onnx_to_gguf", "onnx_to_gguf_runner.py"),
}


def not_found(script):
    return f"{script} not found {DASH} ensure halvorn is properly installed"


def locate_program(script):
    return ("import halvorn, os; print(os.path.join(os.path.dirname(halvorn.__file__), "
            f"'{script}'))")


@pytest.fixture(params=DIRECTIONS.values(), ids=DIRECTIONS.keys())
def direction(request):
    """(function name, runner script name)."""
    return request.param


# --- fake programs -------------------------------------------------------------------------------


def write_python3(directory, log, interpreter=sys.executable, flags="-S", before=""):
    """A python3 that logs its command line ($0 first) one argument per
    line, a blank line after each run, then runs `interpreter`."""
    path = Path(directory) / "python3"
    path.write_text(f"#!/bin/sh\n{{ printf '%s\\n' \"$0\" \"$@\"; echo; }} >> {shlex.quote(str(log))}\n"
                    f"{before}exec {shlex.quote(str(interpreter))} {flags} \"$@\"\n")
    path.chmod(0o755)
    return path


def runs(log):
    """The logged command lines."""
    if not Path(log).exists():
        return []
    return [block.split("\n") for block in Path(log).read_text().split("\n\n") if block]


def write_runner(path, stdout=b'{"output_path": "out.onnx"}', stderr=b"", end="sys.exit(0)"):
    """A runner that logs what it was given (to $FAKE_RUNNER_LOG), prints
    `stdout` and `stderr`, then ends with `end`."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"""\
import json, os, signal, sys
request = sys.stdin.buffer.read()
log = os.environ.get("FAKE_RUNNER_LOG")
if log:
    with open(log, "w") as f:
        json.dump({{"argv": sys.argv, "request": request.decode(), "cwd": os.getcwd(),
                   "marker": os.environ.get("FAKE_MARKER")}}, f)
sys.stdout.buffer.write({bytes(stdout)!r})
sys.stderr.buffer.write({bytes(stderr)!r})
sys.stdout.flush()
sys.stderr.flush()
{end}
""")
    return path


class Env:
    def __init__(self, root: Path):
        self.root = root
        self.bin, self.home, self.work = root / "bin", root / "home", root / "work"
        self.dev = root / "dev"
        for d in (self.bin, self.home, self.work, self.dev):
            d.mkdir()
        self.python3_log = root / "python3.log"
        self.runner_log = root / "runner.json"

    def runner(self, script, **kwargs):
        """The runner, found under HALVORN_DEV_DIR."""
        return write_runner(self.dev / "python" / "halvorn" / script, **kwargs)


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path)
    write_python3(e.bin, e.python3_log)
    monkeypatch.setenv("PATH", str(e.bin))
    monkeypatch.setenv("HOME", str(e.home))
    monkeypatch.setenv("HALVORN_DEV_DIR", str(e.dev))
    monkeypatch.setenv("FAKE_RUNNER_LOG", str(e.runner_log))
    monkeypatch.delenv("PYTHONPATH", raising=False)
    monkeypatch.chdir(e.work)
    return e


def convert(function, *args):
    """("ok", path) or ("error", message)."""
    try:
        return "ok", getattr(halvorn, function)(*args)
    except RuntimeError as exc:
        return "error", str(exc)


# --- 1. the request and how the runner is started ------------------------------------------------


@pytest.mark.parametrize("input_path, output_path", [
    ("m.gguf", "m.onnx"),
    ('dir with "quotes"\\and\ttabs/\u00e9\u6a21\u578b.gguf', "\U0001f600\n.onnx"),
    ("", ""),
])
def test_request_and_runner_command_line(env, monkeypatch, direction, input_path, output_path):
    function, script = direction
    runner = env.runner(script)
    monkeypatch.setenv("FAKE_MARKER", "inherited")

    assert convert(function, input_path, output_path) == ("ok", "out.onnx")
    seen = json.loads(env.runner_log.read_text())
    expected = json.dumps({"input_path": input_path, "output_path": output_path},
                          separators=(",", ":"), ensure_ascii=False)
    if input_path == "m.gguf":
        assert expected == '{"input_path":"m.gguf","output_path":"m.onnx"}'
    assert seen["request"] == expected  # read to its end: standard input was closed
    assert seen["argv"] == [str(runner)]
    assert seen["cwd"] == str(env.work)
    assert seen["marker"] == "inherited"
    # The python3 found on PATH runs the script, with it as its one argument;
    # the development tree answered the search, so no `python3 -c` was asked.
    assert runs(env.python3_log) == [[str(env.bin / "python3"), str(runner)]]


# --- 2. the answer --------------------------------------------------------------------------------------

TRACEBACK = (b"  Traceback (most recent call last):\n    File \"runner.py\", line 1\n"
             b"ValueError: boom\n\n")

# (standard output, standard error, how the runner ends, outcome)
ANSWERS = {
    "path-despite-exit-1": (b'{"output_path": "out.onnx"}', b"", "sys.exit(1)", ("ok", "out.onnx")),
    "path-then-killed": (b'{"output_path": "out.onnx"}', b"",
                         "os.kill(os.getpid(), signal.SIGKILL)", ("ok", "out.onnx")),
    "error-wins-over-path": (b'{"error": "bad magic", "output_path": "x"}', b"", "sys.exit(0)",
                             ("error", "bad magic")),
    "error-null-path-given": (b'{"error": null, "output_path": "p"}', b"", "sys.exit(0)",
                              ("ok", "p")),
    "path-null": (b'{"output_path": null}', b"", "sys.exit(0)", ("error", NO_PATH)),
    "empty-object": (b"{}", b"", "sys.exit(0)", ("error", NO_PATH)),
    "only-unknown-keys": (b'{"path": "x", "message": "y"}', b"", "sys.exit(0)", ("error", NO_PATH)),
    "unknown-keys-ignored": (b'{"extra": {"deep": [1, {"x": null}]}, "output_path": "p", "n": 1.5}',
                             b"", "sys.exit(0)", ("ok", "p")),
    "white-space-around": (b'\n\t {"output_path":"p"} \r\n\n', b"", "sys.exit(0)", ("ok", "p")),
    "escapes-and-unicode": (b'{"output_path": "\\u00e9/\xe6\xa8\xa1\\n.onnx"}', b"", "sys.exit(0)",
                            ("ok", "\u00e9/\u6a21\n.onnx")),
    "empty-path": (b'{"output_path": ""}', b"", "sys.exit(0)", ("ok", "")),
    "empty-error": (b'{"error": ""}', b"", "sys.exit(0)", ("error", "")),
    "error-only": (b'{"error": "input is not a GGUF file"}', b"", "sys.exit(1)",
                   ("error", "input is not a GGUF file")),
    "nothing-but-a-traceback": (b"", TRACEBACK, "sys.exit(1)",
                                ("error", INVALID.format(TRACEBACK.decode().strip()))),
    "nothing-at-all": (b"", b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "progress-line-first": (b'converting...\n{"output_path": "p"}', b"note\n", "sys.exit(0)",
                            ("error", INVALID.format("note"))),
    "two-values": (b'{"output_path": "a"}\n{"output_path": "b"}', b"", "sys.exit(0)",
                   ("error", INVALID.format(""))),
    "path-is-a-number": (b'{"output_path": 5}', b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "path-is-true": (b'{"output_path": true}', b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "error-is-a-list": (b'{"error": ["x"]}', b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "key-twice": (b'{"output_path": "a", "output_path": "b"}', b"", "sys.exit(0)",
                  ("error", INVALID.format(""))),
    "a-bare-string": (b'"out.onnx"', b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "null": (b"null", b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "cut-short": (b'{"output_path": "p"', b"", "sys.exit(0)", ("error", INVALID.format(""))),
    "invalid-utf8-in-the-answer": (b'{"output_path": "\xff"}', b"", "sys.exit(0)",
                                   ("error", INVALID.format(""))),
    "invalid-utf8-in-stderr": (b"", b"bad \xff byte\n", "sys.exit(1)",
                               ("error", INVALID.format("bad \ufffd byte"))),
}


@pytest.mark.parametrize("stdout, stderr, end, outcome", ANSWERS.values(), ids=ANSWERS.keys())
def test_answer_becomes_a_path_or_an_error(env, direction, stdout, stderr, end, outcome):
    function, script = direction
    env.runner(script, stdout=stdout, stderr=stderr, end=end)
    assert convert(function, "in", "out") == outcome


def test_runner_that_raises_shows_its_traceback(env, direction):
    function, script = direction
    env.runner(script, stdout=b"", end="raise ValueError('boom')")
    kind, message = convert(function, "in", "out")
    assert kind == "error"
    prefix = "conversion process returned invalid output (stderr: Traceback (most recent call last):"
    assert message.startswith(prefix), message
    assert message.endswith("ValueError: boom)")


# --- 3. failures before the runner answers -------------------------------------------------------


def test_without_python3_nothing_runs(env, direction):
    function, script = direction
    env.runner(script)
    (env.bin / "python3").unlink()
    kind, message = convert(function, "in", "out")
    assert kind == "error" and message.startswith(NO_PYTHON), message
    assert not env.runner_log.exists()


def test_python3_that_cannot_start(env, direction):
    function, script = direction
    env.runner(script)
    (env.bin / "python3").write_text("#!/nonexistent/interpreter\n")
    assert convert(function, "in", "out") == (
        "error", "failed to spawn conversion process: No such file or directory")


# --- 4. the real runners through the module --------------------------------------------------------


def test_real_runners_convert_there_and_back(env, monkeypatch):
    pytest.importorskip("numpy")
    pytest.importorskip("onnx")
    pytest.importorskip("gguf")
    import tiny_model

    write_python3(env.bin, env.python3_log, flags="")  # the runners need the site packages
    monkeypatch.setenv("HALVORN_DEV_DIR", str(REPO))
    tiny_model.write_tiny_llama(env.work / "tiny.gguf")

    onnx_path = halvorn.convert_gguf_to_onnx("tiny.gguf", "tiny.onnx")
    assert os.path.isabs(onnx_path) and os.path.samefile(onnx_path, env.work / "tiny.onnx")
    gguf_path = halvorn.convert_onnx_to_gguf("tiny.onnx", "back.gguf")
    assert os.path.isabs(gguf_path) and os.path.samefile(gguf_path, env.work / "back.gguf")
    assert halvorn.analyze_model(gguf_path)["architecture"] == "llama"
    assert [run[1] for run in runs(env.python3_log)] == [
        str(REPO / "python" / "halvorn" / "gguf_to_onnx_runner.py"),
        str(REPO / "python" / "halvorn" / "onnx_to_gguf_runner.py")]

    # A runner's own error answer reaches Python unchanged, not as invalid output.
    (env.work / "bad.gguf").write_bytes(b"not a model")
    kind, message = convert("convert_gguf_to_onnx", "bad.gguf", "bad.onnx")
    assert kind == "error" and message and not message.startswith(INVALID.format("")[:40])


# --- 5. where the runner script is looked for --------------------------------------------------------

CHILD = """\
import json, os, sys
sys.path.insert(0, sys.argv[2])
import _halvorn
if os.environ.get("REMOVE_CWD"):
    os.rmdir(os.getcwd())
try:
    print(json.dumps(["ok", getattr(_halvorn, sys.argv[1])("in", "out")]))
except RuntimeError as exc:
    print(json.dumps(["error", str(exc)]))
"""


class Search:
    """A copied interpreter (its directory is step 1's base), the module
    copied into site/ (step 5 looks beside it), a working directory three
    levels below work/ (step 2), HALVORN_DEV_DIR two levels below dev/
    (step 3) and a python3 that imports halvorn from pkg/ (step 4)."""

    def __init__(self, root: Path, script: str):
        self.root, self.script = root, script
        self.exe = root / "exe" / "bin" / "interpreter"
        self.exe.parent.mkdir(parents=True)
        shutil.copy2(os.path.realpath(sys.executable), self.exe)
        self.site = root / "site"
        self.site.mkdir()
        shutil.copy2(_halvorn.__file__, self.site)
        self.bin, self.home, self.pkg = root / "bin", root / "home", root / "pkg"
        for d in (self.bin, self.home, self.pkg):
            d.mkdir()
        self.log = root / "python3.log"
        write_python3(self.bin, self.log, before=f"PYTHONPATH={shlex.quote(str(self.pkg))} ")
        self.cwd = root / "work" / "a" / "b" / "c"
        self.cwd.mkdir(parents=True)
        self.dev = root / "dev" / "x" / "y"
        self.dev.mkdir(parents=True)
        self.env = {"PATH": str(self.bin), "HOME": str(self.home), "HALVORN_DEV_DIR": str(self.dev),
                    "PYTHONHOME": os.pathsep.join([sys.base_prefix, sys.base_exec_prefix])}

    def candidate(self, step):
        return {
            1: self.exe.parent / "python" / "halvorn" / self.script,
            2: self.root / "work" / "python" / "halvorn" / self.script,
            3: self.root / "dev" / "python" / "halvorn" / self.script,
            4: self.pkg / "halvorn" / self.script,
            5: self.site / "halvorn" / self.script,
        }[step]

    def place(self, step, path=None):
        """A runner at the step's candidate (or at `path`) that answers with
        the step's name."""
        path = path or self.candidate(step)
        write_runner(path, stdout=json.dumps({"output_path": f"step {step}"}).encode())
        if step == 4:
            (self.pkg / "halvorn" / "__init__.py").touch()
        return path

    def run(self, function, cwd=None, **env):
        self.log.unlink(missing_ok=True)
        done = subprocess.run([str(self.exe), "-S", "-c", CHILD, function, str(self.site)],
                              cwd=cwd or self.cwd, env={**self.env, **env}, capture_output=True)
        assert done.returncode == 0, done.stderr.decode()
        return tuple(json.loads(done.stdout))

    def asked_package(self):
        return [run[1:] for run in runs(self.log) if run[1:2] == ["-c"]]


@pytest.fixture
def search(tmp_path, direction):
    return Search(tmp_path, direction[1])


def test_search_order(search, direction):
    function, script = direction
    for step in range(1, 6):
        search.place(step)
    for step in range(1, 6):
        assert search.run(function) == ("ok", f"step {step}")
        # Only when the first three steps found nothing is the package asked,
        # with exactly this program.
        assert search.asked_package() == ([["-c", locate_program(script)]] if step >= 4 else [])
        search.candidate(step).unlink()
    assert search.run(function) == ("error", not_found(script))


@pytest.mark.parametrize("depth, found", [(0, True), (3, True), (5, True), (6, False)])
def test_working_directory_and_five_ancestors(search, direction, depth, found):
    function, script = direction
    search.place(2)
    cwd = search.root / "work" / Path(*[f"d{i}" for i in range(depth)])
    cwd.mkdir(parents=True, exist_ok=True)
    assert search.run(function, cwd=cwd) == (("ok", "step 2") if found else
                                              ("error", not_found(script)))


@pytest.mark.parametrize("depth, found", [(0, True), (4, True), (5, False)])
def test_development_directory_and_four_ancestors(search, direction, depth, found):
    function, script = direction
    search.place(3)
    dev = search.root / "dev" / Path(*[f"d{i}" for i in range(depth)])
    dev.mkdir(parents=True, exist_ok=True)
    assert search.run(function, HALVORN_DEV_DIR=str(dev)) == (
        ("ok", "step 3") if found else ("error", not_found(script)))


@pytest.mark.parametrize("removed", [False, True])
def test_working_directory_that_is_gone_is_passed_over(search, direction, removed):
    function, _ = direction
    search.place(2)
    search.place(3)
    gone = search.cwd / "gone"
    gone.mkdir()
    outcome = search.run(function, cwd=gone, **({"REMOVE_CWD": "1"} if removed else {}))
    assert outcome == ("ok", "step 3" if removed else "step 2")
    assert gone.exists() != removed


def test_dangling_link_is_passed_over(search, direction):
    function, _ = direction
    search.candidate(2).parent.mkdir(parents=True)
    os.symlink(search.root / "nowhere.py", search.candidate(2))
    search.place(3)
    assert search.run(function) == ("ok", "step 3")


def test_development_directory_that_is_not_unicode_is_ignored(search, direction):
    function, script = direction
    dev = os.fsencode(search.root) + b"/dev\xff"
    runner = dev + b"/python/halvorn/" + script.encode()
    search.place(3, Path(os.fsdecode(runner)))
    assert os.path.exists(runner)
    env = {k.encode(): v.encode() for k, v in search.env.items()}
    env[b"HALVORN_DEV_DIR"] = dev
    done = subprocess.run([str(search.exe), "-S", "-c", CHILD, function, str(search.site)],
                          cwd=search.cwd, env=env, capture_output=True)
    assert json.loads(done.stdout) == ["error", not_found(script)], done.stderr.decode()


@pytest.mark.parametrize("package", ["importable", "without-the-script", "not-importable"])
def test_installed_package_step(search, direction, package):
    function, script = direction
    if package == "importable":
        search.place(4)
    elif package == "without-the-script":
        (search.pkg / "halvorn").mkdir()
        (search.pkg / "halvorn" / "__init__.py").touch()
    found = package == "importable"
    assert search.run(function) == (("ok", "step 4") if found else ("error", not_found(script)))
    assert search.asked_package() == [["-c", locate_program(script)]]


def test_package_beside_the_module_when_python3_is_another_interpreter(search, direction):
    function, _ = direction
    search.place(5)
    assert search.run(function) == ("ok", "step 5")
    assert search.asked_package()  # python3 was asked first and could not import halvorn


# --- 6. an installed package, used from an unrelated directory -------------------------------------


@pytest.mark.slow
def test_installed_package_from_an_unrelated_directory(tmp_path):
    """pip-installs the working tree into a fresh virtual environment (a full
    build of the extension: minutes), then converts a tiny model from a
    directory that has nothing to do with the source tree."""
    pytest.importorskip("numpy")
    pytest.importorskip("onnx")
    pytest.importorskip("gguf")
    import tiny_model

    clean = {k: v for k, v in os.environ.items()
             if k not in ("PYTHONPATH", "HALVORN_DEV_DIR", "HALVORN_BUILD_DIR", "PYTHONHOME")}
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=clean)
    python = venv / "bin" / "python"
    done = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-deps", "--quiet",
         f"--config-settings=build-dir={tmp_path / 'build'}", str(REPO)],
        env={**clean, "CMAKE_BUILD_PARALLEL_LEVEL": "2"}, cwd=tmp_path, capture_output=True,
        text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             env=clean, capture_output=True, text=True, check=True).stdout.strip()
    # The runners' own dependencies come from this interpreter's packages,
    # after the new environment's (whose halvorn comes first).
    (Path(purelib) / "runner_dependencies.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    installed = Path(purelib) / "halvorn"

    elsewhere = tmp_path / "elsewhere" / "deep"
    elsewhere.mkdir(parents=True)
    tiny_model.write_tiny_llama(elsewhere / "tiny.gguf")
    bin_dir, log = tmp_path / "bin", tmp_path / "python3.log"
    bin_dir.mkdir()
    env = {**clean, "PATH": str(bin_dir), "HOME": str(tmp_path)}
    program = ("import halvorn, sys; "
               "print(getattr(halvorn, sys.argv[1])(sys.argv[2], sys.argv[3]))")

    def run(*args):
        log.unlink(missing_ok=True)
        done = subprocess.run([str(python), "-c", program, *args], cwd=elsewhere, env=env,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    # python3 on PATH is the environment's own: the package answers `python3 -c`.
    write_python3(bin_dir, log, interpreter=python, flags="")
    onnx_path = run("convert_gguf_to_onnx", "tiny.gguf", "tiny.onnx")
    assert os.path.samefile(onnx_path, elsewhere / "tiny.onnx")
    assert [run[1:] for run in runs(log)] == [
        ["-c", locate_program("gguf_to_onnx_runner.py")],
        [str(installed / "gguf_to_onnx_runner.py")]]

    # python3 on PATH cannot import halvorn: the package beside the module answers.
    write_python3(bin_dir, log, interpreter=python, flags="", before='[ "$1" = -c ] && exit 1\n')
    gguf_path = run("convert_onnx_to_gguf", "tiny.onnx", "back.gguf")
    assert os.path.samefile(gguf_path, elsewhere / "back.gguf")
    assert [run[1:] for run in runs(log)][-1] == [str(installed / "onnx_to_gguf_runner.py")]
