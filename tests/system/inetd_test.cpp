// inetd: the built-in services against real clients, the configuration
// file and its bad lines, wait and nowait, users and groups, the start
// limit, reloading, retrying, reaping, and load.
#include "services_support.h"

#include <atomic>
#include <sstream>

using namespace services;

namespace {

using Inetd = ServicesTest;

const char builtins_conf[] =
	"# every built-in, on TCP and UDP\n"
	"echo stream tcp nowait root internal\n"
	"echo dgram udp wait root internal\n"
	"discard stream tcp nowait root internal\n"
	"discard dgram udp wait root internal\n"
	"chargen\tstream tcp nowait root internal\n"
	"chargen dgram udp wait root internal\n"
	"time stream tcp nowait root internal\n"
	"time dgram udp wait root internal\n"
	"daytime stream tcp nowait root internal\n"
	"daytime dgram udp wait root internal\n";

// The 95 printable characters, and the chargen line that starts at i.
std::string chargen_line(unsigned i)
{
	std::string ring;
	for (int c = ' '; c <= '~'; c++)
		ring += (char)c;
	std::string l;
	for (unsigned k = 0; k < 72; k++)
		l += ring[(i + k) % ring.size()];
	return l + "\r\n";
}

uint32_t seconds_since_1900(const std::string &four)
{
	EXPECT_EQ(four.size(), 4u);
	if (four.size() != 4)
		return 0;
	uint32_t t;
	memcpy(&t, four.data(), 4);
	return ntohl(t);
}

bool is_daytime(const std::string &s)
{
	// "Mon Dec 21 07:09:08 2026\r\n"
	return s.size() == 26 && s.substr(24) == "\r\n" && s[3] == ' ' && s[7] == ' ' && s[13] == ':' &&
	       s[16] == ':' && s[19] == ' ';
}

bool close_to_now(uint32_t t)
{
	int64_t now = (int64_t)time(nullptr) + 2208988800LL;
	return t > now - 5 && t < now + 5;
}

TEST_F(Inetd, BuiltinServicesOverTcp)
{
	auto d = start_inetd(builtins_conf, {}, 7);

	// echo with socat, line by line
	Result r = run({"socat", "-t2", "-", "TCP:127.0.0.1:7"}, {.input = "one line\nand another\n"});
	EXPECT_EQ(r.out, "one line\nand another\n") << r.err;

	// discard takes everything and answers nothing
	r = run({"socat", "-t1", "-", "TCP:127.0.0.1:9"}, {.input = std::string(100000, 'x')});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");

	int fd = tcp_connect(19);
	std::string got = read_all(fd, 74 * 100);
	close(fd);
	ASSERT_EQ(got.size(), 74u * 100);
	for (unsigned i = 0; i < 100; i++)
		ASSERT_EQ(got.substr(i * 74, 74), chargen_line(i)) << "line " << i;

	fd = tcp_connect(37);
	EXPECT_TRUE(close_to_now(seconds_since_1900(read_all(fd))));
	close(fd);

	fd = tcp_connect(13);
	std::string day = read_all(fd);
	close(fd);
	EXPECT_TRUE(is_daytime(day)) << day;
	time_t now = time(nullptr);
	EXPECT_EQ(day.substr(20, 4), std::to_string(localtime(&now)->tm_year + 1900));

	// the forking built-ins show who they serve (under qemu the kernel
	// shows the emulator's arguments instead)
	if (binary_is_mips())
		return;
	fd = tcp_connect(7);
	std::string cmdline;
	EXPECT_TRUE(wait_until([&] {
		for (pid_t k : children_of(d->pid())) {
			cmdline = read_file("/proc/" + std::to_string(k) + "/cmdline");
			if (cmdline.rfind("-echo [127.0.0.1]", 0) == 0)
				return true;
		}
		return false;
	})) << cmdline;
	close(fd);
}

TEST_F(Inetd, BuiltinServicesOverUdp)
{
	auto d = start_inetd(builtins_conf, {}, 7);
	struct Case {
		int port;
		int source;
		std::string sent;
		std::string reply; // "<time>", "<daytime>", a chargen line, or the reply itself
	} const cases[] = {
		{7, 0, "ping", "ping"},
		{7, 1023, "from a low port", "<none>"},
		{7, 1024, "from 1024", "from 1024"},
		{9, 0, "dropped", "<none>"},
		{37, 0, "", "<time>"},
		{37, 511, "x", "<none>"},
		{37, 512, "x", "<time>"},
		{13, 0, "?", "<daytime>"},
		{13, 700, "?", "<none>"},
		{19, 0, "a", chargen_line(0)},
		{19, 0, "b", chargen_line(1)},
		{19, 1000, "c", "<none>"},
		{19, 0, "d", chargen_line(2)},
	};
	for (const Case &c : cases) {
		bool silent = c.reply == "<none>";
		std::string got = udp_ask(c.port, c.sent, c.source, silent ? 300 : 5000);
		if (c.reply == "<time>")
			EXPECT_TRUE(close_to_now(seconds_since_1900(got))) << c.port << "/" << c.source;
		else if (c.reply == "<daytime>")
			EXPECT_TRUE(is_daytime(got)) << got;
		else
			EXPECT_EQ(got, c.reply) << c.port << " from " << c.source;
	}
	// socat as a client too
	Result r = run({"socat", "-t2", "-", "UDP:127.0.0.1:7"}, {.input = "datagram"});
	EXPECT_EQ(r.out, "datagram") << r.err;
	EXPECT_TRUE(d->alive());
}

// A datagram built-in on a Unix socket answers the sender's whole path,
// however long, not the part that fits an IPv4 address.
TEST_F(Inetd, UnixDatagramBuiltinsAnswerTheWholePath)
{
	// the service field names both the built-in and the socket's path
	std::string dir = etc / "unix";
	mkdir(dir.c_str(), 0755);
	char cwd[4096];
	ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
	ASSERT_EQ(chdir(dir.c_str()), 0);
	auto d = start_inetd("echo dgram unix wait root internal\n7 stream tcp nowait root /bin/true true\n", {}, 7);
	ASSERT_EQ(chdir(cwd), 0);
	ASSERT_TRUE(wait_until([&] { return is_socket(dir + "/echo"); }));
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un me = {}, server = {};
	me.sun_family = server.sun_family = AF_UNIX;
	snprintf(me.sun_path, sizeof(me.sun_path), "%s/a-client-with-a-long-name", dir.c_str());
	snprintf(server.sun_path, sizeof(server.sun_path), "%s/echo", dir.c_str());
	ASSERT_EQ(bind(fd, (struct sockaddr *)&me, sizeof(me)), 0) << strerror(errno);
	ASSERT_EQ(sendto(fd, "hello", 5, 0, (struct sockaddr *)&server, sizeof(server)), 5) << strerror(errno);
	EXPECT_EQ(receive_datagram(fd, 5000), "hello");
	close(fd);
	EXPECT_TRUE(d->alive());
}

TEST_F(Inetd, BadLinesAreLoggedAndSkipped)
{
	// 198.51.100.1 is no address of this namespace: its bind fails
	auto d = start_inetd("echo stream tcp nowait root internal\n"
			     "discard stream bogus nowait root internal\n"
			     "discard stream udp6 nowait root internal\n"
			     "discard stream rpc/tcp nowait root internal\n"
			     "daytime nosuchtype tcp nowait root internal\n"
			     "daytime stream tcp nowait nosuchuser internal\n"
			     "daytime stream tcp nowait root.nosuchgroup internal\n"
			     "daytime stream tcp nowait\n"
			     "daytime stream tcp\n"
			     "198.51.100.1:chargen stream tcp nowait root internal\n"
			     "finger stream tcp nowait root internal\n"
			     "nosuchservice stream tcp nowait root /bin/true true\n"
			     "time stream tcp nowait root internal\n",
			     {}, 37);
	EXPECT_TRUE(port_open(7));
	for (const char *m : {"discard: unknown protocol bogus", "udp6: IPV6 not supported",
			      "discard: rpc services not supported", "daytime: unknown socket type nosuchtype",
			      "getpwnam: nosuchuser: no such user", "getgrnam: nosuchgroup: no such group",
			      "daytime: missing fields", "chargen/tcp (2): bind: Cannot assign requested address",
			      "internal service finger unknown", "nosuchservice/tcp: unknown service"})
		EXPECT_TRUE(wait_for_log(m)) << m << "\n" << read_file("/var/log/messages");
	EXPECT_FALSE(port_open(13));
	EXPECT_FALSE(port_open(9));

	// The retry (SIGALRM, every ten minutes) binds it once it can.
	EXPECT_EQ(run({"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}).status, 0);
	kill(d->pid(), SIGALRM);
	EXPECT_TRUE(wait_until([] { return port_open(19, "198.51.100.1"); }));
}

TEST_F(Inetd, HostListsDefaultHostAndContinuationLines)
{
	auto d = start_inetd("127.0.0.2,127.0.0.3:echo stream tcp nowait root internal\n"
			     "127.0.0.4:\n"
			     "daytime stream tcp\n"
			     "\tnowait root\n"
			     " internal\n"
			     "*:\n"
			     "time stream tcp nowait root internal\n",
			     {}, 37);
	EXPECT_TRUE(port_open(7, "127.0.0.2"));
	EXPECT_TRUE(port_open(7, "127.0.0.3"));
	EXPECT_FALSE(port_open(7, "127.0.0.1"));
	EXPECT_TRUE(port_open(13, "127.0.0.4"));
	EXPECT_FALSE(port_open(13, "127.0.0.1"));
	EXPECT_TRUE(port_open(37, "127.0.0.9"));
}

// The socket inode bound to a port, from /proc/net/tcp; 0 when none.
unsigned long socket_inode(int port)
{
	std::ifstream f("/proc/net/tcp");
	std::string line;
	char want[8];
	snprintf(want, sizeof(want), ":%04X", port);
	while (std::getline(f, line)) {
		std::istringstream in(line);
		std::string sl, local, remote, st, q, tr, rexm, uid, timeout;
		unsigned long inode = 0;
		in >> sl >> local >> remote >> st >> q >> tr >> rexm >> uid >> timeout >> inode;
		if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
			return inode;
	}
	return 0;
}

TEST_F(Inetd, ReloadKeepsChangedEntriesAndDropsRemovedOnes)
{
	std::string script = etc.write("say", "echo \"$@\"\n");
	auto d = start_inetd("echo stream tcp nowait root internal\n"
			     "2001 stream tcp nowait root /bin/sh sh " + script + " first\n"
			     "2002 stream tcp nowait root /bin/sh sh " + script + " other\n",
			     {}, 2002);
	auto ask = [](int port) {
		int fd = tcp_connect(port);
		std::string r = read_all(fd);
		close(fd);
		return r;
	};
	EXPECT_EQ(ask(2001), "first\n");
	unsigned long kept_inode = socket_inode(2001);
	ASSERT_NE(kept_inode, 0u);
	ASSERT_NE(socket_inode(7), 0u);

	rewrite_conf("2001 stream tcp nowait root /bin/sh sh " + script + " second\n"
		     "2003 stream tcp nowait root /bin/sh sh " + script + " other\n");
	kill(d->pid(), SIGHUP);
	ASSERT_TRUE(wait_until([] { return !port_open(7) && !port_open(2002) && port_open(2003); }));
	EXPECT_EQ(socket_inode(2001), kept_inode);
	EXPECT_EQ(ask(2001), "second\n");
}

TEST_F(Inetd, WaitServiceRunsOneServerAtATime)
{
	std::string log = etc / "starts", go = etc / "go";
	std::string script = etc.write("server", "dd bs=100 count=1 status=none >>" + log + "\necho >>" + log +
						 "\nwhile [ ! -e " + go + " ]; do sleep 0.02; done\nexit 3\n");
	auto d = start_inetd("echo stream tcp nowait root internal\n"
			     "3001 dgram udp wait root /bin/sh sh " + script + "\n",
			     {}, 7);
	udp_ask(3001, "first", 0, 0);
	ASSERT_TRUE(wait_until([&] { return read_file(log) == "first\n"; })) << read_file(log);
	udp_ask(3001, "second", 0, 0);
	// the server is still running: the second datagram waits for it
	usleep(300000);
	EXPECT_EQ(read_file(log), "first\n");
	put(go, "");
	EXPECT_TRUE(wait_until([&] { return read_file(log) == "first\nsecond\n"; })) << read_file(log);
	EXPECT_TRUE(wait_for_log("/bin/sh: exit status 0x3"));
}

TEST_F(Inetd, ServersRunAsTheirUserWithDefaultSignals)
{
	std::string ids = etc.write("ids", "id -u; id -g; id -G\n");
	std::string sigs = etc.write("sigs", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd\n");
	auto d = start_inetd("4001 stream tcp nowait nobody /bin/sh sh " + ids + "\n"
			     "4002 stream tcp nowait nobody:staff /bin/sh sh " + ids + "\n"
			     "4003 stream tcp nowait root.staff /bin/sh sh " + ids + "\n"
			     "4004 stream tcp nowait root /bin/sh sh " + sigs + "\n",
			     {}, 4004);
	auto ask = [](int port) {
		int fd = tcp_connect(port);
		std::string r = read_all(fd);
		close(fd);
		return r;
	};
	EXPECT_EQ(ask(4001), "65534\n65534\n65534\n");
	EXPECT_EQ(ask(4002), "65534\n50\n50\n");
	EXPECT_EQ(ask(4003), "0\n50\n50\n");
	// nothing blocked, SIGPIPE as inetd found it (the test runner's), and
	// only 0, 1, 2 (and ls's own) open
	std::string s = ask(4004);
	auto pipe_action = signal(SIGPIPE, SIG_IGN);
	signal(SIGPIPE, pipe_action);
	char ign[64];
	snprintf(ign, sizeof(ign), "SigIgn:\t%016llx\n", pipe_action == SIG_IGN ? 1ULL << (SIGPIPE - 1) : 0ULL);
	EXPECT_NE(s.find(std::string("SigBlk:\t0000000000000000\n") + ign), std::string::npos) << s;
	EXPECT_NE(s.find("\n0\n1\n2\n3\n"), std::string::npos) << s;
}

// Where the kernel refuses to set the group list (a user namespace that
// denies setgroups), a server must not start with the groups inetd holds
// (here root's group and staff).
TEST_F(Inetd, AServerNeverKeepsInetdsGroups)
{
	std::string ids = etc.write("ids", "id -u; id -G\n");
	std::string conf = etc.write("inetd.conf.groups", "4001 stream tcp nowait nobody /bin/sh sh " + ids + "\n"
							  "4002 stream tcp nowait root.nogroup /bin/sh sh " + ids + "\n");
	// The namespace is made by unshare (under qemu the test itself has
	// threads and cannot make one); its shell waits until the test has
	// given it ids and denied setgroups.
	int ready[2], go[2];
	ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	std::string inetd = applet_link("inetd");
	pid_t pid = fork();
	if (pid == 0) {
		dup2(go[0], 3);
		dup2(ready[1], 4);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		execl("/usr/bin/setpriv", "setpriv", "--groups=0,50", "--", "unshare", "--user", "/bin/sh", "-c",
		      "echo >&4; read x <&3; exec 3<&- 4>&-; exec \"$0\" -f \"$1\"", inetd.c_str(), conf.c_str(),
		      (char *)nullptr);
		_exit(127);
	}
	close(go[0]);
	close(ready[1]);
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	std::string proc = "/proc/" + std::to_string(pid) + "/";
	for (const char *f : {"setgroups", "uid_map", "gid_map"}) {
		int fd = open((proc + f).c_str(), O_WRONLY);
		std::string text = f[0] == 's' ? "deny" : "0 0 65536\n";
		EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size()) << f << ": " << strerror(errno);
		close(fd);
	}
	EXPECT_EQ(write(go[1], "g\n", 2), 2);
	close(go[1]);
	auto ask = [](int port) {
		int fd = tcp_connect(port);
		std::string r = read_all(fd);
		close(fd);
		return r;
	};
	EXPECT_TRUE(wait_until([] { return port_open(4002); }));
	EXPECT_EQ(ask(4001), "");
	EXPECT_EQ(ask(4002), "");
	EXPECT_TRUE(wait_for_log("initgroups: Operation not permitted")) << read_file("/var/log/messages");
	EXPECT_TRUE(wait_for_log("setgroups: Operation not permitted")) << read_file("/var/log/messages");
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
}

TEST_F(Inetd, StartLimitStopsALoopingServiceUntilTheRetry)
{
	auto d = start_inetd("23 stream tcp nowait root /bin/echo echo\n"
			     "2323 stream tcp nowait root /bin/echo echo\n",
			     {"-R", "5"}, 0);
	ASSERT_TRUE(wait_until([] { return port_open(2323); }));
	// the probe was the first start on 2323
	auto served = [](int port) {
		int fd = tcp_connect(port);
		if (fd < 0)
			return false;
		bool r = read_all(fd, 10, 5000) == "\n";
		close(fd);
		return r;
	};
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(served(23)) << i;
	EXPECT_FALSE(served(23));
	EXPECT_TRUE(wait_for_log("23/tcp server failing (looping), service terminated"));
	EXPECT_FALSE(port_open(23));
	// above 1023 only the extra requests are refused
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(served(2323)) << i;
	EXPECT_FALSE(served(2323));
	EXPECT_FALSE(served(2323));
	EXPECT_TRUE(port_open(2323));
	EXPECT_EQ(read_file("/var/log/messages").find("2323/tcp server failing"), std::string::npos);
	// the retry brings the stopped service back
	kill(d->pid(), SIGALRM);
	EXPECT_TRUE(wait_until([&] { return served(23); }));
}

// More services than select can watch, under a descriptor limit that
// would allow them: the ones past that are refused, the rest serve.
TEST_F(Inetd, NoMoreSocketsThanSelectCanWatch)
{
	struct rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_max < 2 * FD_SETSIZE)
		GTEST_SKIP() << "the hard descriptor limit is too low";
	rl.rlim_cur = 2 * FD_SETSIZE;
	setrlimit(RLIMIT_NOFILE, &rl);
	std::string conf = "echo stream tcp nowait root internal\n";
	for (int i = 0; i < FD_SETSIZE + 10; i++)
		conf += std::to_string(20000 + i) + " stream tcp nowait root /bin/echo echo\n";
	auto d = start_inetd(conf, {}, 7);
	EXPECT_TRUE(wait_for_log("Too many open files")) << read_file("/var/log/messages");
	Result r = run({"socat", "-t2", "-", "TCP:127.0.0.1:7"}, {.input = "still here\n"});
	EXPECT_EQ(r.out, "still here\n") << r.err;
	int fd = tcp_connect(20000 + 900);
	EXPECT_EQ(read_all(fd, 10, 10000), "\n");
	close(fd);
	EXPECT_TRUE(d->alive());
}

TEST_F(Inetd, NonRootNeedsAConfigFile)
{
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", applet_link("inetd"), "-f"});
	EXPECT_EQ(r.err, "inetd: non-root must specify a config file\n");
	EXPECT_EQ(r.status, 1);
}

TEST_F(Inetd, ShutdownOnTerm)
{
	std::string sock = etc / "unix.sock";
	auto d = start_inetd("echo stream tcp nowait root internal\n" + sock + " stream unix nowait root /bin/true true\n",
			     {}, 7);
	// the port answers once it listens, which may be before the next line is read
	EXPECT_TRUE(wait_until([&] { return is_socket(sock); }));
	EXPECT_EQ(d->stop(), 0);
	// The start's probe of port 7 made an echo child, which holds the
	// listening socket too until it has closed the ones it does not serve:
	// under qemu that can still be going on when inetd has ended.
	EXPECT_TRUE(wait_until([] { return !port_open(7); }, 10000));
	EXPECT_FALSE(is_socket(sock));
}

// ---------------------------------------------------------------------------
// Load: bounded, and smaller under qemu, where every start is slow.

int scale(int native, int mips) { return binary_is_mips() ? mips : native; }

// One echo round trip (inetd has closed its copy of the connection by
// then), and every child gone: the descriptors to compare with later.
void settle(pid_t inetd)
{
	int probe = tcp_connect(7);
	send_all(probe, "x");
	EXPECT_EQ(read_all(probe, 1), "x");
	close(probe);
	ASSERT_TRUE(wait_until([&] { return children_of(inetd).empty(); }));
}

int zombies_of(pid_t pid)
{
	int n = 0;
	for (pid_t c : children_of(pid)) {
		std::string st = read_file("/proc/" + std::to_string(c) + "/stat");
		size_t p = st.rfind(')');
		n += p != std::string::npos && st.size() > p + 2 && st[p + 2] == 'Z';
	}
	return n;
}

TEST_F(Inetd, ConcurrentEchoRoundTripsLeaveNothingBehind)
{
	struct rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	rl.rlim_cur = rl.rlim_max;
	setrlimit(RLIMIT_NOFILE, &rl);
	auto d = start_inetd("echo stream tcp nowait.100000 root internal\n", {}, 7);
	settle(d->pid());
	int fds_before = count_fds(d->pid());

	const int n = scale(1000, 150);
	const std::string block(1024, 'e');
	std::vector<int> socks;
	std::vector<size_t> got(n, 0);
	for (int i = 0; i < n; i++) {
		int fd = tcp_connect(7);
		ASSERT_GE(fd, 0) << i;
		socks.push_back(fd);
	}
	for (int fd : socks)
		send_all(fd, block);
	int done = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
	while (done < n && std::chrono::steady_clock::now() < deadline) {
		std::vector<struct pollfd> p;
		for (int i = 0; i < n; i++)
			if (got[i] < block.size())
				p.push_back({socks[i], POLLIN, 0});
		if (poll(p.data(), p.size(), 1000) <= 0)
			continue;
		for (auto &q : p) {
			if (!(q.revents & (POLLIN | POLLHUP)))
				continue;
			int i = std::find(socks.begin(), socks.end(), q.fd) - socks.begin();
			char buf[2048];
			ssize_t k = read(q.fd, buf, sizeof(buf));
			if (k > 0 && (got[i] += k) == block.size())
				done++;
			if (k <= 0)
				got[i] = block.size() + 1, done++;
		}
	}
	int complete = std::count(got.begin(), got.end(), block.size());
	EXPECT_EQ(complete, n);
	for (int fd : socks)
		close(fd);
	EXPECT_TRUE(wait_until([&] { return children_of(d->pid()).empty(); }, 10000))
		<< children_of(d->pid()).size() << " children left";
	EXPECT_EQ(zombies_of(d->pid()), 0);
	EXPECT_EQ(count_fds(d->pid()), fds_before);
}

TEST_F(Inetd, SequentialTimeAndDaytimeLeakNothing)
{
	auto d = start_inetd("time stream tcp nowait root internal\ndaytime stream tcp nowait root internal\n", {}, 13);
	auto ask = [](int port) {
		int fd = tcp_connect(port);
		std::string r = read_all(fd, 64, 5000);
		close(fd);
		return r;
	};
	for (int i = 0; i < 200; i++)
		ask(i % 2 ? 13 : 37);
	int fds = count_fds(d->pid());
	[[maybe_unused]] long rss = rss_kb(d->pid()); // unread in the sanitizer build
	const int n = scale(10000, 2000);
	int good = 0;
	for (int i = 0; i < n; i++)
		good += ask(i % 2 ? 13 : 37).size() == (i % 2 ? 26u : 4u);
	EXPECT_EQ(good, n);
	EXPECT_EQ(count_fds(d->pid()), fds);
#ifndef TC_SANITIZE // the sanitizers' quarantine holds freed memory back
	EXPECT_LT(rss_kb(d->pid()) - rss, 100);
#endif
}

TEST_F(Inetd, ResetChargenClientsEndTheirChildren)
{
	auto d = start_inetd("chargen stream tcp nowait.100000 root internal\n", {}, 19);
	const int n = scale(100, 20);
	const size_t want = scale(1 << 20, 1 << 18);
	std::vector<int> socks;
	for (int i = 0; i < n; i++)
		socks.push_back(tcp_connect(19));
	for (int fd : socks) {
		EXPECT_EQ(read_all(fd, want).size(), want);
		struct linger lg = {1, 0}; // close with a reset
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
		close(fd);
	}
	EXPECT_TRUE(wait_until([&] { return children_of(d->pid()).empty(); }, 2000))
		<< children_of(d->pid()).size() << " children left";
}

TEST_F(Inetd, ReloadsDuringConnectionsKeepTheListWhole)
{
	const char conf[] = "echo stream tcp nowait.100000 root internal\n"
			    "daytime stream tcp nowait root internal\n"
			    "time dgram udp wait root internal\n";
	auto d = start_inetd(conf, {}, 7);
	settle(d->pid());
	int fds = count_fds(d->pid());
	std::atomic<bool> stop{false};
	std::thread hups([&] {
		for (int i = 0; i < 100 && !stop; i++) {
			kill(d->pid(), SIGHUP);
			usleep(10000);
		}
	});
	int good = 0;
	const int n = scale(200, 100);
	for (int i = 0; i < n; i++) {
		int fd = tcp_connect(i % 2 ? 7 : 13);
		if (fd < 0)
			continue;
		if (i % 2)
			send_all(fd, "x");
		good += !read_all(fd, i % 2 ? 1 : 26, 5000).empty();
		close(fd);
	}
	stop = true;
	hups.join();
	EXPECT_EQ(good, n);
	ASSERT_TRUE(d->alive());
	EXPECT_TRUE(port_open(7));
	EXPECT_TRUE(port_open(13));
	EXPECT_NE(udp_ask(37, "t"), "<none>");
	EXPECT_TRUE(wait_until([&] { return children_of(d->pid()).empty(); }));
	// a last reload may still have the file open for a moment
	EXPECT_TRUE(wait_until([&] { return count_fds(d->pid()) == fds; }, 3000)) << count_fds(d->pid()) << " vs " << fds;
}

} // namespace
