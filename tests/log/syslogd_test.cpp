// syslogd: the line format, priorities, escaping, the node-prefix rewrite,
// the options, forwarding, the event file, and hostile input.
#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <set>
#include <thread>

#include "log_support.h"

using namespace logtest;

namespace {

using Syslogd = LogTest;

// The longest line: stamp, blank, host name (63), blank, name (19), blank,
// "[d]", blank, escaped text (2 x 255), "\r\n".
constexpr size_t max_line = 19 + 1 + 63 + 1 + 19 + 1 + 3 + 1 + 510 + 2;

// Sends each datagram, then a marker, and returns the lines that the
// datagrams made (after the time stamp), between the start line and the
// marker's.
std::vector<std::string> lines_for(const std::vector<std::string> &datagrams)
{
	static int batch;
	std::string marker = "end-of-batch-" + std::to_string(++batch);
	for (const std::string &d : datagrams)
		send_datagram(d);
	send_datagram("<8>" + marker); // emerg: logged at every -l
	EXPECT_TRUE(wait_for_log(marker + "\r\n"));
	std::vector<std::string> r;
	for (const std::string &l : unstamped()) {
		if (l.find("syslogd started") != std::string::npos || l.find("end-of-batch-") != std::string::npos) {
			if (l.find(marker) != std::string::npos)
				break;
			r.clear();
			continue;
		}
		r.push_back(l);
	}
	return r;
}

TEST_F(Syslogd, LineFormatPrioritiesAndEscapes)
{
	auto d = start_syslogd();
	std::string h = hostname() + " ";
	struct Case {
		std::string datagram;
		std::string line;
	} const cases[] = {
		{"<13>hello", "user.notice [5] hello"},
		{"no bracket", "user.notice [5] no bracket"},
		{"<1024>x", "user.notice [5] x"},
		{"<1023>x", "<1023> [7] x"},
		{"<99999>big", "user.notice [5] big"},
		{"<4294967296>huge", "user.notice [5] huge"},
		{"<34>x", "auth.crit [2] x"},
		{"<165>y", "local4.notice [5] y"},
		{"<134>ev", "local0.info [6] ev"},
		{"<3>k", "kern.err [3] k"},
		{"<0>zero", "kern.emerg [0] zero"},
		{"<44>w", "syslog.warn [4] w"},
		{"<83>a", "authpriv.err [3] a"},
		{"<198>m", "mark.info [6] m"},
		{"<1016>u", "<1016> [0] u"},
		{"<13>Dec 17 11:06:04 stamped", "user.notice [5] stamped"},
		{"<13>Dec 17 11:06:04", "user.notice [5] Dec 17 11:06:04"},
		{"<13>a\tb", "user.notice [5] a^Ib"},
		{"<13>line\nfeed", "user.notice [5] line feed"},
		{"<13>c\x01\x1b\x1f|\x7f\xc3\xa9", "user.notice [5] c^A^[^_|\x7f\xc3\xa9"},
		// without its ">" there is no priority: the "<" is text
		{"<13", "user.notice [5] <13"},
		{"<13x", "user.notice [5] <13x"},
		{"<>x", "user.notice [5] x"},
		{"<abc>", "user.notice [5] <abc>"},
		{"<13>tail\n", "user.notice [5] tail "},
		{std::string("<11>one\0<12>two\0", 16), "user.err [3] one"},
		{"", "-"}, // placeholder: the second message of the datagram above
	};
	std::vector<std::string> datagrams, expected;
	for (const Case &c : cases) {
		if (c.line == "-") {
			expected.push_back(h + "user.warn [4] two");
			continue;
		}
		datagrams.push_back(c.datagram);
		expected.push_back(h + c.line);
	}
	EXPECT_EQ(lines_for(datagrams), expected);
	EXPECT_TRUE(d->alive());
	EXPECT_EQ(d->stop(), 1);
	EXPECT_EQ(d->out(), "syslogd exiting\n");
	std::vector<std::string> all = unstamped();
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all.front().rfind(h + "syslog.info [6] syslogd started: Toolcase v", 0), 0u) << all.front();
	EXPECT_EQ(all.front().find('('), std::string::npos) << all.front(); // no build stamp
	EXPECT_EQ(all.back(), h + "syslog.info [6] syslogd exiting");
}

