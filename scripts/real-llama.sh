# Sourced (after scripts/stage.sh) by the scripts that run the native tests.
# `use_real_llama` takes the pinned llama.cpp programs and the tiny model
# that the real-tool tests read, and exports HALVORN_LLAMA_BIN and
# HALVORN_TINY_GGUF.  With HALVORN_REQUIRE_REAL_LLAMA=1 (as CI runs) the
# programs are built when the cache lacks them; otherwise they are used
# only when already cached, and those tests skip with the reason.
use_real_llama() {
  if [ "${HALVORN_REQUIRE_REAL_LLAMA:-0}" != 1 ] &&
     ! bash scripts/build-llama-cpp.sh --no-build >/dev/null 2>&1; then
    return 0
  fi
  stage "llama.cpp programs" llama-cpp.log \
    sh -c "bash scripts/build-llama-cpp.sh > '$logs/llama-cpp-bin'"
  HALVORN_LLAMA_BIN=$(cat "$logs/llama-cpp-bin")
  HALVORN_TINY_GGUF=$PWD/build/tiny-llama-f32.gguf
  export HALVORN_LLAMA_BIN HALVORN_TINY_GGUF
  # Written afresh where the package's environment is at hand, so that it
  # follows the generator; a sanitizer run on its own reuses the last one.
  if [ -x .venv/bin/python ] || [ ! -s "$HALVORN_TINY_GGUF" ]; then
    stage "tiny model" tiny-model.log .venv/bin/python -c \
      "import sys; sys.path.insert(0, 'tests/python'); import tiny_model; tiny_model.write_tiny_llama('$HALVORN_TINY_GGUF')"
  fi
}
