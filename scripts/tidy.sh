#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over src/. Installs
# clang-tidy from the system's packages when it is missing and we may.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
if ! command -v clang-tidy >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y -q clang-tidy >/dev/null
  else
    echo "clang-tidy is not installed" >&2
    exit 1
  fi
fi
cmake -S . -B build/tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DSKBUILD_PROJECT_NAME=kel_secrets -DPython_EXECUTABLE="$PWD/$VENV_PY" >/dev/null
clang-tidy --quiet -p build/tidy src/*/*.cpp
echo "clang-tidy: clean"