TEST_F(Syslogd, NodePrefixRewrite)
{
	int port;
	int udp = udp_listener(&port);
	auto d = start_syslogd({"-R", "127.0.0.1:" + std::to_string(port), "-L"});
	struct Case {
		std::string datagram, forwarded, line;
	} const cases[] = {
		{"<13>X_VOKR-COM and X_VOKR-COM", "<13>X_QD-COM and X_QD-COM", "X_QD-COM and X_QD-COM"},
		{"<13>node .X_VOK", "<13>node .X_QD-COM", "node .X_QD-COM"},
		{"<13>node .X_V", "<13>node .X_QD-COM", "node .X_QD-COM"},
		{"<13>node .X_VOKR-CO", "<13>node .X_QD-COM", "node .X_QD-COM"},
		// Not a cut prefix: left alone.
		{"<13>a.X_Vfoo", "<13>a.X_Vfoo", "a.X_Vfoo"},
		{"<13>.X_V in the middle", "<13>.X_V in the middle", ".X_V in the middle"},
		// Only the first string is rewritten; what follows moves along.
		{std::string("<13>X_VOKR-COM\0<13>X_VOKR-COM", 29),
		 std::string("<13>X_QD-COM\0<13>X_VOKR-COM", 27), "X_QD-COM"},
		// A short datagram after a long one: the rewrite sees only its own
		// bytes, not what the long one left in the buffer.
		{"<13>" + std::string(100, 'a') + "X_VOKR-COM", "<13>" + std::string(100, 'a') + "X_QD-COM",
		 std::string(100, 'a') + "X_QD-COM"},
		{"<13>bb", "<13>bb", "bb"},
		// A completed prefix that would pass the buffer is cut there.
		{"<13>" + std::string(247, 'a') + ".X_V", "<13>" + std::string(247, 'a') + ".X_Q",
		 std::string(247, 'a') + ".X_Q"},
	};
	std::vector<std::string> datagrams;
	for (const Case &c : cases)
		datagrams.push_back(c.datagram);
	std::vector<std::string> lines = lines_for(datagrams);
	std::string h = hostname() + " user.notice [5] ";
	std::vector<std::string> expected;
	for (const Case &c : cases) {
		expected.push_back(h + c.line);
		if (c.datagram.find('\0') != std::string::npos)
			expected.push_back(h + "X_VOKR-COM");
	}
	EXPECT_EQ(lines, expected);
	for (const Case &c : cases)
		EXPECT_EQ(receive_datagram(udp), c.forwarded);
	close(udp);
}

TEST_F(Syslogd, ShortForm)
{
	auto d = start_syslogd({"-S", "-m", "20"}); // -m is accepted and has no effect
	EXPECT_EQ(lines_for({"<13>hello", "<34>x"}), (std::vector<std::string>{"[5] hello", "[2] x"}));
}

TEST_F(Syslogd, LevelOption)
{
	auto d = start_syslogd({"-l", "4"}, false); // its start line is info: not logged
	std::vector<std::string> datagrams;
	for (int sev = 0; sev < 8; sev++)
		datagrams.push_back("<" + std::to_string(8 + sev) + ">sev" + std::to_string(sev));
	std::vector<std::string> lines = lines_for(datagrams);
	std::string h = hostname();
	EXPECT_EQ(lines, (std::vector<std::string>{h + " user.emerg [0] sev0", h + " user.alert [1] sev1",
						   h + " user.crit [2] sev2", h + " user.err [3] sev3"}));
}

