#!/usr/bin/env bash
# Runs a cross-built program under wine for CTest, with its output passed on through a file.
# The first program of a prefix starts wine's own services, and they inherit its output: a
# pipe of CTest's would stay open while they live, and CTest would wait on it to the timeout.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
exit "$status"
