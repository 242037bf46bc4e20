// telnetd: the filter of the client's stream as a table of byte streams
// split at every offset, the opening, the issue file, window sizes, the
// end of a session from either side, and load; then the whole road: our
// inetd runs our telnetd, Debian's telnet client logs in through our
// login.
#include "services_support.h"
#include "../../system/telnet_filter.h"

#include <sys/resource.h>

using namespace services;

namespace {

// ---------------------------------------------------------------------------
// The filter

struct FilterRun {
	std::string out;
	std::vector<std::pair<unsigned, unsigned>> sizes;
};

void record_size(void *ctx, unsigned cols, unsigned rows)
{
	((FilterRun *)ctx)->sizes.push_back({cols, rows});
}

// The stream fed in pieces cut at the given offsets.
FilterRun filter(const std::string &in, const std::vector<size_t> &cuts)
{
	FilterRun r;
	telnet_filter f;
	telnet_filter_init(&f, record_size, &r);
	size_t from = 0;
	std::vector<size_t> ends = cuts;
	ends.push_back(in.size());
	for (size_t to : ends) {
		std::vector<unsigned char> buf(in.begin() + from, in.begin() + to);
		unsigned k = telnet_filter_run(&f, buf.data(), buf.size(), buf.data()); // in place, as telnetd does
		r.out.append((const char *)buf.data(), k);
		from = to;
	}
	return r;
}

#define IAC "\xff"
#define SB "\xfa"
#define SE "\xf0"
#define NOP "\xf1"
#define NAWS "\x1f"

TEST(TelnetFilter, EveryStreamAtEverySplit)
{
	using namespace std::string_literals;
	using Sizes = std::vector<std::pair<unsigned, unsigned>>;
	struct Case {
		std::string in, out;
		Sizes sizes;
	} const cases[] = {
		{"ab\r\n"s, "ab\r", {}},
		{std::string("ab\r\0", 4), "ab\r", {}},
		{std::string("\0", 1), "", {}},
		{std::string("x\0y", 3), "xy", {}},
		{"a\rb\n", "a\rb\n", {}},
		{"\r\r\n\n", "\r\r\n", {}},
		{IAC "\xfb\x01" "x"s, "x", {}},                        // WILL ECHO
		{IAC "\xfe\x03" IAC "\xfc\x01" "yz", "yz", {}},       // DONT, WONT
		{IAC NOP "yz", "yz", {}},                             // two-byte commands keep what follows
		{IAC IAC "q", "\xffq", {}},                           // an escaped data byte 255
		{IAC SB NAWS "\x00\x50\x00\x18" IAC SE "q"s, "q", {{80, 24}}},
		{IAC SB NAWS "\x00" IAC IAC "\x01\x00" IAC SE ""s, "", {{255, 256}}},
		{IAC SB "\x18\x00xterm" IAC SE "k"s, "k", {}},         // another subnegotiation
		{IAC SB NAWS "\x00\x50" IAC NOP "z"s, "z", {}},        // cut short: no size
		{"\r" IAC NOP "\n", "\r", {}},
		// inetutils-telnet's answer to the opening
		{IAC "\xfc\x01" IAC "\xfb\x1f" IAC SB NAWS "\x00\x50\x00\x18" IAC SE IAC "\xfb\x21" IAC "\xfd\x01" IAC
		 "\xfd\x03" "ls\r\0"s,
		 "ls\r", {{80, 24}}},
	};
	for (const Case &c : cases) {
		FilterRun whole = filter(c.in, {});
		EXPECT_EQ(whole.out, c.out) << testing::PrintToString(c.in);
		EXPECT_EQ(whole.sizes, c.sizes) << testing::PrintToString(c.in);
		for (size_t i = 0; i <= c.in.size(); i++) {
			FilterRun split = filter(c.in, {i});
			ASSERT_EQ(split.out, c.out) << testing::PrintToString(c.in) << " cut at " << i;
			ASSERT_EQ(split.sizes, c.sizes) << testing::PrintToString(c.in) << " cut at " << i;
		}
		std::vector<size_t> bytes;
		for (size_t i = 1; i < c.in.size(); i++)
			bytes.push_back(i);
		FilterRun single = filter(c.in, bytes);
		EXPECT_EQ(single.out, c.out) << testing::PrintToString(c.in) << " byte by byte";
	}
}

// ---------------------------------------------------------------------------
// telnetd on one end of a socket pair, the test on the other

const std::string opening("\xff\xfd\x01\xff\xfd\x1f\xff\xfd\x21\xff\xfb\x01\xff\xfb\x03", 15);

using Telnetd = ServicesTest;

struct Session {
	pid_t pid = -1;
	int fd = -1;
	std::string seen; // everything received so far

