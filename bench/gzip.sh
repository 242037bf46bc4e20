# Our deflate against GNU gzip on about 120 MB of real text and binaries:
# the time of gzip -c at the default level against gzip -6, and the sizes
# at levels 1, 6 and 9.
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
links=$work/links
mkdir -p "$links"
ln -s "$tc" "$links/gzip"

find /usr/share/doc /usr/share/man /usr/include /usr/bin /usr/lib/x86_64-linux-gnu \
	-xdev -type f -size -20M -printf '%s %p\n' 2>/dev/null | sort -k2 |
	awk -v limit=120000000 '{ if (total + $1 > limit) exit; total += $1; print substr($0, length($1) + 2) }' > "$work/list"
tar -cf "$work/big.tar" -T "$work/list" 2>/dev/null
printf 'input: %s bytes\n' "$(stat -c %s "$work/big.tar")"

# hyperfine -N runs no shell: the output goes to a file through sh -c
ratio "deflate 120 MB (gzip -c / GNU gzip -6 -c)" 3 3 \
	"sh -c '$links/gzip -c $work/big.tar > $work/ours.gz'" "sh -c 'gzip -6 -c $work/big.tar > $work/theirs.gz'"
for l in 1 6 9; do
	"$links/gzip" -$l -c "$work/big.tar" > "$work/ours.gz"
	gzip -$l -c "$work/big.tar" > "$work/theirs.gz"
	gzip -t "$work/ours.gz"
	awk -v l=$l -v a="$(stat -c %s "$work/ours.gz")" -v b="$(stat -c %s "$work/theirs.gz")" \
		'BEGIN { printf "size at -%d: %d bytes ours, %d bytes GNU gzip, ratio %.4f\n", l, a, b, a / b }'
done
rm -rf "$links"