TEST_F(Syslogd, BadCommandLines)
{
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"-l", "9"}, "syslogd: number 9 is not in 1..8 range\n"},
		{{"-l", "0"}, "syslogd: number 0 is not in 1..8 range\n"},
		{{"-l", "x"}, "syslogd: invalid number 'x'\n"},
		{{"-R", "127.0.0.1:99999"}, "syslogd: number 99999 is not in 0..65535 range\n"},
		{{"-R", "127.0.0.1:x"}, "syslogd: invalid number 'x'\n"},
		{{"-b", "100"}, "syslogd: number 100 is not in 0..99 range\n"},
		{{"-s", "x"}, "syslogd: invalid number 'x'\n"},
		{{"-s", "-1"}, "syslogd: invalid number '-1'\n"},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args = {"-n"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Result r = run_applet("syslogd", args);
		EXPECT_EQ(r.status, 1) << c.err;
		EXPECT_EQ(r.err, c.err);
		EXPECT_FALSE(is_socket("/dev/log"));
	}
	Result r = run_applet("syslogd", {"-n", "extra"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage: syslogd [OPTION]...\n"), std::string::npos) << r.err;
}

// The -R host comes from a hosts file of the test, with "hosts: files",
// bound over the machine's in this namespace: no resolver is asked.
TEST_F(Syslogd, RemoteHostFromHostsFile)
{
	Scratch s;
	std::string hosts = s.write("hosts", "127.0.0.1 localhost\n127.0.0.1 loghost\n");
	std::string nss = s.write("nsswitch.conf", "hosts: files\nnetworks: files\n");
	ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
	ASSERT_EQ(mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);

	Result r = run_applet("syslogd", {"-n", "-R", "nosuchhost.invalid"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "syslogd: bad address 'nosuchhost.invalid'\n");
	r = run_applet("syslogd", {"-n", "-R", "nosuchhost.invalid:5514"});
	EXPECT_EQ(r.err, "syslogd: bad address 'nosuchhost.invalid:5514'\n");

	int port;
	int udp = udp_listener(&port);
	auto d = start_syslogd({"-R", "loghost:" + std::to_string(port)}, false);
	send_datagram("<13>via the hosts file");
	EXPECT_EQ(receive_datagram(udp), "<13>via the hosts file");
	close(udp);
}

// The socket inodes the process holds.
std::set<std::string> socket_inodes(pid_t pid)
{
	std::set<std::string> r;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *dp = opendir(dir.c_str());
	if (!dp)
		return r;
	while (struct dirent *de = readdir(dp)) {
		char buf[64] = {};
		if (readlink((dir + "/" + de->d_name).c_str(), buf, sizeof(buf) - 1) > 0 &&
		    strncmp(buf, "socket:[", 8) == 0)
			r.insert(std::string(buf + 8, strlen(buf) - 9));
	}
	closedir(dp);
	return r;
}

// Rows of /proc/net/<table> that belong to the given inodes: their local
// address fields.
std::vector<std::string> inet_sockets(const std::set<std::string> &inodes, const char *table)
{
	std::vector<std::string> r;
	std::ifstream in(std::string("/proc/net/") + table);
	std::string line;
	std::getline(in, line);
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string sl, local, rem, st, q, tr, retr, uid, timeout, inode;
		f >> sl >> local >> rem >> st >> q >> tr >> retr >> uid >> timeout >> inode;
		if (inodes.count(inode))
			r.push_back(local);
	}
	return r;
}

TEST_F(Syslogd, ForwardsUnchangedWithoutListening)
{
	// The default port 514, on the loopback of this test's own namespace.
	int port;
	int udp = udp_listener(&port, 514);
	auto d = start_syslogd({"-R", "127.0.0.1"}, false);
	std::string binary = std::string("<14>bin\x01\x02\x03\xff", 11);
	std::string big(300, 'z');
	std::vector<std::string> sent = {"<13>first", binary, "<99999>" + std::string(200, 'q'),
					 "no priority\n", big};
	for (const std::string &s : sent)
		send_datagram(s);
	for (const std::string &s : sent)
		EXPECT_EQ(receive_datagram(udp), s.substr(0, 255));
	// -R alone: nothing local, not even the start line.
	EXPECT_EQ(read_file("/var/log/messages"), "");

	std::set<std::string> inodes = socket_inodes(d->pid());
	EXPECT_TRUE(inet_sockets(inodes, "tcp").empty());
	EXPECT_TRUE(inet_sockets(inodes, "tcp6").empty());
	EXPECT_TRUE(inet_sockets(inodes, "udp6").empty());
	EXPECT_LE(inet_sockets(inodes, "udp").size(), 1u); // the one it sends from
	for (const std::string &local : inet_sockets(inodes, "udp"))
		EXPECT_NE(local.substr(local.find(':')), ":0202") << local; // not on 514
	close(udp);
	d->stop();

	// Without -R it holds no network socket at all.
	auto local = start_syslogd();
	inodes = socket_inodes(local->pid());
	EXPECT_FALSE(inodes.empty());
	for (const char *t : {"tcp", "tcp6", "udp", "udp6", "raw"})
		EXPECT_TRUE(inet_sockets(inodes, t).empty()) << t;
}

TEST_F(Syslogd, EventFileAndOtherLogPath)
{
	auto d = start_syslogd({"-T", "-O", "/var/log/main.log"}, true, "/var/log/main.log");
	send_datagram("<134>event one");
	send_datagram("<13>not an event");
	send_datagram("<131>event two");
	ASSERT_TRUE(wait_for_log("event two", "/var/log/main.log"));
	ASSERT_TRUE(wait_for_log("event two", "/var/log/sysevent.txt"));
	std::string h = hostname();
	EXPECT_EQ(unstamped("/var/log/sysevent.txt"),
		  (std::vector<std::string>{h + " local0.info [6] event one", h + " local0.err [3] event two"}));
	EXPECT_TRUE(file_has("/var/log/main.log", "user.notice [5] not an event"));
	EXPECT_TRUE(file_has("/var/log/main.log", "local0.info [6] event one"));
	EXPECT_FALSE(file_has("/var/log/messages", "event"));
	struct stat st;
	ASSERT_EQ(stat("/var/log/sysevent.txt", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	d->stop();

	// -R alone logs nothing locally, but the event file is its own.
	unlink("/var/log/sysevent.txt");
	unlink("/dev/log"); // readiness is the new socket
	int port;
	int udp = udp_listener(&port);
	auto remote = start_syslogd({"-T", "-R", "127.0.0.1:" + std::to_string(port)}, false);
	send_datagram("<134>forwarded event");
	EXPECT_EQ(receive_datagram(udp), "<134>forwarded event");
	ASSERT_TRUE(wait_for_log("forwarded event", "/var/log/sysevent.txt"));
	EXPECT_EQ(unstamped("/var/log/sysevent.txt"), (std::vector<std::string>{h + " local0.info [6] forwarded event"}));
	EXPECT_FALSE(file_has("/var/log/messages", "forwarded event"));
	close(udp);
	remote->stop();

	// Without -T there is no event file.
	unlink("/var/log/sysevent.txt");
	auto plain = start_syslogd();
	EXPECT_EQ(lines_for({"<134>local0 only here"}).size(), 1u);
	EXPECT_NE(access("/var/log/sysevent.txt", F_OK), 0);
}

TEST_F(Syslogd, DevLogLinkIsFollowed)
{
	// A relative target is taken in /dev, an absolute one as it is; a
	// stale socket at the target is replaced.
	for (const char *target : {"log.real", "/var/log/log.sock"}) {
		std::string real = target[0] == '/' ? target : std::string("/dev/") + target;
		unlink("/dev/log");
		ASSERT_EQ(symlink(target, "/dev/log"), 0);
		{
			int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
			struct sockaddr_un sun = {};
			sun.sun_family = AF_UNIX;
			strcpy(sun.sun_path, real.c_str());
			ASSERT_EQ(bind(stale, (struct sockaddr *)&sun, sizeof(sun)), 0) << strerror(errno);
			close(stale);
		}
		unlink("/var/log/messages");
		auto d = start_syslogd();
		EXPECT_TRUE(is_socket(real)) << target;
		struct stat st;
		ASSERT_EQ(lstat("/dev/log", &st), 0);
		EXPECT_TRUE(S_ISLNK(st.st_mode));
		ASSERT_EQ(stat(real.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0666u) << target;
		EXPECT_EQ(lines_for({"<13>through the link"}).size(), 1u) << target;
	}
}

// SIGINT, SIGTERM and SIGQUIT end it with its exit line and status 1;
// SIGHUP does not disturb it.
TEST_F(Syslogd, QuitSignalsAndHangup)
{
	for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
		unlink("/var/log/messages");
		auto d = start_syslogd();
		kill(d->pid(), SIGHUP);
		EXPECT_EQ(lines_for({"<13>after hangup"}), (std::vector<std::string>{hostname() + " user.notice [5] after hangup"}));
		EXPECT_EQ(d->stop(sig), 1) << strsignal(sig);
		EXPECT_EQ(d->out(), "syslogd exiting\n") << strsignal(sig);
		EXPECT_EQ(unstamped().back(), hostname() + " syslog.info [6] syslogd exiting") << strsignal(sig);
	}
}

TEST_F(Syslogd, RemovedLogFileIsRecreated)
{
	auto d = start_syslogd();
	ASSERT_EQ(lines_for({"<13>before"}).size(), 1u);
	ASSERT_EQ(unlink("/var/log/messages"), 0);
	send_datagram("<13>after removal");
	ASSERT_TRUE(wait_for_log("after removal"));
	EXPECT_EQ(unstamped(), (std::vector<std::string>{hostname() + " user.notice [5] after removal"}));
	// Renamed (rotated): nothing is lost between the two files.
	ASSERT_EQ(rename("/var/log/messages", "/var/log/messages.0"), 0);
	for (int i = 0; i < 50; i++)
		send_datagram("<13>rotated " + std::to_string(i));
	ASSERT_TRUE(wait_until([] {
		std::string all = read_file("/var/log/messages.0") + read_file("/var/log/messages");
		return all.find("rotated 49\r\n") != std::string::npos;
	}));
	std::string all = read_file("/var/log/messages.0") + read_file("/var/log/messages");
	for (int i = 0; i < 50; i++)
		EXPECT_NE(all.find("rotated " + std::to_string(i) + "\r\n"), std::string::npos) << i;
}

TEST_F(Syslogd, FullDiskIsReportedAndRecovered)
{
	// A small file system that the test fills before syslogd starts.
	ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "size=64k"), 0) << strerror(errno);
	{
		std::string filler(4096, 'f');
		int fd = open("/var/log/filler", O_WRONLY | O_CREAT, 0644);
		while (write(fd, filler.data(), filler.size()) > 0) {
		}
		close(fd);
	}
	auto d = std::make_unique<Daemon>("syslogd", std::vector<std::string>{"-n"});
	ASSERT_TRUE(wait_until([&] { return is_socket("/dev/log") && d->err().find("syslogd started") != std::string::npos; }));
	send_datagram("<13>while full");
	// No console in this /dev: the line is reported on standard error.
	ASSERT_TRUE(wait_until([&] { return d->err().find("while full") != std::string::npos; }));
	EXPECT_TRUE(d->alive());
	EXPECT_EQ(read_file("/var/log/messages"), "");
	unlink("/var/log/filler");
	send_datagram("<13>space again");
	ASSERT_TRUE(wait_for_log("space again"));
	EXPECT_EQ(unstamped(), (std::vector<std::string>{hostname() + " user.notice [5] space again"}));
	std::string err = d->err();
	EXPECT_TRUE(has_stamp(err)) << err;
	EXPECT_NE(err.find(" user.notice [5] while full\r\n"), std::string::npos) << err;
}

// The numbers of the lines "<text> N" in a file, in file order; every
// line must be whole.
std::vector<int> numbers_in(const std::string &path, const std::string &text)
{
	std::vector<int> r;
	for (const std::string &l : log_lines(path)) {
		EXPECT_TRUE(has_stamp(l)) << path << ": " << l;
		size_t at = l.find(text + " ");
		if (at != std::string::npos)
			r.push_back(atoi(l.c_str() + at + text.size() + 1));
	}
	return r;
}

// -s KB: before a line would take the log past that size, messages becomes
// messages.0, messages.0 becomes messages.1 ...; -b N old files are kept.
TEST_F(Syslogd, RotationBySize)
{
	struct Case {
		std::vector<std::string> args;
		unsigned old_files;  // messages.0 ... kept
		bool bounded;
	} const cases[] = {
		{{"-s", "1", "-b", "2"}, 2, true},
		{{"-s", "1"}, 1, true},         // one old file by default
		{{"-s", "1", "-b", "0"}, 0, true}, // none: the log starts again
		{{"-s", "0", "-b", "3"}, 0, false}, // never rotated
	};
	for (const Case &c : cases) {
		for (const char *f : {"messages", "messages.0", "messages.1", "messages.2", "messages.3"})
			unlink(("/var/log/" + std::string(f)).c_str());
		auto d = start_syslogd(c.args);
		std::vector<std::string> datagrams;
		for (int i = 0; i < 60; i++)
			datagrams.push_back("<13>line " + std::to_string(i));
		lines_for(datagrams);
		// from the oldest file to the newest, the last lines in order
		std::vector<int> kept;
		for (unsigned i = c.old_files; i-- > 0;) {
			std::string path = "/var/log/messages." + std::to_string(i);
			EXPECT_LE(read_file(path).size(), 1024u) << path;
			std::vector<int> n = numbers_in(path, "line");
			EXPECT_FALSE(n.empty()) << path;
			kept.insert(kept.end(), n.begin(), n.end());
		}
		EXPECT_NE(access(("/var/log/messages." + std::to_string(c.old_files)).c_str(), F_OK), 0)
			<< c.old_files;
		std::vector<int> n = numbers_in("/var/log/messages", "line");
		kept.insert(kept.end(), n.begin(), n.end());
		ASSERT_FALSE(kept.empty());
		EXPECT_EQ(kept.back(), 59);
		for (size_t i = 1; i < kept.size(); i++)
			EXPECT_EQ(kept[i], kept[i - 1] + 1) << i;
		if (c.bounded)
			EXPECT_LE(read_file("/var/log/messages").size(), 1024u);
		else
			EXPECT_EQ(kept.size(), 60u);
		EXPECT_TRUE(d->alive());
	}
}

// Ten writers at once, the log rotated again and again (with room for
// every old file): each line is in exactly one file, once, and whole.
TEST_F(Syslogd, NoLineLostOrDuplicatedAcrossRotations)
{
	const int writers = 10, per_writer = 20000;
	auto d = start_syslogd({"-s", "200", "-b", "99"});
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++) {
		threads.emplace_back([w, per_writer] {
			int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
			struct sockaddr_un sun = {};
			sun.sun_family = AF_UNIX;
			strcpy(sun.sun_path, "/dev/log");
			for (int i = 0; i < per_writer; i++) {
				std::string m = "<13>load " + std::to_string(w * per_writer + i);
				// a full queue makes the sender wait, never drops
				sendto(fd, m.data(), m.size(), 0, (struct sockaddr *)&sun, sizeof(sun));
			}
			close(fd);
		});
	}
	for (std::thread &t : threads)
		t.join();
	send_datagram("<13>load-done");
	ASSERT_TRUE(wait_for_log("load-done", "/var/log/messages", 120000));
	std::vector<int> seen(writers * per_writer);
	int files = 0;
	for (int i = -1; i < 99; i++) {
		std::string path = i < 0 ? "/var/log/messages" : "/var/log/messages." + std::to_string(i);
		if (access(path.c_str(), F_OK) != 0)
			break;
		files++;
		for (int n : numbers_in(path, "load"))
			if (n >= 0 && n < (int)seen.size())
				seen[n]++;
	}
	EXPECT_GT(files, 40);
	EXPECT_LT(files, 99);
	int lost = 0, doubled = 0;
	for (int c : seen) {
		lost += c == 0;
		doubled += c > 1;
	}
	EXPECT_EQ(lost, 0);
	EXPECT_EQ(doubled, 0);
	EXPECT_TRUE(d->alive());
}

