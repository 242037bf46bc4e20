# syslogd under load against rsyslogd, and the idle memory of syslogd and
# klogd. Each daemon runs in a mount namespace of its own with tmpfs over
# /dev and /var/log, so the machine's /dev/log is never touched.
# 10 senders send 200,000 numbered messages in all (seq ... | logger, our
# logger for both daemons) while each daemon rotates its log at 200 kB
# (ours with -s 200, rsyslog through an outchannel and a script that
# renames the file); counted are the numbered messages found in all the
# files, their rate, and the CPU time the daemon took (user + system).
. "$(dirname "$0")/lib.sh"
command -v rsyslogd >/dev/null || { echo "syslog: rsyslogd (Debian rsyslog) is not installed"; exit 0; }
command -v unshare >/dev/null || { echo "syslog: unshare is missing"; exit 0; }

total=${SYSLOG_BENCH_MESSAGES:-200000}
senders=10
links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
for a in syslogd klogd logger; do ln -s "$tc" "$links/$a"; done
cat > "$links/rsyslog.conf" <<'EOF'
global(workDirectory="/var/log")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
$outchannel rotated,/var/log/messages,204800,LINKS/rsyslog-rotate.sh
*.* :omfile:$rotated
EOF
sed -i "s|LINKS|$links|" "$links/rsyslog.conf"
cat > "$links/rsyslog-rotate.sh" <<'EOF'
#!/bin/sh
n=$(ls /var/log | wc -l)
mv /var/log/messages /var/log/messages.r$n
EOF
chmod +x "$links/rsyslog-rotate.sh"

# Runs inside the namespace: $1 names the daemon (ours or rsyslog).
inside() {
	set -e
	mount --make-rprivate /
	mount -t tmpfs tmpfs /dev
	mount -t tmpfs tmpfs /var/log
	mknod -m 666 /dev/null c 1 3
	mknod -m 666 /dev/urandom c 1 9
	if [ "$1" = ours ]; then
		"$links/syslogd" -n -s 200 -b 99 & daemon=$!
	else
		rsyslogd -n -f "$links/rsyslog.conf" -i /var/log/rsyslogd.pid & daemon=$!
	fi
	# whatever ends this shell (a reader that went away too) ends the daemon
	trap '' PIPE
	trap 'kill $daemon 2>/dev/null' EXIT
	for _ in $(seq 200); do [ -S /dev/log ] && break; sleep 0.05; done
	[ -S /dev/log ] || { echo "$1: no socket"; exit 1; }
	sleep 0.5
	per=$((total / senders))
	start=$(date +%s.%N)
	pids=
	for s in $(seq 0 $((senders - 1))); do
		seq $((s * per + 1)) $(((s + 1) * per)) | sed 's/^/bench /' | "$links/logger" -t load &
		pids="$pids $!"
	done
	wait $pids
	count() { cat /var/log/messages* 2>/dev/null | grep -c 'load: bench ' || true; }
	last=-1
	now=$(count)
	for _ in $(seq 300); do
		[ "$now" = "$last" ] && break
		last=$now
		sleep 0.2
		now=$(count)
	done
	end=$(date +%s.%N)
	cpu=$(awk '{ print $14 + $15 }' /proc/$daemon/stat)
	unique=$(cat /var/log/messages* | grep -o 'load: bench [0-9]*' | sort -u | wc -l)
	# The last 0.2 s waited only to see that nothing more came.
	awk -v n="$now" -v u="$unique" -v s="$start" -v e="$end" -v who="$1" -v c="$cpu" \
		'BEGIN { d = e - s - 0.2; printf "result %s %d %d %.0f %d\n", who, n, u, n / d, c }'
	trap - EXIT
	kill $daemon
	wait $daemon 2>/dev/null || true
}

# The resident memory of idle daemons: VmRSS and the private dirty pages.
idle_memory() {
	set -e
	mount --make-rprivate /
	mount -t tmpfs tmpfs /dev
	mount -t tmpfs tmpfs /var/log
	mknod -m 666 /dev/null c 1 3
	"$links/syslogd" -n >/dev/null & s=$!
	for _ in $(seq 200); do [ -S /dev/log ] && break; sleep 0.05; done
	"$links/klogd" -n & k=$!
	rsyslogd -n -f "$links/rsyslog.conf" -i /var/log/rsyslogd.pid 2>/dev/null & r=$!
	trap '' PIPE
	trap 'kill $k $s $r 2>/dev/null' EXIT
	sleep 2
	for p in "syslogd $s" "klogd $k"; do
		set -- $p
		rss=$(awk '/^VmRSS/ { print $2 }' /proc/$2/status)
		dirty=$(awk '/^Private_Dirty/ { print $2 }' /proc/$2/smaps_rollup)
		echo "idle $1: VmRSS $rss kB, private dirty $dirty kB"
	done
	rss=$(awk '/^VmRSS/ { print $2 }' /proc/$r/status 2>/dev/null || echo ?)
	echo "idle rsyslogd (for comparison): VmRSS $rss kB"
	trap - EXIT
	kill $k $s $r
	wait 2>/dev/null || true
}

export links total senders
ticks=$(getconf CLK_TCK)
export -f inside idle_memory
# Alternating rounds, so that drift of the machine falls on both alike;
# the median round is shown.
rounds=${SYSLOG_BENCH_ROUNDS:-3}
results=$(for _ in $(seq "$rounds"); do
	ours=$(unshare -m bash -c 'inside ours' 2>/dev/null | grep '^result ')
	theirs=$(unshare -m bash -c 'inside rsyslog' 2>/dev/null | grep '^result ')
	echo "$ours $theirs"
done)
# each line: ours (result who logged distinct rate cpu), then rsyslog's;
# sorted by the CPU ratio
echo "$results" | awk '$9 && $11 && $12 { print $6 / $12, $0 }' | sort -g | awk -v t="$total" -v n="$rounds" -v hz="$ticks" '
	{ line[NR] = $0 }
	END {
		if (!NR) { print "syslog: no complete round"; exit }
		split(line[int((NR + 1) / 2)], f, " ")
		printf "syslog load, %d messages from 10 senders, logs rotated at 200 kB (median of %d rounds):\n", t, NR
		printf "  ours:    %d logged (%d distinct), %d messages/s, CPU %.2f s\n", f[4], f[5], f[6], f[7] / hz
		printf "  rsyslog: %d logged (%d distinct), %d messages/s, CPU %.2f s\n", f[10], f[11], f[12], f[13] / hz
		printf "  ratios (ours / rsyslog): CPU %.3f, kept %.3f, throughput %.3f\n", f[1], f[4] / f[10], f[6] / f[12]
	}'
echo "$results" | awk '{ if ($3 < $9) lost = 1 } END { if (lost) print "  a round kept fewer messages than rsyslog" }'
unshare -m bash -c idle_memory
