// tftp against tftpd-hpa in namespace B, the client in A: gets and puts of
// the sizes around a block, the block-number roll-over, loss, duplicates,
// a stranger answering in the server's place, and bad input.
#include <dirent.h>

#include <algorithm>
#include <random>

#include "topology.h"

using namespace netdiag;

namespace {

class Tftp : public TopologyTest {
protected:
	void SetUp() override
	{
		TopologyTest::SetUp();
		chmod(root_.path().c_str(), 0777);
		chmod(here_.path().c_str(), 0777);
		server_ = std::make_unique<Background>(
			'b', std::vector<std::string>{"in.tftpd", "--foreground", "--listen", "--address",
						      std::string(addr_b) + ":69", "--secure", "--create", root_.path()});
		ASSERT_TRUE(wait_until([&] { return !server_->alive() || udp_port_bound('b', 69); }))
			<< "in.tftpd did not start";
		ASSERT_TRUE(server_->alive()) << server_->err();
	}

	// A file of the server's, world-readable, of pseudo-random bytes.
	std::string serve(const std::string &name, size_t size)
	{
		std::string data = bytes(size);
		root_.write(name, data, 0644);
		return data;
	}

	static std::string bytes(size_t size, unsigned seed = 1)
	{
		std::mt19937 gen(seed + size);
		std::string data(size, '\0');
		for (char &c : data)
			c = (char)gen();
		return data;
	}

	Result tftp(const std::vector<std::string> &args, int timeout_ms = 60000)
	{
		Options o;
		o.cwd = here_.path();
		o.timeout_ms = timeout_ms;
		return applet_in('a', "tftp", args, o);
	}

	// Names in the client's directory other than the ones given.
	std::vector<std::string> others_here(const std::vector<std::string> &known = {})
	{
		std::vector<std::string> r;
		DIR *d = opendir(here_.path().c_str());
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != ".." && std::find(known.begin(), known.end(), n) == known.end())
				r.push_back(n);
		}
		closedir(d);
		return r;
	}

	// Counters of TFTP packets at R: DATA from the server (after any drop
	// rule of the test), and the client's DATA and ACK packets.
	void count_in_r(const std::string &extra_rules = "")
	{
		nft_in('r', "table inet t {\n"
			    " counter server_data {}\n"
			    " counter client_data {}\n"
			    " counter client_ack {}\n"
			    " counter server_ack {}\n"
			    " chain pass { type filter hook forward priority 0;\n" +
				    extra_rules +
				    "  ip saddr " + addr_b + " udp sport != 69 @th,64,16 3 counter name server_data\n"
				    "  ip saddr " + addr_b + " udp sport != 69 @th,64,16 4 counter name server_ack\n"
				    "  ip saddr " + addr_a + " udp dport != 69 @th,64,16 3 counter name client_data\n"
				    "  ip saddr " + addr_a + " udp dport != 69 @th,64,16 4 counter name client_ack\n"
				    " }\n"
				    "}\n");
	}

	Scratch root_, here_;
	std::unique_ptr<Background> server_;
};

TEST_F(Tftp, GetAndPutAroundTheBlockSize)
{
	for (size_t size : {0, 511, 512, 513, 300 * 1024}) {
		SCOPED_TRACE(size);
		std::string name = "f" + std::to_string(size);
		std::string data = serve(name, size);
		Result g = tftp({"-g", "-r", name, addr_b});
		EXPECT_EQ(g.status, 0) << g.err;
		EXPECT_EQ(g.err, "");
		EXPECT_TRUE(here_.read(name) == data);

		std::string up = "up" + std::to_string(size);
		here_.write(up, bytes(size, 7));
		Result p = tftp({"-p", "-l", up, addr_b});
		EXPECT_EQ(p.status, 0) << p.err;
		EXPECT_TRUE(root_.read(up) == bytes(size, 7));
	}
	// to standard output, from standard input, to another local name, a
	// port given as the second argument
	serve("small", 1000);
	Result g = tftp({"-g", "-r", "small", "-l", "-", addr_b, "69"});
	EXPECT_EQ(g.status, 0);
	EXPECT_TRUE(g.out == bytes(1000));
	Options o;
	o.input = bytes(1500, 3);
	Result p = applet_in('a', "tftp", {"-p", "-l", "-", "-r", "fromstdin", addr_b}, o);
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_TRUE(root_.read("fromstdin") == bytes(1500, 3));
	EXPECT_EQ(tftp({"-g", "-r", "small", "-l", "other", addr_b}).status, 0);
	EXPECT_TRUE(here_.read("other") == bytes(1000));
}

// 65,537 whole blocks and a last short one: the block number rolls over
// from 65535 to 0, as tftpd-hpa counts.
TEST_F(Tftp, BlockNumbersRollOverPast65535)
{
	size_t size = 65537 * 512 + 100;
	std::string data = serve("big", size);
	Result g = tftp({"-g", "-r", "big", addr_b});
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_TRUE(here_.read("big") == data);
	Result p = tftp({"-p", "-l", "big", "-r", "big.up", addr_b});
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_TRUE(root_.read("big.up") == data);
}

