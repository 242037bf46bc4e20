// Shared by the tests of inetd, login and telnetd. Every test runs in a
// mount and network namespace of its own: tmpfs over /dev (with a private
// devpts) and /var/log, the test's own account, host and name-service
// files bound over /etc, and only a loopback device. Servers are started
// by the test and stopped by it.
#pragma once

#include "../log/log_support.h"

#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <random>

namespace services {

using namespace logtest;
using namespace tc_run;

inline std::string hash_of(const char *method, const char *password)
{
	Result r = run({"mkpasswd", "-m", method, password});
	if (r.status != 0 || r.out.empty())
		return "";
	r.out.pop_back();
	return r.out;
}

// A TCP connection to 127.0.0.1 (or another address); -1 when refused.
inline int tcp_connect(int port, const char *addr = "127.0.0.1")
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	inet_pton(AF_INET, addr, &sin.sin_addr);
	if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline bool port_open(int port, const char *addr = "127.0.0.1")
{
	int fd = tcp_connect(port, addr);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// Everything the peer sends until it closes or the bound passes.
inline std::string read_all(int fd, size_t limit = 1 << 20, int timeout_ms = 20000)
{
	std::string r;
	char buf[4096];
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (r.size() < limit) {
		int left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		struct pollfd p = {fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, left) <= 0)
			break;
		ssize_t n = read(fd, buf, std::min(sizeof(buf), limit - r.size()));
		if (n <= 0)
			break;
		r.append(buf, n);
	}
	return r;
}

inline void send_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = write(fd, s.data() + off, s.size() - off);
		if (n <= 0)
			return;
		off += n;
	}
}

// A UDP exchange from a source port of our choosing (0: any): the reply,
// or "<none>".
inline std::string udp_ask(int port, const std::string &data, int source_port = 0, int timeout_ms = 3000)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(source_port);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	sin.sin_port = htons(port);
	sendto(fd, data.data(), data.size(), 0, (struct sockaddr *)&sin, sizeof(sin));
	std::string r = receive_datagram(fd, timeout_ms);
	close(fd);
	return r;
}

