#!/usr/bin/env bash
# Serves the player on 127.0.0.1:PORT with nginx in the foreground: the page (web/),
# the WebAssembly decoder (build/web/browser) and the streams in MEDIA_DIR (as
# /media/NAME). RUN_DIR holds the filled configuration, the logs and nginx's files.
#   serve.sh PORT MEDIA_DIR RUN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
port=$1 media=$(cd "$2" && pwd) run=$3
mkdir -p "$run"
run=$(cd "$run" && pwd)
sed -e "s|@PORT@|$port|g" -e "s|@WEB@|$root/web|g" -e "s|@WASM@|${SWELL_WEB_BUILD:-$root/build/web}/browser|g" \
    -e "s|@MEDIA@|$media|g" -e "s|@RUN@|$run|g" -e "s|@USER@|$(id -un)|g" \
    "$root/tools/web/nginx.conf" >"$run/nginx.conf"
exec nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log"
