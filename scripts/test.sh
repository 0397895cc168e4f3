#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the native GoogleTest suites
# through CTest, then pytest against the installed package.  One line per
# stage; the full logs are in build/logs/.  Any failure fails the script.
#
# With HALVORN_REQUIRE_REAL_LLAMA=1 (as CI runs it) the pinned llama.cpp
# programs are built first (or taken from their cache) and the tests that
# use them must run; otherwise they run only when the cache is already
# there, and skip with the reason when it is not.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stage.sh
jobs=$(nproc 2>/dev/null || echo 2)

stage "setup and build" setup.log env HALVORN_SETUP_TESTS=1 bash scripts/setup.sh

if [ "${HALVORN_REQUIRE_REAL_LLAMA:-0}" = 1 ] || bash scripts/build-llama-cpp.sh --no-build >/dev/null 2>&1; then
  stage "llama.cpp programs" llama-cpp.log \
    sh -c "bash scripts/build-llama-cpp.sh > '$logs/llama-cpp-bin'"
  HALVORN_LLAMA_BIN=$(cat "$logs/llama-cpp-bin")
  HALVORN_TINY_GGUF=$PWD/build/tiny-llama-f32.gguf
  export HALVORN_LLAMA_BIN HALVORN_TINY_GGUF
  stage "tiny model" tiny-model.log .venv/bin/python -c \
    "import sys; sys.path.insert(0, 'tests/python'); import tiny_model; tiny_model.write_tiny_llama('$HALVORN_TINY_GGUF')"
fi

stage "native tests" ctest.log \
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
grep -E "tests passed|tests failed" "$logs/ctest.log" | tail -n 1

stage "python tests" pytest.log .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
tail -n 1 "$logs/pytest.log"
