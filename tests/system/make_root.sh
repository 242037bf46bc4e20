#!/bin/sh
# Lays out a root filesystem as ./do install does (the build's install
# plus system/rootfs), with what a chroot on this machine needs besides:
# the MIPS C library when the binary is a MIPS one, the host's C library,
# and the host's dash as /bin/sh while the binary has no shell of its own.
#   make_root.sh ROOT BUILD_DIR SOURCE_DIR
set -eu
root=$1 build=$2 src=$3
cmake --install "$build" --prefix "$root" >/dev/null
cp -R "$src/system/rootfs/." "$root/"
mkdir -p "$root/proc" "$root/dev" "$root/run" "$root/tmp" "$root/lib" "$root/etc/init.d"

copy_lib() {
	mkdir -p "$root$(dirname "$1")"
	cp -L "$1" "$root$1"
}

# ELF class 1 (32-bit): the MIPS build
if [ "$(od -An -tx1 -j4 -N1 "$root/bin/toolcase" | tr -d ' ')" = 01 ]; then
	needed=$(mips-linux-gnu-readelf -d "$root/bin/toolcase" 2>/dev/null |
		sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
	for lib in ld.so.1 libc.so.6 $needed; do
		cp -L "/usr/mips-linux-gnu/lib/$lib" "$root/lib/$lib"
	done
else
	# whatever the native build links (the sanitizers' run-time libraries too)
	for lib in $(ldd "$root/bin/toolcase" | grep -o '/[^ ]*'); do
		copy_lib "$lib"
	done
fi
# the host's C library too: tests run host programs in the root
dash=$(command -v dash)
for lib in $(ldd "$dash" | grep -o '/[^ ]*'); do
	copy_lib "$lib"
done
[ -e "$root/bin/sh" ] || cp "$dash" "$root/bin/sh"
