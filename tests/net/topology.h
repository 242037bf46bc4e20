// The network the ping, traceroute and tftp tests run on, made once per
// test program (each test process) by the suite fixture:
//
//   A a0 198.51.100.2 --- r0 198.51.100.1  R  br0 203.0.113.1 --+-- b0 203.0.113.2  B
//                                                               +-- c0 203.0.113.3  C
//
// R forwards and, like B, sends its ICMP errors without a rate limit.
// Nothing is linked to the machine's own network. The namespaces are named
// in a tmpfs over /run/netns that lives in the test's own mount namespace,
// where a test hosts file and "hosts: files" are bound over /etc as well,
// so that no name is ever looked up through the machine's resolver; when
// the test process ends, everything it made ends with it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"

namespace netdiag {

using namespace tc_run;

constexpr const char *addr_a = "198.51.100.2";
constexpr const char *addr_r = "198.51.100.1";
constexpr const char *addr_r_bridge = "203.0.113.1";
constexpr const char *addr_b = "203.0.113.2";
constexpr const char *addr_c = "203.0.113.3";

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

inline std::string ns_name(char which)
{
	return "netdiag" + std::to_string(getpid()) + which;
}

// argv run inside namespace A, R, B or C.
inline std::vector<std::string> in_ns(char which, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + ns_name(which)});
	return argv;
}

inline Result run_in(char which, const std::vector<std::string> &argv, const Options &opt = {})
{
	return run(in_ns(which, argv), opt);
}

// An applet run in a namespace; argv[0] is its plain name.
inline Result applet_in(char which, const std::string &applet, const std::vector<std::string> &args,
			Options opt = {})
{
	std::vector<std::string> argv{applet_link(applet)};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_in(which, argv, opt);
}

// A shell script run in a namespace; its output, or a failure.
inline std::string sh_in(char which, const std::string &script)
{
	Result r = run_in(which, {"sh", "-ec", script});
	EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
	return r.out;
}

// nftables rules for one namespace, in nft -f syntax.
inline void nft_in(char which, const std::string &rules)
{
	Options o;
	o.input = rules;
	Result r = run_in(which, {"nft", "-f", "-"}, o);
	EXPECT_EQ(r.status, 0) << rules << "\n" << r.err;
}

// The packets a named counter of table "t" has seen.
inline long nft_counter(char which, const std::string &name)
{
	Result r = run_in(which, {"nft", "list", "counter", "inet", "t", name});
	std::smatch m;
	static const std::regex packets("packets ([0-9]+)");
	if (!std::regex_search(r.out, m, packets))
		return -1;
	return std::stol(m[1]);
}

// A program in the background in a namespace. With own_pids it runs in a
// PID namespace of its own, so that stopping it (or the end of the test
// process, which kills it through the parent-death signal) ends everything
// it started; else the pid is the program's own (sh -c "exec ...").
class Background {
public:
	Background(char which, const std::vector<std::string> &argv, bool own_pids = true)
	{
		out_path_ = scratch_ / "out";
		err_path_ = scratch_ / "err";
		std::vector<std::string> full =
			in_ns(which, own_pids ? std::vector<std::string>{"unshare", "--pid", "--fork", "--kill-child", "--"}
					      : std::vector<std::string>{});
		full.insert(full.end(), argv.begin(), argv.end());
		pid_ = fork();
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			int in = open("/dev/null", O_RDONLY);
			int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(in, 0);
			dup2(out, 1);
			dup2(err, 2);
			for (int fd = 3; fd < 1024; fd++)
				close(fd);
			std::vector<char *> args;
			for (const std::string &a : full)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execvp(args[0], args.data());
			_exit(127);
		}
	}
	~Background() { stop(); }
	Background(const Background &) = delete;
	Background &operator=(const Background &) = delete;

	pid_t pid() const { return pid_; }
	bool alive()
	{
		if (pid_ <= 0)
			return false;
		int st;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			pid_ = -1;
			return false;
		}
		return true;
	}
	// The exit status after the program ended by itself, -1 at the bound.
	int wait_exit(int timeout_ms = 30000)
	{
		wait_until([&] { return !alive(); }, timeout_ms);
		return pid_ > 0 ? -1 : status_;
	}
	void stop()
	{
		if (alive()) {
			kill(pid_, SIGKILL);
			wait_until([&] { return !alive(); }, 10000);
		}
	}
	std::string out() const { return read_file(out_path_); }
	std::string err() const { return read_file(err_path_); }

private:
	Scratch scratch_;
	std::string out_path_, err_path_;
	pid_t pid_ = -1;
	int status_ = -1;
};

// True when a UDP socket of the namespace's processes is bound to the
// port (as /proc/net/udp of that namespace shows it).
inline bool udp_port_bound(char which, int port)
{
	char hex[8];
	snprintf(hex, sizeof hex, ":%04X ", port);
	return run_in(which, {"cat", "/proc/net/udp"}).out.find(hex) != std::string::npos;
}

// Round-trip times as "T ms", so that outputs compare.
inline std::string no_times(const std::string &text)
{
	static const std::regex times("[0-9]+\\.[0-9]+(/[0-9]+\\.[0-9]+)* ms");
	return std::regex_replace(text, times, "T ms");
}

