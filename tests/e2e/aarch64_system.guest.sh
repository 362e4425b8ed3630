#!/bin/sh
# The test run on the emulated arm64 machine, started as root by the guest's
# first process once the shared folder is mounted on $1 (scripts/aarch64-system-test
# put in/ there and reads out/ afterwards). Sets up what a desktop session
# would have (loopback up, FUSE, a runtime folder), runs
# aarch64_system.guest.mjs as the user "tester" and leaves its exit status in
# out/status. Everything it prints goes to out/guest.log.
share=$1
in=$share/in
out=$share/out
mkdir -p "$out"
exec >>"$out/guest.log" 2>&1
say() { echo "guest: $*"; }

say "$(uname -srm), $(nproc) CPUs, $(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"
status=1
finish() {
  echo "$status" >"$out/status"
  sync
}
trap finish EXIT

mountpoint -q /dev/pts || { mkdir -p /dev/pts && mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts; }
mountpoint -q /dev/shm || { mkdir -p /dev/shm && mount -t tmpfs -o mode=1777 tmpfs /dev/shm; }
mountpoint -q /run || mount -t tmpfs -o mode=755 tmpfs /run
chmod 1777 /tmp

# Loopback is the only network: no other interface is brought up.
ip link set lo up || { say "cannot bring up loopback"; exit 1; }
ip -brief address show

# FUSE for everyone, as udev's default rules give it on a Debian system
# (there is no udev here; devtmpfs makes the node root's alone).
modprobe fuse 2>/dev/null || true
if [ -c /dev/fuse ]; then
  chmod 0666 /dev/fuse
  say "FUSE: $(ls -l /dev/fuse), $(ls -l "$(command -v fusermount3)")"
else
  say "FUSE: none"
fi

user=tester
uid=$(id -u "$user") || { say "no user $user"; exit 1; }
home=$(getent passwd "$user" | cut -d: -f6)
rm -rf "$home/run"
cp -r "$in" "$home/run"
chmod 0600 "$home/run/releases/update.key"
chown -R "$user:$user" "$home/run"
mkdir -p "/run/user/$uid"
chown "$user:$user" "/run/user/$uid"
chmod 0700 "/run/user/$uid"

say "test as $user: $(node --version), $(ls "$home/run/releases/old" "$home/run/releases/new" | grep AppImage | tr '\n' ' ')"
start=$(date +%s)
runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
  LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" \
  QUORVEL_GUEST_RELEASES="$home/run/releases" QUORVEL_ARTIFACTS="$home/artifacts" \
  node --test --test-reporter=spec "$home/run/e2e/aarch64_system.guest.mjs"
status=$?
say "test finished with status $status after $(($(date +%s) - start)) s"
mkdir -p "$out/artifacts"
cp "$home"/artifacts/* "$out/artifacts/" 2>/dev/null || true
