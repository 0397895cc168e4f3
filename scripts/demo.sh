#!/usr/bin/env bash
# The first run on a fresh machine: installs what is missing (system
# packages, a virtual environment in .venv with halvorn built and installed
# into it), then plans the bundled sample, a model file that carries the
# metadata of an 8-billion-parameter llama model and no weights.
#
#   bash scripts/demo.sh [OPTIONS]   # options go to `halvorn optimize`
#
# The setup's output is in build/logs/setup.log; what follows is halvorn's:
# its progress on standard error, then the plan and the command to run it.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=build/logs
mkdir -p "$logs"

start=$SECONDS
printf '%-24s' "setup and build"
if bash scripts/setup.sh >"$logs/setup.log" 2>&1; then
  echo "ok ($((SECONDS - start)) s)"
else
  echo "FAILED ($((SECONDS - start)) s), log: $logs/setup.log"
  tail -n 40 "$logs/setup.log"
  exit 1
fi

echo "\$ halvorn optimize samples/llama-3.1-8b.gguf${*:+ $*}"
exec .venv/bin/halvorn optimize samples/llama-3.1-8b.gguf "$@"
