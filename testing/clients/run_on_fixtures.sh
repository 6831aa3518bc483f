#!/usr/bin/env bash
# Runs real_clients.py against a quorv-s3 started on fixture servers (a control plane and three
# blob servers) on free loopback ports, then stops them. Exit status 77 (skipped) when the AWS CLI
# or boto3 is missing.
#
# Usage: run_on_fixtures.sh BUILD_DIR [COMMAND ...]
# Environment passed through to real_clients.py (QUORV_S3_MULTIPART_XFAIL, QUORV_S3_ONLY, ...).
# With a COMMAND, that runs instead of real_clients.py (the AWS CLI and boto3 are then not
# required), with QUORV_S3_ENDPOINT, QUORV_S3_ADDRESS, QUORV_S3_ACCESS_KEY_ID,
# QUORV_S3_SECRET_ACCESS_KEY, QUORV_S3_BUCKET, QUORV_S3_GATEWAY_PID and the website's settings
# (QUORV_S3_WEBSITE_PORT, QUORV_S3_WEBSITE_DOMAIN, QUORV_S3_SITE_APP and QUORV_S3_SITE_PREFIX of a
# single-page site in the bucket, QUORV_S3_PROJECT and QUORV_S3_INTERNAL_TOKEN to publish it)
# set; e.g. the load generator: run_on_fixtures.sh build/release sh -c 'build/release/bench/gateway_load
#   --endpoint $QUORV_S3_ADDRESS --bucket $QUORV_S3_BUCKET --access-key $QUORV_S3_ACCESS_KEY_ID
#   --secret $QUORV_S3_SECRET_ACCESS_KEY --gateway-pid $QUORV_S3_GATEWAY_PID'
# QUORV_FIXTURE_PROXY=1 also starts a fixture S3 provider and serves QUORV_S3_BUCKET through the
# gateway's proxy from a bucket there (the catalog comes from the control plane); the provider's
# settings are then in QUORV_S3_PROVIDER_ENDPOINT, QUORV_S3_PROVIDER_ADDRESS,
# QUORV_S3_PROVIDER_ACCESS_KEY_ID, QUORV_S3_PROVIDER_SECRET_ACCESS_KEY and QUORV_S3_PROVIDER_BUCKET.
# Its objects above QUORV_FIXTURE_PROVIDER_KEEP bytes (default: all kept) keep only size and ETag.
# QUORV_FIXTURE_BLOB_DIRS=0 keeps the blob servers' data in memory.
# QUORV_FIXTURE_BLOB_THREADS sets each blob server's thread count (default 1).
# QUORV_FIXTURE_BLOB_WARM_MIB has each blob server touch that much memory for blobs before it
# listens (benchmarks: fresh memory would make the fixture slower than the gateway it measures).
# QUORV_FIXTURE_SLOW_BLOB_MS makes the third blob server answer every request that many
# milliseconds late (a slow replica).
# QUORV_FIXTURE_BLOB_READ_MIBS bounds each blob server's read capacity (MiB/s shared by all its
# GET answers; default unbounded), QUORV_FIXTURE_BLOB_WRITE_MIBS its write capacity (shared by
# its Puts), QUORV_FIXTURE_BLOB_CONNECTIONS the connections it serves at once and
# QUORV_FIXTURE_BLOB_BACKLOG its listen queue (defaults unbounded and the system's). Each blob
# server keeps its counts ("gets=N bytes_read=N connections=N puts=SIZE:N,...") in a file of its
# own; QUORV_FIXTURE_BLOB_STATS lists the three paths.
# QUORV_FIXTURE_PUBLIC_BUCKET=1 makes the bucket readable by anyone.
# QUORV_FIXTURE_CPLANE_DELAY_MS makes the control plane answer every request that many milliseconds
# late (its admin routes excepted); QUORV_S3_CPLANE_URL and QUORV_S3_CPLANE_TOKEN reach it.
set -euo pipefail
build=$(cd "${1:?usage: run_on_fixtures.sh BUILD_DIR [COMMAND ...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -gt 0 ]; then
  :
elif [ ! -x /usr/bin/aws ]; then
  echo "SKIP: the AWS CLI (Debian package awscli) is not installed at /usr/bin/aws" >&2
  exit 77
elif ! /usr/bin/python3 -c 'import boto3' 2>/dev/null; then
  echo "SKIP: boto3 (Debian package python3-boto3) is not importable by /usr/bin/python3" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-real-clients.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The fixtures bind port 0 and print "listening on ...HOST:PORT" once ready: prints that port.
# $1: the fixture's log, $2: its pid.
listening_port() {
  local line
  for _ in $(seq 1 300); do
    if line=$(grep -m1 '^listening on ' "$1" 2>/dev/null); then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "fixture did not start ($1):" >&2
  cat "$1" >&2
  return 1
}

token=real-clients-token
access_key=REALCLIENTSKEY
secret_key=real-clients-secret
gw_port=$(free_port)
web_port=$(free_port)
internal_token=real-clients-internal

blob_ports=()
for i in 0 1 2; do
  server_args=()
  if [ "${QUORV_FIXTURE_BLOB_DIRS:-1}" != 0 ]; then
    mkdir -p "$work/blobs$i"
    server_args=(--dir "$work/blobs$i")
  fi
  if [ "$i" = 2 ] && [ -n "${QUORV_FIXTURE_SLOW_BLOB_MS:-}" ]; then
    server_args+=(--delay-ms "$QUORV_FIXTURE_SLOW_BLOB_MS")
  fi
  if [ -n "${QUORV_FIXTURE_BLOB_WARM_MIB:-}" ]; then
    server_args+=(--warm-mib "$QUORV_FIXTURE_BLOB_WARM_MIB")
  fi
  if [ -n "${QUORV_FIXTURE_BLOB_READ_MIBS:-}" ]; then
    server_args+=(--read-mib-per-s "$QUORV_FIXTURE_BLOB_READ_MIBS")
  fi
  if [ -n "${QUORV_FIXTURE_BLOB_WRITE_MIBS:-}" ]; then
    server_args+=(--write-mib-per-s "$QUORV_FIXTURE_BLOB_WRITE_MIBS")
  fi
  if [ -n "${QUORV_FIXTURE_BLOB_CONNECTIONS:-}" ]; then
    server_args+=(--max-connections "$QUORV_FIXTURE_BLOB_CONNECTIONS")
  fi
  if [ -n "${QUORV_FIXTURE_BLOB_BACKLOG:-}" ]; then
    server_args+=(--backlog "$QUORV_FIXTURE_BLOB_BACKLOG")
  fi
  server_args+=(--stats "$work/blob$i.stats")
  "$build/testing/quorv-fixture-blob-server" --port 0 --threads "${QUORV_FIXTURE_BLOB_THREADS:-1}" "${server_args[@]}" \
    >"$work/blob$i.log" 2>&1 &
  pids+=($!)
done
for i in 0 1 2; do blob_ports+=("$(listening_port "$work/blob$i.log" "${pids[$i]}")"); done

proxy="${QUORV_FIXTURE_PROXY:-0}"
provider_port=0
provider_key=PROVIDERKEY
provider_secret=provider-secret
provider_bucket=physical-clients
bucket=clients
proxy_catalog=""
if [ "$proxy" = 1 ]; then
  "$build/testing/quorv-fixture-s3-provider" --port 0 --access-key "$provider_key" \
    --secret "$provider_secret" --bucket "$provider_bucket" \
    ${QUORV_FIXTURE_PROVIDER_KEEP:+--keep-data-up-to "$QUORV_FIXTURE_PROVIDER_KEEP"} >"$work/provider.log" 2>&1 &
  provider_pid=$!
  pids+=($provider_pid)
  provider_port=$(listening_port "$work/provider.log" "$provider_pid")
  bucket=proxied-clients
  proxy_catalog=",
  \"proxyCatalog\": {
    \"backends\": [{\"id\": \"fixture\", \"endpoint\": \"http://127.0.0.1:$provider_port\", \"region\": \"us-east-1\",
                  \"accessKey\": \"$provider_key\", \"secretKey\": \"$provider_secret\"}],
    \"buckets\": [{\"name\": \"$bucket\", \"project\": \"rc\", \"backend\": \"fixture\",
                 \"physicalName\": \"$provider_bucket\"}],
    \"keys\": [{\"accessKey\": \"$access_key\", \"secret\": \"$secret_key\", \"project\": \"rc\"}]
  }"
