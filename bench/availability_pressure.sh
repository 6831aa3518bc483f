#!/usr/bin/env bash
# Small requests and large downloads while hostile clients press the gateway and the blob servers,
# whose read capacity is bounded as real servers' is: stalled anonymous readers of a 64 MiB object
# (48, then 1,000), slow signed uploads (300 at 40 KiB/s from one address), paced uploads of 2.5 MiB
# while buffered uploads keep a 128 MiB budget near its cap (8), unread 5 MB list pages of one
# tenant (120) and copies of a 256 MiB object abandoned by their client after 0.5 s (8 from one
# address, renewed every 5 s), each phase on a stack of its own. In the upload phases the blob servers' writes and
# connections are bounded as well: 256 MiB/s of puts, 64 connections served at once and a listen
# queue of 32. The phases that store keep their blob servers' data on disk, as real servers do: kept
# in memory, each put filled fresh memory on a server thread that also answers reads, and on a
# virtual machine that made the fixture, not the gateway, what slowed the reads down. A normal
# client, its 64 MiB GETs and an honest slow
# reader are measured meanwhile. Prints BENCH lines (bench/README.md); bench/availability_pressure.py
# says what each phase does and the targets.
#
# Usage: bench/availability_pressure.sh [BUILD_DIR]   (default build/release; needs quorv-s3 and
#        the fixture servers built there)
# Environment: QUORV_AVAILABILITY_SECONDS (each phase; default 120, 30 in run-all's short run),
# QUORV_AVAILABILITY_STALLED (default "48 1000"), QUORV_AVAILABILITY_UPLOADS (default 300),
# QUORV_AVAILABILITY_NEAR_CAP (default 8), QUORV_AVAILABILITY_LISTS (default 120),
# QUORV_AVAILABILITY_COPIES (default 8; 0 leaves a phase out), QUORV_AVAILABILITY_BLOB_READ_MIBS
# (each blob server's read capacity in MiB/s, default 256), and the gateway's own settings
# (QUORV_S3_MEMORY_BUDGET_MIB, ...) pass through.
set -euo pipefail
source "$(dirname "$0")/fixture_bench.bash" "$@"
if [ "${QUORV_BENCH_SHORT:-0}" = 1 ]; then seconds=30; else seconds=120; fi
seconds=${QUORV_AVAILABILITY_SECONDS:-$seconds}
export QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 QUORV_FIXTURE_PUBLIC_BUCKET=1
export QUORV_FIXTURE_BLOB_READ_MIBS="${QUORV_AVAILABILITY_BLOB_READ_MIBS:-256}"
driver="$root/bench/availability_pressure.py"
status=0
for readers in ${QUORV_AVAILABILITY_STALLED-48 1000}; do
  if [ "$readers" -gt 0 ]; then
    run_fixture_bench "$driver" --phase stalled --clients "$readers" --seconds "$seconds" || status=1
  fi
done
# run_upload_phase ARGS...: an upload phase, its blob servers' writes and connections bounded.
run_upload_phase() {
  QUORV_FIXTURE_BLOB_WRITE_MIBS=256 QUORV_FIXTURE_BLOB_CONNECTIONS=64 QUORV_FIXTURE_BLOB_BACKLOG=32 \
    QUORV_FIXTURE_BLOB_DIRS=1 run_fixture_bench "$driver" "$@" --seconds "$seconds"
}
uploads=${QUORV_AVAILABILITY_UPLOADS:-300}
if [ "$uploads" -gt 0 ]; then
  run_upload_phase --phase uploads --clients "$uploads" || status=1
fi
near_cap=${QUORV_AVAILABILITY_NEAR_CAP:-8}
if [ "$near_cap" -gt 0 ]; then
  QUORV_S3_MEMORY_BUDGET_MIB=128 run_upload_phase --phase near-cap --clients "$near_cap" || status=1
fi
lists=${QUORV_AVAILABILITY_LISTS:-120}
if [ "$lists" -gt 0 ]; then
  run_fixture_bench "$driver" --phase lists --clients "$lists" --seconds "$seconds" || status=1
fi
copies=${QUORV_AVAILABILITY_COPIES:-8}
if [ "$copies" -gt 0 ]; then
  QUORV_FIXTURE_BLOB_DIRS=1 run_fixture_bench "$driver" --phase copies --clients "$copies" --seconds "$seconds" \
    --renew 5 || status=1
fi
exit "$status"
