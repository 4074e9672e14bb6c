#!/usr/bin/env bash
# Runs the README's commands on Debian 13 ("trixie": Python 3.13, NumPy 2, GCC 14) in a chroot, as root: a
# fresh copy of this checkout, a fresh Debian 13, scripts/test-all.sh (which installs what is missing, builds
# and runs every test), then scripts/run-example.sh (the main job to its goal, without a plot).
#   scripts/test-debian13.sh
# The base system comes with debootstrap from the Debian archive that this machine's apt sources name (or
# $VESK_DEBIAN_MIRROR) and is kept, packed, in the cache directory ($VESK_DEBIAN13_CACHE, by default
# /var/cache/vesk/debian13), with the packages apt fetched and the chroot's ccache directory, so that a later
# run compiles only what changed; each run unpacks the base system anew, so every run installs the packages
# itself and a missing install step fails here too.
# Every step runs, with a time limit, as a background job in mount and PID namespaces of its own: its mounts
# are private to it and never in this machine's mount table, and when the step ends, or this script dies
# however it dies (even by KILL), the kernel ends every process in it. A trapped signal (TERM, Ctrl-C, HUP)
# ends the wait for a step at once, and the cleanup removes the run's directory; what a killed run leaves, the
# next run removes.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=trixie
cache=${VESK_DEBIAN13_CACHE:-/var/cache/vesk/debian13}
test_limit=${VESK_DEBIAN13_TEST_LIMIT:-1500}
runs=/var/tmp/vesk-debian13

if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian13.sh: a chroot needs root" >&2
  exit 2
fi

# The URI of the first enabled binary entry of this machine's apt sources whose path ends in /debian: the
# Debian archive itself, not its security or ports archives. Deb822 .sources files and one-line lists both
# count, in the order apt reads them.
archive_uri() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($i ~ /\/debian\/?$/) { print $i; found = 1; exit }
    } END { exit !found }' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'function entry(  i) {
        if (!found && enabled != "no" && (" " types " ") ~ /[ \t]deb[ \t]/)
          for (i = 1; i <= n; i++) if (uris[i] ~ /\/debian\/?$/) { print uris[i]; found = 1; return }
      }
      function reset() { types = ""; enabled = ""; n = 0; field = "" }
      BEGIN { reset() }
      /^#/ { next }
      /^[ \t]*$/ { entry(); reset(); next }
      /^[ \t]/ { if (field == "uris") for (i = 1; i <= NF; i++) uris[++n] = $i
                 else if (field == "types") types = types " " $0
                 next }
      {
        field = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        if (field == "types") types = value
        else if (field == "enabled") { enabled = tolower(value); gsub(/[ \t]/, "", enabled) }
        else if (field == "uris") n = split(value, uris)
      }
      END { entry(); exit !found }' "$f" && return 0
  done
  return 1
}

# The run's state, for the cleanup: the step running now (the pid of its unshare), the run's directory and a
# base system being made.
job=
root=
staging=

# Runs "$@" as a step: in new mount (all private) and PID namespaces, with /proc of its own, under a time
# limit with a kill-after, as a background job that this shell waits for, so that a trapped signal ends the
# wait at once. The namespace's init is a shell, which reaps orphans. unshare dies with this script (the
# parent-death signal that setpriv sets survives its exec) and takes the init with it (--kill-child); when the
# init dies, the kernel kills everything else in the namespace.
step() {
  local limit=$1 status=0
  shift
  setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- \
    bash -c 'timeout --kill-after=30 "$@"; exit' step "$limit" "$@" &
  job=$!
  wait "$job" || status=$?
  job=
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "test-debian13.sh: $1 did not finish within $limit s" >&2
  fi
  return "$status"
}