fi

public_buckets=""
if [ "${QUORV_FIXTURE_PUBLIC_BUCKET:-0}" = 1 ]; then public_buckets=",
  \"publicBuckets\": {\"$bucket\": {\"project\": \"rc\"}}"; fi

replicas=""
for p in "${blob_ports[@]}"; do replicas+="${replicas:+,}\"127.0.0.1:$p\""; done
pgs=""
for i in 0 1 2 3; do pgs+="${pgs:+,}{\"index\":$i,\"epoch\":1,\"replicas\":[$replicas]}"; done
cat > "$work/state.json" <<JSON
{
  "placement": {"pgCount": 4, "replicationFactor": 3, "blobPort": ${blob_ports[0]}, "pgs": [$pgs]},
  "settings": {"spec": {"objectDomains": []}},
  "accessKeys": {"$access_key": {"accessKeyId": "$access_key", "secretAccessKey": "$secret_key", "project": "rc"}},
  "projects": {"rc": [{"spec": {"name": "clients", "createdAt": 1700000000}}]},
  "staticSites": {"sample": {"project": "rc", "bucket": "clients", "prefix": "sample", "spa": true,
                             "notFound": "404.html", "immutable": ["assets/**"]}}$proxy_catalog$public_buckets
}
JSON

"$build/testing/quorv-fixture-control-plane" --port 0 --token "$token" \
  --state "$work/state.json" ${QUORV_FIXTURE_CPLANE_DELAY_MS:+--delay-ms "$QUORV_FIXTURE_CPLANE_DELAY_MS"} \
  >"$work/cplane.log" 2>&1 &
