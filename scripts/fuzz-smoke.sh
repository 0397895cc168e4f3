#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly over its
# seed corpus: a smoke check that the readers survive mutated input and
# keep their properties.  Two targets run at a time (HALVORN_FUZZ_JOBS to
# change it); a target that finds something fails the run, and the input
# is left in build/fuzz/artifacts-<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${HALVORN_FUZZ_JOBS:-2}

HALVORN_WITH_FUZZ=1 bash scripts/setup.sh
CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVORN_BUILD_FUZZERS=ON -DHALVORN_BUILD_EXTENSION=OFF >/dev/null
targets=()
for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build build/fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

run_target() {
  local target=$1 name=${1%_fuzzer}
  mkdir -p "build/fuzz/corpus-$name" "build/fuzz/artifacts-$name"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts-$name/" \
    "build/fuzz/corpus-$name" "fuzz/seeds/$name" >"build/fuzz/log-$name.txt" 2>&1
}

failed=()
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    echo "fuzz: ${target%_fuzzer} for ${seconds}s"
    run_target "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    name=${batch[i]%_fuzzer}
    status=0
    wait "${pids[i]}" || status=$?
    echo "--- $name"
    if [ "$status" -eq 0 ]; then
      grep -E '^#[0-9]+ +DONE|^stat::' "build/fuzz/log-$name.txt" || true
    else
      tail -n 40 "build/fuzz/log-$name.txt"
      failed+=("$name")
    fi
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under build/fuzz/artifacts-*/)" >&2
  exit 1
fi
