// The network address helpers. Name lookups only ever see a hosts and
// networks file of the test ("files" only, bound over /etc in a mount
// namespace of this test process): no resolver is asked.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <string>

#include "runner.h"
#include "unit.h"

using namespace tc_run;

namespace {

class NetAddress : public LibTest {
protected:
	void SetUp() override
	{
		LibTest::SetUp();
		// This acts on the test process itself, not on a child, so the binds hold for its
		// EXPECT_EXIT children too. A refusal fails the test instead of skipping it.
		ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
		// Without private propagation the binds below could spread to the machine's real /etc.
		ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
		hosts_ = scratch_.write("hosts", "127.0.0.1 localhost\n10.9.8.7 first-name\n10.1.1.1 host-one\n");
		write_bound("/etc/hosts", hosts_);
		write_bound("/etc/networks", scratch_.write("networks", "testnet 10.20.0.0\n"));
		write_bound("/etc/nsswitch.conf", scratch_.write("nsswitch.conf",
			"hosts: files\nnetworks: files\nservices: files\nprotocols: files\n"));
	}
	void write_bound(const char *target, const std::string &file)
	{
		// A failed ASSERT returns only from this helper, so SetUp goes on to the next bind; the
		// recorded fatal failure still keeps the test body from running.
		ASSERT_EQ(mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << ": " << strerror(errno);
	}
	Scratch scratch_;
	// Kept because a bind mount shows the same file: InetRresolve rewrites it in place and the
	// change appears in /etc/hosts.
	std::string hosts_;
};

std::string dotted(const net_address *a)
{
	// inet_ntoa returns a static buffer that its next call overwrites; the std::string takes a
	// copy.
	return inet_ntoa(a->address.sin.sin_addr);
}

TEST_F(NetAddress, HostTexts)
{
	struct Case {
		const char *text;
		bool dotted_only;
		const char *addr;
		// Host byte order. 514 is the default passed in, used only when the text has no port: an
		// explicit ":0" stays 0.
		int port;
	} const cases[] = {
		{"10.0.0.1:69", false, "10.0.0.1", 69},
		{"10.0.0.1", false, "10.0.0.1", 514},
		{"10.0.0.1", true, "10.0.0.1", 514},
		{"10.0.0.1:0", true, "10.0.0.1", 0},
		{"host-one:7", false, "10.1.1.1", 7},
		{"host-one", false, "10.1.1.1", 514},
	};
	for (const Case &c : cases) {
		net_address *a = c.dotted_only ? xdotted2sockaddr(c.text, 514) : xhost2sockaddr(c.text, 514);
		EXPECT_EQ(a->length, sizeof(struct sockaddr_in)) << c.text;
		EXPECT_EQ(a->address.sa.sa_family, AF_INET);
		EXPECT_EQ(dotted(a), c.addr) << c.text;
		EXPECT_EQ(ntohs(get_nport(&a->address.sa)), c.port) << c.text;
		free(a);
	}
}

TEST_F(NetAddress, BadHostTexts)
{
	applet_name = "net";
	// host-one is in the hosts file, so its failure in the dotted_only rows shows that no name is
	// looked up there. 65536 is one past the last port.
	struct Case {
		const char *text;
		bool dotted_only;
		const char *msg;
	} const cases[] = {
		{"host-one", true, "net: bad address 'host-one'\n"},
		{"host-one:69", true, "net: bad address 'host-one:69'\n"},
		{"no-such-host", false, "net: bad address 'no-such-host'\n"},
		{"10.0.0.1:65536", false, "net: number 65536 is not in 0..65535 range\n"},
		{"10.0.0.1:", false, "net: invalid number ''\n"},
	};
	for (const Case &c : cases) {
		EXPECT_EXIT(c.dotted_only ? xdotted2sockaddr(c.text, 1) : xhost2sockaddr(c.text, 1),
			    ::testing::ExitedWithCode(1), exact(c.msg))
			<< c.text;
	}
}

TEST_F(NetAddress, Ports)
{
	net_address *a = xhost2sockaddr("10.0.0.1", 1);
	set_nport(a, htons(4242));
	EXPECT_EQ(a->address.sin.sin_port, htons(4242));
	// Sixteen bytes with the family first, as in sockaddr, so the family can be read through the
	// cast; this one has no port and gives -1.
	struct sockaddr_un_like {
		sa_family_t family;
		char rest[14];
	} other = {AF_UNIX, {}};
	EXPECT_EQ(get_nport((struct sockaddr *)&other), -1);
	// With a foreign family set_nport must leave the bytes alone, so 4242 survives.
	a->address.sa.sa_family = AF_UNIX;
	set_nport(a, htons(1));
	EXPECT_EQ(a->address.sin.sin_port, htons(4242));
	free(a);

	struct Case {
		const char *text;
		unsigned port;
	} const cases[] = {
		{"69", 69},
		{"tftp", 69},
		{"70000", 99},
		{"no-such-service", 99},
		{nullptr, 99},
		{"0", 0},
		{"65535", 65535},
	};
	for (const Case &c : cases) {
		// An arbitrary marker: the lookup has to leave errno as it was, even when it falls back to
		// the default. "70000" is out of range and gives 99, while "0" is a real number and gives
		// 0.
		errno = 1234;
		EXPECT_EQ(tc_lookup_port(c.text, "udp", htons(99)), htons(c.port)) << (c.text ? c.text : "(none)");
		EXPECT_EQ(errno, 1234);
	}
}

TEST_F(NetAddress, SockaddrToDotted)
{
	net_address *a = xhost2sockaddr("192.168.1.254:80", 1);
	char *s = xmalloc_sockaddr2dotted_noport(&a->address.sa, a->length);
	EXPECT_STREQ(s, "192.168.1.254");
	free(s);
	// Three bytes cannot hold an IPv4 socket address, so the result is null.
	EXPECT_EQ(xmalloc_sockaddr2dotted_noport(&a->address.sa, 3), nullptr);
	free(a);
}

TEST_F(NetAddress, InetResolve)
{
	struct Case {
		const char *name;
		int hostfirst;
		// 0 for a host, 1 for a network or "default", -1 when the name is found as neither.
		// testnet and host-one are found with either value of hostfirst.
		int result;
		const char *addr;
	} const cases[] = {
		{"default", 1, 1, "0.0.0.0"},
		{"10.1.2.3", 1, 0, "10.1.2.3"},
		{"host-one", 1, 0, "10.1.1.1"},
		{"host-one", 0, 0, "10.1.1.1"},
		{"testnet", 0, 1, "10.20.0.0"},
		{"testnet", 1, 1, "10.20.0.0"},
		{"unknown-name", 1, -1, nullptr},
		{"unknown-name", 0, -1, nullptr},
	};
	for (const Case &c : cases) {
		struct sockaddr_in sin;
		// The filler makes sure that the AF_INET family and the port of 0 were written by the
		// call, which is checked for unknown names too.
		memset(&sin, 0xa5, sizeof(sin));
		EXPECT_EQ(INET_resolve(c.name, &sin, c.hostfirst), c.result) << c.name;
		EXPECT_EQ(sin.sin_family, AF_INET);
		EXPECT_EQ(sin.sin_port, 0);
		if (c.addr) {
			EXPECT_STREQ(inet_ntoa(sin.sin_addr), c.addr) << c.name;
		}
	}
}

TEST_F(NetAddress, InetRresolve)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	char name[64];
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0, 0xffffffff), 0);
	EXPECT_STREQ(name, "*");
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0x8000, 0xffffffff), 0);
	EXPECT_STREQ(name, "default");
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 1, 0xffffffff), 0);
	EXPECT_STREQ(name, "0.0.0.0");

	inet_aton("10.9.8.7", &sin.sin_addr);
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 1, 0xffffffff), 0);
	EXPECT_STREQ(name, "10.9.8.7");
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0x4000, 0xffffffff), 0);
	EXPECT_STREQ(name, "first-name");
	// Six bytes leave room for five characters and the terminating NUL, so "first-name" is cut to
	// "first".
	EXPECT_EQ(INET_rresolve(name, 6, &sin, 0x4000, 0xffffffff), 0);
	EXPECT_STREQ(name, "first");
	// The hosts file changes; the cached answer stays.
	{
		std::ofstream f(hosts_);
		f << "10.9.8.7 second-name\n";
	}
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0x4000, 0xffffffff), 0);
	EXPECT_STREQ(name, "first-name");
	// A network (no host bits outside the mask, both in network byte
	// order): the networks file.
	inet_aton("10.20.0.0", &sin.sin_addr);
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0, htonl(0xffff0000)), 0);
	EXPECT_STREQ(name, "testnet");
	// Unknown: the numeric form, cached too.
	inet_aton("10.77.0.1", &sin.sin_addr);
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0, htonl(0xffffff00)), 0);
	EXPECT_STREQ(name, "10.77.0.1");

	sin.sin_family = AF_UNIX;
	errno = 0;
	EXPECT_EQ(INET_rresolve(name, sizeof(name), &sin, 0, 0), -1);
	EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST_F(NetAddress, SocketHelpers)
{
	net_address *lsa;
	int fd = xsocket_type(&lsa, SOCK_DGRAM);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(lsa->length, 16u);
	EXPECT_EQ(lsa->address.sin.sin_family, AF_INET);
	EXPECT_EQ(lsa->address.sin.sin_addr.s_addr, htonl(INADDR_ANY));
	EXPECT_EQ(lsa->address.sin.sin_port, 0);
	EXPECT_EQ(setsockopt_reuseaddr(fd), 0);
	EXPECT_EQ(setsockopt_broadcast(fd), 0);
	int v = 0;
	socklen_t len = sizeof(v);
	getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, &len);
	EXPECT_EQ(v, 1);
	free(lsa);
	close(fd);

	EXPECT_EQ(xgethostbyname("host-one")->h_name, std::string("host-one"));
	applet_name = "net";
	EXPECT_EXIT(xgethostbyname("no-such-host"), ::testing::ExitedWithCode(1),
		    exact(std::string("net: no-such-host: ") + hstrerror(HOST_NOT_FOUND) + "\n"));

	// A port on loopback where nobody listens refuses the connection.
	// The port stays bound (without listen) while it is tried: freed, it
	// could be taken by another program, or become the connecting
	// socket's own port and connect to itself.
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int probe = socket(AF_INET, SOCK_STREAM, 0);
	// Port 0 lets the kernel choose a free one, and getsockname then reads it back into sin for
	// the connect.
	ASSERT_EQ(bind(probe, (struct sockaddr *)&sin, sizeof(sin)), 0) << strerror(errno);
	socklen_t sl = sizeof(sin);
	getsockname(probe, (struct sockaddr *)&sin, &sl);
	EXPECT_EXIT(xconnect(s, (struct sockaddr *)&sin, sizeof(sin)), ::testing::ExitedWithCode(1),
		    exact("net: cannot connect to remote host (127.0.0.1): " + sys(ECONNREFUSED) + "\n"));
	close(probe);
	close(s);
}

TEST_F(NetAddress, IcmpSocket)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a raw ICMP socket, and the change to an unprivileged user, need root";
	// Both checks run in children, so giving up root in the second leaves the test process as it
	// was. Statuses 3 and 0 there stay distinct from the expected 1.
	applet_name = "ping";
	// As root it opens; the ids are left as they were.
	EXPECT_EXIT(
		{
			int fd = create_icmp_socket();
			exit(fd >= 0 && getuid() == 0 ? 0 : 2);
		},
		::testing::ExitedWithCode(0), "");
	// Without the right to raw sockets: the hint to become root.
	EXPECT_EXIT(
		{
			if (setresuid(65534, 65534, 65534) < 0)
				exit(3);
			create_icmp_socket();
			exit(0);
		},
		::testing::ExitedWithCode(1), exact("ping: permission denied. (are you root?)\n"));
}

} // namespace
