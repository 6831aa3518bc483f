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
source "$(dirname "$0")/fixture_bench.bash" "$@"
QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_BLOB_THREADS=4 run_fixture_bench "$root/bench/slow_clients_memory.py" \
  --uploads "${QUORV_SLOW_UPLOADS:-200}" --readers "${QUORV_SLOW_READERS:-200}" --seconds "${QUORV_SLOW_SECONDS:-60}"