// A set-user-id root copy of the binary in the directory, with a link
// named after the applet; the link's path.
inline std::string setuid_copy(const Scratch &dir, const std::string &applet)
{
	std::string copy = dir / "toolcase";
	Result r = run({"cp", binary(), copy});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(chown(copy.c_str(), 0, 0), 0);
	EXPECT_EQ(chmod(copy.c_str(), 04755), 0);
	std::string link = dir / applet;
	EXPECT_EQ(symlink("toolcase", link.c_str()), 0);
	return link;
}

// argv run as nobody, in a namespace.
inline std::vector<std::string> as_nobody(char which, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
	return in_ns(which, argv);
}

// The suite fixture: the namespaces, once per test process.
class TopologyTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// the mount namespace and the databases: once per process
		if (!etc_) {
			ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
			ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
			etc_ = new Scratch;
			etc_->write("nsswitch.conf", "hosts: files\nnetworks: files\nprotocols: files\nservices: files\n");
			etc_->write("hosts", "127.0.0.1 localhost\n");
			etc_->write("resolv.conf", "nameserver 127.0.0.1\n");
			for (const char *f : etc_files) {
				std::string target = std::string("/etc/") + f;
				ASSERT_EQ(mount((*etc_ / f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
					<< target << ": " << strerror(errno);
			}
			atexit(release_etc);
			mkdir("/run/netns", 0755);
		}
		ASSERT_EQ(mount("tmpfs", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0)
			<< strerror(errno);

		std::string a = ns_name('a'), r = ns_name('r'), b = ns_name('b'), c = ns_name('c');
		std::string script =
			"for n in " + a + " " + r + " " + b + " " + c + "; do ip netns add $n; ip -n $n link set lo up; done\n"
			"ip -n " + a + " link add a0 type veth peer name r0 netns " + r + "\n"
			"ip -n " + b + " link add b0 type veth peer name rb netns " + r + "\n"
			"ip -n " + c + " link add c0 type veth peer name rc netns " + r + "\n"
			"ip -n " + r + " link add br0 type bridge\n"
			"ip -n " + r + " link set rb master br0\n"
			"ip -n " + r + " link set rc master br0\n"
			"for l in r0 rb rc br0; do ip -n " + r + " link set $l up; done\n"
			"ip -n " + a + " link set a0 up\n"
			"ip -n " + b + " link set b0 up\n"
			"ip -n " + c + " link set c0 up\n"
			"ip -n " + a + " addr add " + addr_a + "/24 dev a0\n"
			"ip -n " + r + " addr add " + addr_r + "/24 dev r0\n"
			"ip -n " + r + " addr add " + addr_r_bridge + "/24 dev br0\n"
			"ip -n " + b + " addr add " + addr_b + "/24 dev b0\n"
			"ip -n " + c + " addr add " + addr_c + "/24 dev c0\n"
			"ip -n " + a + " route add default via " + addr_r + "\n"
			"ip -n " + b + " route add default via " + addr_r_bridge + "\n"
			"ip -n " + c + " route add default via " + addr_r_bridge + "\n"
			"nsenter --net=/run/netns/" + r + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'\n"
			// no rate limit on the errors R and B send, neither per host
			// nor the machine's burst limit (which only counts the types
			// of the mask)
			"for n in " + r + " " + b + "; do nsenter --net=/run/netns/$n sh -c "
			"'echo 0 > /proc/sys/net/ipv4/icmp_ratelimit; echo 0 > /proc/sys/net/ipv4/icmp_ratemask'; done\n";
		Result res = run({"sh", "-ec", script});
		ASSERT_EQ(res.status, 0) << res.err;
		up_ = true;
		used_ = false;
	}

	static void TearDownTestSuite()
	{
		if (up_) {
			for (char w : {'a', 'r', 'b', 'c'})
				run({"ip", "netns", "del", ns_name(w)});
			up_ = false;
		}
		umount2("/run/netns", MNT_DETACH);
	}

	void SetUp() override
	{
		if (!up_)
			GTEST_SKIP() << "no topology";
		// what an earlier test of this process changed
		if (used_) {
			std::string script;
			for (char w : {'a', 'r', 'b', 'c'})
				script += "nsenter --net=/run/netns/" + ns_name(w) + " nft flush ruleset\n";
			script += "for l in rb rc br0; do ip -n " + ns_name('r') + " link set $l mtu 1500; done\n"
				  "nsenter --net=/run/netns/" + ns_name('b') +
				  " sh -c 'echo 0 > /proc/sys/net/ipv4/icmp_echo_ignore_all'\n";
			Result res = run({"sh", "-ec", script});
			ASSERT_EQ(res.status, 0) << res.err;
		}
		used_ = true;
	}

	static void release_etc()
	{
		for (const char *f : etc_files)
			umount2((std::string("/etc/") + f).c_str(), MNT_DETACH);
		delete etc_;
		etc_ = nullptr;
	}

	static constexpr const char *etc_files[] = {"nsswitch.conf", "hosts", "resolv.conf"};
	static inline bool used_ = false;
	static inline bool up_ = false;
	static inline Scratch *etc_ = nullptr;
};

} // namespace netdiag
