#!/usr/bin/env bash
# Builds and installs the module, then runs the benchmarks (bench/bench.py,
# then the record store: bench/store.py).
# Extra arguments go to the benchmark script (--quick for fewer repeats).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
"$VENV_PY" bench/bench.py "$@"
"$VENV_PY" bench/store.py "$@"