TEST_F(Tftp, OneDataLostIsSentAgainOnce)
{
	count_in_r("  ip saddr " + std::string(addr_b) + " udp sport != 69 @th,64,16 3 "
		   "numgen inc mod 100000 == 100 counter drop\n");
	size_t size = 300 * 1024, blocks = size / 512 + 1;
	std::string data = serve("f", size);
	Result g = tftp({"-g", "-r", "f", addr_b});
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.err, "");
	EXPECT_TRUE(here_.read("f") == data);
	EXPECT_EQ(nft_counter('r', "server_data"), (long)blocks); // one of blocks + 1 dropped
	EXPECT_EQ(nft_counter('r', "client_ack"), (long)blocks);
}

TEST_F(Tftp, OneAckLostInAPut)
{
	count_in_r("  ip saddr " + std::string(addr_b) + " udp sport != 69 @th,64,16 4 "
		   "numgen inc mod 100000 == 50 counter drop\n");
	size_t size = 300 * 1024, blocks = size / 512 + 1;
	here_.write("f", bytes(size));
	Result p = tftp({"-p", "-l", "f", addr_b});
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.err, "");
	EXPECT_TRUE(root_.read("f") == bytes(size));
	// tftpd-hpa sends the lost acknowledgement again before our time-out
	EXPECT_EQ(nft_counter('r', "server_ack"), (long)blocks + 1);
	EXPECT_EQ(nft_counter('r', "client_data"), (long)blocks);
}

// Everything lost after block 10: four time-outs, the last one, and no
// file left that looks whole; a file of that name stays as it was.
TEST_F(Tftp, AllLostAfterBlockTenLeavesNoFile)
{
	count_in_r("  ip saddr " + std::string(addr_b) + " udp sport != 69 @th,64,16 3 @th,80,16 > 10 drop\n");
	serve("f", 300 * 1024);
	serve("g", 300 * 1024);
	here_.write("g", "the old g\n");
	Result f = tftp({"-g", "-r", "f", addr_b});
	EXPECT_EQ(f.status, 1);
	EXPECT_EQ(f.err, "tftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: last timeout\n");
	EXPECT_EQ(others_here({"g"}), std::vector<std::string>{});
	// a signal in the middle takes the partial file away as well
	long before = nft_counter('r', "server_data");
	Background bg('a', {"sh", "-c", "cd " + here_.path() + " && exec " + applet_link("tftp") +
					       " -g -r g " + addr_b}, false);
	ASSERT_TRUE(wait_until([&] { return nft_counter('r', "server_data") >= before + 10; }));
	EXPECT_EQ(others_here({"g"}).size(), 1u);
	kill(bg.pid(), SIGTERM);
	EXPECT_EQ(bg.wait_exit(), 128 + SIGTERM);
	EXPECT_EQ(others_here({"g"}), std::vector<std::string>{});
	EXPECT_EQ(here_.read("g"), "the old g\n");
}

// Every packet duplicated on the way: the transfers stay lock-step, no
// block is sent twice for a duplicate acknowledgement.
TEST_F(Tftp, DuplicatesDoNotMultiplyTraffic)
{
	count_in_r();
	nft_in('r', std::string("table ip d { chain pass { type filter hook forward priority 10;\n") +
			    "  ip daddr " + addr_b + " dup to " + addr_b + " device br0\n"
			    "  ip daddr " + addr_a + " dup to " + addr_a + " device r0\n }\n}\n");
	size_t size = 100 * 1024, blocks = size / 512 + 1;
	here_.write("f", bytes(size));
	Result p = tftp({"-p", "-l", "f", addr_b});
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.err, "");
	EXPECT_TRUE(root_.read("f") == bytes(size));
	EXPECT_EQ(nft_counter('r', "client_data"), (long)blocks);

	std::string data = serve("g", size);
	Result g = tftp({"-g", "-r", "g", addr_b});
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.err, "");
	EXPECT_TRUE(here_.read("g") == data);
	// the doubled request starts a second transfer, whose first block is
	// refused; each DATA of the first comes twice and is acknowledged
	// twice, never more
	long server_data = nft_counter('r', "server_data");
	EXPECT_GE(server_data, (long)blocks);
	EXPECT_LE(server_data, (long)blocks + 2);
	long acks = nft_counter('r', "client_ack");
	EXPECT_GE(acks, (long)blocks);
	EXPECT_LE(acks, 2 * (long)blocks);
}

