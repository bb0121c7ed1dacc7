#!/usr/bin/env bash
# Runs the test suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own environment (.venv-asan-3.X) and build
# directory. PYTHON picks the interpreter, as for scripts/test.sh. Every interpreter, the tests' subprocesses included, preloads the
# sanitizer runtime and uses the system allocator, so that use after free of
# Python objects shows up too. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export KEL_VENV_PREFIX=.venv-asan
export KEL_BUILD_SETTINGS="--config-settings=cmake.define.KEL_SANITIZE=ON --config-settings=build-dir=build/sanitize-{wheel_tag}"
source scripts/setup.sh

ASAN_LIB=$(${CXX:-g++} -print-file-name=libasan.so)
if ! [ -f "$ASAN_LIB" ]; then
  echo "no AddressSanitizer runtime found for ${CXX:-g++}" >&2
  exit 1
fi
export LD_PRELOAD="$ASAN_LIB"
# The interpreter keeps memory until exit on purpose: leaks are checked by tests/leak_check.py.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
"$VENV_PY" -m pytest -p no:cacheprovider "$@"
