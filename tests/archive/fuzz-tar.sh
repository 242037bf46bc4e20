#!/bin/sh
# Fuzzes the tar reader with libFuzzer under AddressSanitizer and UBSan,
# seeded with archives of GNU tar (gnu, posix, each sparse form), bsdtar
# and python's tarfile.
# Usage: fuzz-tar.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$top/build/fuzz-tar
mkdir -p "$work/corpus" "$work/src"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
	-I "$top/lib" -o "$work/tar_fuzz" "$top/tests/archive/tar_fuzz.cpp"
cd "$work/src"
rm -rf ./*
truncate -s 40000 sparse && printf data | dd of=sparse bs=1 seek=20000 conv=notrunc 2>/dev/null
for i in 1 2 3 4 5 6; do printf "$i" | dd of=many bs=1 seek=$((i * 5000)) conv=notrunc 2>/dev/null; done
echo short > "$(printf 'n%0120d' 0)"
ln -s "$(printf 't%0130d' 0)" link
echo é > 'naïve'
touch -d 1960-01-01 sparse
c=$work/corpus
tar --format=gnu -cSf "$c/gnu.tar" ./*
tar --format=ustar -cf "$c/ustar.tar" many naïve
for v in 0.0 0.1 1.0; do tar --format=posix --sparse-version=$v -cSf "$c/pax$v.tar" sparse many; done
tar --format=posix -cf "$c/posix.tar" ./*
if command -v bsdtar >/dev/null; then bsdtar --format=pax -cf "$c/bsdtar.tar" ./*; fi
python3 -c "import tarfile; t = tarfile.open('$c/python.tar', 'w'); t.add('.'); t.close()"
cd "$work"
exec ./tar_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=32768 -print_final_stats=1 corpus