	Session(const std::vector<std::string> &args)
	{
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
		pid = fork();
		if (pid == 0) {
			dup2(sv[1], 0);
			dup2(sv[1], 1);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 2);
			std::vector<char *> argv{(char *)"telnetd"};
			for (const std::string &a : args)
				argv.push_back((char *)a.c_str());
			argv.push_back(nullptr);
			execv(applet_link("telnetd").c_str(), argv.data());
			_exit(127);
		}
		close(sv[1]);
		fd = sv[0];
	}
	~Session()
	{
		if (fd >= 0)
			close(fd);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	void send(const std::string &s) { send_all(fd, s); }
	// Reads until the text has arrived (after what was already looked at).
	bool expect(const std::string &text, int timeout_ms = 20000)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		for (;;) {
			size_t at = seen.find(text, looked_);
			if (at != std::string::npos) {
				looked_ = at + text.size();
				return true;
			}
			int left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			struct pollfd p = {fd, POLLIN, 0};
			if (left <= 0 || poll(&p, 1, left) <= 0)
				return false;
			char buf[4096];
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n <= 0)
				return false;
			seen.append(buf, n);
		}
	}
	// The exit status once telnetd has ended, or -1 after the bound.
	int wait_end(int timeout_ms = 20000, struct rusage *ru = nullptr)
	{
		int st = 0;
		bool ended = wait_until([&] { return wait4(pid, &st, WNOHANG, ru) == pid; }, timeout_ms);
		if (!ended)
			return -1;
		pid = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}

private:
	size_t looked_ = 0;
};

std::string naws(unsigned cols, unsigned rows)
{
	std::string s = IAC SB NAWS;
	for (unsigned v : {cols >> 8, cols & 255, rows >> 8, rows & 255}) {
		s += (char)v;
		if (v == 255)
			s += (char)v;
	}
	return s + IAC SE;
}

TEST_F(Telnetd, OpeningIssueWindowSizeAndExit)
{
	std::string issue = etc.write("issue", "Welcome to \\s\nline two %%\n");
	Session s({"-f", issue, "-l", applet_link("sh")});
	ASSERT_TRUE(s.expect(opening));
	EXPECT_EQ(s.seen.substr(0, 15), opening);
	struct utsname u;
	uname(&u);
	EXPECT_TRUE(s.expect(std::string("\r\nWelcome to ") + u.sysname + "\r\n\rline two %\r\n\r")) << s.seen;
	s.send(naws(80, 24));
	s.send("stty size; echo M$((6*7))K\r\n");
	EXPECT_TRUE(s.expect("24 80\r\nM42K")) << s.seen;
	s.send(naws(132, 50));
	s.send("stty size\r");
	s.send(std::string(1, '\0'));
	EXPECT_TRUE(s.expect("50 132\r\n")) << s.seen;
	// a lone NUL, then CR NUL split over two writes
	s.send(std::string(1, '\0'));
	s.send("echo A$((1+1))B\r");
	usleep(20000);
	s.send(std::string(1, '\0'));
	EXPECT_TRUE(s.expect("A2B\r\n")) << s.seen;
	s.send("exit 3\r\n");
	EXPECT_EQ(s.wait_end(), 0);
}

