# Shared by the test scripts: how a check fails, and the tools it needs.
# shellcheck shell=bash

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

note() { echo "-- $*"; }

need_tools()
{
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
}
