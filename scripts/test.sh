#!/usr/bin/env bash
# Builds the extension for CPython 3.9, installs it with its dependencies in a
# virtual environment and runs the tests. Extra arguments go to pytest.
#
#   PYTHON   the interpreter to build for (default: python3.9 on PATH, else pyenv's 3.9)
#   VENV     the virtual environment to use or create (default: .venv)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

"$VENV_PY" -m pytest "$@"
