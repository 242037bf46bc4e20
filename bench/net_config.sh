# ifconfig -a over 200 interfaces, route -n over 5,000 routes and arp -n
# over 1,000 neighbours, against net-tools, in a network namespace made
# here (it goes with the script; nothing reaches the machine's network).
. "$(dirname "$0")/lib.sh"
for p in ip ifconfig route arp unshare; do
	command -v $p >/dev/null || { echo "net_config: $p is not installed"; exit 0; }
done
if [ -z "${NETCFG_BENCH_NS:-}" ]; then
	[ "$(id -u)" = 0 ] || { echo "net_config: needs root for a network namespace"; exit 0; }
	tc=$(realpath "$tc")
	exec unshare --net env NETCFG_BENCH_NS=1 TOOLCASE="$tc" bash "$0" "$@"
fi
links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
for a in ifconfig route arp; do
	ln -s "$tc" "$links/$a"
done
echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
ip link set lo up
{
	for i in $(seq 0 99); do
		echo "link add netcfg$i type veth peer name netcfgp$i"
		echo "link set netcfg$i up"
		echo "addr add 198.51.$((100 + i / 250)).$((i % 250 + 1))/32 dev netcfg$i"
	done
	echo "addr add 203.0.113.1/24 dev netcfg0"
	for i in $(seq 0 4999); do
		echo "route add 10.$((i / 250)).$((i % 250)).0/24 via 203.0.113.2 dev netcfg0"
	done
	for i in $(seq 0 999); do
		echo "neigh add 203.0.113.$((i % 250 + 3)) lladdr 02:00:00:00:$(printf %02x $((i / 250))):$(printf %02x $((i % 250))) dev netcfg$((i / 250)) nud permanent"
	done
} > "$links/batch"
ip -batch "$links/batch" || { echo "net_config: could not make the interfaces"; exit 1; }
[ "$("$links/ifconfig" -a | grep -c 'Link encap')" -ge 201 ] || { echo "net_config: too few interfaces"; exit 1; }

ratio "ifconfig -a, 201 interfaces (toolcase / net-tools)" 5 10 "$links/ifconfig -a" "$(command -v ifconfig) -a"
ratio "route -n, 5,000 routes (toolcase / net-tools)" 5 10 "$links/route -n" "$(command -v route) -n"
ratio "arp -n, 1,000 neighbours (toolcase / net-tools)" 5 10 "$links/arp -n" "$(command -v arp) -an"
