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
. scripts/real-llama.sh
jobs=$(nproc 2>/dev/null || echo 2)

stage "setup and build" setup.log env HALVORN_SETUP_TESTS=1 bash scripts/setup.sh

use_real_llama

stage "native tests" ctest.log \
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
grep -E "tests passed|tests failed" "$logs/ctest.log" | tail -n 1

stage "python tests" pytest.log .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
tail -n 1 "$logs/pytest.log"
