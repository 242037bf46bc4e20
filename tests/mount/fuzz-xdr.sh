#!/bin/sh
# Fuzzes the NFS client's RPC reply reader with libFuzzer under
# AddressSanitizer and UBSan, seeded with a port mapper list, a MNT v3 and
# a MNT v1 answer. Usage: fuzz-xdr.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-xdr
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/xdr_fuzz" "$top/tests/mount/xdr_fuzz.cpp"
cd "$work/corpus"
head='\0\0\0\7\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
printf "$head"'\0\0\0\1\0\1\206\245\0\0\0\3\0\0\0\21\0\0\116\120\0\0\0\0' > dump
printf "$head"'\0\0\0\0\0\0\0\30abcdefghijklmnopqrstuvwx\0\0\0\1\0\0\0\1' > mnt3
printf "$head"'\0\0\0\0abcdefghijklmnopqrstuvwxyz012345' > mnt1
printf '\0\0\0\7\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\2' > denied
cd "$work"
exec ./xdr_fuzz -max_total_time="$seconds" -max_len=600 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
