// logger and klogd against syslogd, and util-linux's logger as a peer.
#include <fstream>

#include "log_support.h"

using namespace logtest;

namespace {

using Logger = LogTest;
using Klogd = LogTest;

TEST_F(Logger, PrioritiesAndTags)
{
	auto d = start_syslogd({"-T"});
	std::string h = hostname() + " ";
	std::string u = user_name();
	struct Case {
		std::vector<std::string> args;
		std::string line;
	} const cases[] = {
		{{"hello", "world"}, "user.notice [5] " + u + ": hello world"},
		{{"-p", "local0.err", "-t", "net", "x"}, "local0.err [3] net: x"},
		{{"-p", "3", "-t", "t", "three"}, "user.err [3] t: three"},
		{{"-p", "128.3", "-t", "t", "numeric"}, "local0.err [3] t: numeric"},
		{{"-p", "LOCAL0.ERR", "-t", "t", "upper"}, "local0.err [3] t: upper"},
		{{"-p", "daemon.warning", "-t", "t", "w"}, "daemon.warn [4] t: w"},
		{{"-p", "panic", "-t", "t", "p"}, "user.emerg [0] t: p"},
		{{"-p", "auth.info", "-t", "t", "a"}, "auth.info [6] t: a"},
		{{"-t", "tag", "--", "-x"}, "user.notice [5] tag: -x"},
	};
	for (const Case &c : cases) {
		Result r = run_applet("logger", c.args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		ASSERT_TRUE(wait_for_log(c.line + "\r\n")) << c.line;
	}
	std::vector<std::string> lines = unstamped();
	ASSERT_EQ(lines.size(), 1 + sizeof(cases) / sizeof(cases[0]));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		EXPECT_EQ(lines[i + 1], h + cases[i].line);
	// local0 went to the event file too.
	EXPECT_EQ(unstamped("/var/log/sysevent.txt"),
		  (std::vector<std::string>{h + "local0.err [3] net: x", h + "local0.err [3] t: numeric",
					    h + "local0.err [3] t: upper"}));
}

TEST_F(Logger, StandardInputAndStandardError)
{
	auto d = start_syslogd();
	std::string h = hostname() + " ";
	Options o;
	o.input = "first line\n\n\nsecond\tline\nlast, no newline";
	Result r = run_applet("logger", {"-t", "in"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(wait_for_log("last, no newline\r\n"));
	// Each line without its line feed (which syslogd would show as a
	// trailing blank); empty lines are not sent.
	std::vector<std::string> lines = unstamped();
	lines.erase(lines.begin()); // the start line
	EXPECT_EQ(lines, (std::vector<std::string>{h + "user.notice [5] in: first line",
						   h + "user.notice [5] in: second^Iline",
						   h + "user.notice [5] in: last, no newline"}));

	r = run_applet("logger", {"-s", "-t", "echo", "to both"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("to both"), std::string::npos) << r.err;
	EXPECT_TRUE(wait_for_log("echo: to both\r\n"));
}

TEST_F(Logger, UnknownNames)
{
	struct Case {
		std::string prio, err;
	} const cases[] = {
		{"bogus.err", "logger: unknown facility name: bogus\n"},
		{"user.bogus", "logger: unknown priority name: user.bogus\n"},
		{"bogus", "logger: unknown priority name: bogus\n"},
		{".err", "logger: unknown facility name: \n"},
	};
	for (const Case &c : cases) {
		Result r = run_applet("logger", {"-p", c.prio, "x"});
		EXPECT_EQ(r.status, 1) << c.prio;
		EXPECT_EQ(r.err, c.err);
	}
	Result r = run_applet("logger", {"-q"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage: logger [OPTION]... [MESSAGE]"), std::string::npos) << r.err;
}

// util-linux's logger is the peer on the sending side: its messages reach
// our syslogd in the same format; unlike ours, it sends empty lines too.
// Lines from standard input look the same from both.
TEST_F(Logger, UtilLinuxLoggerToOurSyslogd)
{
	if (access("/usr/bin/logger", X_OK) != 0)
		GTEST_SKIP() << "util-linux logger (bsdutils) is not installed";
	auto d = start_syslogd({"-T"});
	std::string h = hostname() + " ";
	Result r = run({"/usr/bin/logger", "-u", "/dev/log", "-p", "local0.err", "-t", "peer", "from util-linux"});
	EXPECT_EQ(r.status, 0) << r.err;
	Options o;
	o.input = "one\n\ntwo\n";
	r = run({"/usr/bin/logger", "-u", "/dev/log", "-t", "peer"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("logger", {"-t", "ours"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(wait_for_log("ours: two\r\n"));
	std::vector<std::string> lines = unstamped();
	lines.erase(lines.begin());
	EXPECT_EQ(lines, (std::vector<std::string>{
				 h + "local0.err [3] peer: from util-linux",
				 h + "user.notice [5] peer: one",
				 h + "user.notice [5] peer: ",
				 h + "user.notice [5] peer: two",
				 h + "user.notice [5] ours: one",
				 h + "user.notice [5] ours: two",
			 }));
	EXPECT_EQ(unstamped("/var/log/sysevent.txt"),
		  (std::vector<std::string>{h + "local0.err [3] peer: from util-linux"}));
}

// rsyslogd is the peer on the receiving side: what our logger sends it
// parses into the same priority, tag and text.
TEST_F(Logger, OurLoggerToRsyslogd)
{
	if (access("/usr/sbin/rsyslogd", X_OK) != 0)
		GTEST_SKIP() << "rsyslogd (Debian rsyslog) is not installed";
	Scratch s;
	std::string conf = s.write("rsyslog.conf",
		"global(workDirectory=\"/var/log\")\n"
		"module(load=\"imuxsock\" SysSock.Name=\"/dev/log\" SysSock.RateLimit.Interval=\"0\")\n"
		"template(name=\"plain\" type=\"string\" string=\"%pri% %syslogtag%%msg%\\n\")\n"
		":syslogtag, startswith, \"rsyslogd\" stop\n"
		"*.* action(type=\"omfile\" file=\"/var/log/peer\" template=\"plain\")\n");
	Daemon d("/usr/sbin/rsyslogd", {"-n", "-f", conf, "-i", "/var/log/rsyslogd.pid"});
	ASSERT_TRUE(wait_until([] { return is_socket("/dev/log"); })) << d.err();
	EXPECT_EQ(run_applet("logger", {"-p", "local0.err", "-t", "net", "x"}).status, 0);
	EXPECT_EQ(run_applet("logger", {"-t", "tag", "hello", "world"}).status, 0);
	ASSERT_TRUE(wait_for_log("hello world\n", "/var/log/peer"));
	EXPECT_EQ(read_file("/var/log/peer"), "131 net: x\n13 tag: hello world\n");
}

// klogd takes kernel lines, and changes the console level with -c: the
// machine's printk settings are put back afterwards.
class KernelLog : public LogTest {
protected:
	void SetUp() override
	{
		LogTest::SetUp();
		saved_ = read_file("/proc/sys/kernel/printk");
	}
	void TearDown() override
	{
		if (!saved_.empty()) {
			std::ofstream f("/proc/sys/kernel/printk");
			f << saved_;
		}
		LogTest::TearDown();
	}
	// Under the emulator a signal waits until the blocking kernel-log read
	// returns: a line of our own wakes it (on the device the signal alone
	// does it).
	int stop_klogd(Daemon &k)
	{
		kill(k.pid(), SIGTERM);
		int fd = open("/dev/kmsg", O_WRONLY);
		std::string wake = "<6>toolcase klogd test: stop\n";
		if (fd >= 0 && write(fd, wake.data(), wake.size()) < 0)
			ADD_FAILURE() << strerror(errno);
		close(fd);
		return k.wait_exit();
	}
	std::string saved_;
};

// One test, so that no two klogd ever compete for the kernel's lines or
// for the printk settings.
TEST_F(KernelLog, KernelLinesReachTheLogWithTheirLevel)
{
	Result r = run_applet("klogd", {"-n", "-c", "9"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "klogd: number 9 is not in 1..8 range\n");
	r = run_applet("klogd", {"-n", "-c", "0"});
	EXPECT_EQ(r.err, "klogd: number 0 is not in 1..8 range\n");

	auto d = start_syslogd();
	auto k = std::make_unique<Daemon>("klogd", std::vector<std::string>{"-n", "-c", "2"});
	ASSERT_TRUE(wait_for_log("kernel: klogd started: Toolcase v")) << k->err();
	EXPECT_TRUE(file_has("/var/log/messages", "kern.notice [5] kernel: klogd started: Toolcase v"));
	EXPECT_EQ(read_file("/proc/sys/kernel/printk").substr(0, 2), "2\t");

	// Written to /dev/kmsg with level 3, it comes back from the kernel as
	// "<11>[seconds] text": facility user, the kernel's time prefix. Reads
	// of the kernel log take the lines away for every reader of the
	// machine, and the other builds' suites may run a klogd at the same
	// time: the pair is written again (with a new mark) until ours got it.
	std::string mark;
	bool arrived = false;
	for (int attempt = 0; attempt < 10 && !arrived; attempt++) {
		mark = "toolcase-klogd-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" +
		       std::to_string(attempt);
		int fd = open("/dev/kmsg", O_WRONLY);
		ASSERT_GE(fd, 0) << strerror(errno);
		std::string msg = "<3>" + mark + " level three\n";
		ASSERT_EQ(write(fd, msg.data(), msg.size()), (ssize_t)msg.size());
		msg = "<6>" + mark + " level six\n";
		ASSERT_EQ(write(fd, msg.data(), msg.size()), (ssize_t)msg.size());
		close(fd);
		arrived = wait_for_log(mark + " level six", "/var/log/messages", 4000) &&
			  wait_for_log(mark + " level three", "/var/log/messages", 1000);
	}
	ASSERT_TRUE(arrived) << k->err();
	std::string h = hostname() + " ";
	int found = 0;
	for (const std::string &l : unstamped()) {
		if (l.find(mark + " ") == std::string::npos)
			continue;
		found++;
		bool three = l.find("level three") != std::string::npos;
		std::string head = h + (three ? "user.err [3]" : "user.info [6]") + " kernel: [";
		EXPECT_EQ(l.rfind(head, 0), 0u) << l;
		EXPECT_NE(l.find("] " + mark), std::string::npos) << l;
		EXPECT_EQ(l.find("<"), std::string::npos) << l; // no level prefix left
	}
	EXPECT_EQ(found, 2);
	EXPECT_EQ(stop_klogd(*k), 0);
	EXPECT_TRUE(wait_for_log("kern.notice [5] kernel: Kernel log daemon exiting\r\n"));
}

// Where the FIFO /dev/.kernel-log stands in for the kernel's ring (as on a
// device booted in namespaces of this machine), klogd reads its lines from
// there. klogd runs as nobody, to whom the kernel refuses its log: a call
// that reached the machine's kernel log would fail, and the console level
// of the machine stays as it was.
TEST_F(Klogd, ReadsTheStandInFifoInPlaceOfTheKernelLog)
{
	ASSERT_EQ(mkfifo("/dev/.kernel-log", 0600), 0) << strerror(errno);
	ASSERT_EQ(chown("/dev/.kernel-log", 65534, 65534), 0) << strerror(errno);
	std::string printk = read_file("/proc/sys/kernel/printk");
	auto d = start_syslogd();
	Daemon k("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", applet_link("klogd"), "-n",
				      "-c", "2"});
	ASSERT_TRUE(wait_for_log("kern.notice [5] kernel: klogd started: Toolcase v")) << k.err();

	int fd = open("/dev/.kernel-log", O_WRONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	// the last line comes in two writes: klogd gets it whole
	for (std::string w : {"<3>level three\n<4>level four\nno level\n<6>split ", "line\n"}) {
		ASSERT_EQ(write(fd, w.data(), w.size()), (ssize_t)w.size());
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	close(fd);
	ASSERT_TRUE(wait_for_log("split line")) << k.err();
	std::string h = hostname() + " ";
	std::vector<std::string> want = {h + "kern.err [3] kernel: level three", h + "kern.warn [4] kernel: level four",
					 h + "kern.info [6] kernel: no level", h + "kern.info [6] kernel: split line"};
	std::vector<std::string> got = unstamped();
	ASSERT_GE(got.size(), want.size() + 1);
	EXPECT_EQ(std::vector<std::string>(got.end() - want.size(), got.end()), want);
	EXPECT_EQ(read_file("/proc/sys/kernel/printk"), printk);

	// a signal ends it; a line wakes the read under the emulator
	kill(k.pid(), SIGTERM);
	fd = open("/dev/.kernel-log", O_WRONLY | O_NONBLOCK);
	if (fd >= 0 && write(fd, "<6>wake\n", 8) < 0)
		ADD_FAILURE() << strerror(errno);
	close(fd);
	EXPECT_EQ(k.wait_exit(), 0) << k.err();
	EXPECT_TRUE(wait_for_log("kern.notice [5] kernel: Kernel log daemon exiting\r\n"));
	EXPECT_EQ(k.err(), "");
}

} // namespace
