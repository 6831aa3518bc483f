#!/usr/bin/env bash
# The gateway's memory during eight concurrent multipart uploads of 1 GiB objects (64 MiB parts,
# header-signed with UNSIGNED-PAYLOAD unless told otherwise) and eight concurrent GETs of them,
# through quorv-s3 on fixture blob servers that keep their blobs on disk: three replicas of 8 GiB
# do not fit in memory.
# Prints the load generator's figures for the eight streams as BENCH lines for bench/run-all, each
# with the gateway's peak resident size; the objects are deleted and the blob directories removed
# when the stack stops.
#
# Usage: bench/multipart_memory.sh [BUILD_DIR]   (default build/release; needs quorv-s3, the
#        fixture servers and gateway_load built there)
# Environment: QUORV_MPU_SIZE (default 1GiB), QUORV_MPU_STREAMS (default 8), QUORV_MPU_PAYLOADS
# (the body kinds of the parts, gateway_load's --payload, default unsigned; each kind's objects
# are deleted before the next), TMPDIR (where the blob directories go; it needs three times
# SIZE x STREAMS free, and 4 GiB to spare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
size=${QUORV_MPU_SIZE:-1GiB}
streams=${QUORV_MPU_STREAMS:-8}
payloads=${QUORV_MPU_PAYLOADS:-unsigned}

case "$size" in
  *GiB) size_mib=$((${size%GiB} * 1024)) ;;
  *MiB) size_mib=${size%MiB} ;;
  *) echo "QUORV_MPU_SIZE takes MiB or GiB, e.g. 1GiB" >&2; exit 2 ;;
esac
# Refused up front rather than failing half-way with a full disk that other work shares.
need_mib=$((size_mib * streams * 3 + 4096))
free_mib=$(df -Pm "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt "$need_mib" ]; then
  echo "multipart_memory: ${TMPDIR:-/tmp} has $free_mib MiB free, the run needs $need_mib MiB" >&2
  exit 1
fi

out=$(mktemp "${TMPDIR:-/tmp}/quorv-multipart-memory.XXXXXX")
trap 'rm -f "$out"' EXIT
# The stack is the one run_on_fixtures.sh describes in the environment (--run-all reads it). One
# 1 MiB object stands for the load generator's single-stream phase; the eight streams are the
# figure. The phase's own output is kept for a failure only.
if ! QUORV_FIXTURE_BLOB_DIRS=1 QUORV_FIXTURE_BLOB_THREADS=4 \
  "$root/testing/clients/run_on_fixtures.sh" "$build" sh -c '"$0" --run-all --large-only --payload "$3" \
    --large-size 1MiB --large-count 1 --many-size "$1" --many-count 1 --streams "$2"' \
    "$build/bench/gateway_load" "$size" "$streams" "$payloads" >"$out" 2>&1; then
  cat "$out" >&2
  exit 1
fi
lines=$(grep -E "^BENCH gateway/[a-z-]+-${size_mib}MiB-${streams}streams/" "$out" || true)
if ! grep -q "^BENCH gateway/multipart-put-" <<<"$lines"; then
  cat "$out" >&2
  exit 1
fi
# The rows that carry the gateway's peak say what it is held to.
awk '/rss_mib=/ && !/#/ { print $0 " # target: peak RSS under 512 MiB"; next } { print }' <<<"$lines"
