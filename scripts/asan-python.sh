#!/usr/bin/env bash
# Runs the Python suite against the extension built with AddressSanitizer
# and UndefinedBehaviorSanitizer (build/asan-ext).  Any sanitizer report
# aborts the process that made it and fails the test that ran it.
#
# The interpreter is not instrumented, so the ASan runtime must be loaded
# before anything else.  Preloading it through LD_PRELOAD reaches only the
# children that inherit our environment, and the tests start many child
# interpreters with environments of their own.  So the suite runs under a
# tiny interpreter launcher instead (build/asan-ext/venv/bin/python3: the
# CPython main program linked with the sanitizer runtimes, set up as a view
# of .venv): the runtime comes first in every process it starts, child
# interpreters included, and the sanitizer options are compiled into it.
# Leak checking is off because the interpreter keeps memory until exit by
# design.  The C++ runtime is loaded at start too, so that ASan can follow
# exceptions thrown by the C++ libraries the runners use.  Python's own
# allocator is bypassed in the test process, so that ASan sees the objects
# the extension reads and writes.
#
# Too slow for every CI run; run it after changing the bindings, the readers
# or the process helpers.  Arguments go to pytest (default: the whole suite
# but the wheel test, which builds and installs a separate, uninstrumented
# module).  Logs are build/logs/asan-ext-build.log and asan-python.log.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan-ext
logs=build/logs
mkdir -p "$logs"
jobs=${HALVORN_JOBS:-2}
cxx=${CXX:-g++}
start=$SECONDS

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_BUILD_TESTS=OFF \
  -DHALVORN_BUILD_EXTENSION=ON -DHALVORN_SANITIZE=address,undefined >"$logs/asan-ext-build.log"
cmake --build "$build" -j "$jobs" >>"$logs/asan-ext-build.log"

# The launcher, beside a pyvenv.cfg and a lib/ that are those of .venv, so
# that it finds the same packages.
venv=$PWD/$build/venv
mkdir -p "$venv/bin"
cp .venv/pyvenv.cfg "$venv/pyvenv.cfg"
ln -sfn "$PWD/.venv/lib" "$venv/lib"
eval "$(.venv/bin/python - <<'EOF'
import shlex, sysconfig as s
v = s.get_config_var
print(f"py_include={shlex.quote(s.get_paths()['include'])}")
print(f"py_libdir={shlex.quote(v('LIBDIR'))}")
print(f"py_lib=python{v('LDVERSION') or v('VERSION')}")
print(f"py_syslibs={shlex.quote(' '.join(filter(None, [v('LIBS'), v('SYSLIBS')])))}")
EOF
)"
cat >"$build/asan_python.cpp" <<'EOF'
#include <Python.h>

// Read by the sanitizer runtimes at start, in every process this launcher
// becomes, whatever environment it was given.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:abort_on_error=1:strict_string_checks=1:"
         "detect_stack_use_after_return=1";
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
EOF
# shellcheck disable=SC2086  # the system libraries are separate words
"$cxx" -O1 -g -fsanitize=address,undefined -I"$py_include" "$build/asan_python.cpp" \
  -o "$venv/bin/python3" -Wl,--no-as-needed -L"$py_libdir" -Wl,-rpath,"$py_libdir" \
  -l"$py_lib" $py_syslibs -Wl,--export-dynamic
ln -sfn python3 "$venv/bin/python"  # the names a virtual environment gives it
ln -sfn python3 "$venv/bin/$py_lib"
echo "asan extension and interpreter built ($((SECONDS - start)) s)"

if [ "$#" -eq 0 ]; then
  set -- tests/python --ignore=tests/python/test_wheel_install.py
fi

tests_start=$SECONDS
status=0
env PYTHONMALLOC=malloc PYTHONPATH="$build/python:python" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -rfEs "$@" >"$logs/asan-python.log" 2>&1 ||
  status=$?
tail -n 1 "$logs/asan-python.log"
if grep -nE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" \
  "$logs/asan-python.log"; then
  status=1
fi
echo "python suite under asan: $([ "$status" -eq 0 ] && echo ok || echo FAILED)" \
  "($((SECONDS - tests_start)) s), log: $logs/asan-python.log"
exit "$status"
