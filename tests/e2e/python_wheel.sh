#!/usr/bin/env bash
# The Python module as a user installs it with pip: a wheel built offline from python/ (Debian's
# setuptools and wheel, no build isolation), installed into a fresh virtualenv that sees Debian's
# pytest, and the example pytest file run there against the control module given.
# python_wheel.sh SOURCE_DIR LIBRARY VERSION
set -euo pipefail
source_dir=$1 library=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy: a build in place would leave its build/ and egg-info in the checkout.
cp -r "$source_dir/python" "$work/source"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
pip=("$work/venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" wheel --no-build-isolation --no-deps --no-index -w "$work/dist" "$work/source"
wheel=$work/dist/smtpserver-$version-py3-none-any.whl
"${pip[@]}" install --no-index --no-deps "$wheel"
cd "$work"
where=$("$work/venv/bin/python" -c 'import smtpserver; print(smtpserver.__file__)')
[[ $where == "$work/venv/"* ]] || { echo "python_wheel: smtpserver came from $where" >&2; exit 1; }
SMTPSERVER_LIBRARY=$library "$work/venv/bin/python" -m pytest -p no:cacheprovider -q \
  "$source_dir/examples/test_python_host.py"
