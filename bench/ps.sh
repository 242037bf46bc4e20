# ps over 2,000 extra sleeping processes (started and reaped here) against
# procps' "ps ax".
. "$(dirname "$0")/lib.sh"
peer=$(command -v ps)
[ -n "$peer" ] || { echo "ps: procps is not installed"; exit 0; }
pids=()
cleanup() {
	[ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
	wait 2>/dev/null
	rm -rf "$links"
}
links=$(mktemp -d)
trap cleanup EXIT
for i in $(seq 2000); do
	sleep 600 &
	pids+=($!)
done
ln -s "$tc" "$links/ps"
ratio "ps, 2000 extra processes (toolcase ps / procps ps ax)" 5 5 "$links/ps" "$peer ax"
