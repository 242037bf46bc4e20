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

prepare="/bin/cp -R $work/tree $work/victim"
ratio "rm -r 20,000 files (toolcase rm / coreutils rm)" 5 5 "$work/rm -r $work/victim" "/bin/rm -r $work/victim"
