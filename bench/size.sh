# The stripped sizes of both binaries.
for t in native mips; do
	b=build/$t/toolcase
	[ -e "$b" ] || continue
	s=strip
	[ $t = mips ] && s=mips-linux-gnu-strip
	$s -o "$b.stripped" "$b"
	printf 'stripped size %s: %s bytes\n' $t "$(stat -c %s "$b.stripped")"
done