// A main log that cannot be opened: each line goes to the console, and
// without one (this /dev has none) to standard error.
TEST_F(Syslogd, UnopenableLogGoesToStandardError)
{
	auto d = std::make_unique<Daemon>("syslogd", std::vector<std::string>{"-n", "-O", "/var/log/no/such/dir"});
	ASSERT_TRUE(wait_until([&] { return d->err().find("syslogd started") != std::string::npos; })) << d->err();
	send_datagram("<13>to the console");
	ASSERT_TRUE(wait_until([&] { return d->err().find("to the console") != std::string::npos; }));
	std::string err = d->err();
	EXPECT_TRUE(has_stamp(err)) << err;
	EXPECT_NE(err.find(" " + hostname() + " user.notice [5] to the console\r\n"), std::string::npos) << err;
	EXPECT_TRUE(d->alive());
}

// The disk fills in the middle of a line: the part that fitted is taken
// back, so the file holds whole lines only, and every line is either there
// or reported.
TEST_F(Syslogd, DiskFillsInTheMiddleOfALine)
{
	ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "size=64k"), 0) << strerror(errno);
	auto d = start_syslogd();
	{
		std::string filler(4096, 'f');
		int fd = open("/var/log/filler", O_WRONLY | O_CREAT, 0644);
		while (write(fd, filler.data(), filler.size()) > 0) {
		}
		close(fd);
	}
	// The log's last page still has room for a few dozen lines.
	int sent = 0;
	while (sent < 200 && d->err().find("filling") == std::string::npos) {
		send_datagram("<13>filling " + std::to_string(sent++) + std::string(50, '.'));
		wait_until([&] {
			return file_has("/var/log/messages", "filling " + std::to_string(sent - 1) + ".") ||
			       d->err().find("filling " + std::to_string(sent - 1) + ".") != std::string::npos;
		});
	}
	ASSERT_LT(sent, 200);
	unlink("/var/log/filler");
	send_datagram("<13>space again");
	ASSERT_TRUE(wait_for_log("space again"));
	std::string logged = read_file("/var/log/messages"), reported = d->err();
	for (const std::string &l : log_lines())
		EXPECT_TRUE(has_stamp(l)) << l;
	for (int i = 0; i < sent; i++) {
		std::string text = "filling " + std::to_string(i) + std::string(50, '.') + "\r\n";
		EXPECT_NE((logged + reported).find(text), std::string::npos) << i;
	}
	EXPECT_TRUE(d->alive());
}

