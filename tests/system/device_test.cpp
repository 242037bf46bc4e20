// The whole device: the installed root filesystem booted as ./do run boots
// it (system/boot.sh: init as process 1 of new PID, mount, UTS and network
// namespaces), with its own inittab, start-up script and services. Debian's
// telnet client, in a network namespace of the test's own joined to the
// device's by a veth pair, logs in and works through the applets; then
// the device powers off and nothing of it is left. device.py drives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>

#include "runner.h"

using namespace tc_run;

namespace {

const std::string tests_dir = TC_TESTS_SOURCE_DIR "/system";
const std::string src_dir = TC_TESTS_SOURCE_DIR "/..";

struct Device {
	Scratch dir;
	std::string password;

	Device()
	{
		const std::string &bin = binary();
		Result r = run({"sh", tests_dir + "/make_root.sh", dir.path(), bin.substr(0, bin.rfind('/')), src_dir});
		if (r.status != 0)
			ADD_FAILURE() << "make_root.sh: " << r.err;
		run({"mkdir", "-p", dir / "sys", dir / "var", dir / "root"});
		// a password of this run only, as ./do install makes one
		std::random_device rd;
		password = "pw" + std::to_string(rd()) + std::to_string(rd());
		Result h = run({"mkpasswd", "-m", "sha-512", "--stdin"}, {.input = password + "\n"});
		std::string hash = h.out.substr(0, h.out.find('\n'));
		dir.write("etc/shadow", "root:" + hash + ":1::::::\nnobody:*:1::::::\n", 0600);
	}

	// Boots, runs the session script, and hands back device.py's report.
	Result boot(const std::string &session) const
	{
		std::string script = "password = '" + password + "'\n" + session;
		std::string scale = binary_is_mips() ? "4" : "1";
		return run({"python3", tests_dir + "/device.py", dir.path(), src_dir + "/system/boot.sh", scale, script},
			   {.timeout_ms = binary_is_mips() ? 120000 : 60000});
	}
};

bool can_boot()
{
	return getuid() == 0 && have_program("telnet") && have_program("mkpasswd") && have_program("ip");
}

// The log-in of every session: root, with the password of the run.
const char login[] = R"(
c = telnet()
c.send('root\r')
want(c, 'Password: ')
c.send(password + '\r')
want(c, 'Welcome to the Toolcase device')
want(c, '# ')
)";

// Powers off from the session; the telnet connection ends with the device.
const char power_off[] = R"(
c.send('poweroff\r')
if c.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=30 * scale) != 0:
    fail('the session outlived poweroff')
wait_end(30)
print('shutdown entry:', "tty '': '/bin/umount'" in open(root + '/run/init.log').read())
print('killed all:', 'Sending SIGKILL to all processes' in console())
)";

TEST(Device, TelnetSessionThroughTheApplets)
{
	if (!can_boot())
		GTEST_SKIP() << "needs root, Debian's telnet, mkpasswd and ip";
	Device d;
	// an archive made by GNU tar, for the device to unpack
	run({"mkdir", "-p", d.dir / "pkg/sub"});
	d.dir.write("pkg/hello.txt", "hello from GNU tar\n");
	d.dir.write("pkg/sub/deep.txt", "deep\n");
	ASSERT_EQ(run({"tar", "-C", d.dir.path(), "-czf", d.dir / "root/pkg.tgz", "pkg"}).status, 0);
	run({"rm", "-rf", d.dir / "pkg"});
	std::string session = std::string(login) + R"(
c.send('cd /tmp && cp /etc/motd m && ls -l m | while read mode rest; do echo mode-$mode; done\r')
want(c, 'mode--rw')
c.send('tar -xzf /root/pkg.tgz && cat pkg/hello.txt && ls pkg/sub\r')
want(c, 'hello from GNU tar')
want(c, 'deep.txt')
c.send('ps\r')
want(c, 'klogd')
want(c, 'syslogd')
want(c, 'inetd')
# klogd reads the FIFO that stands in for the kernel's log here
with open('/proc/%d/root/dev/.kernel-log' % dev_pid, 'w') as f:
    f.write('<4>kernel-mark-42\n')
wait_log('kern.warn [4] kernel: kernel-mark-42')
print('kernel line logged')
)";
	session += R"(
