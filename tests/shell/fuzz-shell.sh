#!/bin/sh
# Fuzzes the shell's parser and expander with libFuzzer under AddressSanitizer
# and UBSan, seeded with the conformance corpus' scripts and some hostile
# inputs. Usage: fuzz-shell.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-shell
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-Wno-deprecated-volatile -I "$top/lib" -o "$work/shell_fuzz" \
	"$top/tests/shell/shell_fuzz.cpp" "$top"/shell/*.cpp "$top"/lib/*.cpp \
	"$top/fileutils/echo.cpp" "$top/fileutils/test.cpp" \
	2>&1 | grep -v warning || true
cd "$work/corpus"
# one seed per corpus case, split at the case headers
if [ -d "$top/tests/shell/corpus" ]; then
	cat "$top"/tests/shell/corpus/*.cases |
		awk '/^=== /{n++; skip=0; next} /^--- /{skip=1; next} !skip && n {print > ("case" n)}'
fi
printf 'echo $((1+(2*3))) ${x:-a} "${y#*b}" `echo a` $(echo b)\n' > s1
printf 'cat <<-EOF\n\t$x ${y}\n\tEOF\ncase a in (a|b) echo;; esac\n' > s2
printf 'f() { for i in 1 2; do while :; do break 2; done; done; }\n' > s3
cd "$work"
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=0
exec ./shell_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
	-print_final_stats=1 corpus
