#!/usr/bin/env bash
# The gateway's memory under clients that take no answer: 1,000 stalled anonymous readers of a
# 64 MiB public object, then 300 clients of 5 MB list pages they never read, each renewed every
# 30 s, with a normal client (anonymous 1 KiB GET, signed 1 MiB GET and PUT) measured meanwhile.
# Prints BENCH lines (bench/README.md).
#
# Usage: bench/read_pressure_memory.sh [BUILD_DIR]   (default build/release; needs quorv-s3 and the
#        fixture servers built there)
# Environment: QUORV_STALLED_READERS (default 1000), QUORV_UNREAD_LISTS (default 300),
# QUORV_STALLED_SECONDS (default 120), QUORV_UNREAD_LIST_SECONDS (default 60); the gateway's own
# settings (QUORV_S3_MEMORY_BUDGET_MIB, ...) pass through.
set -euo pipefail
source "$(dirname "$0")/fixture_bench.bash" "$@"
QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 QUORV_FIXTURE_PUBLIC_BUCKET=1 \
  run_fixture_bench "$root/bench/read_pressure_memory.py" \
  --readers "${QUORV_STALLED_READERS:-1000}" --lists "${QUORV_UNREAD_LISTS:-300}" \
  --seconds "${QUORV_STALLED_SECONDS:-120}" --list-seconds "${QUORV_UNREAD_LIST_SECONDS:-60}"
