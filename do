#!/usr/bin/env bash
# The one entry point:
#   ./do build            build both targets (build/native, build/mips)
#   ./do test             install what is missing, build both, run every test on both
#   ./do install DIR [--target mips]
#                         lay out a root filesystem in DIR
#   ./do run [--headless] [--target mips]
#                         build and boot the device (--headless: in the
#                         background, console in build/console.log)
#   ./do run --stop       power a headless run off
#   ./do bench            run the benchmarks against their peers
#   ./do fuzz [NAME] [SECONDS]
#                         run the libFuzzer harnesses (tests/*/fuzz-NAME.sh)
set -euo pipefail

here=$PWD
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '%s\n' "$*" >&2; }
die() { say "do: $*"; exit 1; }

as_root() {
	if [ "$(id -u)" = 0 ]; then
		"$@"
	elif command -v sudo >/dev/null; then
		sudo "$@"
	else
		return 1
	fi
}

# Debian packages the build and the tests need.
packages=(cmake ninja-build g++ g++-mips-linux-gnu binutils-mips-linux-gnu qemu-user-static
	bzip2 lbzip2 dash googletest util-linux coreutils libcrypt-dev libxcrypt-source whois
	bsdutils rsyslog socat python3 tar gzip pigz libdeflate-tools libarchive-tools procps
	vim-tiny nvi tmux inetutils-telnet openbsd-inetd python3-pexpect iproute2 nftables
	e2fsprogs rpcbind nfs-ganesha nfs-ganesha-vfs strace net-tools iputils-ping traceroute
	tftpd-hpa tftp-hpa)

install_packages() {
	local missing=()
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	say "do: installing ${missing[*]}"
	as_root apt-get update -qq || die "apt-get update failed"
	as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
		die "could not install ${missing[*]}"
}

# MIPS binaries run here under qemu-user, registered with binfmt_misc so
# that a MIPS toolcase can exec MIPS links as on the device: P keeps
# argv[0] (login shells are "-sh"), C gives set-user-id binaries their ids,
# F lets the emulator be found inside chroots and namespaces.
binfmt=/proc/sys/fs/binfmt_misc
register_qemu() {
	if [ ! -e /etc/qemu-binfmt/mips ]; then
		as_root mkdir -p /etc/qemu-binfmt && as_root ln -sfn /usr/mips-linux-gnu /etc/qemu-binfmt/mips ||
			say "do: cannot link /etc/qemu-binfmt/mips to the MIPS libraries"
	fi
	[ -e $binfmt/qemu-mips ] && return 0
	if [ ! -e $binfmt/register ]; then
		as_root mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
	fi
	[ -e $binfmt/qemu-mips ] && return 0
	local conf=/usr/lib/binfmt.d/qemu-mips.conf line
	[ -r $conf ] || { say "do: $conf missing"; return 1; }
	line=$(sed 's/:[A-Z]*$/:OCPF/' $conf)
	printf '%s\n' "$line" | as_root tee $binfmt/register >/dev/null 2>&1 ||
		{ say "do: cannot register qemu-mips with binfmt_misc (needs root)"; return 1; }
}

