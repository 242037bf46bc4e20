// Shared by the logging tests: every test runs in a mount and network
// namespace of its own, with tmpfs over /dev and /var/log (so syslogd's
// /dev/log is the test's, never the machine's) and only a loopback device.
// Daemons run in the foreground and are stopped by the test.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"

namespace logtest {

using namespace tc_run;

inline bool wait_until(const std::function<bool()> &ready, int timeout_ms = 20000)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!ready()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

inline std::string hostname()
{
	char h[65] = {};
	gethostname(h, 64);
	std::string s = h;
	return s.substr(0, s.find('.'));
}

inline std::string user_name()
{
	struct passwd *pw = getpwuid(geteuid());
	return pw ? pw->pw_name : std::to_string(geteuid());
}

inline bool is_socket(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A daemon started in the background with its standard output and error
// in files; stopped (SIGTERM, then SIGKILL after a bound) at the end.
class Daemon {
public:
	// An applet name, or the path of another program.
	Daemon(const std::string &applet, const std::vector<std::string> &args)
	{
		std::string link = applet[0] == '/' ? applet : applet_link(applet);
		out_path_ = scratch_ / "out";
		err_path_ = scratch_ / "err";
		pid_ = fork();
		if (pid_ == 0) {
			int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int in = open("/dev/null", O_RDONLY);
			dup2(in, 0);
			dup2(out, 1);
			dup2(err, 2);
			// Nothing of the test's own (its listening sockets) leaks in.
			for (int fd = 3; fd < 1024; fd++)
				close(fd);
			std::vector<char *> argv;
			argv.push_back(const_cast<char *>(applet.c_str()));
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(link.c_str(), argv.data());
			_exit(127);
		}
	}
	~Daemon() { stop(); }
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	pid_t pid() const { return pid_; }
	bool alive()
	{
		if (pid_ <= 0)
			return false;
		int st;
		pid_t r = waitpid(pid_, &st, WNOHANG);
		if (r == pid_) {
			status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			pid_ = -1;
			return false;
		}
		return true;
	}
	// Sends SIGTERM and returns the exit status (128 + signal when killed).
	int stop(int sig = SIGTERM)
	{
		if (!alive())
			return status_;
		kill(pid_, sig);
		if (!wait_until([&] { return !alive(); }, 20000)) {
			kill(pid_, SIGKILL);
			wait_until([&] { return !alive(); }, 5000);
		}
		return status_;
	}
	int wait_exit(int timeout_ms = 20000)
	{
		wait_until([&] { return !alive(); }, timeout_ms);
		return status_;
	}
	std::string out() const { return read_file(out_path_); }
	std::string err() const { return read_file(err_path_); }

private:
	Scratch scratch_;
	std::string out_path_, err_path_;
	pid_t pid_ = -1;
	int status_ = -1;
};

inline void send_datagram(const std::string &data, const std::string &path = "/dev/log")
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
	ssize_t n = sendto(fd, data.data(), data.size(), 0, (struct sockaddr *)&sun, sizeof(sun));
	EXPECT_EQ(n, (ssize_t)data.size()) << strerror(errno);
	close(fd);
}

// The lines of a log file, without their "\r\n"; a last line without its
// ending is returned with a "<unterminated>" mark.
inline std::vector<std::string> log_lines(const std::string &path = "/var/log/messages")
{
	std::string text = read_file(path);
	std::vector<std::string> lines;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find("\r\n", pos);
		if (end == std::string::npos) {
			lines.push_back("<unterminated>" + text.substr(pos));
			break;
		}
		lines.push_back(text.substr(pos, end - pos));
		pos = end + 2;
	}
	return lines;
}

// True when the line starts with a time stamp as syslogd writes it:
// "YYYY-MM-DD hh:mm:ss ".
inline bool has_stamp(const std::string &line)
{
	static const char shape[] = "dddd-dd-dd dd:dd:dd ";
	if (line.size() < 20)
		return false;
	for (size_t i = 0; i < 20; i++) {
		if (shape[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i])
			return false;
	}
	return true;
}

// The lines of the file after their time stamps; lines without one are
// kept whole behind a "<no stamp>" mark.
inline std::vector<std::string> unstamped(const std::string &path = "/var/log/messages")
{
	std::vector<std::string> r;
	for (const std::string &l : log_lines(path))
		r.push_back(has_stamp(l) ? l.substr(20) : "<no stamp>" + l);
	return r;
}

inline bool file_has(const std::string &path, const std::string &text)
{
	return read_file(path).find(text) != std::string::npos;
}

// Waits until the log holds the text; true when it does.
inline bool wait_for_log(const std::string &text, const std::string &path = "/var/log/messages",
			 int timeout_ms = 20000)
{
	return wait_until([&] { return file_has(path, text); }, timeout_ms);
}

// The fixture: namespaces, tmpfs and the device nodes the tests need.
class LogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << strerror(errno);
		ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
		ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755"), 0) << strerror(errno);
		ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0);
		struct Node {
			const char *path;
			int minor;
		} const nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8},
				   {"/dev/urandom", 9}, {"/dev/kmsg", 11}};
		for (const Node &n : nodes) {
			ASSERT_EQ(mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)), 0) << n.path;
			chmod(n.path, 0666);
		}
		// The loopback device of the new network namespace starts down.
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct ifreq ifr = {};
		strcpy(ifr.ifr_name, "lo");
		ioctl(fd, SIOCGIFFLAGS, &ifr);
		ifr.ifr_flags |= IFF_UP;
		ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << strerror(errno);
		close(fd);
	}

	// syslogd in the foreground, ready when its socket exists and, with
	// local logging, its first line is written.
	std::unique_ptr<Daemon> start_syslogd(std::vector<std::string> args = {},
					      bool local = true,
					      const std::string &log = "/var/log/messages")
	{
		args.insert(args.begin(), "-n");
		auto d = std::make_unique<Daemon>("syslogd", args);
		bool ready = wait_until([&] {
			return !d->alive() || (is_socket("/dev/log") && (!local || file_has(log, "syslogd started")));
		});
		EXPECT_TRUE(ready && d->alive()) << "syslogd did not start: " << d->err();
		return d;
	}
};

// A UDP socket on 127.0.0.1 (port 0: any); returns the port.
inline int udp_listener(int *port, int want = 0)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(want);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(bind(fd, (struct sockaddr *)&sin, sizeof(sin)), 0) << strerror(errno);
	socklen_t len = sizeof(sin);
	getsockname(fd, (struct sockaddr *)&sin, &len);
	*port = ntohs(sin.sin_port);
	return fd;
}

// One datagram, or "<none>" after the bound.
inline std::string receive_datagram(int fd, int timeout_ms = 20000)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return "<none>";
	char buf[70000];
	ssize_t n = recv(fd, buf, sizeof(buf), 0);
	return n < 0 ? "<error>" : std::string(buf, n);
}

} // namespace logtest
