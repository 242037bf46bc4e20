# rm -r of a tree of 20,000 files against coreutils' rm; hyperfine puts a
# fresh copy of the tree in place before every run (not timed).
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$tc" "$work/rm"

mkdir "$work/tree"
for d in $(seq 200); do
	mkdir "$work/tree/d$d"
	for f in $(seq 100); do
		: > "$work/tree/d$d/f$f"
	done
done

csv=$(mktemp)
for i in 1 2 3 4 5; do
	hyperfine -N --style none --warmup 2 --runs 5 --prepare "/bin/cp -R $work/tree $work/victim" \
		--export-csv "$csv.$i" "$work/rm -r $work/victim" "/bin/rm -r $work/victim" >/dev/null 2>&1
	awk -F, 'NR == 2 { a = $2 } NR == 3 { b = $2 } END { print a, b }' "$csv.$i" >> "$csv"
	rm -f "$csv.$i"
done
awk '{ print $1 / $2, $1, $2 }' "$csv" | sort -g | awk '
	{ r[NR] = $1; sa += $2; sb += $3 }
	END {
		printf "rm -r 20,000 files (toolcase rm / coreutils rm): %.3f ms ours, %.3f ms theirs (means), median ratio %.3f over %d rounds\n",
			sa / NR * 1000, sb / NR * 1000, r[int((NR + 1) / 2)], NR
	}'
rm -f "$csv"
