#!/bin/sh
# Fuzzes syslogd's message path (prefix rewrite, splitting, escaping,
# formatting) with libFuzzer under AddressSanitizer and UBSan, seeded with
# typical datagrams. Usage: fuzz-syslogd.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-syslogd
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-Wno-unused-function -I "$top/lib" -o "$work/syslogd_fuzz" "$top/tests/log/syslogd_fuzz.cpp"
cd "$work/corpus"
printf '<13>hello' > plain
printf '<34>Dec 17 11:06:04 stamped\ttab\n' > stamped
printf '<13>X_VOKR-COM and X_VOKR-COM' > prefix
printf '<13>cut .X_VOK' > cut
printf '<99999>forged\000<134>second\000' > two
head -c 255 /dev/urandom > random
cd "$work"
exec ./syslogd_fuzz -max_total_time="$seconds" -max_len=300 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
