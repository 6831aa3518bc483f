#!/usr/bin/env bash
# Headless chromium against the website listener of quorv-s3 on fixture servers: the sample
# single-page application (testing/samples/site) opened at a deep route shows its index page with
# the route its script read, and a missing asset gets the site's not-found page. Exit status 77
# (skipped) when chromium (Debian package chromium) is not installed.
#
# Usage: browser_site.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --on-fixtures ]; then
  build=${1:?usage: browser_site.sh BUILD_DIR}
  if ! command -v chromium >/dev/null; then
    echo "SKIP: chromium (Debian package chromium) is not installed" >&2
    exit 77
  fi
  exec "$here/run_on_fixtures.sh" "$build" "$here/browser_site.sh" --on-fixtures
fi

# On the fixtures: run_on_fixtures.sh set QUORV_S3_* for the gateway it started.
"$here/publish_site.sh" "$QUORV_S3_ENDPOINT" "$QUORV_S3_BUCKET" "$QUORV_S3_SITE_PREFIX" "$QUORV_S3_PROJECT" \
  "$QUORV_S3_INTERNAL_TOKEN"

profile=$(mktemp -d "${TMPDIR:-/tmp}/quorv-chromium.XXXXXX")
trap 'rm -rf "$profile"' EXIT
site="http://$QUORV_S3_SITE_APP.web.$QUORV_S3_WEBSITE_DOMAIN:$QUORV_S3_WEBSITE_PORT"

# Prints the page's DOM once it has loaded and its scripts have run.
dom() {
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
    --host-resolver-rules="MAP *.localhost 127.0.0.1" --dump-dom "$1" 2>"$profile/chromium.log"
}

status=0
expect() {
  local what=$1 page=$2 text=$3
  if grep -qF -- "$text" <<<"$page"; then
    echo "ok: $what"
  else
    echo "FAIL: $what: no \"$text\" in:" >&2
    echo "$page" >&2
    status=1
  fi
}

page=$(dom "$site/settings/profile")
expect "a deep route shows the index page" "$page" "<h1>quorv sample site</h1>"
expect "its script ran and read the route" "$page" "route /settings/profile"
expect "its script ran" "$page" 'data-app="ready"'

page=$(dom "$site/assets/missing.png")
expect "a missing asset gets the not-found page" "$page" "<h1>page not found</h1>"

if [ "$status" -ne 0 ]; then
  echo "--- chromium's log ---" >&2
  tail -n 20 "$profile/chromium.log" >&2
fi
exit "$status"
