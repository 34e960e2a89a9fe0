#!/usr/bin/env bash
# Runs make targets of this tree on a fresh Debian machine, as a new user
# meets it: a minbase root made by debootstrap, with nothing installed but
# git and make, a clone of the tree's current commit (committed work only,
# never the build tree), and the targets run inside it with chroot, each
# timed. What the targets need beyond that they must install themselves
# through scripts/deps.sh; a program that deps.sh does not name fails here.
#
#   sudo scripts/fresh_root_check.sh [target...]     (default: run test)
#
# After `install` among the targets, the installed recprint, dset and
# Python package read an example dataset inside the root.
#
# Environment:
#   SUITE     Debian suite (bookworm)
#   MIRROR    Debian mirror (http://deb.debian.org/debian)
#   ROOT      where to make the root, a new or empty directory (default: a
#             new directory under /var/tmp)
#   KEEP_ROOT 1 keeps the root afterwards (it is removed otherwise)
#   JOBS      parallel jobs of the targets (4)
#   LOG_DIR   one log per step (a new directory under /tmp)
#
# /proc and /dev are bind-mounted into the root for the targets and
# unmounted on every exit; the root is only removed once nothing is mounted
# under it.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
suite=${SUITE:-bookworm}
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-4}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(run test)

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root_check.sh: must run as root (debootstrap, mount, chroot)" >&2
  exit 2
fi
bash "$src/scripts/deps.sh" freshroot

commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "fresh_root_check.sh: uncommitted changes are not checked; the root gets $commit"
fi

if [ -n "${ROOT:-}" ]; then
  # The root is removed afterwards: never one that holds anything already.
  if [ -e "$ROOT" ] && [ -n "$(ls -A "$ROOT")" ]; then
    echo "fresh_root_check.sh: $ROOT is not empty; give a new or empty directory" >&2
    exit 2
  fi
  root=$ROOT
else
  root=$(mktemp -d /var/tmp/dset-fresh-root.XXXXXX)
fi
mkdir -p "$root"
# The root's own directory is the machine's "/": mktemp makes it 0700, which
# would shut every user but root out of the whole tree (the tests that act
# as other users need to reach their files).
chmod 0755 "$root"
root=$(cd "$root" && pwd -P)
log_dir=${LOG_DIR:-$(mktemp -d /tmp/dset-fresh-root-logs.XXXXXX)}
mkdir -p "$log_dir"

# Everything mounted under the root, deepest first.
mounts_under_root() {
  findmnt -rn -o TARGET | awk -v r="$root/" 'index($0 "/", r) == 1' | sort -r
}

cleanup() {
  local status=$?
  local m
  for m in $(mounts_under_root); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  if [ -n "$(mounts_under_root)" ]; then
    echo "fresh_root_check.sh: still mounted under $root; left in place" >&2
  elif [ "${KEEP_ROOT:-0}" = 1 ]; then
    echo "root kept: $root"
  else
    rm -rf --one-file-system "$root"
  fi
  echo "logs: $log_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Runs one step with its output in its own log; prints and records its time.
declare -a report
step() {
  local name=$1
  shift
  local log="$log_dir/$name.log" start end status=0
  echo "== $name (log: $log)"
  start=$(date +%s)
  "$@" >"$log" 2>&1 || status=$?
  end=$(date +%s)
  report+=("$(printf '%-22s %6d s  %s' "$name" $((end - start)) \
    "$([ $status -eq 0 ] && echo ok || echo "FAILED (status $status)")")")
  echo "${report[-1]}"
  if [ $status -ne 0 ]; then
    tail -n 40 "$log" >&2
    print_report
    exit 1
  fi
}

print_report() {
  echo
  echo "fresh $suite minbase root, commit $commit, JOBS=$jobs:"
  printf '  %s\n' "${report[@]}"
}

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "$@"
}

step debootstrap debootstrap --variant=minbase "$suite" "$root" "$mirror"

mount --bind /proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

step install-git-make in_root sh -c \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends git make'

# The committed tree only: a bundle of HEAD, cloned by the root's own git.
git -C "$src" bundle create "$root/tmp/dset.bundle" HEAD 2>/dev/null
step clone in_root git -c advice.detachedHead=false clone -q /tmp/dset.bundle /root/dset
rm -f "$root/tmp/dset.bundle"

installed=0
for t in "${targets[@]}"; do
  step "make-$t" in_root make -C /root/dset "$t" JOBS="$jobs"
  [ "$t" = install ] && installed=1
done
# What `make install` put under /usr/local runs from there as a user runs it.
if [ $installed = 1 ]; then
  step use-installed in_root sh -ec '
    cd /tmp
    /root/dset/build/build/make_demo demo.dset >/dev/null
    recprint demo.dset ALL | grep -q "^Object name *= Survey/1$"
    dset check demo.dset
    python3 -c "import dset, sys; print(dset.__file__, len(dset.open(sys.argv[1])))" demo.dset'
fi
print_report
