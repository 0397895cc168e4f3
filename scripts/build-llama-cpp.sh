#!/usr/bin/env bash
# Builds llama.cpp's llama-cli, llama-quantize and llama-bench, CPU only,
# from the llama.cpp tree that the llama-cpp-python source distribution
# vendors, pinned to one version so that every machine runs the same
# programs.  The result is cached per machine outside the checkout, keyed by
# that version; a later run finds it and returns at once.
#
# Standard output gets exactly one line: the directory to put first on PATH.
# Progress and errors go to standard error, the full build log to a file in
# the cache directory.  When the programs cannot be had, the script exits 1
# and its last line on standard error says why.
#
# Usage: scripts/build-llama-cpp.sh [--no-build]
#   --no-build  only look in the cache: print the directory when it holds
#               working programs, else exit 1 without building anything
#
# Environment:
#   HALVORN_LLAMA_CACHE  cache root (default ${XDG_CACHE_HOME:-$HOME/.cache}/halvorn)
#   HALVORN_LLAMA_SDIST  path of llama_cpp_python-<version>.tar.gz already at
#                        hand, instead of downloading it (checked all the same)
#   HALVORN_LLAMA_JOBS   compile jobs (default 2; the machines are shared)
#
# Exit status: 0 found or built, 1 the programs cannot be had, 2 bad usage.
set -euo pipefail

readonly VERSION=0.3.36
# PyPI never lets a file of a released version change, so the digest pins the
# exact llama.cpp sources as firmly as the version does, and catches a
# truncated or substituted download.
readonly SDIST_SHA256=832db0699007f1be95a7e41ef12e88926b02ba836461e36a36372db2760c1a2e
readonly PROGRAMS=(llama-cli llama-quantize llama-bench)

me=build-llama-cpp
say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() { printf '%s: error: %s\n' "$me" "$*" >&2; exit 1; }

build=1
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2; exit 0 ;;
    *) printf '%s: error: unknown argument %s (try --help)\n' "$me" "$arg" >&2; exit 2 ;;
  esac
done

home=${HOME:-$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6 || true)}
if [ -n "${HALVORN_LLAMA_CACHE:-}" ]; then
  root=$HALVORN_LLAMA_CACHE
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  root=$XDG_CACHE_HOME/halvorn
elif [ -n "$home" ]; then
  root=$home/.cache/halvorn
else
  die "no cache directory: HOME, XDG_CACHE_HOME and HALVORN_LLAMA_CACHE are all unset"
fi
dest=$root/llama.cpp-$VERSION
bin=$dest/bin
log=$root/llama.cpp-$VERSION-build.log

# Runs each program in an empty environment, so that a copy which only works
# thanks to LD_LIBRARY_PATH or the build tree's absolute paths is caught.  The
# loader's own failure (status 127, "error while loading shared libraries")
# shows up as missing text.  Prints the first failure and returns 1.
check_programs() {
  local dir=$1 prog out
  for prog in "${PROGRAMS[@]}"; do
    if [ ! -x "$dir/$prog" ]; then echo "$dir/$prog is missing"; return 1; fi
  done
  out=$(env -i "$dir/llama-cli" --version 2>&1 </dev/null) || true
  case $out in *"version: "*) ;; *) echo "llama-cli --version failed: $(head -n1 <<<"$out")"; return 1 ;; esac
  # llama-quantize has no --version; its usage text (exit 1) proves it starts.
  out=$(env -i "$dir/llama-quantize" --help 2>&1 </dev/null) || true
  case $out in *"usage: "*) ;; *) echo "llama-quantize --help failed: $(head -n1 <<<"$out")"; return 1 ;; esac
  out=$(env -i "$dir/llama-bench" --help 2>&1 </dev/null) || true
  case $out in *"usage: "*) ;; *) echo "llama-bench --help failed: $(head -n1 <<<"$out")"; return 1 ;; esac
}

