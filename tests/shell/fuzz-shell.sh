#!/bin/sh
# Fuzzes the shell with libFuzzer under AddressSanitizer and UBSan, seeded
# with the conformance corpus' scripts and some hostile inputs, in two
# modes: "parse" parses and expands each input without running it; "run"
# runs it (built-ins, functions, subshells, pipelines; no program), each
# input bounded in time and each child by a CPU limit, in a PID namespace
# of its own as the user nobody, so that what forks without end or writes
# files harms nothing. Usage: fuzz-shell.sh [SECONDS] [parse|run|both]
# ("both", the default, gives each mode half the time).
set -eu
seconds=${1:-300}
mode=${2:-both}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-shell
mkdir -p "$work/corpus"
rm -f "$work/shell_fuzz"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-Wno-deprecated-volatile -I "$top/lib" -o "$work/shell_fuzz" \
	"$top/tests/shell/shell_fuzz.cpp" "$top"/shell/*.cpp "$top"/lib/*.cpp \
	"$top/fileutils/echo.cpp" "$top/fileutils/printf.cpp" "$top/fileutils/test.cpp" \
	"$top/proc/kill.cpp" 2>&1 | grep -v warning || true
[ -x "$work/shell_fuzz" ] || { echo "fuzz-shell: the harness did not build" >&2; exit 1; }
cd "$work/corpus"
# one seed per corpus case, split at the case headers
if [ -d "$top/tests/shell/corpus" ]; then
	cat "$top"/tests/shell/corpus/*.cases |
		awk '/^=== /{n++; skip=0; next} /^--- /{skip=1; next} !skip && n {print > ("case" n)}'
fi
printf 'echo $((1+(2*3))) ${x:-a} "${y#*b}" `echo a` $(echo b)\n' > s1
printf 'cat <<-EOF\n\t$x ${y}\n\tEOF\ncase a in (a|b) echo;; esac\n' > s2
printf 'f() { for i in 1 2; do while :; do break 2; done; done; }\n' > s3
printf ': <<x;' > s4
printf 'cat <<EOF\nbody\nEOF' > s5
printf 'f() { (f) & f; }; f\n' > s6
cd "$work"
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=0
[ "$mode" = both ] && seconds=$(( (seconds + 1) / 2 ))
status=0
if [ "$mode" = parse ] || [ "$mode" = both ]; then
	./shell_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
		-print_final_stats=1 corpus || status=$?
fi
if [ "$mode" = run ] || [ "$mode" = both ]; then
	# its own copy of the seeds and a scratch directory, both the
	# unprivileged user's; a waiting init as process 1 of the namespace
	rm -rf run
	mkdir -p run/corpus run/scratch
	cp corpus/* run/corpus/
	chown -R 65534:65534 run
	cd run/scratch
	unshare --pid --fork --kill-child prlimit --nproc=64 \
		setpriv --reuid=65534 --regid=65534 --clear-groups \
		dash -c '"$0" "$@"; exit $?' env SHELL_FUZZ_RUN=1 "$work/shell_fuzz" \
		-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
		-artifact_prefix="$work/run/" -print_final_stats=1 "$work/run/corpus" || status=$?
fi
exit $status
