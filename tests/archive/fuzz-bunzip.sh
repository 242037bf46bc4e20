#!/bin/sh
# Fuzzes the bzip2 decoder with libFuzzer under AddressSanitizer and UBSan,
# seeded with streams made by bzip2 itself. Usage: fuzz-bunzip.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/bunzip_fuzz" \
	"$top/tests/archive/bunzip_fuzz.cpp" "$top/archive/bunzip.cpp" "$top/lib/crc32.cpp"
cd "$work/corpus"
printf 'hello\n' | bzip2 -1 > hello.bz2
bzip2 -c < /dev/null > empty.bz2
head -c 3000 /dev/urandom | bzip2 -2 > random.bz2
seq 1 2000 | bzip2 -9 > seq.bz2
(printf 'aaaaaaaaaaaaaaaaaaaaaaaa'; head -c 600 /dev/zero; seq 1 50) | bzip2 -1 > runs.bz2
cat hello.bz2 seq.bz2 > two.bz2
cd "$work"
exec ./bunzip_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
