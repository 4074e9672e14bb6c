#!/usr/bin/env bash
# Runs the README's commands on Debian 13 ("trixie": Python 3.13, NumPy 2, GCC 14) in a chroot, as root: a
# fresh copy of this checkout, a fresh Debian 13, scripts/test-all.sh (which installs what is missing, builds
# and runs every test), then scripts/run-example.sh (the main job to its goal, without a plot).
#   scripts/test-debian13.sh
# The base system comes from Debian's archive with debootstrap and is kept, packed, in the cache directory
# ($VESK_DEBIAN13_CACHE, by default /var/cache/vesk/debian13), with the packages apt fetched; each run unpacks
# it anew, so every run installs the packages itself and a missing install step fails here too. Every step is
# bounded in time, and whatever happens (a failure, a time-out, Ctrl-C) the chroot's processes are ended, its
# mounts released and its directory removed.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=trixie
mirror=${VESK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${VESK_DEBIAN13_CACHE:-/var/cache/vesk/debian13}
test_limit=${VESK_DEBIAN13_TEST_LIMIT:-1500}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian13.sh: a chroot needs root" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq debootstrap
fi
mkdir -p "$cache/archives/partial"

# The packed base system, made once per machine. Written under another name first, so that an interrupted
# run never leaves a half-made one to be found by the next.
if [ ! -s "$cache/base.tar" ]; then
  echo "test-debian13.sh: making the Debian 13 base system with debootstrap"
  staging=$(mktemp -d "$cache/base.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  timeout 900 debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$suite" "$staging/root" "$mirror" >"$staging/debootstrap.log" 2>&1 ||
    { tail -n 20 "$staging/debootstrap.log" >&2; exit 1; }
  tar -C "$staging/root" -cf "$staging/base.tar" .
  mv "$staging/base.tar" "$cache/base.tar"
  rm -rf "$staging"
  trap - EXIT
fi

root=$(mktemp -d /var/tmp/vesk-debian13.XXXXXX)
mounts=()
cleanup() {
  # Processes left inside (a test that timed out) hold the mounts: end every process whose root is the chroot.
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
  done
  sleep 1
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  # Only once nothing is mounted below it: never remove through a mount into the host.
  if ! grep -q " $root/" /proc/self/mounts; then rm -rf "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bind() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
  mounts+=("$root$2")
}

tar -C "$root" -xf "$cache/base.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"
bind proc /proc -t proc
bind sysfs /sys -t sysfs
bind /dev /dev --bind
bind devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666
bind tmpfs /dev/shm -t tmpfs
bind "$cache/archives" /var/cache/apt/archives --bind
# apt keeps what it fetched, for the next run.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/10vesk-keep"

# The checkout's files as they are now (tracked, and new ones not ignored), without any build tree.
mkdir -p "$root/src/vesk"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$root/src/vesk"

# Seeded outputs of this system's build, where there is one, for the chroot's build to compare with.
digests=
if ls build/python/_vesk_core.*.so build/python-test/_vesk_policy_test.*.so >/dev/null 2>&1; then
  PYTHONPATH=build/python:build/python-test timeout 300 /usr/bin/python3 scripts/seeded_digests.py \
    >"$root/src/host-digests.txt"
  digests="--compare /src/host-digests.txt"
fi

echo "test-debian13.sh: Debian $(cat "$root/etc/debian_version") in $root"
timeout --kill-after=30 "$test_limit" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI="${CI:-}" DIGESTS="$digests" \
  /bin/bash -c 'cd /src/vesk && scripts/test-all.sh && scripts/run-example.sh --no-plot &&
    echo "test-debian13.sh: seeded outputs, against this machine'"'"'s build where it has one:" &&
    PYTHONPATH=build/python:build/python-test python3 scripts/seeded_digests.py $DIGESTS'
echo "test-debian13.sh: passed on Debian $(cat "$root/etc/debian_version")"
