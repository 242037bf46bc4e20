# Shared by the benchmarks: time two commands with hyperfine in several
# rounds, so that drift of the machine falls on both alike, and print the
# median ratio of their mean times (ours / theirs). With prepare set, that
# command runs (untimed) before every run, and there are fewer warm-ups.
tc=${TOOLCASE:-$PWD/build/native/toolcase}
prepare=

ratio() { # label, rounds, runs per round, ours, theirs
	local label=$1 rounds=$2 runs=$3 ours=$4 theirs=$5 csv i
	local extra=(--warmup 10)
	[ -n "$prepare" ] && extra=(--warmup 2 --prepare "$prepare")
	csv=$(mktemp)
	for i in $(seq "$rounds"); do
		hyperfine -N --style none "${extra[@]}" --runs "$runs" --export-csv "$csv.$i" "$ours" "$theirs" >/dev/null 2>&1
		awk -F, 'NR == 2 { a = $2 } NR == 3 { b = $2 } END { print a, b }' "$csv.$i" >> "$csv"
		rm -f "$csv.$i"
	done
	awk '{ print $1 / $2, $1, $2 }' "$csv" | sort -g | awk -v label="$label" '
		{ r[NR] = $1; sa += $2; sb += $3 }
		END {
			printf "%s: %.3f ms ours, %.3f ms theirs (means), median ratio %.3f over %d rounds\n",
				label, sa / NR * 1000, sb / NR * 1000, r[int((NR + 1) / 2)], NR
		}'
	rm -f "$csv"
}
