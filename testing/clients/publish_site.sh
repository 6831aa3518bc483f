#!/usr/bin/env bash
# Stores the files of a site folder as the objects of a static site: each file under
# {bucket}/sites/{prefix}/{path}, with a content type from its extension, written as the platform
# (internal token) through the S3 listener.
#
# Usage: publish_site.sh ENDPOINT BUCKET PREFIX PROJECT INTERNAL_TOKEN [FOLDER]
# FOLDER defaults to testing/samples/site.
set -euo pipefail
endpoint=${1:?usage: publish_site.sh ENDPOINT BUCKET PREFIX PROJECT INTERNAL_TOKEN [FOLDER]}
bucket=${2:?bucket}
prefix=${3:?prefix}
project=${4:?project}
token=${5:?internal token}
folder=${6:-$(cd "$(dirname "$0")/../samples/site" && pwd)}

cd "$folder"
find . -type f | sed 's|^\./||' | sort | while read -r path; do
  case "$path" in
    *.html) type="text/html; charset=utf-8" ;;
    *.js) type="text/javascript; charset=utf-8" ;;
    *.css) type="text/css; charset=utf-8" ;;
    *.svg) type="image/svg+xml" ;;
    *.png) type="image/png" ;;
    *) type="application/octet-stream" ;;
  esac
  curl -sS --fail-with-body -o /dev/null -X PUT \
    -H "x-quorv-internal: $token" -H "x-quorv-project: $project" -H "content-type: $type" \
    --data-binary "@$path" "$endpoint/$bucket/sites/$prefix/$path"
done
