# Sourced by the scripts: finds Python 3.9, makes the virtual environment in
# $VENV (default .venv) once, installs the build and test tools, the stand-in
# record library and this package into it, and sets VENV_PY and VENV_BIN.

find_python39() {
  local candidate
  if [ -n "${PYTHON:-}" ]; then
    echo "$PYTHON"
    return
  fi
  if command -v python3.9 >/dev/null 2>&1 && python3.9 -c '' >/dev/null 2>&1; then
    command -v python3.9
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    candidate=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.9(\.[0-9]+)?$' | sort -V | tail -n 1)
    if [ -n "$candidate" ] && [ -x "$(pyenv root)/versions/$candidate/bin/python3.9" ]; then
      echo "$(pyenv root)/versions/$candidate/bin/python3.9"
      return
    fi
  fi
  echo "No Python 3.9 found: set PYTHON, put python3.9 on PATH, or install 3.9 with pyenv." >&2
  return 1
}

VENV=${VENV:-.venv}
VENV_PY="$VENV/bin/python"
if ! [ -x "$VENV_PY" ] || ! "$VENV_PY" -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
  PY39=$(find_python39)
  rm -rf "$VENV"
  "$PY39" -m venv "$VENV"
fi
# The build tools stay in the environment so that later builds skip isolation
# and reuse the objects in build/.
"$VENV_PY" -m pip install --quiet --disable-pip-version-check \
  "scikit-build-core>=0.10" "setuptools>=64" wheel cryptography pytest hypothesis
command -v cmake >/dev/null 2>&1 || "$VENV_PY" -m pip install --quiet cmake ninja
export PIP_DISABLE_PIP_VERSION_CHECK=1

"$VENV_PY" -m pip install --quiet --no-build-isolation ./kel_records
# KEL_BUILD_SETTINGS: extra --config-settings for the extension's build.
# shellcheck disable=SC2086
"$VENV_PY" -m pip install --quiet --no-build-isolation ${KEL_BUILD_SETTINGS:-} .
VENV_BIN="$VENV/bin"
