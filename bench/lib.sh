# Shared by the benchmarks: run two commands with hyperfine in one go and
# print the ratio of their mean times (ours / theirs).
tc=${TOOLCASE:-$PWD/build/native/toolcase}

ratio() { # label, runs, ours, theirs
	local label=$1 runs=$2 ours=$3 theirs=$4 csv
	csv=$(mktemp)
	hyperfine -N --style none --warmup 20 --runs "$runs" --export-csv "$csv" "$ours" "$theirs" >/dev/null
	awk -F, -v label="$label" 'NR == 2 { a = $2 } NR == 3 { b = $2 }
		END { printf "%s: %.3f ms ours, %.3f ms theirs, ratio %.3f\n", label, a * 1000, b * 1000, a / b }' "$csv"
	rm -f "$csv"
}
