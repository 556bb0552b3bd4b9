# The build scripts' tests' one way to judge a case: check WHAT COMMAND... runs COMMAND, says
# "ok" or "NOT OK" with WHAT, and counts the failures in failures.
# shellcheck shell=bash
failures=0
check()
{
    local what=$1
    shift
    if "$@"; then
        echo "  ok: $what"
    else
        echo "  NOT OK: $what"
        failures=$((failures + 1))
    fi
}
