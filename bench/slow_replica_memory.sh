#!/usr/bin/env bash
# The gateway's memory while one blob replica is slow: eight concurrent 200 MiB PUTs
# (header-signed, UNSIGNED-PAYLOAD) through quorv-s3 on in-memory fixture servers, the third blob
# server answering every request 200 ms late, so every stripe's third copy outlives its PUT's
# majority. Prints one line: the PUT rate over all streams and the gateway's peak resident size,
# and the same as a BENCH line for bench/run-all.
#
# Usage: bench/slow_replica_memory.sh [BUILD_DIR]   (default build/release; needs quorv-s3, the
#        fixture servers and gateway_load built there)
# Environment: QUORV_SLOW_BLOB_MS (default 200), QUORV_SLOW_PUT_SIZE (default 200MiB),
# QUORV_SLOW_PUT_STREAMS (default 8), QUORV_SLOW_PUT_COUNT (objects per stream, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
delay=${QUORV_SLOW_BLOB_MS:-200}
size=${QUORV_SLOW_PUT_SIZE:-200MiB}
streams=${QUORV_SLOW_PUT_STREAMS:-8}
count=${QUORV_SLOW_PUT_COUNT:-2}

out=$(mktemp "${TMPDIR:-/tmp}/quorv-slow-replica.XXXXXX")
trap 'rm -f "$out"' EXIT
# The phase's own output is kept for a failure only.
if ! QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 QUORV_FIXTURE_SLOW_BLOB_MS="$delay" \
  "$root/testing/clients/run_on_fixtures.sh" "$build" sh -c '"$0" --endpoint "$QUORV_S3_ADDRESS" \
    --bucket "$QUORV_S3_BUCKET" --access-key "$QUORV_S3_ACCESS_KEY_ID" --secret "$QUORV_S3_SECRET_ACCESS_KEY" \
    --gateway-pid "$QUORV_S3_GATEWAY_PID" --large-only --large-size "$1" --streams "$2" --large-count "$3"' \
    "$build/bench/gateway_load" "$size" "$streams" "$count" >"$out" 2>&1; then
  cat "$out" >&2
  exit 1
fi
row=$(grep -E "^PUT [0-9]+ [KMG]iB, $streams streams, total" "$out" || true)
if [ -z "$row" ]; then
  cat "$out" >&2
  exit 1
fi
rate=$(awk '{for (i = 1; i <= NF; i++) if ($i == "MiB/s") { print $(i - 1); exit }}' <<<"$row")
rss=$(grep -oE 'gateway peak RSS [0-9]+ MiB' <<<"$row" || echo "gateway peak RSS ? MiB")
printf '%-44s %12s  %-6s %s\n' "PUT $size x $streams, one replica ${delay} ms slow" "$rate" "MiB/s" "$rss (target under 512 MiB)"
# The same figure for bench/run-all (bench/README.md).
rss_mib=$(grep -oE '[0-9]+' <<<"$rss" || true)
echo "BENCH gateway/put-$size-${streams}streams/one-replica-${delay}ms-slow $rate MiB/s${rss_mib:+ rss_mib=$rss_mib} # target: peak RSS under 512 MiB"
