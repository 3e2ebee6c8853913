#!/usr/bin/env bash
# The station's command line as an installer meets it: help and version, and wrong arguments refused
# with the reason before any window, database or reader is touched.
set -uo pipefail
station="$CORVANE_BINARY_DIR/src/app/corvane"
export QT_QPA_PLATFORM=offscreen
failures=0

# expect NAME STATUS TEXT ARGS...: the station exits with STATUS and prints TEXT (stdout or stderr).
expect() {
    local name="$1" status="$2" text="$3"
    shift 3
    local output rc
    output="$(CORVANE_FOLDER=/nonexistent timeout 20 "$station" "$@" 2>&1)"
    rc=$?
    if [ "$rc" -ne "$status" ] || ! grep -qF -- "$text" <<<"$output"; then
        echo "FAIL $name: status $rc (expected $status), output:"
        echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

expect "help" 0 "--folder <DIR>" --help
expect "version" 0 "Corvane 0." --version
expect "unknown option" 2 "Unknown option 'bogus'" --bogus
expect "folder without its value" 2 "Missing value after '--folder'" --folder
expect "empty folder" 2 "--folder needs a folder" --folder=
expect "stray argument" 2 "Unexpected argument 'School.db'" School.db
exit $((failures > 0))