// Hostile datagrams, each on its own; the sanitizer build runs them too.
class Hostile : public LogTest {
protected:
	void check_one(const std::string &datagram, const std::string &expected_text)
	{
		unlink("/var/log/messages");
		auto d = start_syslogd();
		std::vector<std::string> lines = lines_for({datagram});
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0], hostname() + " " + expected_text);
		for (const std::string &l : log_lines())
			EXPECT_LE(l.size() + 2, max_line);
		EXPECT_TRUE(d->alive());
	}
};

TEST_F(Hostile, NoTerminatingNulOrNewline)
{
	// Two datagrams: the second, shorter one must not show bytes of the first.
	auto d = start_syslogd();
	std::vector<std::string> lines = lines_for({"<13>" + std::string(200, 'a'), "<13>bb"});
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1], hostname() + " user.notice [5] bb");
}

TEST_F(Hostile, SixtyFourKiB)
{
	std::string big = "<13>" + std::string(65536 - 4, 'x');
	check_one(big, "user.notice [5] " + std::string(251, 'x'));
}

TEST_F(Hostile, ControlBytes)
{
	std::string ctl(255, '\x01');
	std::string escaped;
	for (int i = 0; i < 255; i++)
		escaped += "^A";
	check_one(ctl, "user.notice [5] " + escaped);
}