inline int count_fds(pid_t pid)
{
	int n = 0;
	if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
		while (struct dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

inline long rss_kb(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return atol(line.c_str() + 6);
	return -1;
}

// The children of a process (from /proc/PID/task/PID/children).
inline std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> r;
	std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	pid_t c;
	while (f >> c)
		r.push_back(c);
	return r;
}

// The command name, state and parent of a process; false when it is gone.
inline bool proc_stat(pid_t pid, std::string *comm, char *state, pid_t *ppid)
{
	std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t open = st.find('('), close = st.rfind(')');
	if (open == std::string::npos || close == std::string::npos || st.size() < close + 5)
		return false;
	*comm = st.substr(open + 1, close - open - 1);
	*state = st[close + 2];
	*ppid = atoi(st.c_str() + close + 4);
	return true;
}

// Running processes of this test (its descendants: the fixture makes the
// test the reaper of its orphans) whose command name is name. Zombies of
// that name left to the test are reaped on the way.
inline int count_processes(const std::string &name)
{
	int n = 0;
	DIR *d = opendir("/proc");
	while (struct dirent *e = readdir(d)) {
		if (!isdigit((unsigned char)e->d_name[0]))
			continue;
		pid_t pid = atoi(e->d_name), ppid;
		std::string comm;
		char state;
		if (!proc_stat(pid, &comm, &state, &ppid) || comm != name)
			continue;
		if (state == 'Z') {
			if (ppid == getpid())
				waitpid(pid, nullptr, WNOHANG);
			continue;
		}
		for (int depth = 0; depth < 64 && ppid > 1; depth++) {
			if (ppid == getpid()) {
				n++;
				break;
			}
			std::string c;
			char s;
			if (!proc_stat(ppid, &c, &s, &ppid))
				break;
		}
	}
	closedir(d);
	return n;
}

// The fixture: the log tests' namespaces, plus a private devpts, the
// test's /etc files, and a syslogd. Test users: alice (sha-512, password
// "secret"), bob (yescrypt, "hunter2"), carol (no password), dave
// (locked), root (sha-512, "rootpw"); their shell is our sh.
class ServicesTest : public LogTest {
protected:
	Scratch etc;
	std::string home;
	std::unique_ptr<Daemon> syslogd;

	void SetUp() override
	{
		if (getuid() != 0)
			GTEST_SKIP() << "needs root for namespaces";
		LogTest::SetUp();
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		ASSERT_EQ(mknod("/dev/tty", S_IFCHR | 0666, makedev(5, 0)), 0);
		chmod("/dev/tty", 0666);
		ASSERT_EQ(mkdir("/dev/pts", 0755), 0);
		ASSERT_EQ(mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620"), 0)
			<< strerror(errno);
		ASSERT_EQ(symlink("pts/ptmx", "/dev/ptmx"), 0);

		home = etc / "home";
		mkdir(home.c_str(), 0777);
		chmod(home.c_str(), 0777);
		std::string sh = applet_link("sh");
		std::string sha = hash_of("sha-512", "secret"), yes = hash_of("yescrypt", "hunter2"),
			    root = hash_of("sha-512", "rootpw");
		if (sha.empty() || yes.empty())
			GTEST_SKIP() << "mkpasswd (whois) is missing";
		etc.write("passwd", "root:x:0:0:root:" + home + ":" + sh + "\n"
				    "alice:x:1001:1001:Alice:" + home + ":" + sh + "\n"
				    "bob:x:1002:1002::" + home + ":" + sh + "\n"
				    "carol::1003:1003::" + home + ":" + sh + "\n"
				    "dave:x:1004:1004::" + home + ":" + sh + "\n"
				    "nobody:x:65534:65534::/:" + sh + "\n");
		etc.write("group", "root:x:0:\nalice:x:1001:\nbob:x:1002:\nstaff:x:50:alice\nnogroup:x:65534:\n");
		etc.write("shadow", "root:" + root + ":19000:0:99999:7:::\n"
				    "alice:" + sha + ":19000:0:99999:7:::\n"
				    "bob:" + yes + ":19000:0:99999:7:::\n"
				    "dave:!" + sha + ":19000:0:99999:7:::\n", 0600);
		// /etc becomes a tmpfs of links to the machine's files (bound
		// under our /dev tmpfs, where nothing removes them), except the
		// test's own files, so that tests can make and remove files there.
		ASSERT_EQ(mkdir("/dev/.etc", 0755), 0);
		ASSERT_EQ(mount("/etc", "/dev/.etc", nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
		ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0) << strerror(errno);
		const char *ours[] = {"passwd", "group", "shadow", "nsswitch.conf", "hosts", "securetty", "nologin",
				      "motd", "issue", "issue.net", "inetd.conf", "services", "profile"};
		DIR *d = opendir("/dev/.etc");
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n == "." || n == ".." || std::find(std::begin(ours), std::end(ours), n) != std::end(ours))
				continue;
			symlink(("/dev/.etc/" + n).c_str(), ("/etc/" + n).c_str());
		}
		closedir(d);
		put("/etc/passwd", read_file(etc / "passwd"));
		put("/etc/group", read_file(etc / "group"));
		put("/etc/shadow", read_file(etc / "shadow"), 0600);
		put("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\nservices: files\n");
		put("/etc/hosts", "127.0.0.1 localhost\n");
		put("/etc/services", read_file("/dev/.etc/services"));
		syslogd = start_syslogd();
	}

	// A file of the test's /etc (or any path the test owns).
	static void put(const std::string &path, const std::string &text, unsigned mode = 0644)
	{
		std::ofstream(path, std::ios::trunc) << text;
		chmod(path.c_str(), mode);
	}

	std::unique_ptr<Daemon> start_inetd(const std::string &conf_text, std::vector<std::string> args = {},
					    int probe_port = 0)
	{
		std::string conf = etc.write("inetd.conf." + std::to_string(confs_++), conf_text);
		args.insert(args.begin(), "-f");
		args.push_back(conf);
		auto d = std::make_unique<Daemon>("inetd", args);
		if (probe_port) {
			EXPECT_TRUE(wait_until([&] { return !d->alive() || port_open(probe_port); }) && d->alive())
				<< "inetd did not start: " << d->err();
		}
		return d;
	}

	// Rewrites the configuration that start_inetd wrote last.
	void rewrite_conf(const std::string &text) { etc.write("inetd.conf." + std::to_string(confs_ - 1), text); }

private:
	int confs_ = 0;
};

} // namespace services
