// Shared by the interface, route, ARP and VLAN tests: every test runs in a
// network and mount namespace of its own (ctest runs each case in its own
// process), so the interfaces, routes and neighbours it makes vanish with
// it, also when it fails. Name lookups see only a hosts and networks file
// of the test: no resolver is ever asked. A peer namespace, held by a child
// that dies with the test, is the far end of the veth pairs.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"

namespace netcfg {

using namespace tc_run;

// The lines of a text, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> r;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		r.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	return r;
}

inline std::string trim(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

class NetNs : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0 || !have_program("ip") || !have_program("nsenter"))
			GTEST_SKIP() << "needs root, ip and nsenter";
		saved_mnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
		saved_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << strerror(errno);
		ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
		ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0) << strerror(errno);
		// a sysfs of this network namespace: /sys/class/net shows our devices
		ASSERT_EQ(mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0) << strerror(errno);
		bind(scratch_.write("nsswitch.conf", "hosts: files\nnetworks: files\n"), "/etc/nsswitch.conf");
		bind(scratch_.write("hosts", "127.0.0.1 localhost\n198.51.100.2 netcfg-peer\n"), "/etc/hosts");
		bind(scratch_.write("networks", "netcfg-net 203.0.113.0\n"), "/etc/networks");
		// No IPv6 chatter: the counters stay what the test sends.
		write_sys("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
		write_sys("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
		ASSERT_EQ(sh("ip link set lo up").status, 0);
	}

	void TearDown() override
	{
		if (peer_ > 0) {
			kill(peer_, SIGKILL);
			waitpid(peer_, nullptr, 0);
		}
		// back to the namespaces we came from, for the next test of this
		// process; the test's own vanish with their last user
		if (saved_mnt_ >= 0) {
			EXPECT_EQ(setns(saved_mnt_, CLONE_NEWNS), 0) << strerror(errno);
			close(saved_mnt_);
		}
		if (saved_net_ >= 0) {
			EXPECT_EQ(setns(saved_net_, CLONE_NEWNET), 0) << strerror(errno);
			close(saved_net_);
		}
	}

	void bind(const std::string &file, const char *target)
	{
		ASSERT_EQ(mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << ": " << strerror(errno);
	}

	static void write_sys(const char *path, const char *value)
	{
		int fd = open(path, O_WRONLY);
		if (fd >= 0) {
			(void)!write(fd, value, strlen(value));
			close(fd);
		}
	}

	// A command of sh in our namespace.
	static Result sh(const std::string &cmd)
	{
		return run({"sh", "-c", cmd});
	}

	// The peer namespace: a child that waits in a network namespace of its
	// own and dies with this process.
	pid_t peer()
	{
		if (peer_ > 0)
			return peer_;
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		pid_t parent = getpid();
		peer_ = fork();
		if (peer_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent || unshare(CLONE_NEWNET) != 0)
				_exit(1);
			(void)!write(p[1], "x", 1);
			for (;;)
				pause();
		}
		close(p[1]);
		char c;
		EXPECT_EQ(read(p[0], &c, 1), 1) << "the peer namespace did not start";
		close(p[0]);
		return peer_;
	}

	// A command of sh in the peer namespace.
	Result in_peer(const std::string &cmd)
	{
		return run({"nsenter", "--net=/proc/" + std::to_string(peer()) + "/ns/net", "sh", "-c", cmd});
	}

	// netcfg0 here, 198.51.100.1/24 when addressed, joined to netcfg1 in
	// the peer namespace, 198.51.100.2/24, up.
	void make_link(bool address = true)
	{
		std::string pid = std::to_string(peer());
		ASSERT_EQ(sh("ip link add netcfg0 address 02:00:00:00:00:01 type veth peer name netcfg1 address "
			     "02:00:00:00:00:02 netns " + pid).status, 0);
		Result r = in_peer("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; ip link set lo up && "
				   "ip addr add 198.51.100.2/24 dev netcfg1 && ip link set netcfg1 up");
		ASSERT_EQ(r.status, 0) << r.err;
		if (address) {
			ASSERT_EQ(sh("ip addr add 198.51.100.1/24 brd + dev netcfg0 && ip link set netcfg0 up").status, 0);
			// the kernel marks the link running a moment later
			ASSERT_TRUE(wait_for([] { return sys_net("netcfg0", "operstate") == "up"; }));
		}
	}

	// Polls until the condition holds; false after ten seconds.
	template <class F> static bool wait_for(F ready)
	{
		for (int i = 0; i < 2000; i++) {
			if (ready())
				return true;
			usleep(5000);
		}
		return false;
	}

	// Traffic from us to the peer, so that counters and the neighbour
	// table have something in them.
	void ping_peer(int count = 2)
	{
		Result r = sh("ping -n -q -c " + std::to_string(count) + " -i 0.01 -W 5 198.51.100.2");
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}

	static std::string sys_net(const std::string &dev, const std::string &file)
	{
		return trim(read_file("/sys/class/net/" + dev + "/" + file));
	}

	static unsigned flags_of(const std::string &dev)
	{
		return std::stoul(sys_net(dev, "flags"), nullptr, 16);
	}

	// The usage text of an applet, as tc_show_usage prints it.
	static std::string usage_of(const std::string &applet)
	{
		return run_applet(applet, {"--help"}).err;
	}

	Scratch scratch_;
	pid_t peer_ = -1;
	int saved_mnt_ = -1, saved_net_ = -1;
};

} // namespace netcfg
