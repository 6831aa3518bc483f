#!/usr/bin/env bash
# Lookups of unknown keys at full speed from one address against a control plane that answers in
# 200 ms, with a fresh valid key, a public read and a new site tried from other addresses
# meanwhile, on in-memory fixture servers. Prints BENCH lines (bench/README.md): the share of those
# tries served within 2 s (target 95 %), public reads answered 403 (target none), how long after its
# check fell due a revoked key was still served (target under 10 s) and how much the gateway's log
# grew (target under 1 MiB). Then the same flood spread over eight addresses (127.0.0.2 to
# 127.0.0.9), with fresh valid keys tried from a ninth: the share served within 2 s (target 95 %).
#
# Usage: bench/key_flood.sh [BUILD_DIR]   (default build/release; needs quorv-s3 and the fixture
#        servers built there)
# Environment: QUORV_FLOOD_CONNECTIONS (default 200), QUORV_FLOOD_SECONDS (default 80: the revoked
# key's check falls due a minute after it was cached), QUORV_FLOOD_SPREAD_SECONDS (default 30; 0
# leaves out the flood from eight addresses), QUORV_FIXTURE_CPLANE_DELAY_MS (default 200).
set -euo pipefail
source "$(dirname "$0")/fixture_bench.bash" "$@"
QUORV_FIXTURE_BLOB_DIRS=0 QUORV_FIXTURE_CPLANE_DELAY_MS=${QUORV_FIXTURE_CPLANE_DELAY_MS:-200} \
  run_fixture_bench "$root/bench/key_flood.py" \
  --connections "${QUORV_FLOOD_CONNECTIONS:-200}" --seconds "${QUORV_FLOOD_SECONDS:-80}" \
  --spread-seconds "${QUORV_FLOOD_SPREAD_SECONDS:-30}"
