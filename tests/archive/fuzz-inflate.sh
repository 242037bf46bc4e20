#!/bin/sh
# Fuzzes the gzip decoder with libFuzzer under AddressSanitizer and UBSan,
# seeded with members made by gzip, pigz, libdeflate and python's zlib.
# Usage: fuzz-inflate.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-inflate
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/inflate_fuzz" \
	"$top/tests/archive/inflate_fuzz.cpp" "$top/archive/inflate.cpp" "$top/lib/crc32.cpp"
cd "$work/corpus"
printf 'hello\n' | gzip -1 > hello.gz
gzip -c < /dev/null > empty.gz
seq 1 3000 | gzip -9 > seq.gz
head -c 2000 /dev/urandom | gzip -c > random.gz
(printf 'aaaaaaaaaaaaaaaaaaaaaaaa'; head -c 600 /dev/zero; seq 1 50) | gzip -6 > runs.gz
cat hello.gz seq.gz > two.gz
if command -v pigz >/dev/null; then seq 1 500 | pigz -c > pigz.gz; fi
if command -v libdeflate-gzip >/dev/null; then seq 1 700 | libdeflate-gzip -12 -c > deflate.gz; fi
python3 -c "import sys, zlib; c = zlib.compressobj(0, wbits=31); sys.stdout.buffer.write(c.compress(b'stored' * 100) + c.flush())" > stored.gz
cd "$work"
exec ./inflate_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=20000 -print_final_stats=1 corpus
