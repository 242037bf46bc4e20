#!/bin/sh
# Fuzzes the module object loader (reading, symbols, commons, layout,
# relocation, the image) with libFuzzer under AddressSanitizer and UBSan,
# seeded with objects from the MIPS cross compiler. The loader keeps what
# it read until the process ends, as insmod does, also when it refuses an
# object: leaks are not looked for, and the runs go in forked children so
# that what a refused object keeps goes with them.
# Usage:
# fuzz-objfile.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-objfile
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/objfile_fuzz" "$top/tests/modules/objfile_fuzz.cpp"
cd "$work"
cat > seed1.c <<'C'
extern int printk(const char *, ...);
int shared; int io[4]; static int n; int init_module(void) { return printk("x %d", ++n + io[1] + shared); }
static const char l[] __attribute__((section(".modinfo"), used)) = "license=GPL";
C
cat > seed2.c <<'C'
int big[1000] = {1}; static char buf[100]; char *f(int i) { return buf + big[i]; }
C
for s in seed1 seed2; do
	mips-linux-gnu-gcc -c -O2 -mno-abicalls -fno-pic -G 0 -fcommon "$s.c" -o "corpus/$s.o"
done
ASAN_OPTIONS=detect_leaks=0 exec ./objfile_fuzz -fork=2 -ignore_crashes=0 -detect_leaks=0 -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
	-print_final_stats=1 corpus
