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
source "$(dirname "$0")/fixture_bench.bash" "$@"
status=0
QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 run_fixture_bench "$root/bench/upload_pressure.py" \
  --phase pauses --stalled "${QUORV_PRESSURE_STALLED:-200}" || status=1
QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 QUORV_FIXTURE_PROXY=1 run_fixture_bench \
  "$root/bench/upload_pressure.py" --phase frames --frames "${QUORV_PRESSURE_FRAMES:-100}" \
  --seconds "${QUORV_PRESSURE_SECONDS:-40}" || status=1
exit "$status"
