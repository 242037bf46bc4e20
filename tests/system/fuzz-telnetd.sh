#!/bin/sh
# Fuzzes telnetd's relay (the client's stream through the filter and the
# rings, the terminal's output back) with libFuzzer under AddressSanitizer
# and UBSan, seeded with what telnet clients send. Usage: fuzz-telnetd.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-telnetd
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-Wno-unused-function -I "$top/lib" -o "$work/telnetd_fuzz" \
	"$top/tests/system/telnetd_fuzz.cpp" "$top/system/telnet_filter.cpp"
cd "$work/corpus"
# inetutils-telnet's answer to the opening, then a typed line
printf '\001\377\374\001\377\373\037\377\372\037\000\120\000\030\377\360\377\373\041\377\375\001\377\375\003ls\r\000' > answer
printf '\007ab\r\ncd\r\000\377\377\377\361x' > crs
printf '\003\377\372\037\000\377\377\001\000\377\360\377\372\030\000xterm\377\360' > sub
head -c 3000 /dev/urandom > random
cd "$work"
exec ./telnetd_fuzz -max_total_time="$seconds" -max_len=9000 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