TEST_F(Telnetd, EmptyIssueFilePrintsNothing)
{
	std::string issue = etc.write("issue", "");
	Session s({"-f", issue, "-l", applet_link("sh")});
	// the opening, the "\r\n" before the issue text, then the shell's
	// prompt (root's, as the test runs)
	ASSERT_TRUE(s.expect(getuid() == 0 ? " # " : " $ ")) << s.seen;
	EXPECT_EQ(s.seen.substr(0, 18), opening + "\r\r\n");
	EXPECT_EQ(s.seen.find('\n', 18), std::string::npos) << s.seen;
}

TEST_F(Telnetd, AClosedConnectionEndsTheSession)
{
	Session s({"-f", "/dev/null", "-l", applet_link("sh")});
	s.send("echo started; yes >/dev/null\r\n");
	ASSERT_TRUE(s.expect("started")) << s.seen;
	ASSERT_TRUE(wait_until([] { return count_processes("yes") == 1; }));
	struct linger lg = {1, 0};
	setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	close(s.fd);
	s.fd = -1;
	EXPECT_EQ(s.wait_end(5000), 0);
	EXPECT_TRUE(wait_until([] { return count_processes("yes") == 0 && count_processes("sh") == 0; }, 2000));
}

TEST_F(Telnetd, PasteWithCommandsArrivesWhole)
{
	Session s({"-f", "/dev/null", "-l", applet_link("sh")});
	std::string file = etc / "pasted";
	s.send("stty -echo; cat >" + file + "; echo DONE$((1))\r\n");
	std::string data;
	std::mt19937 rng(13);
	while (data.size() < 100 * 1024) {
		std::string line(20 + rng() % 60, ' ');
		for (char &c : line)
			c = 'a' + rng() % 26;
		data += line + "\n";
	}
	// the stream: IAC NOP every 997 bytes, a window size every 4001
	std::string stream;
	for (size_t i = 0; i < data.size(); i++) {
		if (i % 997 == 0)
			stream += IAC NOP;
		if (i % 4001 == 0)
			stream += naws(80 + i % 7, 24);
		stream += data[i];
	}
	stream += "\x04";
	usleep(200000); // stty has turned echo off by now; echo would only slow it down
	fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
	size_t off = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
	while (off < stream.size() && std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {s.fd, POLLIN | POLLOUT, 0};
		poll(&p, 1, 1000);
		if (p.revents & POLLIN) {
			char buf[4096];
			ssize_t n = read(s.fd, buf, sizeof(buf));
			if (n > 0)
				s.seen.append(buf, n);
		}
		if (p.revents & POLLOUT) {
			ssize_t n = write(s.fd, stream.data() + off, std::min<size_t>(stream.size() - off, 1500));
			if (n > 0)
				off += n;
		}
	}
	int fl = fcntl(s.fd, F_GETFL);
	fcntl(s.fd, F_SETFL, fl & ~O_NONBLOCK);
	ASSERT_TRUE(s.expect("DONE1", 50000)) << s.seen.substr(s.seen.size() > 300 ? s.seen.size() - 300 : 0);
	EXPECT_TRUE(read_file(file) == data) << read_file(file).size() << " of " << data.size();
	s.send("exit\r\n");
	struct rusage ru;
	ASSERT_EQ(s.wait_end(20000, &ru), 0);
	double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	if (!binary_is_mips())
		EXPECT_LT(cpu, 1.0);
}

TEST_F(Telnetd, NoTerminalAndABadLoginProgram)
{
	{
		Session s({"-f", "/dev/null", "-l", "/nonexistent/login"});
		EXPECT_EQ(s.wait_end(), 0); // the child ends, so does the relay
		EXPECT_TRUE(wait_for_log("telnetd: execv: No such file or directory")) << read_file("/var/log/messages");
	}
	ASSERT_EQ(umount2("/dev/pts", MNT_DETACH), 0);
	unlink("/dev/ptmx");
	Session s({"-l", applet_link("sh")});
	EXPECT_EQ(s.wait_end(), 1);
	EXPECT_TRUE(wait_for_log("telnetd: all terminals in use"));
}

// ---------------------------------------------------------------------------
// The whole road: inetd, telnetd, login, the shell, and Debian's telnet.

