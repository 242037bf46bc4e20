# cp -R of a tree of 20,000 small files and cp of one 1 GiB file, against
# coreutils' cp. Each run copies to a fresh destination: hyperfine removes
# the last copy before every run (not timed).
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
links=$work/links
mkdir "$links"
ln -s "$tc" "$links/cp"

# 20,000 small files in 200 directories
mkdir "$work/tree"
for d in $(seq 200); do
	mkdir "$work/tree/d$d"
	for f in $(seq 100); do
		printf 'file %s of %s\n' "$f" "$d" > "$work/tree/d$d/f$f"
	done
done
prepare="rm -rf $work/copy"
ratio "cp -R 20,000 small files (toolcase cp / coreutils cp)" 5 5 \
	"$links/cp -R $work/tree $work/copy" "/bin/cp -R $work/tree $work/copy"

head -c 1073741824 /dev/zero | tr '\0' 'x' > "$work/big"
cat "$work/big" >/dev/null
prepare="rm -f $work/big2"
ratio "cp 1 GiB file (toolcase cp / coreutils cp)" 3 3 \
	"$links/cp $work/big $work/big2" "/bin/cp $work/big $work/big2"
