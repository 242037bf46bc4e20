# tftp: a get of a 40 MB file from tftpd-hpa across a veth link between two
# network namespaces, ours against tftp-hpa's client, in the same run. The
# namespaces are named in a tmpfs of a mount namespace of this script's
# own, with nothing linked to the machine's network; all of it ends with
# the script.
. "$(dirname "$0")/lib.sh"
for p in in.tftpd tftp nsenter unshare ip; do
	command -v $p >/dev/null || { echo "tftp: $p is not installed"; exit 0; }
done

if [ -z "${TFTP_BENCH_INSIDE:-}" ]; then
	exec env TFTP_BENCH_INSIDE=1 TOOLCASE="$tc" unshare --mount --propagation private bash "$0" "$@"
fi

set -e
a=netdiag$$a b=netdiag$$b
dir=$(mktemp -d)
mount -t tmpfs tmpfs "$dir"
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add $a
ip netns add $b
trap 'kill $server 2>/dev/null; ip netns del $a; ip netns del $b; umount "$dir"; rmdir "$dir"' EXIT
ip -n $a link add a0 type veth peer name b0 netns $b
ip -n $a addr add 198.51.100.2/24 dev a0
ip -n $b addr add 198.51.100.3/24 dev b0
for n in $a $b; do ip -n $n link set lo up; done
ip -n $a link set a0 up
ip -n $b link set b0 up

mkdir "$dir/srv"
head -c 41943040 /dev/urandom > "$dir/srv/big"
chmod 644 "$dir/srv/big"
nsenter --net=/run/netns/$b in.tftpd --foreground --listen --address 198.51.100.3:69 --secure "$dir/srv" &
server=$!
in_a="nsenter --net=/run/netns/$a"
for _ in $(seq 100); do
	$in_a tftp 198.51.100.3 -c get big "$dir/check" 2>/dev/null && break
	sleep 0.1
done
$in_a "$tc" tftp -g -r big -l "$dir/ours" 198.51.100.3
cmp -s "$dir/srv/big" "$dir/ours" || { echo "tftp: our copy differs"; exit 1; }

prepare=true
ratio "tftp get 40 MB" 3 3 \
	"$in_a $tc tftp -g -r big -l $dir/ours 198.51.100.3" \
	"$in_a tftp 198.51.100.3 -c get big $dir/theirs"
