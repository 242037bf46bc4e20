# tar against GNU tar and gzip: inflate speed (tar -xzO against gzip -dc,
# with zlib's and libdeflate's decoders for reference, and our gunzip
# against libdeflate's), extraction with -z,
# creation of a 20,000-file tree, and peak memory of extraction as the
# archive grows.
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
links=$work/links
mkdir -p "$links"
ln -s "$tc" "$links/tar"

# About 120 MB of real text and binaries from this machine, in one archive.
corpus() { # megabytes, list file
	find /usr/share/doc /usr/share/man /usr/include /usr/bin /usr/lib/x86_64-linux-gnu \
		-xdev -type f -size -20M -printf '%s %p\n' 2>/dev/null | sort -k2 |
		awk -v limit=$(($1 * 1000000)) '{ if (total + $1 > limit) exit; total += $1; print substr($0, length($1) + 2) }' > "$2"
}
corpus 120 "$work/list100"
tar -cf "$work/big.tar" -T "$work/list100" 2>/dev/null
gzip -6 -c "$work/big.tar" > "$work/big.tar.gz"
printf 'archive: %s bytes, %s bytes gzip -6\n' "$(stat -c %s "$work/big.tar")" "$(stat -c %s "$work/big.tar.gz")"

ratio "inflate 120 MB (tar -xzOf / gzip -dc)" 3 3 "$links/tar -xzOf $work/big.tar.gz" "gzip -dc $work/big.tar.gz"
command -v pigz >/dev/null &&
	ratio "inflate 120 MB (tar -xzOf / pigz -p1 -dc, zlib)" 3 3 "$links/tar -xzOf $work/big.tar.gz" "pigz -p1 -dc $work/big.tar.gz"
if command -v libdeflate-gunzip >/dev/null; then
	ratio "inflate 120 MB (tar -xzOf / libdeflate-gunzip -c)" 3 3 "$links/tar -xzOf $work/big.tar.gz" "libdeflate-gunzip -c $work/big.tar.gz"
	ln -s "$tc" "$links/gunzip"
	ratio "inflate 120 MB (gunzip -c / libdeflate-gunzip -c)" 3 3 "$links/gunzip -c $work/big.tar.gz" "libdeflate-gunzip -c $work/big.tar.gz"
fi

mkdir -p "$work/x"
ratio "tar -xzf 120 MB (toolcase / GNU tar)" 3 3 \
	"sh -c 'rm -rf $work/x/o && mkdir $work/x/o && $links/tar -xzf $work/big.tar.gz -C $work/x/o'" \
	"sh -c 'rm -rf $work/x/o && mkdir $work/x/o && tar -xzf $work/big.tar.gz -C $work/x/o'"

# 20,000 small files in 200 directories.
mkdir -p "$work/tree"
(cd "$work/tree" && for d in $(seq 1 200); do mkdir d$d; for f in $(seq 1 100); do echo "$d $f" > d$d/f$f; done; done)
ratio "tar -cf 20,000 files (toolcase / GNU tar)" 3 5 \
	"$links/tar -cf $work/t1.tar -C $work tree" "tar -cf $work/t2.tar -C $work tree"

# Peak resident memory of extraction, 20 MB and 200 MB archives.
corpus 200 "$work/list200"
tar -cf "$work/m200.tar" -T "$work/list200" 2>/dev/null
corpus 20 "$work/list20"
tar -cf "$work/m20.tar" -T "$work/list20" 2>/dev/null
for m in m20 m200; do
	gzip -1 -c "$work/$m.tar" > "$work/$m.tar.gz"
	for z in "" z; do
		rm -rf "$work/x/o" && mkdir "$work/x/o"
		kb=$(/usr/bin/time -f %M "$links/tar" -x${z}f "$work/$m.tar${z:+.gz}" -C "$work/x/o" 2>&1 >/dev/null | tail -1)
		printf 'peak memory of tar -x%sf, %s bytes: %s KiB\n' "$z" "$(stat -c %s "$work/$m.tar")" "$kb"
	done
done
rm -rf "$links"
