#!/bin/sh
# Types random key sequences (motions, operators with counts on both sides,
# inserts, undo and redo, searches, colon commands, cursor keys; no shell
# escapes) at vi built with AddressSanitizer and UBSan, each run on a fresh
# small file in a scratch directory, and reports every run that crashes or
# does not end (end of input must end it). Nothing typed ends the editor
# before the keys do. Every other seed types nothing that writes (no colon
# but the fixed commands that do not write): there the file must come out
# as it went in.
# Usage: fuzz-vi.sh [SECONDS [KEYS [FIRST-SEED]]]
set -eu
seconds=${1:-300}
nkeys=${2:-10000}
seed=${3:-1}
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/vi-asan
[ -f "$top/build/asan/build.ninja" ] && build=$top/build/asan
if [ ! -f "$build/build.ninja" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DTC_SANITIZE=ON -DTC_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target toolcase >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'one two three\n\tfour (five) [six]\n{seven}\n\n\neight nine ten. Eleven!  Twelve\nabc' > base
cp base base.orig
cat > gen.py <<'EOF'
import random, sys
r = random.Random(int(sys.argv[1]))
write = sys.argv[3] == "write"
keys = list("hjklwbeWBE0^$%GHLMnNfFtT;,xXdDcCyYpPiIaAoOrRsJuU~<>.mz'`\"/?{}()|g123456789\x1b\r\n\x02\x04\x05\x06\x07\x0c\x12\x15\x19\x16 abcqe") + [
    "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[2~", "\x1b[5~", "\x1b[6~", "\x1b[H", "\x1b[F",
    "gg", "uuu", "\x12\x12", "2d3w", "d%", "d/e\r", "c?o\r", "d'a", "y`a", "3rx", "r\r", "r\x1b", "5.",
    "/t.o\r", "?^e\r", "/[\r", "/\\(\r",
    ":s/a/bb/g\r", ":%s/e/\r", ":%s/\\(e\\)\\(.\\)/\\2\\1&/g\r", ":1,3d\r", ":2,$y\r", ":r base\r",
    ":set ai ic\r", ":5\r", ":'a,.d\r", ":/x/d\r", ":.,+2d\r", ":-1,+1y\r",
    ":g/e/d\r", ":v/o/s/o/0/\r", ":g/^/m0\r", ":$-1d\r", ":?e?d\r", ":g/t/g/x/d\r"]
if write:
    keys += [":", ":w out\r", ":3,4w part\r", ":e base\r", ":rew\r", ":w\r"]
sys.stdout.write("".join(r.choice(keys) for _ in range(int(sys.argv[2]))))
EOF
end=$(($(date +%s) + seconds))
i=$((seed - 1)) bad=0 runs=0
while [ "$(date +%s)" -lt "$end" ]; do
	i=$((i + 1)) runs=$((runs + 1))
	mode=nowrite
	[ $((i % 2)) -eq 0 ] && mode=write
	cp base.orig base
	cp base f
	python3 gen.py $i "$nkeys" $mode > keys
	rc=0
	timeout 60 "$build/toolcase" vi f < keys > screen 2> err || rc=$?
	if [ $rc -ne 0 ]; then
		bad=$((bad + 1))
		cp keys "$top/build/fuzz-vi-failure-$i.keys"
		echo "seed $i: status $rc (keys kept in build/fuzz-vi-failure-$i.keys)"
		head -c 2000 err
	elif [ $mode = nowrite ] && ! { cmp -s f base.orig && cmp -s base base.orig; }; then
		bad=$((bad + 1))
		cp keys "$top/build/fuzz-vi-failure-$i.keys"
		echo "seed $i: the file changed without a write (keys kept in build/fuzz-vi-failure-$i.keys)"
	fi
done
echo "fuzz-vi: $runs runs of $nkeys keys from seed $seed, $bad failures"
[ $bad -eq 0 ]