TEST_F(Hostile, ForgedPriority)
{
	check_one("<99999999999999999999>forged", "user.notice [5] forged");
	check_one("<192>x", "mark.emerg [0] x");
}

TEST_F(Hostile, EmptyDatagramAndGarbage)
{
	auto d = start_syslogd();
	send_datagram("");
	send_datagram(std::string("\0\0\0", 3));
	send_datagram("<");
	std::vector<std::string> lines = lines_for({"<13>still here"});
	EXPECT_TRUE(d->alive());
	EXPECT_EQ(lines.back(), hostname() + " user.notice [5] still here");
}

TEST_F(Hostile, TenThousandRandomDatagrams)
{
	// every line in the one file: no rotation
	auto d = start_syslogd({"-s", "0"});
	std::mt19937 rng(8);
	const char *heads[] = {"<13>", "<99999>", "<", "<1023>", "<0>", "", "<134>", "<4294967295>"};
	const char *tails[] = {"", ".X_V", ".X_VOK", "X_VOKR-COM", "\n", "\t", "Dec 17 11:06:04 "};
	for (int i = 0; i < 10000; i++) {
		std::string s = heads[rng() % 8];
		size_t n = rng() % 300;
		for (size_t k = 0; k < n; k++) {
			unsigned r = rng() % 20;
			s += r == 0 ? '\0' : r < 4 ? char(rng() % 32) : r < 6 ? char(128 + rng() % 128) : char('a' + rng() % 26);
		}
		if (i % 3 == 0)
			s += tails[rng() % 7];
		if (i % 50 == 0)
			s = std::string(255, char(rng() % 256));
		if (s.empty())
			s = "x";
		send_datagram(s);
	}
	send_datagram("<13>after the storm");
	ASSERT_TRUE(wait_for_log("after the storm", "/var/log/messages", 120000));
	EXPECT_TRUE(d->alive());
	size_t count = 0;
	for (const std::string &l : log_lines()) {
		count++;
		EXPECT_TRUE(has_stamp(l)) << l;
		EXPECT_LE(l.size() + 2, max_line);
		EXPECT_EQ(l.rfind("<unterminated>", 0), std::string::npos);
	}
	EXPECT_GE(count, 10000u);
}

