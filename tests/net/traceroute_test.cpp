// traceroute from namespace A through R to B and C, with Debian's
// traceroute on the same path as the oracle for hops and annotations;
// nftables rules in R make the unreachables and the drops, a smaller MTU
// on R's bridge the fragmentation case, a raw socket in B the cut answers.
#include "topology.h"

using namespace netdiag;

namespace {

class Traceroute : public TopologyTest {
protected:
	Result trace(const std::vector<std::string> &args, int timeout_ms = 40000)
	{
		Options o;
		o.timeout_ms = timeout_ms;
		return applet_in('a', "traceroute", args, o);
	}
	// Debian's traceroute: the hop lines, times as "T ms".
	std::string oracle_hops(const std::vector<std::string> &args)
	{
		// Debian's traceroute gives up on a probe that takes three times
		// longer than another answer from its hop: on a loaded machine
		// that turns late answers into stars. Only the plain wait counts.
		std::vector<std::string> argv{"traceroute", "-w", "5,0,0"};
		argv.insert(argv.end(), args.begin(), args.end());
		return hops(run_in('a', argv).out);
	}
	static std::string hops(const std::string &out)
	{
		size_t nl = out.find('\n');
		return nl == std::string::npos ? "<no hops>" : no_times(out.substr(nl + 1));
	}
};

TEST_F(Traceroute, UdpAndIcmpProbesFollowThePath)
{
	Result r = trace({"-n", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(no_times(r.out), "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, 38 byte packets\n"
				   " 1  198.51.100.1  T ms  T ms  T ms\n"
				   " 2  203.0.113.2  T ms  T ms  T ms\n");
	EXPECT_EQ(hops(r.out), oracle_hops({"-n", addr_b}));
	r = trace({"-I", "-n", "-q", "2", addr_c});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(hops(r.out), " 1  198.51.100.1  T ms  T ms\n 2  203.0.113.3  T ms  T ms\n");
	EXPECT_EQ(hops(r.out), oracle_hops({"-I", "-n", "-q", "2", addr_c}));

	// names through the (test's own) hosts database, falling back to the
	// address; the TTL of each answer; a length, a port, a first TTL
	r = trace({"-q", "1", "-l", addr_b, "100"});
	EXPECT_EQ(no_times(r.out), "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, 100 byte packets\n"
				   " 1  198.51.100.1 (198.51.100.1)  T ms (64)\n"
				   " 2  203.0.113.2 (203.0.113.2)  T ms (63)\n");
	r = trace({"-n", "-q", "1", "-f", "2", "-p", "40000", "-t", "16", "-z", "10", addr_b});
	EXPECT_EQ(hops(r.out), " 2  203.0.113.2  T ms\n");
	// source address and interface
	r = trace({"-n", "-q", "1", "-s", addr_a, "-i", "a0", addr_b});
	EXPECT_EQ(no_times(r.out), "traceroute to 203.0.113.2 (203.0.113.2) from 198.51.100.2, 30 hops max, 38 byte packets\n"
				   " 1  198.51.100.1  T ms\n"
				   " 2  203.0.113.2  T ms\n");
	r = trace({"-n", "-q", "1", "-x", "-F", "-r", "-i", "a0", addr_r});
	EXPECT_EQ(r.err, "traceroute: warning: ip checksums disabled\n");
	EXPECT_EQ(hops(r.out), " 1  198.51.100.1  T ms\n");
}

TEST_F(Traceroute, Annotations)
{
	nft_in('r', std::string("table inet t {\n chain pass { type filter hook forward priority 0;\n") +
			    "  ip daddr " + addr_b + " udp dport 33434-34000 reject with icmp type host-unreachable\n"
			    "  ip daddr " + addr_c + " udp dport 33434-34000 reject with icmp type admin-prohibited\n"
			    "  ip daddr " + addr_b + " icmp type echo-request reject with icmp type net-unreachable\n"
			    "  ip daddr " + addr_c + " icmp type echo-request reject with icmp type prot-unreachable\n"
			    " }\n}\n");
	struct Case {
		std::vector<std::string> args;
		std::string hop2;
		std::string oracle; // where Debian's traceroute prints it otherwise
	} const cases[] = {
		{{"-n", addr_b}, " 2  198.51.100.1  T ms !H  T ms !H  T ms !H\n", ""},
		{{"-n", addr_c}, " 2  198.51.100.1  T ms !A  T ms !A  T ms !A\n",
		 " 2  198.51.100.1  T ms !X  T ms !X  T ms !X\n"},
		{{"-I", "-n", addr_b}, " 2  198.51.100.1  T ms !N  T ms !N  T ms !N\n", ""},
		// protocol unreachable counts as reached: one line ends the trace
		{{"-I", "-n", addr_c}, " 2  198.51.100.1  T ms !P  T ms !P  T ms !P\n", ""},
	};
	for (const Case &c : cases) {
		Result r = trace(c.args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(hops(r.out), " 1  198.51.100.1  T ms  T ms  T ms\n" + c.hop2);
		EXPECT_EQ(oracle_hops(c.args), " 1  198.51.100.1  T ms  T ms  T ms\n" +
						       (c.oracle.empty() ? c.hop2 : c.oracle));
	}

	// don't fragment through a 1400-byte link
	sh_in('r', "ip link set rb mtu 1400; ip link set rc mtu 1400; ip link set br0 mtu 1400");
	Result r = trace({"-n", "-F", "-q", "2", addr_b, "1500"});
	EXPECT_EQ(no_times(r.out), "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, 1500 byte packets\n"
				   " 1  198.51.100.1  T ms  T ms\n"
				   " 2  198.51.100.1  T ms !F-1400  T ms !F-1400\n");
	EXPECT_EQ(hops(r.out), oracle_hops({"-n", "-F", "-q", "2", addr_b, "1500"}));
}

// Probes that get no answer: a star each, after the wait.
TEST_F(Traceroute, LostAnswersAreStars)
{
	nft_in('r', std::string("table inet t {\n chain pass { type filter hook forward priority 0;\n") +
			    "  ip daddr " + addr_b + " udp dport 33434-34000 numgen inc mod 2 == 0 drop\n"
			    " }\n}\n");
	Result r = trace({"-n", "-w", "2", "-q", "2", "-m", "3", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(hops(r.out), " 1  198.51.100.1  T ms  T ms\n 2  * 203.0.113.2  T ms\n");
	nft_in('r', "flush chain inet t pass\n"
		    "add rule inet t pass ip daddr " + std::string(addr_b) + " drop\n");
	auto start = std::chrono::steady_clock::now();
	r = trace({"-n", "-w", "2", "-q", "1", "-m", "3", addr_b});
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(hops(r.out), " 1  198.51.100.1  T ms\n 2  *\n 3  *\n");
	EXPECT_GE(took, std::chrono::milliseconds(3900));
}

// B answers the echo probes itself from a raw socket: a time-exceeded
// quoting the whole probe; then a redirect quoting the whole second probe,
// which is not an answer but leaves that probe's identifier and sequence
// in the receive buffer, and a time-exceeded whose quoted ICMP header is
// cut after 4 bytes: it must not be read past its end.
TEST_F(Traceroute, CutQuotedIcmpHeadersAreNotOurs)
{
	sh_in('b', "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
	std::string py =
		"import socket, struct\n"
		"def ck(b):\n"
		"    if len(b) % 2: b += b'\\0'\n"
		"    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))\n"
		"    while s >> 16: s = (s & 0xffff) + (s >> 16)\n"
		"    return struct.pack('!H', ~s & 0xffff)\n"
		"s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)\n"
		"print('ready', flush=True)\n"
		"n = 0\n"
		"while n < 2:\n"
		"    d, a = s.recvfrom(2000)\n"
		"    h = (d[0] & 15) * 4\n"
		"    if d[h] != 8: continue\n"
		"    def send(t, c, quote):\n"
		"        body = b'\\0\\0\\0\\0' + quote\n"
		"        s.sendto(bytes([t, c]) + ck(bytes([t, c, 0, 0]) + body) + body, a)\n"
		"    if n == 0:\n"
		"        send(11, 0, d)\n"
		"    else:\n"
		"        send(5, 1, d)\n"
		"        send(11, 0, d[:h + 4])\n"
		"    n += 1\n";
	Background peer('b', {"python3", "-c", py});
	ASSERT_TRUE(wait_until([&] { return peer.out() == "ready\n" || !peer.alive(); })) << peer.err();
	Result r = trace({"-I", "-n", "-f", "2", "-m", "2", "-q", "2", "-w", "2", addr_b});
	EXPECT_EQ(peer.wait_exit(), 0) << peer.err();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(hops(r.out), " 2  203.0.113.2  T ms *\n");
}

// Set-user-id root: the sockets are opened, then the process runs with
// the real ids; -s stays root's.
TEST_F(Traceroute, SetUserIdGivesUpRootAfterTheSockets)
{
	Scratch dir;
	std::string link = setuid_copy(dir, "traceroute");
	nft_in('r', "table inet t {\n chain pass { type filter hook forward priority 0;\n"
		    "  ip daddr " + std::string(addr_b) + " drop\n }\n}\n");
	Background bg('a', {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", link, "-n", "-q", "1",
			    "-w", "5", "-m", "2", addr_b},
		      false);
	ASSERT_TRUE(wait_until([&] { return bg.out().find(" 1  198.51.100.1") != std::string::npos || !bg.alive(); }))
		<< bg.err();
	std::string status = read_file("/proc/" + std::to_string(bg.pid()) + "/status");
	EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
	bg.stop();

	Result r = run(as_nobody('a', {link, "-n", "-s", addr_a, addr_b}));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "traceroute: -s 198.51.100.2: permission denied\n");
	r = run(as_nobody('a', {applet_link("traceroute"), "-n", addr_b}));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "traceroute: permission denied. (are you root?)\n");
}

TEST_F(Traceroute, BadInput)
{
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{}, {addr_b, "100", "x"}, {"-y", addr_b}}) {
		Result r = trace(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("Usage: traceroute [-FIldnrv]"), std::string::npos) << r.err;
	}
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"-f", "10", "-m", "5", addr_b}, "traceroute: first ttl (10) may not be greater than max ttl (5)\n"},
		{{"-m", "0", addr_b}, "traceroute: number 0 is not in 1..255 range\n"},
		{{"-m", "256", addr_b}, "traceroute: number 256 is not in 1..255 range\n"},
		{{"-f", "0", addr_b}, "traceroute: number 0 is not in 1..255 range\n"},
		{{"-w", "1", addr_b}, "traceroute: number 1 is not in 2..86400 range\n"},
		{{addr_b, "20"}, "traceroute: number 20 is not in 38..32768 range\n"},
		{{addr_b, "32769"}, "traceroute: number 32769 is not in 38..32768 range\n"},
		{{"-i", "eth9", addr_b}, "traceroute: can't find interface eth9\n"},
		{{"-i", "lo", "-s", addr_a, addr_b}, "traceroute: 198.51.100.2 is not on interface lo\n"},
	};
	for (const Case &c : cases) {
		Result r = trace(c.args);
		EXPECT_EQ(r.status, 1) << c.args[0];
		EXPECT_EQ(r.err, c.err);
	}
	Result r = trace({"no.such.host"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.rfind("traceroute: no.such.host: ", 0), 0u) << r.err;
}

} // namespace