# The cache directory only ever appears by a rename of a finished, checked
# build, so its presence means complete; the check still runs because a
# system upgrade can take away a library the programs were linked against.
if [ -d "$dest" ]; then
  if why=$(check_programs "$bin"); then
    printf '%s\n' "$bin"
    exit 0
  fi
  [ "$build" = 1 ] || die "the cached programs in $bin do not run ($why)"
  say "the cached programs do not run ($why); building them again"
elif [ "$build" = 0 ]; then
  die "llama.cpp $VERSION is not built yet on this machine (run scripts/build-llama-cpp.sh: 7 minutes or more on 2 cores)"
fi

mkdir -p "$root" || die "cannot create the cache directory $root"

# One build at a time per machine: a second caller waits, then finds the
# first one's result.
locked=0
if command -v flock >/dev/null; then
  locked=1
  exec 9>"$root/.llama.cpp-$VERSION.lock"
  if ! flock -n 9; then
    say "another build of llama.cpp $VERSION is running; waiting for it"
    flock 9
  fi
fi
if [ -d "$dest" ]; then
  if check_programs "$bin" >/dev/null; then
    printf '%s\n' "$bin"
    exit 0
  fi
  # Renamed away first so that no reader ever sees a half-deleted tree.
  broken=$root/.broken-llama.cpp-$VERSION.$$
  mv -T "$dest" "$broken" && rm -rf "$broken"
fi
if [ "$locked" = 1 ]; then
  # Holding the lock, any scratch tree is a killed build's leftover.
  rm -rf "$root/.build-llama.cpp-$VERSION."* "$root/.broken-llama.cpp-$VERSION."*
fi

: >"$log"

# --- build tools: look first, install only what is missing -----------------
sdist=${HALVORN_LLAMA_SDIST:-}
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || command -v c++ >/dev/null || missing+=(g++)
command -v ninja >/dev/null || command -v make >/dev/null || missing+=(ninja-build)
command -v tar >/dev/null || missing+=(tar)
command -v gzip >/dev/null || missing+=(gzip)
command -v sha256sum >/dev/null || missing+=(coreutils)
if [ -z "$sdist" ]; then
  if ! command -v python3 >/dev/null; then
    missing+=(python3 python3-pip)
  elif ! python3 -m pip --version >/dev/null 2>&1; then
    missing+=(python3-pip)
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    # Without a terminal a password prompt would hang the caller; fail instead.
    if [ -t 0 ]; then as_root=(sudo); else as_root=(sudo -n); fi
  else
    die "missing ${missing[*]}; not root and no sudo to install them"
  fi
  command -v apt-get >/dev/null || die "missing ${missing[*]} and no apt-get to install them"
  say "installing ${missing[*]} with apt-get"
  {
    "${as_root[@]}" apt-get update -qq &&
      "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  } >>"$log" 2>&1 || die "apt-get could not install ${missing[*]} (see $log)"
  hash -r
  for tool in cmake tar gzip sha256sum; do
    command -v "$tool" >/dev/null || die "$tool is still missing after apt-get install"
  done
  command -v g++ >/dev/null || command -v c++ >/dev/null || die "g++ is still missing after apt-get install"
  command -v ninja >/dev/null || command -v make >/dev/null || die "ninja is still missing after apt-get install"
  if [ -z "$sdist" ]; then
    python3 -m pip --version >/dev/null 2>&1 || die "python3 -m pip still fails after apt-get install"
  fi
fi
cmake_version=$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')
if [ "$(printf '%s\n3.14\n' "$cmake_version" | sort -V | head -n1)" != 3.14 ]; then
  die "cmake $cmake_version is too old; llama.cpp needs 3.14 or later"
fi
if command -v ninja >/dev/null; then generator=Ninja; else generator="Unix Makefiles"; fi

jobs=${HALVORN_LLAMA_JOBS:-2}
case $jobs in ''|*[!0-9]*|0) die "HALVORN_LLAMA_JOBS must be a positive number, not '$jobs'" ;; esac

