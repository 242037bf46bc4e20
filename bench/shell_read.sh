# The read built-in: a while-read loop over a 100,000-line file, our sh
# against dash. Both must print the same before they are timed.
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# a copy, so that a rebuild during the run does not change the binary
cp "$tc" "$work/sh"

awk 'BEGIN { for (i = 0; i < 100000; i++) printf "%d field two\tthree and the rest of line %d\n", i, i }' > "$work/lines"
cat > "$work/read.sh" <<'SCRIPT'
n=0 t=0
while read num a rest; do
	n=$((n + 1))
	t=$((t + ${#rest}))
done < "$1"
echo "$n $t $num"
SCRIPT
a=$("$work/sh" "$work/read.sh" "$work/lines" 2>&1)
b=$(dash "$work/read.sh" "$work/lines" 2>&1)
if [ "$a" != "$b" ]; then
	echo "while read over 100,000 lines: outputs differ, not timed (ours: $a; dash: $b)"
	exit 0
fi
ratio "while read over 100,000 lines (our sh / dash)" 3 3 \
	"$work/sh $work/read.sh $work/lines" "dash $work/read.sh $work/lines"
