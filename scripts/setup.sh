# Sourced by the scripts: finds the interpreter to build for, makes its own
# virtual environment once (.venv-3.X, one per interpreter), installs the
# build and test tools, the stand-in record library and this package into
# it, and sets VENV_PY and VENV_BIN.
#
#   PYTHON  the interpreter: a version (3.9 ... 3.13), a command or a path.
#           Default: python3 on the PATH when it is a supported version,
#           else the newest supported one on the PATH or in pyenv.
#   VENV    the environment to use instead of .venv-3.X
#           (KEL_VENV_PREFIX, default .venv, names the family: .venv-asan-3.X).
# Without PYTHON and VENV, .venv is kept as a link to the environment made,
# so that `source .venv/bin/activate` always finds the default one.

source "$(dirname "${BASH_SOURCE[0]}")/pythons.sh"

KEL_PYTHON=$(kel_find_python)
KEL_PYTHON_VERSION=$(kel_version_of "$KEL_PYTHON")
if ! kel_is_supported "$KEL_PYTHON_VERSION"; then
  echo "$KEL_PYTHON is Python ${KEL_PYTHON_VERSION:-of unknown version}; supported: $KEL_SUPPORTED_VERSIONS" >&2
  return 1 2>/dev/null || exit 1
fi
kel_default_venv=
if [ -z "${VENV:-}" ]; then
  VENV="${KEL_VENV_PREFIX:-.venv}-$KEL_PYTHON_VERSION"
  [ -z "${PYTHON:-}" ] && [ -z "${KEL_VENV_PREFIX:-}" ] && kel_default_venv=1
fi
VENV_PY="$VENV/bin/python"
if ! [ -x "$VENV_PY" ] || [ "$(kel_version_of "$VENV_PY")" != "$KEL_PYTHON_VERSION" ]; then
  rm -rf "$VENV"
  "$KEL_PYTHON" -m venv "$VENV"
fi
if [ -n "$kel_default_venv" ] && { [ -L .venv ] || ! [ -e .venv ]; }; then
  ln -sfn "$VENV" .venv
fi
# The build tools stay in the environment so that later builds skip isolation
# and reuse the objects in build/.
"$VENV_PY" -m pip install --quiet --disable-pip-version-check \
  "scikit-build-core>=0.10" "setuptools>=64" wheel cryptography pytest hypothesis
command -v cmake >/dev/null 2>&1 || "$VENV_PY" -m pip install --quiet cmake ninja
export PIP_DISABLE_PIP_VERSION_CHECK=1

"$VENV_PY" -m pip install --quiet --no-build-isolation "./kel_records[postgresql]"
# KEL_BUILD_SETTINGS: extra --config-settings for the extension's build.
# shellcheck disable=SC2086
"$VENV_PY" -m pip install --quiet --no-build-isolation ${KEL_BUILD_SETTINGS:-} .
VENV_BIN="$VENV/bin"
echo "kel-secrets: Python $KEL_PYTHON_VERSION in $VENV" >&2
