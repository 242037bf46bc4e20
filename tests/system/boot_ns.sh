#!/bin/sh
# Runs inside "unshare --pid --fork --mount --mount-proc": makes ROOT's
# /proc and /dev and execs ROOT's /sbin/init as process 1. Refuses to go on
# unless this shell is process 1, that is, the first process of a new PID
# namespace, where the kernel's reboot call ends only this namespace.
#   boot_ns.sh ROOT [COMMAND ARGS...]   (default: /sbin/init)
set -eu
if [ "$$" != 1 ]; then
	echo "boot_ns.sh: not process 1 of a new PID namespace" >&2
	exit 99
fi
root=$1
shift
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for dev in null zero tty; do
	touch "$root/dev/$dev"
	mount --bind "/dev/$dev" "$root/dev/$dev"
done
# init's log console: a plain file that outlives the namespace
touch "$root/dev/tty5" "$root/run/tty5.log"
mount --bind "$root/run/tty5.log" "$root/dev/tty5"
# two more "terminals" for entries that name one, plain files as well
for t in tty1 ttyS0; do
	touch "$root/dev/$t" "$root/run/$t.out"
	mount --bind "$root/run/$t.out" "$root/dev/$t"
done
[ $# -gt 0 ] || set -- /sbin/init
exec chroot "$root" "$@"
