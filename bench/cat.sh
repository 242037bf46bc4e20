# cat of a 1 GiB file (in the page cache) to /dev/null against coreutils' cat.
. "$(dirname "$0")/lib.sh"
file=$(mktemp)
trap 'rm -f "$file"' EXIT
head -c 1073741824 /dev/zero | tr '\0' 'x' > "$file"
cat "$file" >/dev/null
links=$(mktemp -d)
ln -s "$tc" "$links/cat"
ratio "cat 1 GiB (toolcase cat / coreutils cat)" 5 4 "$links/cat $file" "/bin/cat $file"
rm -rf "$links"
