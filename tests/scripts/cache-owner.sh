#!/usr/bin/env bash
# Whose the build scripts' files are, and whose they trust: a first run through sudo -E in a
# user's home leaves ~/.cache and the cache the user's, for the user's other programs and own
# later runs; a run as root through sudo gives back what it wrote into the user's clone but a
# cache in it; a cache folder or entry planted by another user (nobody here), or a lock or a
# stamp that is a symbolic link, is refused with the reason, and nothing is run from it. The
# scripts run with the stand-ins first on PATH (a chroot among them that enters nothing), as
# root in a private mount namespace of their own; without root this is skipped (status 77).
#
# tests/scripts/cache-owner.sh [CLONE]: tests the scripts of CLONE (default: this clone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clone=$(cd "${1:-$here/../..}" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, to run the scripts as a run through sudo does"
    exit 77
fi
if [ -z "${PELMORA_OWNER_NAMESPACE:-}" ]; then
    exec env PELMORA_OWNER_NAMESPACE=1 unshare --mount --propagation private -- "$0" "$clone"
fi

source "$here/checks.sh"
owner() { [ "$(stat -c %U -- "$1")" = "$2" ]; }
readable_by_all() { [ $((8#$(stat -c %a -- "$1") & 8#004)) != 0 ]; }
said() { grep -q -- "$2" "$dir/$1.err"; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
# The last run ended 0 and entered the root (the chroot stand-in logs it).
ended_in_root() { [ "$status" = 0 ] && [ -s "$STAND_IN_DIR/entered" ]; }

dir=$(mktemp -d)
trap 'rm -rf --one-file-system "$dir"' EXIT
chmod 755 "$dir"
user=nobody
group=$(id -gn "$user")
unset PELMORA_CACHE XDG_CACHE_HOME SUDO_UID SUDO_GID SUDO_USER PELMORA_ARM64_ROOT
export STAND_IN_DIR="$dir/stand-in" PATH="$here/stand-ins:$PATH" TMPDIR="$dir/tmp"
mkdir -p "$STAND_IN_DIR" "$TMPDIR"
chmod 1777 "$TMPDIR"
as_sudo=(env SUDO_UID="$(id -u "$user")" SUDO_GID="$(id -g "$user")" SUDO_USER="$user")
as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups)

# run NAME [COMMAND...]: COMMAND with its output in DIR/NAME.out and .err, its status in status.
run()
{
    local name=$1
    shift
    status=0
    timeout 60 "$@" >"$dir/$name.out" 2>"$dir/$name.err" || status=$?
}

echo "== a first run through sudo -E in a user's home; then the user's own"
# A new account's home; and one where an older run left ~/.cache root's.
for home in "$dir/new" "$dir/older"; do
    mkdir "$home"
    chown "$user:$group" "$home"
done
mkdir "$dir/older/.cache"
# The root Qt is built in; the chroot stand-in runs the build here.
qt_root=$dir/qt-root
mkdir -p "$qt_root/etc" "$qt_root/dev" "$qt_root/proc" "$qt_root/sys"
echo VERSION_CODENAME=trixie >"$qt_root/etc/os-release"
for home in "$dir/new" "$dir/older"; do
    cache="$home/.cache/pelmora"
    run "sudo-${home##*/}" "${as_sudo[@]}" HOME="$home" STAND_IN_CHROOT_RUN=1 \
        "$clone/scripts/build-qt-windows" "$qt_root"
    check "the run through sudo ends 0 (${home##*/})" [ "$status" = 0 ]
    entry=$(tail -n 1 "$dir/sudo-${home##*/}.out")
    check "the home's .cache is the user's (${home##*/})" owner "$home/.cache" "$user"
    check "the cache folder is the user's (${home##*/})" owner "$cache" "$user"
    check "the entry's lock is readable by all" readable_by_all "$entry.lock"
    check "the entry's stamp is readable by all" readable_by_all "$entry.complete"
    run "other-${home##*/}" "${as_user[@]}" mkdir "$home/.cache/other"
    check "the user's other programs make their cache (${home##*/})" [ "$status" = 0 ]
    run "user-${home##*/}" "${as_user[@]}" env HOME="$home" "$clone/scripts/build-qt-windows" \
        "$qt_root"
    check "the user's later run ends 0 (${home##*/})" [ "$status" = 0 ]
    check "and takes the entry from the cache" said "user-${home##*/}" "from the cache: $entry"
done
check "one build a home ($(wc -l <"$STAND_IN_DIR/builds"))" [ "$(wc -l <"$STAND_IN_DIR/builds")" = 2 ]
# What clean-cache does through sudo; an entry that a run holds stays, and it says so.
home=$dir/new
mkdir -p "$home/.cache/pelmora/qt-held"
touch "$home/.cache/pelmora/qt-held.complete"
run clean-held flock -s "$home/.cache/pelmora/qt-held.lock" \
    "${as_sudo[@]}" HOME="$home" "$clone/scripts/clean-cache"
check "clean-cache fails while an entry is held" [ "$status" != 0 ]
check "and leaves the held entry" [ -d "$home/.cache/pelmora/qt-held" ]
run clean "${as_sudo[@]}" HOME="$home" "$clone/scripts/clean-cache"
check "clean-cache through sudo ends 0" [ "$status" = 0 ]
check "and removes the cache folder, root's entries too" absent "$home/.cache/pelmora"
check "the home's .cache stays, the user's" owner "$home/.cache" "$user"

echo "== a run as root through sudo in a user's clone"
copy=$dir/clone
mkdir -p "$copy/build/cache/arm64-root"
cp -a "$clone/scripts" "$copy/"
chown -R "$user:$group" "$copy"
# Left root's: a cache inside the clone, a file linked from elsewhere; build/ is made anew.
chown -R root:root "$copy/build/cache"
rmdir "$copy/build/cache/arm64-root"
mkdir "$copy/build/cache/arm64-root-x"
touch "$dir/roots-own"
ln "$dir/roots-own" "$copy/linked"
mv "$copy/build/cache" "$copy/cache"
rmdir "$copy/build"
mkdir -p "$dir/root/usr/bin" "$dir/root/dev" "$dir/root/proc" "$dir/root/sys"
install -m 755 /dev/null "$dir/root/usr/bin/qemu-aarch64-static"
run clone "${as_sudo[@]}" HOME="$dir/new" PELMORA_CACHE="$copy/cache" \
    PELMORA_ARM64_ROOT="$dir/root" "$copy/scripts/test-arm64" true
check "the run ends 0" [ "$status" = 0 ]
check "it wrote into the clone" [ -e "$copy/build/arm64/made" ]
check "build/, which it made, is the user's" owner "$copy/build" "$user"
check "and all in it" owner "$copy/build/arm64/made" "$user"
check "a cache inside the clone stays root's" owner "$copy/cache/arm64-root-x" root
check "a file linked from elsewhere stays root's" owner "$dir/roots-own" root

echo "== a cache planted by another user"
export PELMORA_CACHE="$dir/planted"
rm -f "$STAND_IN_DIR/entered"
run make "$clone/scripts/build-arm64-root"
check "a root is made for the planting" [ "$status" = 0 ]
root=$(tail -n 1 "$dir/make.out")
run made "$clone/scripts/test-arm64" true
check "root's run takes it while it is root's" ended_in_root
rm -f "$STAND_IN_DIR/entered"
chown -R "$user:$group" "$PELMORA_CACHE"
try_planted() # WHAT REASON: root's run refuses, says REASON, enters nothing
{
    run planted "$clone/scripts/test-arm64" true
    check "$1: refused" [ "$status" != 0 ]
    check "$1: says why" said planted "$2"
    check "$1: nothing entered" absent "$STAND_IN_DIR/entered"
    rm -f "$STAND_IN_DIR/entered"
}
try_planted "the folder and entry another user's" "refusing $PELMORA_CACHE: it is uid"
chown root:root "$PELMORA_CACHE"
try_planted "the entry another user's" "refusing $root: it is uid"
chown -R root:root "$PELMORA_CACHE"
chmod 777 "$PELMORA_CACHE"
try_planted "the folder writable by all" "writable by others"
chmod 755 "$PELMORA_CACHE"
chmod 777 "$dir"
try_planted "a folder above it writable by all" "$dir is writable by others"
chmod 755 "$dir"
rm "$root.lock"
ln -s "$dir/elsewhere" "$root.lock"
try_planted "the lock a symbolic link" "refusing $root.lock: a symbolic link"
check "nothing made where the lock's link points" absent "$dir/elsewhere"
rm "$root.lock"
mv "$root.complete" "$dir/stamp"
ln -s "$dir/stamp" "$root.complete"
try_planted "the stamp a symbolic link" "refusing $root.complete: a symbolic link"
rm "$root.complete"
mv "$dir/stamp" "$root.complete"
run again "$clone/scripts/test-arm64" true
check "root's own again, it is taken" ended_in_root
[ $failures = 0 ] || { echo "FAILED: $failures checks"; exit 1; }