cplane_pid=$!
pids+=($cplane_pid)
cplane_port=$(listening_port "$work/cplane.log" "$cplane_pid")

mkdir -p "$work/gateway"
# A port found free may be taken (by another test's outgoing connection) before the gateway binds
# it: start again on fresh ports when that happens.
for attempt in 1 2 3; do
  rm -rf "$work/gateway" && mkdir -p "$work/gateway"
  QUORV_S3_LISTEN="127.0.0.1:$gw_port" QUORV_S3_DATA_DIR="$work/gateway" \
  QUORV_S3_CPLANE="http://127.0.0.1:$cplane_port" QUORV_S3_CPLANE_TOKEN="$token" \
  QUORV_S3_ACCESS_KEY="$access_key" QUORV_S3_SECRET_KEY="$secret_key" QUORV_S3_PROJECT=rc \
  QUORV_S3_PROXY="$proxy" QUORV_S3_PROXY_FEED_INTERVAL_SECS=1 QUORV_S3_INTERNAL_TOKEN="$internal_token" \
  QUORV_S3_WEBSITE_LISTEN="127.0.0.1:$web_port" QUORV_S3_WEBSITE_DOMAIN=localhost \
    "$build/gateway/quorv-s3" >"$work/quorv-s3.log" 2>&1 &
  gw=$!
  pids+=($gw)
  for _ in $(seq 1 600); do
    if grep -q "website endpoint listening" "$work/quorv-s3.log" 2>/dev/null; then break; fi
    if ! kill -0 "$gw" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if kill -0 "$gw" 2>/dev/null || ! grep -q "Address already in use" "$work/quorv-s3.log"; then break; fi
  gw_port=$(free_port)
  web_port=$(free_port)
done
if ! grep -q "gateway listening" "$work/quorv-s3.log" || ! kill -0 "$gw" 2>/dev/null; then
  echo "quorv-s3 did not start:" >&2
  tail -n 30 "$work/quorv-s3.log" >&2
  exit 1
fi
if [ "$proxy" = 1 ]; then
  for _ in $(seq 1 300); do
    if grep -q "proxy catalog refreshed" "$work/quorv-s3.log" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! grep -q "proxy catalog refreshed" "$work/quorv-s3.log"; then
    echo "quorv-s3 took no proxy catalog:" >&2
    tail -n 30 "$work/quorv-s3.log" >&2
    exit 1
  fi
  export QUORV_S3_PROVIDER_ENDPOINT="http://127.0.0.1:$provider_port" QUORV_S3_PROVIDER_ADDRESS="127.0.0.1:$provider_port"
  export QUORV_S3_PROVIDER_ACCESS_KEY_ID="$provider_key" QUORV_S3_PROVIDER_SECRET_ACCESS_KEY="$provider_secret"
  export QUORV_S3_PROVIDER_BUCKET="$provider_bucket" QUORV_S3_KEEPS_METADATA=1
  # The proxy refuses query parameters it does not know, and the SDK for JavaScript adds x-id.
  js_cases=js-put,js-get,js-list,js-sync-200,js-multipart,js-empty-then-16MiB
  export QUORV_S3_XFAIL="${QUORV_S3_XFAIL:+$QUORV_S3_XFAIL,}$js_cases"
fi

status=0
export QUORV_S3_ENDPOINT="http://127.0.0.1:$gw_port" QUORV_S3_ADDRESS="127.0.0.1:$gw_port"
export QUORV_S3_ACCESS_KEY_ID="$access_key" QUORV_S3_SECRET_ACCESS_KEY="$secret_key"
export QUORV_S3_BUCKET="$bucket" QUORV_S3_GATEWAY_PID="$gw"
export QUORV_S3_JS_DIR="${QUORV_S3_JS_DIR:-$build/testing/js-clients}"
export QUORV_S3_WEBSITE_PORT="$web_port" QUORV_S3_WEBSITE_DOMAIN=localhost QUORV_S3_SITE_APP=sample
export QUORV_S3_SITE_PREFIX=sample QUORV_S3_PROJECT=rc QUORV_S3_INTERNAL_TOKEN="$internal_token"
export QUORV_S3_CPLANE_URL="http://127.0.0.1:$cplane_port" QUORV_S3_CPLANE_TOKEN="$token"
export QUORV_FIXTURE_BLOB_STATS="$work/blob0.stats $work/blob1.stats $work/blob2.stats"
if [ $# -gt 0 ]; then
  "$@" || status=$?
else
  /usr/bin/python3 "$here/real_clients.py" || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "--- last lines of the gateway's log ---" >&2
  tail -n 40 "$work/quorv-s3.log" >&2
fi
exit "$status"
