#!/usr/bin/env bash
# The gateway's memory under 200 slow uploads (64 MiB declared, 15 MiB sent, then a byte a second)
# and 200 slow readers of a 64 MiB object (half never read, half take 4 KiB every half second),
# with a normal client putting and getting 1 MiB objects meanwhile, on in-memory fixture servers.
# Prints BENCH lines (bench/README.md): the gateway's peak resident size, the target being under
# 1 GiB, and the normal client's latencies, with those of the same client alone for comparison.
#
# Usage: bench/slow_clients_memory.sh [BUILD_DIR]   (default build/release; needs quorv-s3 and the
#        fixture servers built there)
# Environment: QUORV_SLOW_UPLOADS and QUORV_SLOW_READERS (default 200 each), QUORV_SLOW_SECONDS
# (default 60), and the gateway's own settings (QUORV_S3_MEMORY_BUDGET_MIB, ...) pass through.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
uploads=${QUORV_SLOW_UPLOADS:-200}
readers=${QUORV_SLOW_READERS:-200}
seconds=${QUORV_SLOW_SECONDS:-60}

out=$(mktemp "${TMPDIR:-/tmp}/quorv-slow-clients.XXXXXX")
trap 'rm -f "$out"' EXIT
# Each slow client holds a socket of the driver and one of the gateway.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if ! QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 \
  "$root/testing/clients/run_on_fixtures.sh" "$build" /usr/bin/python3 "$root/bench/slow_clients_memory.py" \
    --uploads "$uploads" --readers "$readers" --seconds "$seconds" >"$out" 2>&1; then
  cat "$out" >&2
  exit 1
fi
if ! grep -q '^BENCH ' "$out"; then
  cat "$out" >&2
  exit 1
fi
grep '^BENCH ' "$out"
