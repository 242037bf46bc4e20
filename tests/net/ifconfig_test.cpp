// ifconfig on real interfaces of a namespace of the test: the listing
// block, character for character, against what the kernel holds (read
// back through /proc, /sys, iproute2 and net-tools' ifconfig), and every
// configuring keyword, read back the same way.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "netns.h"

using namespace netcfg;

namespace {

struct Counters {
	unsigned long long v[16] = {};
};

// The counters of /proc/net/dev for one interface.
Counters proc_counters(const std::string &dev)
{
	Counters c;
	for (const std::string &l : lines_of(read_file("/proc/net/dev"))) {
		size_t colon = l.find(':');
		if (colon == std::string::npos)
			continue;
		std::string name = l.substr(0, colon);
		name.erase(0, name.find_first_not_of(' '));
		if (name != dev)
			continue;
		std::istringstream in(l.substr(colon + 1));
		for (auto &x : c.v)
			in >> x;
	}
	return c;
}

std::string scaled(unsigned long long bytes)
{
	const char *units[] = {"", "Ki", "Mi", "Gi", "Ti"};
	unsigned long long v = bytes;
	unsigned frac = 0;
	int u = 0;
	while (v >= 1024 && u < 4) {
		frac = (v % 1024) * 10 / 1024;
		v /= 1024;
		u++;
	}
	return std::to_string(bytes) + " (" + std::to_string(v) + "." + std::to_string(frac) + " " + units[u] + "B)";
}

// The block ifconfig prints for an Ethernet interface with an address.
std::string ether_block(const std::string &dev, const std::string &hw, const std::string &inet,
			const std::string &flags, int mtu, const std::string &txq)
{
	Counters c = proc_counters(dev);
	char line[512];
	std::string b;
	snprintf(line, sizeof(line), "%-15.15s Link encap:Ethernet  HWaddr %s  \n", dev.c_str(), hw.c_str());
	b += line;
	if (!inet.empty())
		b += "          inet addr:" + inet + "\n";
	b += "          " + flags + " MTU:" + std::to_string(mtu) + "  Metric:1\n";
	snprintf(line, sizeof(line), "          RX packets:%llu errors:%llu dropped:%llu overruns:%llu frame:%llu\n",
		 c.v[1], c.v[2], c.v[3], c.v[4], c.v[5]);
	b += line;
	snprintf(line, sizeof(line), "          TX packets:%llu errors:%llu dropped:%llu overruns:%llu carrier:%llu\n",
		 c.v[9], c.v[10], c.v[11], c.v[12], c.v[14]);
	b += line;
	b += "          collisions:" + std::to_string(c.v[13]) + " " + txq + "\n";
	b += "          RX bytes:" + scaled(c.v[0]) + "  TX bytes:" + scaled(c.v[8]) + "\n\n";
	return b;
}

// The blocks of a listing by interface name.
std::map<std::string, std::string> blocks(const std::string &listing)
{
	std::map<std::string, std::string> r;
	size_t pos = 0;
	while (pos < listing.size()) {
		size_t end = listing.find("\n\n", pos);
		end = end == std::string::npos ? listing.size() : end + 2;
		std::string b = listing.substr(pos, end - pos);
		r[b.substr(0, b.find(' '))] = b;
		pos = end;
	}
	return r;
}

class Ifconfig : public NetNs {
protected:
	// "txqueuelen:N " as the kernel has it. qemu-mips carries the queue
	// length of SIOCGIFTXQLEN and SIOCSIFTXQLEN as a 16-bit field (a qemu
	// artefact): the value read arrives shifted by 16 bits, and the value
	// written reaches the kernel shifted too, which refuses it.
	std::string txq_field(const std::string &dev)
	{
		unsigned long q = std::stoul(sys_net(dev, "tx_queue_len"));
		return "txqueuelen:" + std::to_string(binary_is_mips() ? q << 16 : q) + " ";
	}
};

TEST_F(Ifconfig, ListingBlockExactly)
{
	make_link();
	// enough bytes for the scaled counts to reach KiB
	ASSERT_EQ(sh("ping -n -q -c 3 -s 600 -i 0.01 -W 5 198.51.100.2").status, 0);
	Result r = run_applet("ifconfig", {"netcfg0"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, ether_block("netcfg0", "02:00:00:00:00:01",
				     "198.51.100.1  Bcast:198.51.100.255  Mask:255.255.255.0",
				     "UP BROADCAST RUNNING MULTICAST ", 1500, txq_field("netcfg0")));
	// 3 echo replies of 642 bytes and an ARP reply: 1968 bytes, 1.9 KiB
	EXPECT_NE(r.out.find(" KiB)  TX bytes:"), std::string::npos) << r.out;

	// net-tools reads the same kernel: the columns both print agree.
	Result peer = run({"ifconfig", "netcfg0"});
	ASSERT_EQ(peer.status, 0);
	EXPECT_NE(peer.out.find("inet 198.51.100.1  netmask 255.255.255.0  broadcast 198.51.100.255"),
		  std::string::npos) << peer.out;
	EXPECT_NE(peer.out.find("ether 02:00:00:00:00:01"), std::string::npos);
	EXPECT_NE(peer.out.find("mtu 1500"), std::string::npos);
	Counters c = proc_counters("netcfg0");
	EXPECT_NE(peer.out.find("RX packets " + std::to_string(c.v[1]) + "  bytes " + std::to_string(c.v[0])),
		  std::string::npos) << peer.out;

	// the loopback block: no hardware address, no broadcast
	r = run_applet("ifconfig", {"lo"});
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(lines_of(r.out)[0], "lo              Link encap:Local Loopback  ");
	EXPECT_EQ(lines_of(r.out)[1], "          inet addr:127.0.0.1  Mask:255.0.0.0");
	EXPECT_EQ(lines_of(r.out)[2], "          UP LOOPBACK RUNNING  MTU:65536  Metric:1");
}

TEST_F(Ifconfig, ListsUpInterfacesOrAllWithA)
{
	make_link();
	ASSERT_EQ(sh("ip link add netcfg2 type veth peer name netcfg3 && ip link add netcfgbr0 type bridge").status, 0);
	Result up = run_applet("ifconfig");
	ASSERT_EQ(up.status, 0) << up.err;
	auto b = blocks(up.out);
	std::vector<std::string> names;
	for (auto &[name, text] : b)
		names.push_back(name);
	EXPECT_EQ(names, (std::vector<std::string>{"lo", "netcfg0"}));

	Result all = run_applet("ifconfig", {"-a"});
	ASSERT_EQ(all.status, 0);
	names.clear();
	for (auto &[name, text] : blocks(all.out))
		names.push_back(name);
	EXPECT_EQ(names, (std::vector<std::string>{"lo", "netcfg0", "netcfg2", "netcfg3", "netcfgbr0"}));
	// in strcmp order, as listed
	EXPECT_LT(all.out.find("netcfg0 "), all.out.find("netcfg2 "));
	EXPECT_LT(all.out.find("netcfg2 "), all.out.find("netcfgbr0 "));
	EXPECT_EQ(blocks(all.out)["netcfg2"].find("inet addr"), std::string::npos);

	// a named interface is shown even when it is down
	Result down = run_applet("ifconfig", {"netcfg2"});
	ASSERT_EQ(down.status, 0);
	EXPECT_EQ(lines_of(down.out)[1], "          BROADCAST MULTICAST  MTU:1500  Metric:1");
}

TEST_F(Ifconfig, AliasesAreListedAndConfigured)
{
	make_link();
	ASSERT_EQ(sh("ip link add netcfg2 type veth peer name netcfg3").status, 0);
	// an address alone takes the classful mask of its class
	Result r = run_applet("ifconfig", {"netcfg0:1", "203.0.113.5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(sh("ip -o addr show dev netcfg0").out.find("inet 203.0.113.5/24 brd 203.0.113.255 scope global netcfg0:1"),
		  std::string::npos) << sh("ip -o addr").out;
	Result list = run_applet("ifconfig");
	auto b = blocks(list.out);
	ASSERT_TRUE(b.count("netcfg0:1")) << list.out;
	EXPECT_EQ(lines_of(b["netcfg0:1"])[1], "          inet addr:203.0.113.5  Bcast:203.0.113.255  Mask:255.255.255.0");

	// An address on a down interface turns on UP. An alias name ending
	// in "-" sets the address and asks nothing of the flags (through an
	// alias name the kernel would not change the device's flags anyway).
	r = run_applet("ifconfig", {"netcfg2:1-", "203.0.113.6"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(sh("ip -o addr show dev netcfg2").out.find("inet 203.0.113.6/24 brd 203.0.113.255 scope global netcfg2:1-"),
		  std::string::npos);
	EXPECT_EQ(flags_of("netcfg2") & IFF_UP, 0u);
	r = run_applet("ifconfig", {"netcfg2", "203.0.113.7"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(flags_of("netcfg2") & IFF_UP, 0u);
}

// One command and what the kernel holds afterwards.
struct ConfigCase {
	std::vector<std::string> args; // after "ifconfig netcfg0"
	std::string probe;             // sh command that reads the result back
	std::string expect;            // text the probe's output contains
};

TEST_F(Ifconfig, ConfiguringKeywords)
{
	make_link(false);
	const std::string addr = "ip -o -4 addr show dev netcfg0";
	const std::string flags = "cat /sys/class/net/netcfg0/flags";
	const ConfigCase cases[] = {
		{{"inet", "198.51.100.1"}, addr, "inet 198.51.100.1/24 brd 198.51.100.255"},
		{{"netmask", "255.255.0.0"}, addr, "inet 198.51.100.1/16"},
		{{"broadcast", "198.51.100.127"}, addr, "brd 198.51.100.127"},
		{{"198.51.100.3", "netmask", "255.255.255.128", "broadcast", "198.51.100.127", "up"}, addr,
		 "inet 198.51.100.3/25 brd 198.51.100.127"},
		{{"mtu", "0x5dc"}, "cat /sys/class/net/netcfg0/mtu", "1500"},
		{{"mtu", "1400"}, "cat /sys/class/net/netcfg0/mtu", "1400"},
		{{"txqueuelen", "500"}, "cat /sys/class/net/netcfg0/tx_queue_len", "500"},
		{{"hw", "ether", "0:1:2:3:4:5"}, "cat /sys/class/net/netcfg0/address", "00:01:02:03:04:05"},
		{{"hw", "ether", "02aabbccddee"}, "cat /sys/class/net/netcfg0/address", "02:aa:bb:cc:dd:ee"},
		{{"-arp"}, flags, "0x1083"},
		{{"arp"}, flags, "0x1003"},
		{{"promisc"}, flags, "0x1103"},
		{{"-promisc"}, flags, "0x1003"},
		{{"allmulti"}, flags, "0x1203"},
		{{"-allmulti", "-multicast"}, flags, "0x3"},
		{{"multicast"}, flags, "0x1003"},
		{{"-trailers", "dynamic"}, flags, "0x9023"},
		{{"trailers", "-dynamic"}, flags, "0x1003"},
		{{"down"}, flags, "0x1002"},
		{{"up"}, flags, "0x1003"},
		// the kernel keeps BROADCAST and POINTOPOINT as the device has them
		{{"-broadcast"}, flags, "0x1003"},
		{{"pointopoint", "198.51.100.9"}, addr, "inet 198.51.100.3 peer 198.51.100.9/25"},
		{{"-pointopoint", "broadcast", "198.51.100.255"}, flags, "0x1003"},
		{{"dstaddr", "198.51.100.10"}, addr, "peer 198.51.100.10"},
	};
	for (const ConfigCase &c : cases) {
		if (binary_is_mips() && c.args[0] == "txqueuelen") {
			// qemu artefact, above: the kernel gets 500 << 16
			EXPECT_EQ(run_applet("ifconfig", {"netcfg0", "txqueuelen", "500"}).err,
				  "ifconfig: SIOCSIFTXQLEN: " + std::string(strerror(EINVAL)) + "\n");
			continue;
		}
		std::vector<std::string> args{"netcfg0"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Result r = run_applet("ifconfig", args);
		std::string words;
		for (const std::string &a : c.args)
			words += a + " ";
		EXPECT_EQ(r.status, 0) << words << r.err;
		EXPECT_EQ(r.err, "") << words;
		Result p = sh(c.probe);
		EXPECT_NE(p.out.find(c.expect), std::string::npos) << words << "-> " << p.out;
	}

	// What our listing says is what net-tools reads.
	Result ours = run_applet("ifconfig", {"netcfg0"});
	Result theirs = run({"ifconfig", "netcfg0"});
	EXPECT_NE(ours.out.find("HWaddr 02:AA:BB:CC:DD:EE"), std::string::npos) << ours.out;
	EXPECT_NE(theirs.out.find("ether 02:aa:bb:cc:dd:ee"), std::string::npos) << theirs.out;
	EXPECT_NE(ours.out.find("MTU:1400"), std::string::npos);
	EXPECT_NE(theirs.out.find("mtu 1400"), std::string::npos);
}

// Without /proc/net/dev the listing says so and goes on with the
// interfaces that have addresses, without their counters.
TEST_F(Ifconfig, ListingWithoutProcNetDev)
{
	make_link();
	ASSERT_EQ(sh("ip link add netcfg2 type veth peer name netcfg3 && ip link set netcfg2 up").status, 0);
	Result r = run({"unshare", "-m", "--propagation", "private", "sh", "-c",
			"mount -t tmpfs tmpfs /proc && exec \"$1\" -a", "sh", applet_link("ifconfig")});
	EXPECT_EQ(r.status, 0);
#ifdef TC_SANITIZE
	// without /proc the sanitizer's runtime has its own warnings to give
	std::string err;
	for (const std::string &l : lines_of(r.err))
		if (l.rfind("ifconfig: ", 0) == 0)
			err += l + "\n";
	r.err = err;
#endif
	EXPECT_EQ(r.err, "ifconfig: warning: cannot open /proc/net/dev, limiting output: " +
				 std::string(strerror(ENOENT)) + "\n");
	std::vector<std::string> names;
	for (auto &[name, text] : blocks(r.out))
		names.push_back(name);
	EXPECT_EQ(names, (std::vector<std::string>{"lo", "netcfg0"}));
	EXPECT_EQ(r.out.find("RX packets"), std::string::npos) << r.out;
}

TEST_F(Ifconfig, MetricIsRefusedByThisKernel)
{
	make_link();
	// this kernel answers SIOCSIFMETRIC with EOPNOTSUPP
	Result r = run_applet("ifconfig", {"netcfg0", "metric", "2"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "ifconfig: SIOCSIFMETRIC: " + std::string(strerror(EOPNOTSUPP)) + "\n");
}

// Bad input: the message, status 1, and the state the kernel is left in.
struct BadCase {
	std::vector<std::string> args;
	std::string err;   // "usage" for the usage text
	std::string probe; // sh command reading the state back, or empty
	std::string expect;
};

TEST_F(Ifconfig, BadInput)
{
	make_link();
	// a name of 15 characters is a name; 16 or more reach no interface,
	// never the one of the first 15
	ASSERT_EQ(sh("ip link add netcfg012345678 type veth peer name netcfg3").status, 0);
	const std::string n16 = "netcfg0123456789", n200 = "netcfg" + std::string(194, 'x');
	const std::string addr = "ip -o -4 addr show dev netcfg0";
	const BadCase cases[] = {
		{{"netcfg0", "-up"}, "ifconfig: bad: '-up'\n", "", ""},
		{{"netcfg0", "-mtu", "1400"}, "ifconfig: bad: '-mtu'\n", "cat /sys/class/net/netcfg0/mtu", "1500"},
		{{"netcfg0", "300.1.1.1"}, "ifconfig: bad address '300.1.1.1'\n", addr, "198.51.100.1/24"},
		{{"netcfg0", "1.2.3"}, "ifconfig: bad address '1.2.3'\n", addr, "198.51.100.1/24"},
		{{"netcfg0", "frobnicate"}, "ifconfig: bad address 'frobnicate'\n", "", ""},
		{{"netcfg0", "netmask", "255.0.255.0"}, "ifconfig: SIOCSIFNETMASK: Invalid argument\n", addr, "198.51.100.1/24"},
		// the first keyword's change stays when a later one fails
		{{"netcfg0", "mtu", "1400", "netmask", "255.0.255.0"}, "ifconfig: SIOCSIFNETMASK: Invalid argument\n",
		 "cat /sys/class/net/netcfg0/mtu", "1400"},
		{{"netcfg0", "netmask", "255.255.0.0", "netmask", "255.255.0.0"}, "usage", addr, "198.51.100.1/16"},
		{{"netcfg0", "mtu"}, "usage", "", ""},
		{{"netcfg0", "hw", "ieee", "1"}, "usage", "", ""},
		{{"netcfg0", "hw", "ether"}, "usage", "", ""},
		{{"netcfg0", "hw", "ether", "0:1:2:3:4:5:6"}, "ifconfig: invalid hw-addr 0:1:2:3:4:5:6\n",
		 "cat /sys/class/net/netcfg0/address", "02:00:00:00:00:01"},
		{{"netcfg0", "hw", "ether", "0:1:2:3:4:zz"}, "ifconfig: invalid hw-addr 0:1:2:3:4:zz\n", "", ""},
		{{"netcfgnone", "up"}, "ifconfig: SIOCGIFFLAGS: No such device\n", "", ""},
		{{"netcfgnone"}, "ifconfig: netcfgnone: error fetching interface information: Device not found\n", "", ""},
		{{n16, "up"}, "ifconfig: SIOCGIFFLAGS: No such device\n", "cat /sys/class/net/netcfg012345678/flags", "0x1002"},
		{{n16, "198.51.100.77"}, "ifconfig: SIOCSIFADDR: No such device\n", "ip -o addr show dev netcfg012345678", ""},
		{{n200, "up"}, "ifconfig: SIOCGIFFLAGS: No such device\n", "", ""},
		{{n16}, "ifconfig: " + n16 + ": error fetching interface information: Device not found\n", "", ""},
		{{n200}, "ifconfig: " + n200 + ": error fetching interface information: Device not found\n", "", ""},
	};
	const std::string usage = usage_of("ifconfig");
	for (const BadCase &c : cases) {
		Result r = run_applet("ifconfig", c.args);
		std::string words;
		for (const std::string &a : c.args)
			words += a.substr(0, 20) + " ";
		EXPECT_EQ(r.status, 1) << words;
		EXPECT_EQ(r.err, c.err == "usage" ? usage : c.err) << words;
		if (!c.probe.empty()) {
			Result p = sh(c.probe);
			if (c.expect.empty())
				EXPECT_EQ(p.out, "") << words;
			else
				EXPECT_NE(p.out.find(c.expect), std::string::npos) << words << "-> " << p.out;
		}
	}
	// the 15-character name works
	Result r = run_applet("ifconfig", {"netcfg012345678", "up"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(flags_of("netcfg012345678") & IFF_UP, 0u);
	r = run_applet("ifconfig", {"netcfg012345678"});
	EXPECT_EQ(r.out.substr(0, 16), "netcfg012345678 ");
}

} // namespace
