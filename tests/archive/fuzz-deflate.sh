#!/bin/sh
# Fuzzes the deflate encoder by round trips through our inflate, with
# libFuzzer under AddressSanitizer and UBSan.
# Usage: fuzz-deflate.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-deflate
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/deflate_fuzz" "$top/tests/archive/deflate_fuzz.cpp" \
	"$top/archive/deflate.cpp" "$top/archive/inflate.cpp" "$top/lib/crc32.cpp"
cd "$work/corpus"
printf '\006hello hello hello\n' > hello
(printf '\011'; seq 1 3000) > seq
(printf '\001'; head -c 5000 /dev/urandom) > random
(printf '\205'; head -c 700 /dev/zero; printf 'abcabcabc') > runs
cd "$work"
exec ./deflate_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -max_len=70000 -print_final_stats=1 corpus
