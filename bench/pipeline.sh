# A pipeline of 50 cat stages carrying 1 MiB of text: our sh running our
# cat against dash running coreutils' cat. Process start-up, pipe set-up
# and the copying through every stage all count; with much more data the
# kernel's copying between the pipes, the same for both, is all there is.
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ours"
# a copy, so that a rebuild during the run does not change the binary
cp "$tc" "$work/ours/toolcase"
ln -s toolcase "$work/ours/sh"
ln -s toolcase "$work/ours/cat"

head -c 786432 /dev/urandom | base64 > "$work/data"
{
	printf 'cat "$1"'
	for i in $(seq 49); do printf ' | cat'; done
	printf ' | cksum\n'
} > "$work/pipe.sh"
a=$(env PATH="$work/ours:/usr/bin:/bin" "$work/ours/sh" "$work/pipe.sh" "$work/data" 2>&1)
b=$(env PATH=/usr/bin:/bin dash "$work/pipe.sh" "$work/data" 2>&1)
if [ "$a" != "$b" ]; then
	echo "pipeline of 50 cats: outputs differ, not timed (ours: $a; dash: $b)"
	exit 0
fi
ratio "pipeline of 50 cats, 1 MiB (our sh and cat / dash and coreutils cat)" 7 10 \
	"env PATH=$work/ours:/usr/bin:/bin $work/ours/sh $work/pipe.sh $work/data" \
	"env PATH=/usr/bin:/bin dash $work/pipe.sh $work/data"
