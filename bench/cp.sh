# cp -R of a tree of 20,000 small files and cp of one 1 GiB file, against
# coreutils' cp. Each run copies to a fresh destination: hyperfine removes
# the last copy before every run (not timed).
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
links=$work/links
mkdir "$links"
ln -s "$tc" "$links/cp"

ratio_prepared() { # label, rounds, runs per round, prepare, ours, theirs
	local label=$1 rounds=$2 runs=$3 prep=$4 ours=$5 theirs=$6 csv i
	csv=$(mktemp)
	for i in $(seq "$rounds"); do
		hyperfine -N --style none --warmup 2 --runs "$runs" --prepare "$prep" \
			--export-csv "$csv.$i" "$ours" "$theirs" >/dev/null 2>&1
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

# 20,000 small files in 200 directories
mkdir "$work/tree"
for d in $(seq 200); do
	mkdir "$work/tree/d$d"
	for f in $(seq 100); do
		printf 'file %s of %s\n' "$f" "$d" > "$work/tree/d$d/f$f"
	done
done
ratio_prepared "cp -R 20,000 small files (toolcase cp / coreutils cp)" 5 5 "rm -rf $work/copy" \
	"$links/cp -R $work/tree $work/copy" "/bin/cp -R $work/tree $work/copy"

head -c 1073741824 /dev/zero | tr '\0' 'x' > "$work/big"
cat "$work/big" >/dev/null
ratio_prepared "cp 1 GiB file (toolcase cp / coreutils cp)" 3 3 "rm -f $work/big2" \
	"$links/cp $work/big $work/big2" "/bin/cp $work/big $work/big2"