// Without -n it detaches: the command returns at once, the daemon (a
// session leader, its standard streams on /dev/null) serves the socket.
TEST_F(Syslogd, Detaches)
{
	Result r = run_applet("syslogd", {});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out + r.err, "");
	ASSERT_TRUE(wait_for_log("syslogd started"));
	// Find it: our binary, in this test's mount namespace.
	std::string self_ns = std::filesystem::read_symlink("/proc/self/ns/mnt").string();
	pid_t pid = -1;
	for (const auto &e : std::filesystem::directory_iterator("/proc")) {
		std::string name = e.path().filename().string();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		// its arguments one by one: under qemu the list starts with the
		// emulator and the link's path, which may hold a "-n" of its own
		std::string cmd = read_file("/proc/" + name + "/cmdline");
		std::vector<std::string> args;
		for (size_t at = 0; at < cmd.size(); at = cmd.find('\0', at) + 1) {
			args.push_back(cmd.c_str() + at);
			if (cmd.find('\0', at) == std::string::npos)
				break;
		}
		std::error_code ec;
		auto ns = std::filesystem::read_symlink("/proc/" + name + "/ns/mnt", ec);
		if (!ec && ns.string() == self_ns && cmd.find("syslogd") != std::string::npos &&
		    std::find(args.begin(), args.end(), "-n") == args.end())
			pid = std::stoi(name);
	}
	ASSERT_GT(pid, 0);
	EXPECT_EQ(getsid(pid), pid);
	char target[64] = {};
	ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), target, 63), 0);
	EXPECT_STREQ(target, "/dev/null");
	memset(target, 0, sizeof(target));
	ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, 63), 0);
	EXPECT_STREQ(target, "/");
	EXPECT_EQ(lines_for({"<13>detached"}), (std::vector<std::string>{hostname() + " user.notice [5] detached"}));
	kill(pid, SIGTERM);
	EXPECT_TRUE(wait_for_log("syslogd exiting"));
}

} // namespace
