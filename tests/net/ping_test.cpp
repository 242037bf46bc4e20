// ping from namespace A to the kernel answering in B (two hops away, so
// replies come with TTL 63), with iputils' ping on the same path as the
// oracle; nftables rules make the duplicates and the lost replies, a raw
// socket in B the short replies.
#include "topology.h"

using namespace netdiag;

namespace {

class Ping : public TopologyTest {
protected:
	Result ping(const std::vector<std::string> &args, int timeout_ms = 30000)
	{
		Options o;
		o.timeout_ms = timeout_ms;
		return applet_in('a', "ping", args, o);
	}
};

std::string stats(const std::string &out)
{
	size_t at = out.find("\n--- ");
	return at == std::string::npos ? "<no statistics>" : out.substr(at);
}

long long now_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

TEST_F(Ping, RepliesLinesAndStatistics)
{
	Result r = ping({"-c", "3", "-i", "200", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(std::regex_match(r.out, std::regex(
		"PING 203\\.0\\.113\\.2 \\(203\\.0\\.113\\.2\\): 56 data bytes\n"
		"64 bytes from 203\\.0\\.113\\.2: seq=0 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"64 bytes from 203\\.0\\.113\\.2: seq=1 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"64 bytes from 203\\.0\\.113\\.2: seq=2 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"\n--- 203\\.0\\.113\\.2 ping statistics ---\n"
		"3 packets transmitted, 3 packets received, 0% packet loss\n"
		"round-trip min/avg/max = [0-9]+\\.[0-9]/[0-9]+\\.[0-9]/[0-9]+\\.[0-9] ms\n")))
		<< r.out;
	// the same size and TTL as iputils sees
	Result o = run_in('a', {"ping", "-n", "-c", "1", addr_b});
	EXPECT_NE(o.out.find("64 bytes from 203.0.113.2: icmp_seq=1 ttl=63 "), std::string::npos) << o.out;

	// quiet, a size, a source address and a type of service
	r = ping({"-q", "-c", "2", "-i", "100", "-s", "100", "-I", addr_a, "-Q", "16", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(no_times(r.out), "PING 203.0.113.2 (203.0.113.2) from 198.51.100.2: 100 data bytes\n"
				   "\n--- 203.0.113.2 ping statistics ---\n"
				   "2 packets transmitted, 2 packets received, 0% packet loss\n"
				   "round-trip min/avg/max = T ms\n"
				   );
}

// Data shorter than the time stamp: replies are counted, with no time.
TEST_F(Ping, SmallSizesCarryNoTime)
{
	Result r = ping({"-c", "2", "-i", "100", "-s", "4", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "PING 203.0.113.2 (203.0.113.2): 4 data bytes\n"
			 "12 bytes from 203.0.113.2: seq=0 ttl=63\n"
			 "12 bytes from 203.0.113.2: seq=1 ttl=63\n"
			 "\n--- 203.0.113.2 ping statistics ---\n"
			 "2 packets transmitted, 2 packets received, 0% packet loss\n");
	r = ping({"-c", "1", "-s", "8", addr_b});
	EXPECT_TRUE(std::regex_search(r.out, std::regex("16 bytes from 203\\.0\\.113\\.2: seq=0 ttl=63 time=")))
		<< r.out;
}

TEST_F(Ping, DuplicatesAreMarked)
{
	nft_in('r', std::string("table ip d {\n chain pass { type filter hook forward priority 0;\n") +
			    "  ip daddr " + addr_a + " icmp type echo-reply dup to " + addr_a + " device r0\n }\n}\n");
	Result r = ping({"-c", "3", "-i", "200", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string t = no_times(r.out);
	// the last reply ends the count before its copy comes
	for (int seq = 0; seq < 2; seq++) {
		std::string line = "64 bytes from 203.0.113.2: seq=" + std::to_string(seq) + " ttl=63 time=T ms\n";
		EXPECT_NE(t.find(line + line.substr(0, line.size() - 1) + " (DUP!)\n"), std::string::npos) << t;
	}
	EXPECT_NE(stats(t).find("3 packets transmitted, 3 packets received, 2 duplicates, 0% packet loss\n"),
		  std::string::npos)
		<< t;
	Result o = run_in('a', {"ping", "-n", "-c", "2", "-i", "0.2", addr_b});
	EXPECT_NE(o.out.find("(DUP!)"), std::string::npos) << o.out;
}

TEST_F(Ping, LossAndSilentHosts)
{
	// one reply in ten dropped, the last among them, so that no reply
	// that counts comes near the end of the final interval
	nft_in('r', "table inet t {\n chain pass { type filter hook forward priority 0;\n"
		    "  icmp type echo-reply numgen inc mod 10 == 9 drop\n }\n}\n");
	Result r = ping({"-q", "-c", "100", "-i", "10", addr_b}, 60000);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("100 packets transmitted, 90 packets received, 10% packet loss\n"),
		  std::string::npos)
		<< r.out;

	// no reply at all: one interval after the last request, status 1
	nft_in('b', "table inet t {\n chain in { type filter hook input priority 0;\n"
		    "  icmp type echo-request drop\n }\n}\n");
	long long start = now_ms();
	r = ping({"-c", "3", addr_b});
	long long took = now_ms() - start;
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "PING 203.0.113.2 (203.0.113.2): 56 data bytes\n"
			 "\n--- 203.0.113.2 ping statistics ---\n"
			 "3 packets transmitted, 0 packets received, 100% packet loss\n");
	EXPECT_GE(took, 2900);
	EXPECT_LT(took, 6000);
	start = now_ms();
	r = ping({"-c", "1", "-i", "300", addr_b});
	took = now_ms() - start;
	EXPECT_EQ(r.status, 1);
	EXPECT_GE(took, 290);
	EXPECT_LT(took, 3000);
}

// -w ends ping after its seconds, whatever was sent or received; with -c
// it ends at whichever comes first, and fails with fewer replies than
// counted. iputils' ping with the same options is the oracle for the
// statuses.
TEST_F(Ping, DeadlinesHold)
{
	Result r = ping({"-c", "2", "-i", "200", "-w", "2", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("2 packets transmitted, 2 packets received, 0% packet loss\n"), std::string::npos)
		<< r.out;
	EXPECT_EQ(run_in('a', {"ping", "-n", "-q", "-c", "2", "-i", "0.2", "-w", "2", addr_b}).status, 0);

	nft_in('b', "table inet t {\n chain in { type filter hook input priority 0;\n"
		    "  icmp type echo-request drop\n }\n}\n");
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{"-w", "2", addr_b}, {"-c", "5", "-w", "2", addr_b}}) {
		long long start = now_ms();
		r = ping(args);
		long long took = now_ms() - start;
		EXPECT_EQ(r.status, 1) << args[0];
		EXPECT_NE(r.out.find(" packets transmitted, 0 packets received, 100% packet loss\n"),
			  std::string::npos)
			<< r.out;
		EXPECT_GE(took, 1900) << args[0];
		EXPECT_LT(took, 4500) << args[0];
	}
	long long start = now_ms();
	Result o = run_in('a', {"ping", "-n", "-q", "-c", "5", "-w", "2", addr_b});
	long long took = now_ms() - start;
	EXPECT_EQ(o.status, 1) << o.out;
	EXPECT_GE(took, 1900);
	EXPECT_LT(took, 4500);
}

// B answers from a raw socket of its own (the kernel's echo answers are
// off there): a proper reply to the first request, and to the second one
// of an ICMP header only, which is counted though the whole datagram is
// shorter than a request; with no time, so it stays out of the average.
// (A cut reply, shorter than an ICMP header, is sent as well; the kernel
// here keeps such packets from raw ICMP sockets.)
TEST_F(Ping, ShortRepliesAreCheckedAgainstTheirHeaderLength)
{
	sh_in('b', "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
	std::string py =
		"import socket, struct\n"
		"def ck(b):\n"
		"    if len(b) % 2: b += b'\\0'\n"
		"    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))\n"
		"    while s >> 16: s = (s & 0xffff) + (s >> 16)\n"
		"    return struct.pack('!H', ~s & 0xffff)\n"
		"def reply(icmp):\n"
		"    return icmp[:2] + ck(icmp[:2] + b'\\0\\0' + icmp[4:]) + icmp[4:]\n"
		"s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)\n"
		"print('ready', flush=True)\n"
		"n = 0\n"
		"while n < 2:\n"
		"    d, a = s.recvfrom(2000)\n"
		"    icmp = d[(d[0] & 15) * 4:]\n"
		"    if icmp[0] != 8: continue\n"
		"    if n == 0:\n"
		"        s.sendto(reply(b'\\0\\0\\0\\0' + icmp[4:]), a)\n"
		"        s.sendto(reply(b'\\0\\0\\0\\0'), a)\n"
		"    else:\n"
		"        s.sendto(reply(b'\\0\\0\\0\\0' + icmp[4:8]), a)\n"
		"    n += 1\n";
	Background peer('b', {"python3", "-c", py});
	ASSERT_TRUE(wait_until([&] { return peer.out() == "ready\n" || !peer.alive(); })) << peer.err();
	Result r = ping({"-c", "2", "-i", "300", addr_b});
	EXPECT_EQ(peer.wait_exit(), 0) << peer.err();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(no_times(r.out), "PING 203.0.113.2 (203.0.113.2): 56 data bytes\n"
				   "64 bytes from 203.0.113.2: seq=0 ttl=63 time=T ms\n"
				   "8 bytes from 203.0.113.2: seq=1 ttl=63\n"
				   "\n--- 203.0.113.2 ping statistics ---\n"
				   "2 packets transmitted, 2 packets received, 0% packet loss\n"
				   "round-trip min/avg/max = T ms\n");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.out, m, std::regex("= ([0-9.]+)/([0-9.]+)/([0-9.]+) ms")));
	EXPECT_EQ(m[1], m[2]); // one timed reply: min, average and max agree
	EXPECT_EQ(m[2], m[3]);
}

// As a user other than root (the set-user-id installation), no interval
// under 2 ms, as iputils refuses it; root may go lower.
TEST_F(Ping, UsersOtherThanRootCannotFlood)
{
	Scratch dir;
	std::string link = setuid_copy(dir, "ping");
	Result r = run(as_nobody('a', {link, "-c", "2", "-i", "1", addr_b}));
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "ping: cannot flood; minimal interval allowed for user is 2ms\n");
	Result o = run(as_nobody('a', {"ping", "-c", "2", "-i", "0.001", addr_b}));
	EXPECT_EQ(o.status, 2);
	EXPECT_EQ(o.err, "ping: cannot flood; minimal interval allowed for user is 2ms\n");

	r = run(as_nobody('a', {link, "-q", "-c", "2", "-i", "2", addr_b}));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("2 packets transmitted, 2 packets received, 0% packet loss"), std::string::npos);
	// root may go lower (under qemu a reply may come after the last wait:
	// what counts here is that all five were sent)
	r = ping({"-q", "-c", "5", "-i", "1", addr_b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("5 packets transmitted, "), std::string::npos) << r.out;
	EXPECT_EQ(r.err, "");
	// without the set-user-id bit there is no raw socket for a user
	r = run(as_nobody('a', {applet_link("ping"), "-c", "1", addr_b}));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "ping: permission denied. (are you root?)\n");
}

TEST_F(Ping, BadInput)
{
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{}, {addr_b, addr_c}, {"-x", addr_b}}) {
		Result r = ping(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("Usage: ping [OPTION]... host"), std::string::npos) << r.err;
	}
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"203.0.113.256"}, "ping: bad address '203.0.113.256'\n"},
		{{"no.such.host"}, "ping: bad address 'no.such.host'\n"},
		{{"-I", "a0", addr_b}, "ping: bad address 'a0'\n"},
		{{"-c", "3x", addr_b}, "ping: invalid number '3x'\n"},
		{{"-s", "65536", addr_b}, "ping: number 65536 is not in 0..65535 range\n"},
		{{"-w", "2x", addr_b}, "ping: invalid number '2x'\n"},
	};
	for (const Case &c : cases) {
		Result r = ping(c.args);
		EXPECT_EQ(r.status, 1) << c.args[0];
		EXPECT_EQ(r.err, c.err);
	}
}

} // namespace
