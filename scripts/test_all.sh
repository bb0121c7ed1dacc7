#!/usr/bin/env bash
# Runs the test suite once with every supported interpreter this machine
# offers (3.9 to 3.13, from the PATH or pyenv), each in its own environment,
# and fails when any of them fails. Extra arguments go to pytest.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
if [ ${#KEL_PYTHONS[@]} -eq 0 ]; then
  echo "no supported Python found ($KEL_SUPPORTED_VERSIONS)" >&2
  exit 1
fi
failed=()
for python in "${KEL_PYTHONS[@]}"; do
  version=$(kel_version_of "$python")
  echo "=== Python $version"
  PYTHON=$version bash scripts/test.sh "$@" || failed+=("$version")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed on Python ${failed[*]}" >&2
  exit 1
fi
echo "passed on Python $(for p in "${KEL_PYTHONS[@]}"; do kel_version_of "$p"; done | tr '\n' ' ')"
