# Sourced by the test scripts: `stage NAME LOG COMMAND...` runs COMMAND with
# its output in build/logs/LOG and prints one line with the outcome and the
# time taken; on failure it shows the log's end and exits.
logs=build/logs
mkdir -p "$logs"

stage() {
  local name=$1 log=$logs/$2 start=$SECONDS
  shift 2
  printf '%-24s' "$name"
  if "$@" >"$log" 2>&1; then
    echo "ok ($((SECONDS - start)) s)"
  else
    echo "FAILED ($((SECONDS - start)) s), log: $log"
    tail -n 60 "$log"
    exit 1
  fi
}
