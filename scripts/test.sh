#!/usr/bin/env bash
# Builds the extension, installs it with its dependencies in a virtual
# environment of the interpreter's own and runs the tests. Extra arguments go
# to pytest.
#
#   PYTHON   the interpreter to build for: 3.9 ... 3.13, a command or a path
#            (default: python3 when supported, else the newest supported one)
#   VENV     the virtual environment to use or create (default: .venv-3.X)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

"$VENV_PY" -m pytest "$@"
