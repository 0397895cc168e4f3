"""The package as a user installs it: ``pip wheel .``, the wheel installed
with its runner extras into a fresh virtual environment, and the installed
``halvorn`` run by its full path from a directory unrelated to the
checkout, with PATH holding only the system directories (so neither the
checkout, nor HALVORN_DEV_DIR, nor an activated environment can help).

The wheel is built once per test session.  The build tree is build/release,
which scripts/setup.sh builds for the development install, so after setup
the wheel costs no compilation; HALVORN_WHEEL_BUILD_DIR names another tree.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "samples" / "llama-3.1-8b.gguf"
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
# Compiling the extension from nothing takes minutes on two cores.
BUILD_TIMEOUT_S = 3600


def run(argv, cwd, timeout=600, **env):
    environ = {"PATH": SYSTEM_PATH, "HOME": env.pop("HOME"), "LC_ALL": "C.UTF-8", **env}
    return subprocess.run([str(a) for a in argv], cwd=cwd, env=environ, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=timeout)


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """A fresh virtual environment with the wheel installed; its root."""
    root = tmp_path_factory.mktemp("wheel")
    build_dir = os.environ.get("HALVORN_WHEEL_BUILD_DIR", str(REPO / "build" / "release"))
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(root / "dist"),
         f"--config-settings=build-dir={build_dir}", str(REPO)],
        capture_output=True, text=True, timeout=BUILD_TIMEOUT_S, stdin=subprocess.DEVNULL)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    (wheel,) = (root / "dist").glob("halvorn-*.whl")

    venv = root / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True,
                          text=True, timeout=600)
    assert made.returncode == 0, made.stderr
    pip = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q",
                          f"{wheel}[runners]"], capture_output=True, text=True, timeout=1800,
                         stdin=subprocess.DEVNULL)
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]
    return wheel, venv


@pytest.fixture
def place(tmp_path):
    """An unrelated working directory and home."""
    (tmp_path / "home").mkdir()
    (tmp_path / "elsewhere").mkdir()
    return tmp_path


def site_packages(venv: Path) -> Path:
    (found,) = venv.glob("lib/python*/site-packages")
    return found


def test_the_wheel_carries_the_package_its_scripts_and_its_types(installed):
    wheel, _ = installed
    names = set(zipfile.ZipFile(wheel).namelist())
    for name in ("halvorn/__init__.py", "halvorn/cli.py", "halvorn/py.typed",
                 "halvorn/onnx_runner.py", "halvorn/gguf_to_onnx_runner.py",
                 "halvorn/onnx_to_gguf_runner.py", "halvorn/_conversion/protocol.py",
                 "_halvorn-stubs/__init__.pyi"):
        assert name in names, name
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert f"_halvorn{suffix}" in names


def test_installed_optimize_plans_the_sample_from_anywhere(installed, place):
    _, venv = installed
    model = place / "elsewhere" / "model.gguf"
    shutil.copy(SAMPLE, model)
    done = run([venv / "bin" / "halvorn", "optimize", "model.gguf", "--json"],
               place / "elsewhere", HOME=str(place / "home"))
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert answer["model_path"] == "model.gguf"
    assert answer["config"]["runtime"] in ("LlamaCpp", "Ollama")
    assert "[Stage 2/4] Model: workload=Balanced, params=8.0B" in done.stderr

    version = run([venv / "bin" / "halvorn", "--version"], place, HOME=str(place / "home"))
    assert version.stdout == "halvorn 0.1.0\n"


def test_installed_conversion_finds_its_scripts_and_packages(installed, place):
    # The system python3 on PATH need not have gguf, numpy or onnx: the
    # command line lends the module the environment's own interpreter.
    from tiny_model import write_tiny_llama

    _, venv = installed
    work = place / "elsewhere"
    write_tiny_llama(work / "tiny.gguf")
    home = str(place / "home")
    done = run([venv / "bin" / "halvorn", "convert", "tiny.gguf", "tiny.onnx"], work, HOME=home)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{work / 'tiny.onnx'}\n"
    back = run([venv / "bin" / "halvorn", "convert", "tiny.onnx", "back.gguf", "--json"], work,
               HOME=home)
    assert back.returncode == 0, back.stderr
    assert json.loads(back.stdout)["output_path"] == str(work / "back.gguf")


def test_installed_measurement_finds_the_onnx_runner(installed, place):
    # A ceiling below every estimate makes the module measure with
    # onnx_runner.py, which it finds beside its installed self.
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    _, venv = installed
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8])])
    work = place / "elsewhere"
    onnx.save(helper.make_model(graph), str(work / "relu.onnx"))
    done = run([venv / "bin" / "halvorn", "optimize", "relu.onnx", "--latency", "5", "--json"],
               work, HOME=str(place / "home"))
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert answer["figures"] == "measurement"
    assert answer["config"]["runtime"] == "OnnxRuntime"
    assert answer["metrics"]["latency_ms"] <= 5


def test_installed_types_reach_a_type_checker(installed, tmp_path):
    pytest.importorskip("mypy")
    _, venv = installed
    user = tmp_path / "user.py"
    user.write_text("import halvorn, _halvorn\n"
                    "reveal_type(halvorn.optimize('m.gguf', 'gguf').tokens_per_sec)\n"
                    "reveal_type(_halvorn.analyze_model('m.gguf')['param_count'])\n")
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                              "--python-executable", str(venv / "bin" / "python"), str(user)],
                             capture_output=True, text=True, cwd=tmp_path, timeout=600,
                             env={**os.environ, "MYPYPATH": ""})
    # Without the installed types both would be Any.
    revealed = re.findall(r'Revealed type is "([^"]+)"', checked.stdout)
    assert [t.replace("builtins.", "") for t in revealed] == ["float", "int | None"], \
        checked.stdout
