# Resident memory (VmRSS and private dirty, from /proc) of an idle init
# supervising three respawn entries, and of time waiting on its command,
# with coreutils' sleep as the floor. init runs as process 1 of new PID and
# mount namespaces in a scratch root (needs root).
. "$(dirname "$0")/lib.sh"
top=$(cd "$(dirname "$0")/.." && pwd)

mem() { # pid -> "RSS kB, private dirty kB"
	local rss dirty
	rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
	dirty=$(awk '/^Private_Dirty:/ { s += $2 } END { print s }' "/proc/$1/smaps_rollup")
	echo "$rss $dirty"
}

wait_for() { # file test, bounded
	local i
	for i in $(seq 100); do
		eval "$1" && return 0
		sleep 0.1
	done
	return 1
}

sleep 30 &
floor_pid=$!
sleep 0.3
read -r floor_rss floor_dirty <<<"$(mem $floor_pid)"
kill $floor_pid
wait $floor_pid 2>/dev/null

links=$(mktemp -d)
ln -s "$tc" "$links/time"
"$links/time" /bin/sleep 30 2>/dev/null &
time_pid=$!
sleep 0.5
read -r time_rss time_dirty <<<"$(mem $time_pid)"
kill $time_pid
wait $time_pid 2>/dev/null
rm -rf "$links"

init_rss=- init_dirty=-
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
	root=$(mktemp -d)
	sh "$top/tests/system/make_root.sh" "$root" "$(dirname "$tc")" "$top"
	printf '::respawn:/bin/sleep 1000\n::respawn:/bin/sleep 1001\n::respawn:/bin/sleep 1002\n' > "$root/etc/inittab"
	unshare --pid --fork --kill-child --mount --mount-proc sh "$top/tests/system/boot_ns.sh" "$root" </dev/null >/dev/null 2>&1 &
	ns_pid=$!
	init_pid=
	# (files of /proc have no size: read them)
	if wait_for '[ -n "$(cat /proc/$ns_pid/task/$ns_pid/children)" ]'; then
		init_pid=$(cut -d' ' -f1 "/proc/$ns_pid/task/$ns_pid/children")
		# three children, then a second of idling
		wait_for '[ "$(wc -w < /proc/$init_pid/task/$init_pid/children)" -ge 3 ]'
		sleep 1.5
		read -r init_rss init_dirty <<<"$(mem "$init_pid")"
		kill -KILL "$init_pid"
	else
		kill -KILL "$ns_pid"
	fi
	wait $ns_pid 2>/dev/null
	rm -rf "$root"
fi

echo "memory: coreutils sleep (floor) ${floor_rss} kB RSS, ${floor_dirty} kB private dirty"
echo "memory: time waiting on a command ${time_rss} kB RSS, ${time_dirty} kB private dirty" \
	"(ratio to sleep $(awk -v a="$time_rss" -v b="$floor_rss" 'BEGIN { printf "%.2f", a / b }'))"
if [ "$init_rss" != - ]; then
	echo "memory: init with 3 respawn entries, idle ${init_rss} kB RSS, ${init_dirty} kB private dirty" \
		"(ratio to sleep $(awk -v a="$init_rss" -v b="$floor_rss" 'BEGIN { printf "%.2f", a / b }'))"
else
	echo "memory: init not measured (needs root and unshare)"
fi
