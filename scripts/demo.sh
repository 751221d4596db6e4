#!/usr/bin/env bash
# Runs the main job (examples/demo.py) against a local results dashboard.
#
# Starts dashboard/server.py in the background on a free port of 127.0.0.1 with a fresh access key
# and a data folder under the demo's working folder, points tavrin's dashboard client at it
# (TAVRIN_DASHBOARD_URL, TAVRIN_DASHBOARD_KEY), runs the driver with the given arguments and stops
# the service when the driver ends, whether it succeeds or fails.
#
#   PYTHON      the interpreter (default .venv/bin/python)
#   DEMO_DIR    the working folder (default demo_run); the dashboard keeps its jobs in DEMO_DIR/dashboard
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-.venv/bin/python}
workdir=${DEMO_DIR:-demo_run}
mkdir -p "$workdir"
data="$workdir/dashboard"
log="$workdir/dashboard.log"

# A fresh key per run.  It carries the run logger's access word, which lets the setting `verbose`
# take effect, so the dashboard also receives the per-step numbers.
key=$("$python" -c '
import secrets
try:
    from tavrin.runlog import ACCESS_WORD
except ImportError:
    ACCESS_WORD = ""
print(ACCESS_WORD + "-" + secrets.token_hex(16))')
ready="$workdir/dashboard.address"
rm -f "$ready"

TAVRIN_DASHBOARD_KEY="$key" "$python" dashboard/server.py --port 0 --data "$data" >"$ready" 2>"$log" &
server=$!
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop EXIT

# The service prints its address once it listens.
for _ in $(seq 150); do
  if grep -q "listening on " "$ready" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the dashboard service did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$ready")
if [ -z "$url" ]; then
  echo "the dashboard service did not report its address within 15 s" >&2
  exit 1
fi
echo "local dashboard at $url (jobs in $data/)"

TAVRIN_DASHBOARD_URL="$url" TAVRIN_DASHBOARD_KEY="$key" TAVRIN_DASHBOARD_DATA="$data" \
  "$python" examples/demo.py --workdir "$workdir" "$@"