// C sends DATA from the server's transfer port while the real DATA is held
// back: it is refused with error 5 and the transfer goes on unharmed.
TEST_F(Tftp, StrangerIsAnsweredWithUnknownTransferId)
{
	nft_in('r', "table inet t {\n counter held {}\n chain pass { type filter hook forward priority 0;\n"
		    "  ip saddr " + std::string(addr_b) + " udp sport != 69 @th,64,16 3 @th,80,16 3 counter name held drop\n"
		    " }\n}\n");
	std::string data = serve("f", 4000);
	Background client('a', {"sh", "-c", "cd " + here_.path() + " && exec " + applet_link("tftp") +
						   " -g -r f " + addr_b});
	ASSERT_TRUE(wait_until([&] { return nft_counter('r', "held") > 0; }));
	// the ports of the transfer, from the two ends' socket tables
	auto local_port = [](char which, const std::string &remote_hex) {
		std::string table = run_in(which, {"cat", "/proc/net/udp"}).out;
		std::smatch m;
		std::regex row(": [0-9A-F]{8}:([0-9A-F]{4}) " + remote_hex);
		return std::regex_search(table, m, row) ? std::stoi(m[1], nullptr, 16) : -1;
	};
	int tid = local_port('b', "026433C6:");  // connected to 198.51.100.2
	int cport = -1;
	std::string atable = run_in('a', {"cat", "/proc/net/udp"}).out;
	std::smatch m;
	if (std::regex_search(atable, m, std::regex(": 00000000:([0-9A-F]{4}) 00000000:0000 07")))
		cport = std::stoi(m[1], nullptr, 16);
	ASSERT_GT(tid, 0) << run_in('b', {"cat", "/proc/net/udp"}).out;
	ASSERT_GT(cport, 0) << atable;
	std::string py =
		"import socket\n"
		"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
		"s.bind(('" + std::string(addr_c) + "', " + std::to_string(tid) + "))\n"
		"s.settimeout(10)\n"
		"s.sendto(b'\\0\\3\\0\\3' + b'X' * 512, ('" + addr_a + "', " + std::to_string(cport) + "))\n"
		"d, a = s.recvfrom(600)\n"
		"print(d.hex(), a[1])\n";
	Result r = run_in('c', {"python3", "-c", py});
	EXPECT_EQ(r.out, "00050005756e6b6e6f776e207472616e73666572206964" "00 " + std::to_string(cport) + "\n")
		<< r.err;
	nft_in('r', "flush chain inet t pass\n");
	EXPECT_EQ(client.wait_exit(), 0) << client.err();
	EXPECT_TRUE(here_.read("f") == data);
}

TEST_F(Tftp, BadInput)
{
	std::string usage_head = "Usage: tftp [OPTION]... HOST [PORT]";
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {}, {"-g", "-p", "-r", "x", addr_b}, {"-r", "x", addr_b}, {"-g", addr_b},
		     {"-g", "-r", "x"}, {"-g", "-r", "x", addr_b, "69", "extra"}}) {
		Result r = tftp(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(usage_head), std::string::npos) << r.err;
	}
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"-g", "-r", std::string(507, 'n'), addr_b}, "tftp: remote filename is too long\n"},
		{{"-g", "-r", "x", "203.0.113.256"}, "tftp: bad address '203.0.113.256'\n"},
		{{"-g", "-r", "x", "no.such.host"}, "tftp: bad address 'no.such.host'\n"},
		{{"-p", "-l", "missing", addr_b}, "tftp: can't open 'missing': No such file or directory\n"},
		{{"-g", "-r", "missing", addr_b}, "tftp: server error: (1) File not found\n"},
	};
	for (const Case &c : cases) {
		Result r = tftp(c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_EQ(others_here(), std::vector<std::string>{});
	// a name of 506 characters still fits the request
	Result r = tftp({"-g", "-r", std::string(506, 'n'), "-l", "x", addr_b});
	EXPECT_EQ(r.err, "tftp: server error: (0) File name too long\n"); // the server's own limit

	// the port by its service name
	r = tftp({"-g", "-r", "missing", addr_b, "tftp"});
	EXPECT_EQ(r.err, "tftp: server error: (1) File not found\n");
	// an error with no message of its own gets the standard text; it
	// comes from the server's address and a new port, as a transfer would
	std::string py = "import socket\n"
			 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
			 "s.bind(('" + std::string(addr_b) + "', 6969))\n"
			 "print('ready', flush=True)\n"
			 "for code in (1, 9):\n"
			 "    d, a = s.recvfrom(600)\n"
			 "    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
			 "    t.bind(('" + addr_b + "', 0))\n"
			 "    t.sendto(bytes([0, 5, 0, code, 0]), a)\n";
	Background fake('b', {"python3", "-c", py});
	ASSERT_TRUE(wait_until([&] { return fake.out() == "ready\n" || !fake.alive(); })) << fake.err();
	r = tftp({"-g", "-r", "x", addr_b, "6969"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tftp: server error: (1) file not found\n");
	r = tftp({"-p", "-l", "-", "-r", "x", addr_b, "6969"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tftp: server error: (9) \n");
	EXPECT_EQ(fake.wait_exit(), 0);

	// a full disk: the message, and nothing left behind (the test's mount
	// namespace is the client's)
	Scratch small;
	ASSERT_EQ(mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
	serve("f", 300 * 1024);
	r = tftp({"-g", "-r", "f", "-l", small / "f", addr_b});
	EXPECT_EQ(run({"ls", "-A", small.path()}).out, "");
	umount2(small.path().c_str(), MNT_DETACH);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tftp: write error: No space left on device\n");
}

} // namespace
