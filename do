#!/usr/bin/env bash
# The one entry point:
#   ./do build            build both targets (build/native, build/mips)
#   ./do test             install what is missing, build both, run every test on both
#   ./do install DIR [--target mips]
#                         lay out a root filesystem in DIR
#   ./do run              build and start the system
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
	bzip2 dash googletest util-linux coreutils)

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

configure() { # dir, extra cmake arguments...
	local dir=$1
	shift
	if [ ! -f "$dir/build.ninja" ]; then
		cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
	fi
}

build() {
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

cmd_install() {
	local dir=${1:-} target=native
	[ -n "$dir" ] || die "usage: ./do install DIR [--target mips]"
	dir=$(cd "$here" && realpath -m "$dir")
	shift
	if [ "${1:-}" = --target ]; then
		target=${2:-}
		[ "$target" = mips ] || [ "$target" = native ] || die "unknown target '$target'"
	fi
	if [ "$target" = mips ]; then
		configure build/mips -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake"
	else
		configure build/native
	fi
	cmake --build build/$target --target toolcase -j "$jobs" >/dev/null
	cmake --install build/$target --prefix "$dir" --strip >/dev/null
	say "do: installed build/$target/toolcase and its links in $dir"
}

cmd_run() {
	configure build/native
	cmake --build build/native --target toolcase -j "$jobs" >/dev/null
	local root=$top/build/rootfs
	rm -rf "$root"
	cmake --install build/native --prefix "$root" >/dev/null
	"$root/bin/toolcase"
	if [ -e "$root/bin/sh" ]; then
		PATH="$root/bin:$root/sbin:$PATH" exec "$root/bin/sh"
	fi
}

cmd_bench() {
	install_packages "${packages[@]}" hyperfine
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
run) cmd_run ;;
bench) cmd_bench ;;
fuzz) shift; cmd_fuzz "$@" ;;
*) die "usage: ./do build | test | install DIR [--target mips] | run | bench | fuzz [NAME] [SECONDS]" ;;
esac
