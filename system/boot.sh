#!/bin/sh
# Boots the device's root filesystem on this machine. Runs as process 1 of
# new PID, mount, UTS and network namespaces (unshare --pid --fork --mount
# --uts --net, with --user --map-root-user for a user other than root):
# makes ROOT's /proc and /dev inside those namespaces only, and execs
# ROOT's /sbin/init chrooted, with the caller's terminal as its console.
#   boot.sh ROOT [--link]
# Before anything is mounted, ROOT/run/boot.pid receives this process's id
# as the machine sees it: the caller signals init (SIGUSR2 powers off)
# and moves the device's interface, eth0, into the namespace by it. With
# --link the boot waits (bounded) for that interface.
set -eu
if [ "$$" != 1 ]; then
	echo "boot.sh: not process 1 of a new PID namespace" >&2
	exit 99
fi
root=$1
link=${2:-}
# the machine's /proc is still the one mounted: /proc/self is our id there
read -r outer rest < /proc/self/stat
console=$(tty) || console=
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for dev in null zero full tty random urandom; do
	touch "$root/dev/$dev"
	mount --bind "/dev/$dev" "$root/dev/$dev"
done
if [ -n "$console" ]; then
	touch "$root/dev/console"
	mount --bind "$console" "$root/dev/console"
fi
# terminals of the device's own for telnetd
mkdir "$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
# init logs to /dev/tty5; here that is a file that outlives the run
touch "$root/dev/tty5" "$root/run/init.log"
mount --bind "$root/run/init.log" "$root/dev/tty5"
# the start-up script learns here that the kernel (and its log) is the
# machine's; klogd reads this FIFO in place of the machine's kernel log
: > "$root/dev/.hosted"
mkfifo -m 600 "$root/dev/.kernel-log"
echo "$outer" > "$root/run/boot.pid"
if [ "$link" = --link ]; then
	i=0
	until grep -q '^ *eth0:' "$root/proc/net/dev"; do
		i=$((i + 1))
		if [ $i -gt 200 ]; then
			echo "boot.sh: no eth0 came: booting without it" >&2
			break
		fi
		sleep 0.05
	done
fi
# nothing of the caller's environment (a password among it) reaches init
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-linux}" chroot "$root" /sbin/init
