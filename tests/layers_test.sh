#!/usr/bin/env bash
# The layers' includes never cross: the library (core/, encoder/, decoder/) includes
# nothing above it; support/ includes the public headers and itself; programs/ includes
# the public headers, support/ and programs/; tools/ never includes programs/.
# Usage: layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

status=0
# Lists every project include of the files in DIR that names none of ALLOWED.
check() {
    local dir=$1
    shift
    local allowed
    allowed=$(printf '|%s' "$@")
    allowed=${allowed:1}
    local found
    found=$(grep -rnE '^#include "' --include='*.h' --include='*.cpp' --include='*.c' "$dir" |
        grep -vE "#include \"($allowed)/" || true)
    if [ -n "$found" ]; then
        echo "$dir includes what it may not:" >&2
        echo "$found" >&2
        status=1
    fi
}

check core core swell
check encoder core encoder swell
check decoder core decoder swell
check support support swell
check programs programs support swell
check tools tools support swell core encoder decoder

exit $status
