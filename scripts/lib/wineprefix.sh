# Making a wine prefix, for scripts/test-windows and the tests that run the Windows program.
# shellcheck shell=bash

# make_prefix [COMMAND...]: boots $WINEPREFIX (and runs COMMAND in it, to set it up) and waits
# for its server to end. wine writes a prefix's update stamp and, once its server ends, its
# registry before the boot has installed the system files; wine then never completes a prefix
# whose boot was cut short (by a timeout, an interrupt, a wineserver -k): every later start
# fails with "could not load kernel32.dll". So a prefix counts as made only with a stamp of
# ours, written once all of this has ended, and one without it is made afresh. Under a lock
# beside the prefix, as the tests and the screenshot share one; wine's services, which the
# boot starts and which leave its process group, are not given the lock, or they would hold it
# for as long as they run.
make_prefix()
{
    local lock made="$WINEPREFIX/.pelmora-made" status=0
    exec {lock}>>"$WINEPREFIX.lock"
    flock "$lock"
    if [ -e "$WINEPREFIX" ] && [ ! -e "$made" ]; then
        echo "wine prefix $WINEPREFIX was left half made; making it afresh" >&2
        # The server of the boot that was cut short, if it still runs.
        end_prefix_server {lock}>&-
        rm -rf "$WINEPREFIX"
    fi
    rm -f "$made"
    # wine makes a prefix only in a folder of its user's; one that a run through sudo gave back
    # to the user is not root's, but a prefix that root made there is.
    mkdir -p "$WINEPREFIX"
    wineboot --init {lock}>&- || status=$?
    [ $status != 0 ] || [ $# = 0 ] || "$@" {lock}>&- || status=$?
    wineserver -w {lock}>&-
    [ $status != 0 ] || touch "$made"
    exec {lock}>&-
    return $status
}

# end_prefix_server: ends the server of $WINEPREFIX and every program of it, if one runs, and
# waits for it to go. A persistent one that a killed run left would never end by itself.
end_prefix_server()
{
    wineserver -k 2>/dev/null || true
    wineserver -w
}