# Ends the running step: kills its unshare, whose parent-death signal kills the namespace's init (the init
# cannot be killed from here without unshare reporting its own death as an error), then waits (bounded) until
# the orphaned init is gone or a zombie: the kernel lets it become one only after every other process in the
# namespace has been reaped.
stop_step() {
  [ -n "$job" ] || return 0
  local init='' i state
  read -r init _ 2>/dev/null <"/proc/$job/task/$job/children" || true
  kill -KILL "$job" 2>/dev/null
  wait "$job" 2>/dev/null
  job=
  [ -n "$init" ] || return 0
  for ((i = 0; i < 600; i++)); do
    state=$(awk '{ print $3 }' "/proc/$init/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then return 0; fi
    sleep 0.1
  done
  echo "test-debian13.sh: the step's processes did not end within 60 s" >&2
}

# Removes a directory of this script's, but only when nothing is mounted at or below it: never through a mount
# into this machine's files.
remove_tree() {
  if awk -v d="$1" '$2 == d || index($2, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "test-debian13.sh: $1 left in place: something is mounted below it" >&2
    return 1
  fi
  timeout --kill-after=10 600 rm -rf -- "$1"
}

# Runs on every exit, and cannot stop half way: no errexit, each failure tolerated, signals ignored.
cleanup() {
  set +e
  trap '' INT TERM HUP
  stop_step
  [ -n "$staging" ] && remove_tree "$staging"
  [ -n "$root" ] && remove_tree "$root"
  return 0
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if ! command -v debootstrap >/dev/null; then
  step 300 apt-get update -qq
  step 600 env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
fi
mkdir -p "$cache/archives/partial" "$cache/ccache"

# One run at a time sweeps, makes the base system and creates its directory, under the cache's lock: a half-made
# base system found then is a dead run's. A run holds a lock on its own directory until it ends (its steps
# inherit it), so a directory whose lock is free is a dead run's too.
exec {cache_lock}>"$cache/lock"
flock -w 1800 "$cache_lock" &
job=$!
wait "$job" || { echo "test-debian13.sh: $cache/lock stayed taken" >&2; exit 1; }
job=
for dir in "$runs".* "$cache"/base.*; do
  [ -d "$dir" ] || continue
  if flock -n "$dir" true && remove_tree "$dir"; then
    echo "test-debian13.sh: removed $dir, left by an earlier run"
  fi
done

# The packed base system, made once per machine. Written under another name first, so that an interrupted
# run never leaves a half-made one to be found by the next.
if [ ! -s "$cache/base.tar" ]; then
  mirror=${VESK_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ] && ! mirror=$(archive_uri); then
    echo "test-debian13.sh: no Debian archive in this machine's apt sources; set VESK_DEBIAN_MIRROR to one" >&2
    exit 2
  fi
  echo "test-debian13.sh: making the Debian 13 base system with debootstrap from $mirror"
  staging=$(mktemp -d "$cache/base.XXXXXX")
  step 900 debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$suite" "$staging/root" "$mirror" >"$staging/debootstrap.log" 2>&1 ||
    { tail -n 20 "$staging/debootstrap.log" >&2; exit 1; }
  step 300 tar -C "$staging/root" -cf "$staging/base.tar" .
  mv "$staging/base.tar" "$cache/base.tar"
  remove_tree "$staging"
  staging=
fi

root=$(mktemp -d "$runs.XXXXXX")
exec {root_lock}<"$root"
flock -n "$root_lock"
flock -u "$cache_lock"
exec {cache_lock}>&-

step 300 tar -C "$root" -xf "$cache/base.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# apt keeps what it fetched, for the next run.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/10vesk-keep"

# The checkout's files as they are now (tracked, and new ones not ignored), without any build tree.
mkdir -p "$root/src/vesk"
# shellcheck disable=SC2016 # expanded by the step's shell
step 300 bash -c 'git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$0"' \
  "$root/src/vesk"

# Seeded outputs of this system's build, where there is one, for the chroot's build to compare with.
digests=
if ls build/python/_vesk_core.*.so build/python-test/_vesk_policy_test.*.so >/dev/null 2>&1; then
  step 300 env PYTHONPATH=build/python:build/python-test /usr/bin/python3 scripts/seeded_digests.py \
    >"$root/src/host-digests.txt"
  digests="--compare /src/host-digests.txt"
fi

# Inside the step's namespaces: mounts what the chroot needs (private to the namespace, so they go with it)
# and runs the README's commands there. A background job starts with Ctrl-C ignored; the tests get its default.
in_chroot() {
  set -euo pipefail
  local root=$1 cache=$2 digests=$3
  mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/var/cache/apt/archives" "$root/var/cache/ccache"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  mount --bind "$cache/ccache" "$root/var/cache/ccache"
  # shellcheck disable=SC2016 # expanded in the chroot
  exec chroot "$root" /usr/bin/env -i --default-signal=INT,QUIT HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI="${CI:-}" DIGESTS="$digests" \
    CCACHE_DIR=/var/cache/ccache \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
    /bin/bash -c 'cd /src/vesk && scripts/test-all.sh && scripts/run-example.sh --no-plot &&
      echo "test-debian13.sh: seeded outputs, against this machine'"'"'s build where it has one:" &&
      PYTHONPATH=build/python:build/python-test python3 scripts/seeded_digests.py $DIGESTS'
}

echo "test-debian13.sh: Debian $(cat "$root/etc/debian_version") in $root"
step "$test_limit" bash -c "$(declare -f in_chroot); in_chroot \"\$@\"" in_chroot "$root" "$cache" "$digests"
echo "test-debian13.sh: passed on Debian $(cat "$root/etc/debian_version")"
