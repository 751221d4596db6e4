#!/usr/bin/env bash
# Creates .venv, installs the pinned requirements and builds tavrin into it.
# Safe to run again: requirements are reinstalled only when they change, and
# the C++ build is incremental (build/).
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi

stamp=.venv/.tavrin-requirements
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install --quiet --disable-pip-version-check -r requirements.txt
  echo "$want" > "$stamp"
fi

.venv/bin/python -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