want(c, '# ')
c.send('logger -p local3.warning -t devtest mark-$((6*7)); sleep 1; cat /var/log/messages\r')
want(c, r'toolcase local3\.warn \[4\] devtest: mark-42')
print('logged with facility and host name')
)";
	session += R"(
# syslogd and inetd killed: init's respawn entries bring them back
def kill_one(name, entry, n):
    c.send('ps | while read pid user rest; do case $rest in *%s*) kill $pid;; esac; done\r' % name)
    wait_file('run/init.log', "tty '': '%s'" % entry, n + 1, 10)
kill_one('syslogd', '/sbin/syslogd', 1)
kill_one('inetd', '/etc/init.d/inetd', 1)
c2 = telnet()
c2.close(force=True)
print('respawned syslogd and inetd')
c.send('logger -p daemon.notice again-$((2*3))\r')
wait_file('run/init.log', 'Scheduling it for restart', 2, 10)
c.send('cat /var/log/messages\r')
want(c, r'toolcase daemon\.notice \[5\] root: again-6')
c.send('vi /tmp/v.txt\r')
want(c, '~')
c.send('ione two\x1b0cwthree\x1b:wq\r')
want(c, '# ')
c.send('while read l; do echo vi-$l; done < /tmp/v.txt\r')
want(c, 'vi-three two')
c.send('ping -c 1 198.51.100.1\r')
want(c, '1 packets received')
c.send('mkdir -p /tmp/mnt && mount -t tmpfs -o size=64k tmpfs /tmp/mnt && cat /proc/mounts\r')
want(c, 'tmpfs /tmp/mnt tmpfs')
)";
	session += power_off;
	Result r = d.boot(session);
	EXPECT_NE(r.out.find("DEVICE OK"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("logged with facility and host name"), std::string::npos);
	EXPECT_NE(r.out.find("kernel line logged"), std::string::npos);
	EXPECT_NE(r.out.find("shutdown entry: True"), std::string::npos);
	EXPECT_NE(r.out.find("killed all: True"), std::string::npos);
	EXPECT_NE(r.out.find("respawned syslogd and inetd"), std::string::npos);
	EXPECT_NE(r.out.find("rcS: system started"), std::string::npos);
	EXPECT_NE(r.out.find("Please press Enter to activate this console."), std::string::npos);
}

// A broken line in each of the device's files is reported and skipped;
// the device boots all the same, and telnet logs in.
TEST(Device, BrokenLinesAreReportedAndSkipped)
{
	if (!can_boot())
		GTEST_SKIP() << "needs root, Debian's telnet, mkpasswd and ip";
	Device d;
	std::string inittab = d.dir.read("etc/inittab");
	d.dir.write("etc/inittab", "this is no entry\n::bogus:/bin/true\n" + inittab);
	std::string rcs = d.dir.read("etc/init.d/rcS");
	rcs.insert(rcs.find("mount -a"), "no-such-command --now\n");
	d.dir.write("etc/init.d/rcS", rcs, 0755);
	d.dir.write("etc/fstab", d.dir.read("etc/fstab") + "tmpfs /no/such/dir tmpfs defaults 0 0\n");
	d.dir.write("etc/inetd.conf", "nosuch stream tcp nowait root internal\n" + d.dir.read("etc/inetd.conf"));
	Result r = d.boot(std::string(login) + R"(
c.send('echo up-$((40+2))\r')
want(c, 'up-42')
# inetd's first reading of its file, reported in the log
wait_log('internal service nosuch unknown')
c.send('cat /var/log/messages\r')
want(c, 'nosuch')
)" + power_off);
	EXPECT_NE(r.out.find("DEVICE OK"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("Bad inittab entry: this is no entry"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Bad inittab entry: ::bogus:/bin/true"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("no-such-command: not found"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("/no/such/dir"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Please press Enter to activate this console."), std::string::npos);
}

} // namespace