// Runs a pexpect script (python) with PORT and the test's names defined.
Result pexpect(const std::string &body, int port, int timeout_ms = 110000)
{
	std::string script =
		"import pexpect, sys, time\n"
		"port = " + std::to_string(port) + "\n"
		"def fail(what):\n"
		"    print('FAILED:', what, repr(c.before[-400:] if c.before else b''))\n"
		"    sys.exit(1)\n"
		"def want(c, text, t=30):\n"
		"    i = c.expect([text, pexpect.EOF, pexpect.TIMEOUT], timeout=t)\n"
		"    if i != 0: fail(text)\n"
		"c = pexpect.spawn('telnet', ['127.0.0.1', str(port)], dimensions=(24, 80), env={'TERM': 'vt100', 'PATH': '/usr/bin:/bin'})\n" +
		body;
	return run({"python3", "-c", script}, {.timeout_ms = timeout_ms});
}

std::string telnet_conf(int port)
{
	return std::to_string(port) + " stream tcp nowait root " + applet_link("telnetd") + " telnetd -l " +
	       applet_link("login") + "\n";
}

TEST_F(Telnetd, TelnetClientLogsInThroughInetd)
{
	if (!have_program("telnet"))
		GTEST_SKIP() << "inetutils-telnet is missing";
	put("/etc/issue.net", "Toolcase on \\m\n");
	auto d = start_inetd(telnet_conf(2323), {}, 2323);
	Result r = pexpect(R"(
want(c, 'login: ')
c.send('alice\r')
want(c, 'Password: ')
c.send('secret\r')
want(c, r'\$ ')
c.send('stty size; id -un; echo $HOME $SHELL; tty\r')
want(c, '24 80')
want(c, 'alice')
c.setwinsize(40, 100)
time.sleep(0.3)
c.send('stty size\r')
want(c, '40 100')
c.send('echo made > f; cat f; exit\r')
want(c, 'made')
want(c, 'Connection closed by foreign host')
print('SESSION OK')
)", 2323);
	EXPECT_NE(r.out.find("SESSION OK"), std::string::npos) << r.out << r.err;
	EXPECT_EQ(read_file(home + "/f"), "made\n");
	EXPECT_TRUE(wait_until([] { return count_processes("telnetd") == 0 && count_processes("login") == 0; }));
}

TEST_F(Telnetd, WrongPasswordsOverTelnet)
{
	if (!have_program("telnet"))
		GTEST_SKIP() << "inetutils-telnet is missing";
	auto d = start_inetd(telnet_conf(2323), {}, 2323);
	Result r = pexpect(R"(
for pw in ['wrong', 'secret2', 'hunter2']:
    want(c, 'login: ')
    c.send('bob\r' if pw == 'hunter2' else 'alice\r')
    want(c, 'Password: ')
    c.send(pw + 'x\r')
    want(c, 'Login incorrect', 20)
want(c, 'Connection closed by foreign host')
print('REFUSED OK')
)", 2323);
	EXPECT_NE(r.out.find("REFUSED OK"), std::string::npos) << r.out << r.err;
	EXPECT_TRUE(wait_for_log("invalid password for 'bob' on 'pts/")) << read_file("/var/log/messages");
	// yescrypt: bob gets in with the right one
	r = pexpect(R"(
want(c, 'login: ')
c.send('bob\r')
want(c, 'Password: ')
c.send('hunter2\r')
want(c, r'\$ ')
c.send('id -u; exit\r')
want(c, '1002')
print('BOB OK')
)", 2323);
	EXPECT_NE(r.out.find("BOB OK"), std::string::npos) << r.out << r.err;
}

