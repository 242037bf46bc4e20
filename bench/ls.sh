# ls of a directory of 20,000 files against coreutils' ls: one name per
# line, in columns, and the long format.
. "$(dirname "$0")/lib.sh"
dir=$(mktemp -d)
links=$(mktemp -d)
trap 'rm -rf "$dir" "$links"' EXIT
(cd "$dir" && seq -f 'file%05g' 20000 | xargs touch)
ln -s "$tc" "$links/ls"
export LC_ALL=C COLUMNS=120
ratio "ls -1 of 20,000 files (toolcase ls / coreutils ls)" 5 10 "$links/ls -1 $dir" "/bin/ls -1 $dir"
ratio "ls -C of 20,000 files (toolcase ls / coreutils ls)" 5 10 "$links/ls -C $dir" "/bin/ls -C $dir"
ratio "ls -l of 20,000 files (toolcase ls / coreutils ls)" 5 10 "$links/ls -l $dir" "/bin/ls -l $dir"