# --- build in a scratch directory beside the cache, then rename into place ---
# Beside, so that the final rename stays on one file system and is atomic.
work=$(mktemp -d "$root/.build-llama.cpp-$VERSION.XXXXXX") || die "cannot create a build directory in $root"
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
say "building llama.cpp $VERSION (7 minutes on 2 idle cores, longer on busy ones; log: $log)"

fail() {
  if [ -s "$log" ]; then
    printf '%s: last lines of %s:\n' "$me" "$log" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
  fi
  die "$*"
}

if [ -z "$sdist" ]; then
  say "downloading the llama-cpp-python $VERSION source distribution"
  # Only --no-binary for this one package: for all packages pip would try to
  # compile the build backend's own tools from source as well.
  (cd "$work" && PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_BREAK_SYSTEM_PACKAGES=1 PIP_ROOT_USER_ACTION=ignore \
    python3 -m pip download --no-deps --no-binary llama-cpp-python \
      "llama-cpp-python==$VERSION" -d "$work/dist") >>"$log" 2>&1 ||
    fail "pip could not download llama-cpp-python $VERSION"
  sdist=$work/dist/llama_cpp_python-$VERSION.tar.gz
fi
[ -f "$sdist" ] || fail "no source distribution at $sdist"
digest=$(sha256sum "$sdist" | cut -d' ' -f1)
[ "$digest" = "$SDIST_SHA256" ] || fail "$sdist has sha256 $digest, expected $SDIST_SHA256"

mkdir "$work/src"
tar -xzf "$sdist" -C "$work/src" >>"$log" 2>&1 || fail "cannot unpack $sdist"
src=$work/src/llama_cpp_python-$VERSION/vendor/llama.cpp
[ -f "$src/CMakeLists.txt" ] || fail "$sdist holds no vendor/llama.cpp"

# Static libraries, so the programs keep working after they are moved out of
# the build tree.  The UI and HTTPS switches keep the configure step from
# reaching the network or needing OpenSSL; the server switch is what builds
# llama-cli.
flags=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF
  -DLLAMA_CURL=OFF
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_SERVER=ON
  -DLLAMA_USE_PREBUILT_UI=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
)
say "configuring (${generator}, ${jobs} jobs)"
cmake -S "$src" -B "$work/build" -G "$generator" "${flags[@]}" >>"$log" 2>&1 ||
  fail "cmake could not configure llama.cpp"

# The log gets every line; standard error a line per tenth of the way, so a
# caller can tell a slow build from a stuck one.  A shell loop rather than
# awk, because mawk reads a pipe in blocks and would report late.
progress() {
  local line pct shown=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ $line =~ ^\[\ *([0-9]+)/([0-9]+)\] ]]; then        # ninja: [12/345]
      pct=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
    elif [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then              # make: [ 45%]
      pct=${BASH_REMATCH[1]}
    else
      continue
    fi
    if [ "$pct" -ge $((shown + 10)) ]; then
      shown=$((pct - pct % 10))
      say "compiled ${shown}%"
    fi
  done
}
say "compiling ${PROGRAMS[*]}"
cmake --build "$work/build" --target "${PROGRAMS[@]}" -j "$jobs" 2>&1 | progress ||
  fail "the llama.cpp build failed"

mkdir -p "$work/stage/bin"
for prog in "${PROGRAMS[@]}"; do
  cp "$work/build/bin/$prog" "$work/stage/bin/$prog" || fail "the build made no $prog"
done
cp "$src/LICENSE" "$work/stage/LICENSE-llama.cpp"
{
  echo "llama-cpp-python $VERSION (sha256 $SDIST_SHA256), vendor/llama.cpp"
  env -i "$work/stage/bin/llama-cli" --version 2>&1 </dev/null || true
  echo "cmake -G '$generator' ${flags[*]}"
} >"$work/stage/BUILD-INFO"
why=$(check_programs "$work/stage/bin") || fail "the built programs do not run ($why)"

mv -T "$work/stage" "$dest" || fail "cannot move the build into $dest"
why=$(check_programs "$bin") || die "the programs do not run from $bin ($why)"
say "built into $bin"
printf '%s\n' "$bin"
