#!/bin/sh
# Types random key sequences (motions, operators, counts, inserts, colon
# commands, cursor keys; no shell escapes) at vi built with AddressSanitizer
# and UBSan, each run on a fresh small file in a scratch directory, and
# reports every run that crashes or does not end (end of input must end it).
# Usage: fuzz-vi.sh [SECONDS]
set -eu
seconds=${1:-300}
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/vi-asan
if [ ! -f "$build/build.ninja" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DTC_SANITIZE=ON -DTC_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target toolcase >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'one two three\n\tfour (five) [six]\n{seven}\n\n\neight nine ten\nabc' > base
cat > gen.py <<'EOF'
import random, sys
r = random.Random(int(sys.argv[1]))
keys = list("hjklwbeWBE0^$%GHLMnNftT;xXdDcCyYpPiIaAoOrRsJU~<>.mz'\"/?:{}|123456789\x1b\r\n\x02\x04\x05\x06\x07\x0c\x15\x19\x16 abcqe") + [
    "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[2~", "\x1b[5~", "\x1b[6~", "\x1b[H", "\x1b[F",
    ":s/a/bb/g\r", ":%s/e/\r", ":1,3d\r", ":2,$y\r", ":r base\r", ":e base\r", ":set ai ic\r",
    "ZZ", ":q\r", ":n\r", ":rew\r", ":5\r", ":'a,.d\r", ":/x/d\r", ":w out\r", ":3,4w part\r"]
sys.stdout.write("".join(r.choice(keys) for _ in range(int(sys.argv[2]))).replace("!", ""))
EOF
end=$(($(date +%s) + seconds))
i=0 bad=0
while [ "$(date +%s)" -lt "$end" ]; do
	i=$((i + 1))
	cp base f
	python3 gen.py $i 600 > keys
	rc=0
	timeout 20 "$build/toolcase" vi f < keys > screen 2> err || rc=$?
	if [ $rc -ne 0 ]; then
		bad=$((bad + 1))
		cp keys "$top/build/fuzz-vi-failure-$i.keys"
		echo "seed $i: status $rc (keys kept in build/fuzz-vi-failure-$i.keys)"
		head -c 2000 err
	fi
done
echo "fuzz-vi: $i runs, $bad failures"
[ $bad -eq 0 ]
