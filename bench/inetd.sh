# inetd against Debian's openbsd-inetd: connections per second to the
# built-in TCP echo service (each a connect, a 64-byte round trip and a
# close, one after another), and the resident memory of an idle daemon
# serving the ten built-in services. Each daemon runs in network and mount
# namespaces of its own, with a services file of the benchmark's (the
# built-ins on ports 17007 and up) bound over /etc/services, on loopback.
. "$(dirname "$0")/lib.sh"
command -v unshare >/dev/null || { echo "inetd: unshare is missing"; exit 0; }
[ -x /usr/sbin/inetd ] || { echo "inetd: /usr/sbin/inetd (Debian openbsd-inetd) is not installed"; exit 0; }

conns=${INETD_BENCH_CONNECTIONS:-3000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$tc" "$work/inetd"
cat > "$work/services" <<'EOF2'
echo		17007/tcp
echo		17007/udp
discard		17009/tcp
discard		17009/udp
daytime		17013/tcp
daytime		17013/udp
chargen		17019/tcp
chargen		17019/udp
time		17037/tcp
time		17037/udp
EOF2
: > "$work/inetd.conf"
for s in echo discard daytime chargen time; do
	echo "$s stream tcp nowait.100000 root internal" >> "$work/inetd.conf"
	echo "$s dgram udp wait root internal" >> "$work/inetd.conf"
done
cat > "$work/client.py" <<'EOF2'
import socket, sys, time
n = int(sys.argv[1])
msg = b'x' * 64
start = time.monotonic()
for i in range(n):
    s = socket.create_connection(('127.0.0.1', 17007))
    s.sendall(msg)
    got = b''
    while len(got) < len(msg):
        d = s.recv(4096)
        if not d:
            sys.exit('short echo')
        got += d
    s.close()
print(n / (time.monotonic() - start))
EOF2

# Runs inside the namespaces: $1 names the daemon; prints "rate rss".
inside() {
	set -e
	mount --make-rprivate /
	mount --bind "$work/services" /etc/services
	mount -t tmpfs tmpfs /run
	ip link set lo up
	if [ "$1" = ours ]; then
		"$work/inetd" -f "$work/inetd.conf" & daemon=$!
	else
		/usr/sbin/inetd -i "$work/inetd.conf" & daemon=$!
	fi
	for _ in $(seq 200); do
		python3 -c "import socket; socket.create_connection(('127.0.0.1', 17037)).close()" 2>/dev/null && break
		sleep 0.05
	done
	sleep 0.3
	rss=$(awk '/^VmRSS:/ { print $2 }' /proc/$daemon/status)
	rate=$(python3 "$work/client.py" "$conns")
	kill $daemon
	wait $daemon 2>/dev/null || true
	echo "$rate $rss"
}
export -f inside
export work conns

rounds=3
for i in $(seq $rounds); do
	ours=$(unshare --net --mount --fork bash -c 'inside ours')
	theirs=$(unshare --net --mount --fork bash -c 'inside theirs')
	echo "$ours $theirs"
done | awk '{ print $1 / $3, $0 }' | sort -g | awk '
	{ r[NR] = $1; so += $2; rss_ours = $3; st += $4; rss_theirs = $5 }
	END {
		printf "inetd echo connections: %.0f/s ours, %.0f/s theirs (means), median ratio ours/theirs %.3f over %d rounds\n",
			so / NR, st / NR, r[int((NR + 1) / 2)], NR
		printf "inetd idle RSS, 10 services: %d KiB ours, %d KiB theirs, ratio ours/theirs %.3f\n",
			rss_ours, rss_theirs, rss_ours / rss_theirs
	}'
