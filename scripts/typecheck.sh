#!/usr/bin/env bash
# Type checks of the Python side:
#  1. mypy's stubtest compares python/_halvorn.pyi, the stub of the native
#     module, with the built module itself (names, signatures, defaults);
#  2. mypy checks the halvorn package, strictly, against that stub.
#
# Usage: scripts/typecheck.sh [BUILD_DIR]
#   BUILD_DIR  a CMake build tree with the extension (its python/ holds
#              _halvorn*.so); default: the module installed in .venv.
# Installs mypy into the interpreter's environment when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-.venv/bin/python}
if ! "$python" -c 'import mypy' 2>/dev/null; then
  echo "typecheck: installing mypy"
  "$python" -m pip install -q mypy
fi
if [ $# -gt 0 ]; then
  export PYTHONPATH="$1/python${PYTHONPATH:+:$PYTHONPATH}"
fi
"$python" -c 'import _halvorn' || {
  echo "typecheck: the native module cannot be imported (build it, or pass BUILD_DIR)" >&2
  exit 1
}

export MYPYPATH=python
echo "typecheck: stubtest _halvorn ($("$python" -c 'import _halvorn; print(_halvorn.__file__)'))"
"$python" -m mypy.stubtest _halvorn
echo "typecheck: mypy python/halvorn"
"$python" -m mypy