# Debian has no libcrypt for mips-linux-gnu, and libxcrypt-source comes
# without its autotools helpers, so libcrypt.a is compiled here directly
# from /usr/src/libxcrypt/lib: the generated headers (hash table, symbol
# versions, config.h) are written below for a static library with the
# strong and glibc-compatible hashes only (no DES, no obsolete API, no
# failure tokens: crypt returns null for a salt it cannot use). The host
# build links the same library, made with the host's compiler, so that
# both builds know the same hashes and no start of an applet maps and
# searches a shared libcrypt. Built once into build/xcrypt-TARGET; takes a
# few seconds.
build_xcrypt() { # target (mips or native)
	local xcrypt_dir=build/xcrypt-$1 cc=gcc ar=ar opt=-O2
	[ "$1" = mips ] && cc=mips-linux-gnu-gcc ar=mips-linux-gnu-ar opt=-Os
	[ -f $xcrypt_dir/lib/libcrypt.a ] && [ -f $xcrypt_dir/include/crypt.h ] && return 0
	local src=/usr/src/libxcrypt/lib tmp=$xcrypt_dir.tmp ver c name prefix nrbytes strong table= v
	[ -d $src ] || die "libxcrypt-source is not installed"
	say "do: building libxcrypt ($1)"
	rm -rf $tmp
	mkdir -p $tmp/gen $tmp/obj $tmp/lib $tmp/include
	local hashes='yescrypt $y$ 16 1
sha512crypt $6$ 15 1
sha256crypt $5$ 15 0
md5crypt $1$ 9 0
bcrypt $2b$ 16 1
bcrypt_a $2a$ 16 1
bcrypt_y $2y$ 16 1'
	local api='crypt crypt_r crypt_rn crypt_ra crypt_gensalt crypt_gensalt_rn crypt_gensalt_ra crypt_checksalt crypt_preferred_method'
	local obsolete='fcrypt xcrypt xcrypt_r xcrypt_gensalt xcrypt_gensalt_r crypt_gensalt_r encrypt encrypt_r setkey setkey_r'
	{
		for v in $api; do echo "#define INCLUDE_$v 1"; done
		for v in $obsolete; do echo "#define INCLUDE_$v 0"; done
		for v in $api $obsolete; do echo "#define SYMVER_$v symver_nop()"; done
	} > $tmp/gen/crypt-symbol-vers.h
	{
		for v in yescrypt gost_yescrypt scrypt bcrypt bcrypt_y bcrypt_a bcrypt_x sha512crypt sha256crypt \
			sha1crypt sunmd5 md5crypt nt bsdicrypt bigcrypt descrypt; do
			if grep -q "^$v " <<<"$hashes"; then echo "#define INCLUDE_$v 1"; else echo "#define INCLUDE_$v 0"; fi
		done
		while read -r name prefix nrbytes strong; do
			echo "#define crypt_${name}_rn _crypt_crypt_${name}_rn"
			echo "extern void crypt_${name}_rn (const char *, size_t, const char *, size_t, uint8_t *, size_t, void *, size_t);"
			echo "#define gensalt_${name}_rn _crypt_gensalt_${name}_rn"
			echo "extern void gensalt_${name}_rn (unsigned long, const uint8_t *, size_t, uint8_t *, size_t);"
			table+="  { \"$prefix\", ${#prefix}, crypt_${name}_rn, gensalt_${name}_rn, $nrbytes, $strong }, \\"$'\n'
		done <<<"$hashes"
		echo '#define HASH_ALGORITHM_TABLE_ENTRIES \'
		printf '%s' "$table"
		echo '  { 0, 0, 0, 0, 0, 0 }'
		echo '#define HASH_ALGORITHM_DEFAULT "$y$"'
	} > $tmp/gen/crypt-hashes.h
	cat > $tmp/gen/config.h <<'EOC'
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_CDEFS_H 1
#define HAVE_SYS_CDEFS_THROW 1
#define HAVE_ENDIAN_H 1
#define HAVE_SYS_PARAM_H 1
#define HAVE_UNISTD_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SYS_RANDOM_H 1
#define HAVE_SYS_SYSCALL_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_GETENTROPY 1
#define HAVE_GETRANDOM 1
#define HAVE_SYSCALL 1
#define HAVE_EXPLICIT_BZERO 1
#define HAVE_STATIC_ASSERT_IN_ASSERT_H 1
#define HAVE_MAX_ALIGN_T 1
#define ENABLE_FAILURE_TOKENS 0
#define ENABLE_OBSOLETE_API 0
#define ENABLE_OBSOLETE_API_ENOSYS 0
#define ENDIANNESS_IS_BIG (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#define ENDIANNESS_IS_LITTLE (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#include <stdalign.h>
EOC
	ver=$(sed -n '/^AC_INIT/{n;s/[^0-9.]//gp;q}' /usr/src/libxcrypt/configure.ac)
	sed -e 's/@BEGIN_DECLS@/#include <sys\/cdefs.h>\n__BEGIN_DECLS/' -e 's/@END_DECLS@/__END_DECLS/' \
		-e 's/@DEFAULT_PREFIX_ENABLED@/1/' -e "s/@XCRYPT_VERSION_MAJOR@/${ver%%.*}/" \
		-e "s/@XCRYPT_VERSION_MINOR@/$(cut -d. -f2 <<<"$ver")/" -e "s/@XCRYPT_VERSION_STR@/$ver/" \
		$src/crypt.h.in > $tmp/include/crypt.h
	for c in $src/*.c; do
		case ${c##*/} in
		gen-des-tables.c | alg-yescrypt-platform.c) continue ;; # a host tool; included by alg-yescrypt-opt.c
		esac
		printf '%s\n' "$c"
	done | xargs -P "$jobs" -I{} sh -c '$4 -std=gnu11 $5 -ffunction-sections -fdata-sections \
		-DHAVE_CONFIG_H -DIN_LIBCRYPT -I"$1/gen" -I"$1/include" -I"$2" -c "$3" -o "$1/obj/$(basename "$3" .c).o"' \
		sh $tmp $src {} $cc $opt || die "libxcrypt did not build"
	$ar rcs $tmp/lib/libcrypt.a $tmp/obj/*.o
	rm -rf $xcrypt_dir
	mv $tmp $xcrypt_dir
}

# Each test program runs as a few shards rather than one start per test
# case: a start costs a fifth of a second under qemu.
shards=$(( jobs > 4 ? jobs : 4 ))
configure() { # dir, extra cmake arguments...
	local dir=$1
	shift
	cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_TEST_SHARDS=$shards "$@" >/dev/null
}

build() {
	build_xcrypt native
	build_xcrypt mips
	configure build/native
	configure build/mips -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake"
	cmake --build build/native -j "$jobs"
	cmake --build build/mips -j "$jobs"
}

cmd_test() {
	install_packages "${packages[@]}"
	register_qemu || true
	build
	local failed=0
	say "do: tests on x86-64"
	ctest --test-dir build/native -j "$jobs" --output-on-failure --timeout 300 || failed=1
	if [ -e $binfmt/qemu-mips ]; then
		say "do: tests on mips (qemu)"
		ctest --test-dir build/mips -j "$jobs" --output-on-failure --timeout 600 || failed=1
	else
		say "do: qemu-mips is not registered with binfmt_misc: the MIPS tests cannot run"
		failed=1
	fi
	say "do: tests on x86-64 with AddressSanitizer and UBSan"
	configure build/asan -DTC_SANITIZE=ON
	cmake --build build/asan -j "$jobs"
	ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300 || failed=1
	bash bench/size.sh
	return $failed
}

# The root's password: TOOLCASE_ROOT_PASSWORD, or one made here and shown
# once. Only its hash goes into the root filesystem.
root_password_hash() {
	local pw=${TOOLCASE_ROOT_PASSWORD:-}
	if [ -z "$pw" ]; then
		pw=$(python3 -c 'import secrets; print(secrets.token_urlsafe(9))')
		say "do: root password (generated; set TOOLCASE_ROOT_PASSWORD to choose one): $pw"
	fi
	printf '%s\n' "$pw" | mkpasswd -m sha-512 --stdin
}

cmd_install() {
	local dir=${1:-} target=native hash
	[ -n "$dir" ] || die "usage: ./do install DIR [--target mips]"
	dir=$(cd "$here" && realpath -m "$dir")
	shift
	if [ "${1:-}" = --target ]; then
		target=${2:-}
		[ "$target" = mips ] || [ "$target" = native ] || die "unknown target '$target'"
	fi
	command -v mkpasswd >/dev/null || install_packages whois
	build_xcrypt $target
	if [ "$target" = mips ]; then
		configure build/mips -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake"
	else
		configure build/native
	fi
	cmake --build build/$target --target toolcase -j "$jobs" >/dev/null
	cmake --install build/$target --prefix "$dir" --strip >/dev/null
	# the root filesystem's own files: inittab, the start-up script, accounts
	cp -R "$top/system/rootfs/." "$dir/"
	mkdir -p "$dir/proc" "$dir/sys" "$dir/dev" "$dir/tmp" "$dir/var" "$dir/run" "$dir/root"
	chmod 755 "$dir/etc/init.d/rcS"
	chmod 700 "$dir/root"
	hash=$(root_password_hash)
	sed -i "s|^root:[^:]*:|root:$hash:|" "$dir/etc/shadow"
	chmod 600 "$dir/etc/shadow"
	say "do: installed build/$target/toolcase and its links in $dir"
}

# The console: a new terminal relayed to the user's, whose slave init gets
# as 0-2 without it being anyone's controlling terminal yet, so that the
# console shell can take it (job control, ^C) as on the device. With
# RELAY_LOG set, the terminal's output goes to that file instead and
# nothing is typed on it (a headless run).
console_relay() {
	python3 -c '
import os, select, subprocess, sys, termios, tty, fcntl
log = os.environ.pop("RELAY_LOG", "")
master, slave = os.openpty()
try:
    if not log:
        fcntl.ioctl(master, termios.TIOCSWINSZ, fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))
except OSError:
    pass
child = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if log else 1
inputs = [] if log else [0]
saved = termios.tcgetattr(0) if not log and os.isatty(0) else None
if saved:
    tty.setraw(0)
try:
    while True:
        ready = select.select(inputs + [master], [], [], 0.5)[0]
        if master in ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if not data:
                break
            os.write(out, data)
        if 0 in ready:
            data = os.read(0, 4096)
            if data:
                os.write(master, data)
        if child.poll() is not None and not select.select([master], [], [], 0.1)[0]:
            break
finally:
    if saved:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
code = child.wait()
sys.exit(128 - code if code < 0 else code)
' "$@"
}

# The link between the machine and a run: a veth pair, the machine's end
# $host_link with 198.51.100.1/24, the device's end eth0 (the start-up
# script gives it 198.51.100.2). It goes with the device's network
# namespace, however the run ends.
host_link=toolcase0
device_addr=198.51.100.2
run_root=$top/build/rootfs

# Waits (bounded) for the run's boot.sh to tell its id; prints it.
boot_pid() {
	local i
	for i in $(seq 200); do
		[ -s "$run_root/run/boot.pid" ] && { cat "$run_root/run/boot.pid"; return 0; }
		sleep 0.05
	done
	return 1
}

make_link() { # the id of the device's process 1
	ip link del $host_link 2>/dev/null || true
	ip link add $host_link type veth peer name eth0 netns "$1" &&
		ip addr add 198.51.100.1/24 dev $host_link &&
		ip link set $host_link up ||
		say "do: no link to the device: telnet $device_addr will not answer"
}

# The id of a running device's init, if there is one: the process whose
# root is this run's root filesystem.
running_init() {
	local pid
	[ -s "$run_root/run/boot.pid" ] || return 1
	pid=$(cat "$run_root/run/boot.pid")
	[ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$run_root" ] || return 1
	echo "$pid"
}

# Lays out build/rootfs for TARGET with what a chroot on this machine
# needs besides: the C library of the build.
run_install() {
	local target=$1 lib
	rm -rf "$run_root"
	cmd_install "$run_root" --target "$target"
	if [ "$target" = mips ]; then
		register_qemu || die "qemu-mips cannot be registered with binfmt_misc"
		mkdir -p "$run_root/lib"
		for lib in ld.so.1 libc.so.6 $(mips-linux-gnu-readelf -d "$run_root/bin/toolcase" |
			sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			cp -L "/usr/mips-linux-gnu/lib/$lib" "$run_root/lib/$lib"
		done
	else
		for lib in $(ldd "$run_root/bin/toolcase" | grep -o '/[^ ]*'); do
			mkdir -p "$run_root$(dirname "$lib")"
			cp -L "$lib" "$run_root$lib"
		done
	fi
}

# Powers a headless run off and waits until every process of it has
# ended and its link is gone.
run_stop() {
	local pid i
	pid=$(running_init) || die "no device is running"
	kill -USR2 "$pid"
	for i in $(seq 1200); do
		[ -d "/proc/$pid" ] || break
		sleep 0.1
	done
	if [ -d "/proc/$pid" ]; then
		say "do: the device did not power off in 120 s: killed"
		kill -KILL "$pid"
	fi
	for i in $(seq 100); do
		ip link show $host_link >/dev/null 2>&1 || break
		sleep 0.1
	done
	ip link del $host_link 2>/dev/null || true
	rm -f "$run_root/run/boot.pid"
	say "do: the device is down"
}

# Boots the device: init as process 1 of new PID, mount, UTS and network
# namespaces (and a user namespace for a user other than root), chrooted
# into a root laid out by ./do install, its console the user's terminal
# (or build/console.log with --headless). poweroff (or halt) ends the run,
# reboot boots it again.
cmd_run() {
	local target=native headless=0 link=--link status pid i
	local ns=(--pid --fork --mount --uts --net)
	while [ $# -gt 0 ]; do
		case $1 in
		--headless) headless=1 ;;
		--stop) run_stop; return ;;
		--target)
			target=${2:-}
			[ "$target" = mips ] || [ "$target" = native ] || die "unknown target '$target'"
			shift ;;
		*) die "usage: ./do run [--headless] [--target mips] | --stop" ;;
		esac
		shift
	done
	! running_init >/dev/null || die "a device is running already: ./do run --stop ends it"
	run_install "$target"
	if [ "$(id -u)" != 0 ]; then
		ns=(--user --map-root-user "${ns[@]}")
		link=
		say "do: not root: the device gets no link to this machine"
	fi
	if [ $headless = 1 ]; then
		RELAY_LOG=$top/build/console.log setsid bash -c "$(declare -f console_relay); console_relay \"\$@\"" \
			sh unshare "${ns[@]}" sh "$top/system/boot.sh" "$run_root" $link </dev/null >/dev/null 2>&1 &
		pid=$(boot_pid) || die "the device did not boot: see build/console.log"
		[ -z "$link" ] || make_link "$pid"
		# telnetd answers once the login banner comes (bounded: qemu is slow)
		for i in $(seq $([ "$target" = mips ] && echo 1800 || echo 300)); do
			[ -d "/proc/$pid" ] || die "the device ended: see build/console.log"
			if [ -z "$link" ]; then
				grep -q 'Please press Enter' "$top/build/console.log" 2>/dev/null && break
			elif timeout 2 bash -c "exec 3<>/dev/tcp/$device_addr/23 && head -c 3 <&3 >/dev/null" 2>/dev/null; then
				break
			fi
			sleep 0.1
		done
		say "do: the device runs; its console is in build/console.log; ./do run --stop powers it off"
		echo "$device_addr"
		return 0
	fi
	# however ./do ends (the terminal closed, a signal), the device and its
	# link end with it
	trap 'pid=$(running_init) && kill -KILL "$pid"; ip link del $host_link 2>/dev/null || true' EXIT
	trap 'exit 129' HUP
	trap 'exit 143' TERM
	exec 3<&0
	while :; do
		rm -f "$run_root/run/boot.pid"
		say "do: booting $run_root (poweroff ends the run)"
		[ -z "$link" ] || (pid=$(boot_pid) && make_link "$pid") &
		status=0
		# in the background, so that a signal to ./do is taken at once (the
		# terminal given explicitly: a background job reads /dev/null)
		console_relay unshare "${ns[@]}" sh "$top/system/boot.sh" "$run_root" $link <&3 &
		wait $! || status=$?
		wait || true
		ip link del $host_link 2>/dev/null || true
		# halt and poweroff end the namespace as SIGINT would (130), reboot
		# as SIGHUP (129)
		case $status in
		129) say "do: the system rebooted" ;;
		0 | 130) say "do: the system is down"; return 0 ;;
		*) say "do: the run ended with status $status"; return 1 ;;
		esac
	done
}

cmd_bench() {
	install_packages "${packages[@]}" hyperfine time autoconf
	register_qemu || true
	build
	for b in bench/*.sh; do
		bash "$b"
	done
}

# Each tests/*/fuzz-NAME.sh builds and runs one libFuzzer harness.
cmd_fuzz() {
	local name= seconds=300 f ran=0
	case "${1:-}" in
	'' | *[!0-9]*) name=${1:-} ;;
	*) seconds=$1 ;;
	esac
	[ $# -ge 2 ] && seconds=$2
	install_packages clang libclang-rt-14-dev bzip2 gzip
	for f in tests/*/fuzz-${name:-*}.sh; do
		[ -e "$f" ] || continue
		say "do: fuzzing with $f for $seconds s"
		bash "$f" "$seconds"
		ran=1
	done
	[ $ran = 1 ] || die "no fuzzer named '$name'"
}

case "${1:-}" in
build) build ;;
test) cmd_test ;;
install) shift; cmd_install "$@" ;;
run) shift; cmd_run "$@" ;;
bench) cmd_bench ;;
fuzz) shift; cmd_fuzz "$@" ;;
*) die "usage: ./do build | test | install DIR [--target mips] | run [--headless] [--target mips] | run --stop | bench | fuzz [NAME] [SECONDS]" ;;
esac
