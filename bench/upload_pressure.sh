#!/usr/bin/env bash
# Uploads while the memory budget is under pressure, each phase on a stack of its own: an honest
# signed 8 MiB upload at 2 MiB/s with one 3 s pause among stalled uploaders from other loopback
# addresses (it must succeed), and 100 proxied uploads that send 4 MiB of an 8 MiB signed
# aws-chunked frame and then 64 KiB/s (the gateway must stay under 1 GiB). Prints BENCH lines
# (bench/README.md); bench/upload_pressure.py says what each phase does.
#
# Usage: bench/upload_pressure.sh [BUILD_DIR]   (default build/release; needs quorv-s3 and the
#        fixture servers built there)
# Environment: QUORV_PRESSURE_STALLED (default 200), QUORV_PRESSURE_FRAMES (default 100),
# QUORV_PRESSURE_SECONDS (default 40, the frames phase), and the gateway's own settings
# (QUORV_S3_MEMORY_BUDGET_MIB, ...) pass through.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
stalled=${QUORV_PRESSURE_STALLED:-200}
frames=${QUORV_PRESSURE_FRAMES:-100}
seconds=${QUORV_PRESSURE_SECONDS:-40}

out=$(mktemp "${TMPDIR:-/tmp}/quorv-upload-pressure.XXXXXX")
trap 'rm -f "$out"' EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
status=0
phase() {
  if ! QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 "$@" >"$out" 2>&1 || ! grep -q '^BENCH ' "$out"; then
    cat "$out" >&2
    status=1
  fi
  grep '^BENCH ' "$out" || true
}
phase "$root/testing/clients/run_on_fixtures.sh" "$build" /usr/bin/python3 "$root/bench/upload_pressure.py" \
  --phase pauses --stalled "$stalled"
QUORV_FIXTURE_PROXY=1 phase "$root/testing/clients/run_on_fixtures.sh" "$build" /usr/bin/python3 \
  "$root/bench/upload_pressure.py" --phase frames --frames "$frames" --seconds "$seconds"
exit "$status"