// What the user's shell gets from the daemons before it: its own groups,
// its terminal, only 0, 1 and 2, and signals as inetd found them; and the
// client cannot choose the user: "telnet -l -froot" still gets the prompt.
TEST_F(Telnetd, TheShellInheritsNothingOfTheDaemons)
{
	if (!have_program("telnet"))
		GTEST_SKIP() << "inetutils-telnet is missing";
	auto d = start_inetd(telnet_conf(2323), {}, 2323);
	Result r = pexpect(R"py(
c.close(force=True)
c = pexpect.spawn('telnet', ['-l', '-froot', '127.0.0.1', str(port)], dimensions=(24, 80), env={'TERM': 'vt100', 'PATH': '/usr/bin:/bin'})
want(c, 'login: ')
c.send('alice\r')
want(c, 'Password: ')
c.send('secret\r')
want(c, r'\$ ')
c.send('echo G=$(id -G); stat -c "T=%u:%g %a" $(tty); ls /proc/self/fd | tr "\\n" " "; echo; grep -E "^Sig(Blk|Ign)" /proc/self/status | tr -d "\\t"; exit\r')
want(c, 'Connection closed by foreign host')
print(c.before.decode(errors='replace'))
)py", 2323);
	EXPECT_NE(r.out.find("G=1001 50\r"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("T=1001:1001 600\r"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\n0 1 2 3 \r"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("SigBlk:0000000000000000\r\n"), std::string::npos) << r.out;
	// nothing ignored but SIGPIPE, which inetd leaves as it found it (under
	// qemu an emulated program does not pass an ignored signal on)
	size_t at = r.out.find("SigIgn:");
	ASSERT_NE(at, std::string::npos) << r.out;
	unsigned long long ignored = strtoull(r.out.c_str() + at + 7, nullptr, 16);
	EXPECT_EQ(ignored & ~(1ULL << (SIGPIPE - 1)), 0u) << r.out;
}

// A client that offers its own variables (NEW-ENVIRON, unasked) names
// neither the user nor anything of the login program's environment.
TEST_F(Telnetd, TheClientsVariablesReachNeitherLoginNorTheShell)
{
	Session s({"-f", "/dev/null", "-l", applet_link("login")});
	using namespace std::string_literals;
	const std::string env = IAC SB "\x27\x00" "\x00USER\x01-froot" "\x00LD_PRELOAD\x01/nonexistent.so"
				"\x03" "ENV\x01/tmp/evil" IAC SE ""s;
	s.send(env);
	ASSERT_TRUE(s.expect("login: ")) << s.seen;
	s.send("alice\r\n");
	ASSERT_TRUE(s.expect("Password: ")) << s.seen;
	s.send("secret\r\n");
	ASSERT_TRUE(s.expect("$ ")) << s.seen;
	s.send("echo U=$USER; env | grep -c -e LD_PRELOAD -e evil -e froot; exit\r\n");
	EXPECT_TRUE(s.expect("U=alice\r\n0\r\n")) << s.seen;
	EXPECT_EQ(s.wait_end(), 0);
}

TEST_F(Telnetd, SessionsResetAtThePromptLeaveNothing)
{
	auto d = start_inetd("2323 stream tcp nowait.100000 root " + applet_link("telnetd") + " telnetd -f /dev/null -l " +
			     applet_link("login") + "\n", {}, 2323);
	const int n = binary_is_mips() ? 20 : 200;
	int prompts = 0;
	for (int i = 0; i < n; i++) {
		int fd = tcp_connect(2323);
		std::string got;
		char buf[512];
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (got.find("login: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 1000) <= 0)
				continue;
			ssize_t k = read(fd, buf, sizeof(buf));
			if (k <= 0)
				break;
			got.append(buf, k);
		}
		prompts += got.find("login: ") != std::string::npos;
		struct linger lg = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
		close(fd);
	}
	EXPECT_EQ(prompts, n);
	EXPECT_TRUE(wait_until([] { return count_processes("telnetd") == 0 && count_processes("login") == 0; }, 2000))
		<< count_processes("telnetd") << " telnetd, " << count_processes("login") << " login left";
	// no terminal left: only ptmx in the private devpts
	EXPECT_TRUE(wait_until([] {
		int entries = 0;
		DIR *dir = opendir("/dev/pts");
		while (struct dirent *e = readdir(dir))
			entries += e->d_name[0] != '.';
		closedir(dir);
		return entries == 1;
	}, 2000));
}

} // namespace
