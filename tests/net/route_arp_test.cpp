// route and arp on the routing table and neighbours of a namespace of the
// test; net-tools' route -n and arp -n, and iproute2, read back.
#include <gtest/gtest.h>

#include "netns.h"

using namespace netcfg;

namespace {

// Adds nothing to NetNs; the name groups the tests below. The devices, routes and neighbours of
// one test are gone in the next, so a test that needs netcfg0 calls make_link() itself before it
// touches the tables.
class RouteArp : public NetNs {};

// Adds routes with iproute2, then compares the applet's table with net-tools' byte for byte. Fixed
// lines are checked as well, so that the result does not rest on the comparison alone.
TEST_F(RouteArp, RouteShowMatchesNetTools)
{
	make_link();
	ASSERT_EQ(sh("ip route add default via 198.51.100.2 && ip route add 203.0.113.0/24 via 198.51.100.2 metric 7 && "
		     "ip route add 203.0.113.9 dev netcfg0").status, 0);
	Result ours = run_applet("route", {"-n"});
	Result theirs = run({"route", "-n"});
	ASSERT_EQ(ours.status, 0) << ours.err;
	EXPECT_EQ(ours.out, theirs.out);
	EXPECT_NE(ours.out.find("0.0.0.0         198.51.100.2    0.0.0.0         UG    0      0        0 netcfg0\n"),
		  std::string::npos) << ours.out;

	// by name: "default" and "*" for 0.0.0.0, names from the test's
	// hosts and networks files
	ours = run_applet("route");
	ASSERT_EQ(ours.status, 0);
	auto l = lines_of(ours.out);
	// Two heading lines and four routes: the three added above and the connected one that came
	// with the address.
	ASSERT_EQ(l.size(), 6u) << ours.out;
	EXPECT_EQ(l[0], "Kernel IP routing table");
	EXPECT_EQ(l[1], "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface");
	EXPECT_EQ(l[2], "default         netcfg-peer     0.0.0.0         UG    0      0        0 netcfg0");
	EXPECT_EQ(l[3], "198.51.100.0    *               255.255.255.0   U     0      0        0 netcfg0");
	EXPECT_EQ(l[4], "netcfg-net      netcfg-peer     255.255.255.0   UG    7      0        0 netcfg0");
	EXPECT_EQ(l[5], "203.0.113.9     *               255.255.255.255 UH    0      0        0 netcfg0");

	ours = run_applet("route", {"-ne"});
	theirs = run({"route", "-ne"});
	EXPECT_EQ(ours.out, theirs.out);
	// Naming the family must leave the output as it is without -A.
	EXPECT_EQ(run_applet("route", {"-A", "inet", "-n"}).out, run({"route", "-n"}).out);
}

struct RouteCase {
	std::vector<std::string> args; // after "route"
	std::string line;              // expected line of route -n, after the add
};

// The routes pile up: no case is undone before the next one, so the checks after the loop find all
// six in the table, and the deletions at the end must pick theirs from among them.
TEST_F(RouteArp, RouteAddAndDelete)
{
	make_link();
	const RouteCase cases[] = {
		{{"add", "-net", "203.0.113.0", "netmask", "255.255.255.0", "gw", "198.51.100.2"},
		 "203.0.113.0     198.51.100.2    255.255.255.0   UG    0      0        0 netcfg0"},
		{{"add", "default", "gw", "198.51.100.2", "metric", "3"},
		 "0.0.0.0         198.51.100.2    0.0.0.0         UG    3      0        0 netcfg0"},
		{{"add", "-host", "203.0.113.9", "dev", "netcfg0"},
		 "203.0.113.9     0.0.0.0         255.255.255.255 UH    0      0        0 netcfg0"},
		{{"add", "203.0.113.10", "netcfg0"},
		 "203.0.113.10    0.0.0.0         255.255.255.255 UH    0      0        0 netcfg0"},
		{{"add", "-net", "203.0.113.128/25", "gateway", "198.51.100.2", "mss", "1000", "window", "4096", "irtt", "5"},
		 "203.0.113.128   198.51.100.2    255.255.255.128 UG    0      0        0 netcfg0"},
		{{"add", "-host", "203.0.113.11", "reject"},
		 "203.0.113.11    -               255.255.255.255 !H    0      -        0 -"}, // net-tools' form

	};
	for (const RouteCase &c : cases) {
		Result r = run_applet("route", c.args);
		// The third argument labels a failure, so a new case needs at least three arguments.
		EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
		// Read back with net-tools rather than the applet, so that an error shared by the applet's
		// adding and showing cannot hide itself.
		Result n = run({"route", "-n"});
		// The newline ties the match to the end of the line: a device whose name merely begins
		// with netcfg0 would not pass.
		EXPECT_NE(n.out.find(c.line + "\n"), std::string::npos) << c.args[2] << "\n" << n.out;
	}
	EXPECT_NE(sh("ip route").out.find("unreachable 203.0.113.11"), std::string::npos);
	Result e = run({"route", "-ne"});
	// The mss, window and irtt given to the /25 route have no columns in route -n; here they must
	// come back as 1000, 4096 and 5.
	EXPECT_NE(e.out.find("203.0.113.128   198.51.100.2    255.255.255.128 UG     1000 4096       5 netcfg0"),
		  std::string::npos) << e.out;
	// our own -ne agrees with net-tools', but for the reject route, whose
	// columns net-tools replaces by "-"
	auto without_reject = [](const std::string &text) {
		std::vector<std::string> r;
		for (const std::string &l : lines_of(text))
			if (l.find("!H") == std::string::npos)
				r.push_back(l);
		return r;
	};
	Result ours = run_applet("route", {"-ne"});
	EXPECT_EQ(without_reject(ours.out), without_reject(e.out));
	EXPECT_NE(ours.out.find("203.0.113.11    0.0.0.0         255.255.255.255 !H        0 0          0 *\n"),
		  std::string::npos) << ours.out;

	Result r = run_applet("route", {"del", "-net", "203.0.113.0", "netmask", "255.255.255.0"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("route", {"delete", "-host", "203.0.113.9"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string ip = sh("ip route").out;
	EXPECT_EQ(ip.find("203.0.113.0/24"), std::string::npos) << ip;
	// The space after the address ends it, so that a longer address beginning with the same digits
	// would not count as a match.
	EXPECT_EQ(ip.find("203.0.113.9 "), std::string::npos) << ip;
}

// Shared by the route and arp tests. The arguments follow the applet's name and must not be empty,
// as the last one labels a failure.
struct BadCase {
	std::vector<std::string> args;
	std::string err; // "usage" for the usage text
};

TEST_F(RouteArp, RouteBadInput)
{
	make_link();
	// This name has 15 characters, the longest Linux takes for an interface. It is n16 without its
	// last digit: were n16 cut to fit, the route would go to this device and the add would
	// succeed. The device is set up because the kernel refuses routes through one that is down.
	ASSERT_EQ(sh("ip link add netcfg012345678 type veth peer name netcfg3 && ip link set netcfg012345678 up").status, 0);
	const std::string n16 = "netcfg0123456789", n200 = "netcfg" + std::string(194, 'x');
	const BadCase cases[] = {
		{{"add", "203.0.113.0/24"}, "route: netmask 000000ff and host route conflict\n"},
		{{"add", "-net", "203.0.113.1/24"}, "route: netmask and route address conflict\n"},
		{{"add", "-net", "203.0.113.0", "netmask", "255.0.255.0"}, "route: bogus netmask 255.0.255.0\n"},
		{{"add", "-net", "203.0.113.0/24", "netmask", "255.255.255.0"}, "usage"},
		{{"add", "-net", "203.0.113.0/33"}, "route: number 33 is not in 0..32 range\n"},
		{{"add", "-net", "300.1.1.1"}, "route: resolving 300.1.1.1\n"},
		{{"add", "-net", "1.2.3"}, "route: resolving 1.2.3\n"},
		{{"add", "-host", "203.0.113.9", "gw", "default"}, "route: gateway default is a NETWORK\n"},
		{{"add", "-host", "203.0.113.9", "gw", "198.51.100.2", "gw", "198.51.100.2"}, "usage"},
		{{"add", "-host", "203.0.113.9", "netcfg0", "metric", "1"}, "usage"},
		{{"add", "-host", "203.0.113.9", "dev", "netcfg0", "netcfg0"}, "usage"},
		{{"add", "-host", "203.0.113.9", "metric"}, "usage"},
		{{"add", "-host", "203.0.113.9", "mss", "10"}, "route: number 10 is not in 64..32768 range\n"},
		{{"add"}, "usage"},
		{{"flush", "x"}, "usage"},
		{{"-A", "inet6"}, "usage"},
		{{"del", "-host", "203.0.113.99"}, "route: SIOCDELRT: No such process\n"},
		{{"add", "-host", "203.0.113.9", "dev", "netcfgnone"}, "route: SIOCADDRT: No such device\n"},
		// the kernel would cut these to the 15-character name
		{{"add", "-host", "203.0.113.9", "dev", n16}, "route: SIOCADDRT: No such device\n"},
		{{"add", "-host", "203.0.113.9", n200}, "route: SIOCADDRT: No such device\n"},
	};
	// Fetched once from --help; the cases marked "usage" must print exactly this text and nothing
	// before it.
	const std::string usage = usage_of("route");
	for (const BadCase &c : cases) {
		Result r = run_applet("route", c.args);
		// The label is cut to 20 characters to keep the 200-character name out of the messages.
		EXPECT_EQ(r.status, 1) << c.args.back().substr(0, 20);
		EXPECT_EQ(r.err, c.err == "usage" ? usage : c.err) << c.args.back().substr(0, 20);
	}
	EXPECT_EQ(sh("ip route show 203.0.113.9").out, "");
	// The counterpart of the n16 case: the full 15 characters are accepted, which also shows that
	// the device was fit to carry a route.
	Result r = run_applet("route", {"add", "-host", "203.0.113.9", "dev", "netcfg012345678"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(sh("ip route show 203.0.113.9").out.find("dev netcfg012345678"), std::string::npos);
}

TEST_F(RouteArp, ArpShowMatchesNetTools)
{
	make_link();
	ping_peer(1);
	// With the peer this makes three entries, one of each kind: learned, permanent and incomplete.
	// The "3 entries" messages below depend on that number.
	ASSERT_EQ(sh("ip neigh add 198.51.100.20 lladdr 02:00:00:00:00:20 dev netcfg0 nud permanent && "
		     "ip neigh add 198.51.100.21 dev netcfg0 nud incomplete").status, 0);
	Result ours = run_applet("arp", {"-n"});
	Result theirs = run({"arp", "-an"});
	ASSERT_EQ(ours.status, 0) << ours.err;
	auto a = lines_of(ours.out), b = lines_of(theirs.out);
	// Sorting leaves the order of the entries out of the comparison; a missing, extra or repeated
	// line still shows.
	std::sort(a.begin(), a.end());
	std::sort(b.begin(), b.end());
	EXPECT_EQ(a, b) << ours.out << "--\n" << theirs.out;
	EXPECT_NE(ours.out.find("? (198.51.100.2) at 02:00:00:00:00:02 [ether] on netcfg0\n"), std::string::npos);
	EXPECT_NE(ours.out.find("? (198.51.100.20) at 02:00:00:00:00:20 [ether] PERM on netcfg0\n"), std::string::npos);

	// by name, from the test's hosts file; "?" where there is none
	ours = run_applet("arp", {"-a"});
	EXPECT_NE(ours.out.find("netcfg-peer (198.51.100.2) at 02:00:00:00:00:02 [ether] on netcfg0\n"),
		  std::string::npos) << ours.out;
	// filters
	ours = run_applet("arp", {"-n", "198.51.100.20"});
	EXPECT_EQ(ours.out, "? (198.51.100.20) at 02:00:00:00:00:20 [ether] PERM on netcfg0\n");
	ours = run_applet("arp", {"-n", "-i", "lo"});
	// The number is that of the entries in the table, not of those that match: none of the three
	// is on lo. Finding nothing is no error, the status stays 0.
	EXPECT_EQ(ours.out, "No match found in 3 entries\n");
	ours = run_applet("arp", {"-a", "198.51.100.77"});
	EXPECT_EQ(ours.out, "No match found in 3 entries\n");
	EXPECT_EQ(ours.status, 0);
	ours = run_applet("arp", {"-n", "-H", "ether", "-i", "netcfg0", "198.51.100.2"});
	EXPECT_EQ(ours.out, "? (198.51.100.2) at 02:00:00:00:00:02 [ether] on netcfg0\n");
}

TEST_F(RouteArp, ArpSetAndDelete)
{
	make_link();
	// a complete permanent entry, then a temporary one
	Result r = run_applet("arp", {"-s", "198.51.100.30", "02:00:00:00:00:30"});
	ASSERT_EQ(r.status, 0) << r.err;
	// Bytes of one digit are accepted: 2:0:0:0:0:31 must read back as 02:00:00:00:00:31.
	r = run_applet("arp", {"-i", "netcfg0", "-s", "198.51.100.31", "2:0:0:0:0:31", "temp"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string neigh = sh("ip neigh show dev netcfg0").out;
	EXPECT_NE(neigh.find("198.51.100.30 lladdr 02:00:00:00:00:30 PERMANENT"), std::string::npos) << neigh;
	EXPECT_NE(neigh.find("198.51.100.31 lladdr 02:00:00:00:00:31"), std::string::npos) << neigh;
	// Together with the check before it: the entry exists, but "temp" kept it from being
	// permanent.
	EXPECT_EQ(neigh.find("198.51.100.31 lladdr 02:00:00:00:00:31 PERMANENT"), std::string::npos) << neigh;
	// net-tools agrees
	Result theirs = run({"arp", "-an"});
	EXPECT_NE(theirs.out.find("? (198.51.100.30) at 02:00:00:00:00:30 [ether] PERM on netcfg0"), std::string::npos);

	// published (proxy) entries, also with the device's own address (-D)
	r = run_applet("arp", {"-i", "netcfg0", "-s", "198.51.100.40", "02:00:00:00:00:40", "pub"});
	ASSERT_EQ(r.status, 0) << r.err;
	// With -D the argument after the host is a device, whose own hardware address is used, in
	// place of an address.
	r = run_applet("arp", {"-Ds", "198.51.100.41", "netcfg0", "pub"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string proxy = sh("ip neigh show proxy").out;
	EXPECT_NE(proxy.find("198.51.100.40 dev netcfg0 proxy"), std::string::npos) << proxy;
	EXPECT_NE(proxy.find("198.51.100.41 dev netcfg0 proxy"), std::string::npos) << proxy;

	// deleting: the private entry first, then the published one
	r = run_applet("arp", {"-d", "198.51.100.30"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("arp", {"-i", "netcfg0", "-d", "198.51.100.40"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("arp", {"-i", "netcfg0", "-d", "198.51.100.41", "pub"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sh("ip neigh show proxy").out, "");
	neigh = sh("ip neigh show dev netcfg0").out;
	EXPECT_EQ(neigh.find("198.51.100.30 "), std::string::npos) << neigh;

	// nothing there: the message, status 255, as net-tools
	struct Missing {
		std::vector<std::string> args;
	} const missing[] = {{{"-d", "198.51.100.30"}}, {{"-d", "198.51.100.30", "priv"}}, {{"-d", "198.51.100.30", "pub"}}};
	for (const Missing &m : missing) {
		r = run_applet("arp", m.args);
		EXPECT_EQ(r.status, 255) << m.args.back();
		EXPECT_EQ(r.out, "No ARP entry for 198.51.100.30\n");
		theirs = run({"arp", m.args[0], m.args[1]});
		EXPECT_EQ(theirs.status, 255);
	}
}

TEST_F(RouteArp, ArpBadInput)
{
	make_link();
	const std::string n16 = "netcfg0123456789", n200 = "netcfg" + std::string(194, 'x');
	// The long names go in by way of -i, "dev" and -Ds, and the -Ds message must quote all 16
	// characters. In the last case the whole error output is the failure of the private deletion:
	// no message about a published one may follow it.
	const BadCase cases[] = {
		{{"-A", "inet6"}, "arp: inet6: unknown address family\n"},
		{{"-A", "unspec"}, "arp: unspec: kernel only supports 'inet'\n"},
		{{"-H", "token"}, "arp: token: unknown hardware type\n"},
		{{"-H", "loop"}, "arp: loop: hardware type without ARP support\n"},
		{{"-d"}, "arp: need host name\n"},
		{{"-s", "198.51.100.30"}, "arp: need hardware address\n"},
		{{"-s", "198.51.100.30", "zz:00:00:00:00:01"}, "arp: invalid hardware address\n"},
		{{"-s", "198.51.100.30", "02:00:00:00:00:30", "sideways"}, "usage"},
		{{"-s", "198.51.100.30", "02:00:00:00:00:30", "dev"}, "usage"},
		{{"-s", "300.1.1.1", "02:00:00:00:00:30"}, "arp: 300.1.1.1: Unknown host\n"},
		{{"-s", "1.2.3", "02:00:00:00:00:30"}, "arp: 1.2.3: Unknown host\n"},
		{{"-Ds", "198.51.100.30", "netcfgnone"}, "arp: cant get HW-Address for 'netcfgnone': No such device\n"},
		{{"-Ds", "198.51.100.30", n16}, "arp: cant get HW-Address for '" + n16 + "': No such device\n"},
		{{"-i", n16, "-s", "198.51.100.30", "02:00:00:00:00:30"}, "arp: SIOCSARP: No such device\n"},
		{{"-s", "198.51.100.30", "02:00:00:00:00:30", "dev", n200}, "arp: SIOCSARP: No such device\n"},
		{{"-i", n200, "-d", "198.51.100.30"}, "arp: SIOCDARP(priv): No such device\n"},
	};
	const std::string usage = usage_of("arp");
	for (const BadCase &c : cases) {
		Result r = run_applet("arp", c.args);
		EXPECT_EQ(r.status, 1) << c.args.back().substr(0, 20);
		EXPECT_EQ(r.err, c.err == "usage" ? usage : c.err) << c.args.back().substr(0, 20);
	}
	// Several refused commands named this host with a valid hardware address; none may have made
	// an entry. The command below then starts from a clean table for it.
	EXPECT_EQ(sh("ip neigh show 198.51.100.30").out, "");
	// "dontpub" and "auto" are named, and the entry is made without them
	Result r = run_applet("arp", {"-s", "198.51.100.30", "02:00:00:00:00:30", "dontpub", "auto"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "arp: feature ATF_DONTPUB is not supported\narp: feature ATF_MAGIC is not supported\n");
}

// Long fields in the ARP table (a device or hardware address filling the
// whole line) are printed from buffers that hold them, and a line longer
// than the reader's is not taken for two entries.
TEST_F(RouteArp, ArpLongFields)
{
	// The heading is part of the format: it must not come out as an entry, which the count of four
	// below confirms.
	std::string table = "IP address       HW type     Flags       HW address            Mask     Device\n";
	std::string long_hw(100, 'a');
	table += "198.51.100.50    0x1         0x2         " + long_hw + "     *        eth0\n";
	// The text after the 200 letters looks like the start of an entry of its own. It lies beyond
	// the 127 characters read, and a reader that took the rest of a line for a new one would print
	// 198.51.100.99.
	table += "198.51.100.51    0x1         0x2         " + std::string(200, 'b') + " * x 198.51.100.99 0x1 0x2\n";
	// The flags 0x6 are complete (0x2) and permanent (0x4), hence the PERM expected for this
	// entry.
	table += "198.51.100.52    0x1         0x6         02:00:00:00:00:52     *        " + std::string(79, 'd') + "\n";
	// a first field of 110 characters
	table += std::string(110, 'a') + " 0x1 0x2 02:00:00:00:00:53 * eth1\n";
	std::string file = scratch_.write("arp", table);
	// the kernel's table cannot hold such lines: arp reads this one from a
	// tmpfs over /proc, in a mount namespace of its own
	Result r = run({"unshare", "-m", "--propagation", "private", "sh", "-c",
			"mount -t tmpfs tmpfs /proc && mkdir /proc/net && cp \"$1\" /proc/net/arp && exec \"$2\" -n", "sh",
			file, applet_link("arp")});
	ASSERT_EQ(r.status, 0) << r.err;
	auto l = lines_of(r.out);
	ASSERT_EQ(l.size(), 4u) << r.out << r.err;
	// The hardware address starts after 41 characters (17 + 12 + 12), so 127 - 41 = 86 of its 100
	// letters are read. Nothing is left for the device, which is printed as "-".
	EXPECT_EQ(l[0], "? (198.51.100.50) at " + long_hw.substr(0, 127 - 41) + " [ether] on -");
	EXPECT_EQ(l[1].substr(0, 21), "? (198.51.100.51) at ");
	// lines are read up to 127 characters: the device is what fits
	EXPECT_EQ(l[2], "? (198.51.100.52) at 02:00:00:00:00:52 [ether] PERM on " + std::string(127 - 72, 'd'));
	// 110 letters and " 0x1 0x2 " take 119 characters; the 8 that remain hold "02:00:00" of the
	// hardware address, and again no device.
	EXPECT_EQ(l[3], "? (" + std::string(110, 'a') + ") at 02:00:00 [ether] on -");
	EXPECT_EQ(r.out.find("198.51.100.99"), std::string::npos);
}

} // namespace
