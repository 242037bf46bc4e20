// init, halt, poweroff and reboot, booted for real: init is process 1 of
// new PID and mount namespaces, chrooted into a root laid out by the
// install, its console a pseudo-terminal that console.py drives. The
// kernel's reboot call there ends only the namespace (halt and power-off
// as by SIGINT, restart as by SIGHUP); boot_ns.sh refuses to start
// anything unless it is process 1 of a new PID namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "runner.h"

using namespace tc_run;

namespace {

const std::string tests_dir = TC_TESTS_SOURCE_DIR "/system";

std::string build_dir()
{
	const std::string &bin = binary();
	return bin.substr(0, bin.rfind('/'));
}

std::string json(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out += c;
		}
	}
	return out + "\"";
}

// The steps of console.py, written as C++ calls.
struct Script {
	std::vector<std::string> steps;
	// qemu makes every program start slowly
	int slow = binary_is_mips() ? 4 : 1;

	Script &expect(const std::string &text, int seconds = 10)
	{
		steps.push_back("[\"expect\"," + json(text) + "," + std::to_string(seconds * slow) + "]");
		return *this;
	}
	Script &send(const std::string &text)
	{
		steps.push_back("[\"send\"," + json(text) + "]");
		return *this;
	}
	Script &file(const std::string &path, const std::string &text, int seconds = 10)
	{
		steps.push_back("[\"file\"," + json(path) + "," + json(text) + "," +
				std::to_string(seconds * slow) + "]");
		return *this;
	}
	Script &absent(const std::string &path, const std::string &text)
	{
		steps.push_back("[\"absent\"," + json(path) + "," + json(text) + "]");
		return *this;
	}
	Script &count(const std::string &path, const std::string &text, int n)
	{
		steps.push_back("[\"count\"," + json(path) + "," + json(text) + "," + std::to_string(n) + "]");
		return *this;
	}
	Script &atleast(const std::string &path, const std::string &text, int n, int seconds = 10)
	{
		steps.push_back("[\"atleast\"," + json(path) + "," + json(text) + "," + std::to_string(n) + "," +
				std::to_string(seconds * slow) + "]");
		return *this;
	}
	// until the file holds the text n times more than when the step began
	Script &more(const std::string &path, const std::string &text, int n, int seconds = 10)
	{
		steps.push_back("[\"more\"," + json(path) + "," + json(text) + "," + std::to_string(n) + "," +
				std::to_string(seconds * slow) + "]");
		return *this;
	}
	// until init sits in its stop, waiting for SIGCONT
	Script &suspended(int seconds = 10)
	{
		steps.push_back("[\"suspended\"," + std::to_string(seconds * slow) + "]");
		return *this;
	}
	// until the signal has reached init and waits there unhandled
	Script &pending(const std::string &name, int seconds = 10)
	{
		steps.push_back("[\"pending\"," + json(name) + "," + std::to_string(seconds * slow) + "]");
		return *this;
	}
	Script &write(const std::string &path, const std::string &text)
	{
		steps.push_back("[\"write\"," + json(path) + "," + json(text) + "]");
		return *this;
	}
	Script &signal(const std::string &name)
	{
		steps.push_back("[\"signal\"," + json(name) + "]");
		return *this;
	}
	Script &end(int seconds = 20)
	{
		steps.push_back("[\"end\"," + std::to_string(seconds * slow) + "]");
		return *this;
	}
	std::string text() const
	{
		std::string s = "[";
		for (size_t i = 0; i < steps.size(); i++)
			s += (i ? "," : "") + steps[i];
		return s + "]";
	}
};

struct Boot {
	std::string console;
	int status = -1;
	std::string failure; // empty when every step passed
	std::string raw;
};

// A root filesystem as the install lays it out, with an inittab of the
// test's own (none when empty).
struct Root {
	Scratch dir;

	explicit Root(const std::string &inittab)
	{
		Result r = run({"sh", tests_dir + "/make_root.sh", dir.path(), build_dir(),
				TC_TESTS_SOURCE_DIR "/.."});
		if (r.status != 0)
			ADD_FAILURE() << "make_root.sh: " << r.err;
		// a shutdown here must never try to unmount the machine's
		// filesystems, whatever table is in use
		unlink((dir / "bin/umount").c_str());
		unlink((dir / "sbin/umount").c_str());
		if (inittab.empty())
			unlink((dir / "etc/inittab").c_str());
		else
			dir.write("etc/inittab", inittab);
	}
	std::string path() const { return dir.path(); }
	std::string read(const std::string &name) const { return dir.read(name); }
	void write(const std::string &name, const std::string &content, unsigned mode = 0644) const
	{
		dir.write(name, content, mode);
	}

	Boot boot(const Script &script, const std::vector<std::string> &init_args = {}) const
	{
		std::vector<std::string> argv{"python3", tests_dir + "/console.py", path(),
					      tests_dir + "/boot_ns.sh", script.text()};
		argv.insert(argv.end(), init_args.begin(), init_args.end());
		Options opt;
		opt.timeout_ms = 110000;
		Result r = run(argv, opt);
		Boot b;
		b.raw = r.out + r.err;
		size_t start = r.out.find("--- console\n");
		size_t stop = r.out.rfind("\n--- end\n");
		if (start != std::string::npos && stop != std::string::npos)
			b.console = r.out.substr(start + 12, stop - start - 12);
		size_t st = r.out.rfind("status ");
		if (st != std::string::npos)
			b.status = atoi(r.out.c_str() + st + 7);
		size_t f = r.out.find("step ");
		if (r.status != 0)
			b.failure = f != std::string::npos ? r.out.substr(f)
							   : "console.py: status " + std::to_string(r.status) +
								     (r.signaled ? " (a signal)" : "") + ": " + b.raw;
		return b;
	}
};

int count(const std::string &haystack, const std::string &needle)
{
	int n = 0;
	for (size_t pos = 0; (pos = haystack.find(needle, pos)) != std::string::npos; pos += needle.size())
		n++;
	return n;
}

const char rcs_marker[] = "#!/bin/sh\necho sysinit >> /run/order\n";

class Init : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "namespaces and chroot need root";
		if (!have_program("unshare") || !have_program("python3"))
			GTEST_SKIP() << "needs unshare and python3";
	}
};

TEST_F(Init, BootsSupervisesReloadsAndReboots)
{
	std::string long_command(300, 'x');
	Root root("# a comment, then a blank line\n"
		  "\n"
		  "::sysinit:/etc/init.d/rcS\n"
		  "::wait:/bin/sh -c 'echo wait-start >> /run/order; sleep 1; echo wait-end >> /run/order'\n"
		  "::once:/bin/sh -c 'echo once >> /run/order'\n"
		  "::bogus:/bin/true\n"
		  "tty3::\n"
		  "::once:/bin/" + long_command + "\n"
		  "::respawn:/bin/sh -c 'echo $$ > /run/respawn.pid; echo started >> /run/respawn.log; exec sleep 1000'\n"
		  "::respawn:/bin/false\n"
		  "::askfirst:-/bin/sh\n"
		  "::ctrlaltdel:/bin/sh -c 'echo ctrlaltdel >> /run/order'\n"
		  "::shutdown:/bin/sh -c 'echo shutdown >> /run/order'\n");
	root.write("etc/init.d/rcS", rcs_marker, 0755);

	// with the shell's own means: the root has no grep
	const std::string count_respawns = "n=0; while read l; do n=$((n+1)); done < /run/respawn.log; echo respawns=$n\n";
	Script s;
	s.expect("Please press Enter to activate this console. ")
		.file("run/order", "once")
		.file("run/respawn.log", "started")
		// the console shell waits for Enter before it starts (it says
		// so only once it has read one): so far only the wait, once and
		// respawn entries ran /bin/sh
		.count("run/tty5.log", "'/bin/sh'", 3)
		.send("\n")
		.send("echo ready-$((6*7)) $0\n")
		.expect("ready-42 -sh")
		// an orphaned grandchild is init's to reap: once its second is
		// up it goes, where one nobody reaps would stay a zombie (the
		// wait is bounded in rounds, however slow the machine)
		.send("sh -c 'sleep 1 & echo $! > /run/orphan'\n")
		// (the answer is computed, so that the echo of the typed line
		// cannot be taken for it)
		.send("o=/proc/$(cat /run/orphan); i=0; while [ -e $o ] && [ $i -lt 20 ]; do sleep 1; i=$((i+1)); done;"
		      " [ -e $o ] && r=left || r=reaped; echo orphan-is-$r\n")
		.expect("orphan-is-reaped")
		// a killed respawn entry comes back
		.send("kill $(cat /run/respawn.pid)\n")
		.file("run/respawn.log", "started\nstarted\n")
		.send(count_respawns)
		.expect("respawns=2")
		// a changed table is read again on SIGHUP; what did not change
		// keeps running, what ran at start does not run again
		.send("echo \"::respawn:/bin/sh -c 'echo reloaded >> /run/order; exec sleep 1000'\" >> /etc/inittab\n")
		.send("kill -HUP 1\n")
		.file("run/order", "reloaded")
		.send(count_respawns)
		.expect("respawns=2")
		// the entry that dies at once has been started again
		.atleast("run/tty5.log", "process '/bin/false' (pid ", 2)
		// Ctrl-Alt-Del runs its entry every time
		.signal("INT")
		.file("run/order", "ctrlaltdel")
		.signal("INT")
		.file("run/order", "ctrlaltdel\nctrlaltdel\n")
		.signal("TERM")
		.expect("The system is going down NOW!")
		.expect("Sending SIGTERM to all processes")
		.expect("Sending SIGKILL to all processes")
		.expect("Requesting system reboot")
		.end();
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;

	// restart: the kernel ends the namespace as by SIGHUP
	EXPECT_EQ(b.status, 128 + SIGHUP);
	std::string order = root.read("run/order");
	EXPECT_EQ(order, "sysinit\nwait-start\nwait-end\nonce\nreloaded\nctrlaltdel\nctrlaltdel\nshutdown\n");
	EXPECT_EQ(root.read("run/kernel-reboot.log"), "0x00000000\n0x89abcdef\n0x01234567\n");

	EXPECT_NE(b.console.find("Bad inittab entry: ::bogus:/bin/true\r\n"), std::string::npos) << b.console;
	EXPECT_NE(b.console.find("Bad inittab entry: tty3::\r\n"), std::string::npos);
	// the over-long line is reported once a reading and its tail is no
	// entry; the table was read twice
	EXPECT_EQ(count(b.console, "Bad inittab entry: ::once:/bin/xxx"), 2);
	EXPECT_EQ(count(b.console, "Bad inittab entry"), 6);

	std::string log = root.read("run/tty5.log");
	EXPECT_NE(log.find("init started: Toolcase v"), std::string::npos) << log;
	EXPECT_NE(log.find("reloading /etc/inittab"), std::string::npos);
	EXPECT_NE(log.find("starting pid "), std::string::npos);
	// the entry that dies at once is started about once a second, and
	// rests after its tenth start
	int restarts = count(log, "process '/bin/false' (pid ");
	EXPECT_GE(restarts, 2) << log;
	EXPECT_LE(restarts, 10) << log;
}

struct SignalCase {
	const char *signal;
	const char *what;
	const char *word;
	int status;
};

class InitHalt : public Init, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InitHalt, SignalRunsShutdownAndReachesTheKernel)
{
	const SignalCase &c = GetParam();
	Root root("::sysinit:/etc/init.d/rcS\n"
		  "::respawn:/bin/sleep 1000\n"
		  "::shutdown:/bin/sh -c 'echo shutdown >> /run/order'\n");
	root.write("etc/init.d/rcS", rcs_marker, 0755);
	Script s;
	// rcS runs after the handlers are in place: a signal from now on is
	// taken, at once or when init next waits
	s.file("run/order", "sysinit")
		.signal(c.signal)
		.expect(std::string("Requesting system ") + c.what)
		.end();
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	EXPECT_EQ(b.status, c.status);
	EXPECT_EQ(root.read("run/order"), "sysinit\nshutdown\n");
	EXPECT_EQ(root.read("run/kernel-reboot.log"), std::string("0x00000000\n0x89abcdef\n") + c.word + "\n");
	// every other process got TERM, then KILL
	EXPECT_LT(b.console.find("Sending SIGTERM"), b.console.find("Sending SIGKILL"));
}

INSTANTIATE_TEST_SUITE_P(Signals, InitHalt,
			 ::testing::Values(SignalCase{"USR1", "halt", "0xcdef0123", 128 + SIGINT},
					   SignalCase{"USR2", "poweroff", "0x4321fedc", 128 + SIGINT}),
			 [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.signal); });

TEST_F(Init, BuiltInTableWithoutInittab)
{
	Root root("");
	root.write("etc/init.d/rcS", rcs_marker, 0755);
	Script s;
	s.file("run/order", "sysinit").expect("Please press Enter to activate this console. ");
	s.send("\n").send("echo shell-$((1+2))\n").expect("shell-3");
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	// rcS ran before the console shell; /dev/tty2 to tty4 do not exist
	// here, so their entries are dropped
	std::string log = root.read("run/tty5.log");
	size_t rcs = log.find("tty '': '/etc/init.d/rcS'"), shell = log.find("tty '': '/bin/sh'");
	ASSERT_NE(rcs, std::string::npos) << log;
	ASSERT_NE(shell, std::string::npos) << log;
	EXPECT_LT(rcs, shell);
	EXPECT_EQ(log.find("/dev/tty2"), std::string::npos) << log;
}

TEST_F(Init, SingleUserShellAndEnvironment)
{
	Root root("::sysinit:/etc/init.d/rcS\n");
	root.write("etc/init.d/rcS", rcs_marker, 0755);
	Script s;
	s.send("echo env=$HOME:$USER:$SHELL:$PATH:$RUNLEVEL:$TERM\n")
		.expect("env=/:root:/bin/sh:/usr/bin:/bin:/usr/sbin:/sbin:single:linux");
	// "/sbin/init single" became "init" and NULs (under qemu the kernel
	// shows the emulator's own arguments instead)
	if (!binary_is_mips())
		s.send("cat /proc/1/cmdline; echo\n").expect(std::string("init\0\0\0\0\0\0\0\0\0\0\0\0\0", 17));
	Boot b = root.boot(s, {"single"});
	ASSERT_EQ(b.failure, "") << b.console;
	// single-user mode does not read the table
	EXPECT_EQ(root.read("run/order"), "");
}

TEST_F(Init, QuitRestartsTheRestartCommand)
{
	Root root("::sysinit:/etc/init.d/rcS\n"
		  "::respawn:/bin/sleep 1000\n"
		  "::restart:/sbin/init\n");
	root.write("etc/init.d/rcS", rcs_marker, 0755);
	Script s;
	s.file("run/order", "sysinit").signal("QUIT").file("run/order", "sysinit\nsysinit\n", 20);
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	EXPECT_NE(b.console.find("Sending SIGKILL to all processes"), std::string::npos);
}

// The id names the terminal; a command with shell characters goes to the
// shell.
TEST_F(Init, TerminalsAndShellCommands)
{
	// lines of 255 characters fill the 256-byte line buffer exactly and
	// are whole entries, before a newline and at the end of the file
	auto full_line = [](const std::string &head) { return head + std::string(255 - head.size(), 'x'); };
	Root root("tty1::once:/bin/echo on-tty1\n"
		  "/dev/ttyS0::once:/bin/echo on-ttyS0\n"
		  "tty2::once:/bin/echo on-tty2\n"
		  "::once:echo through-the-shell $((40+2)) > /run/shell.out\n" +
		  full_line("::once:/bin/sh -c 'echo full > /run/full.out' #") + "\n" +
		  full_line("::once:/bin/sh -c 'echo last > /run/last.out' #"));
	Script s;
	s.file("run/tty1.out", "on-tty1\n").file("run/ttyS0.out", "on-ttyS0\n").file("run/shell.out", "through-the-shell 42\n");
	s.file("run/full.out", "full\n").file("run/last.out", "last\n");
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	EXPECT_EQ(b.console.find("Bad inittab entry"), std::string::npos) << b.console;
	std::string log = root.read("run/tty5.log");
	EXPECT_NE(log.find("tty '/dev/tty1': '/bin/echo'"), std::string::npos) << log;
	EXPECT_NE(log.find("tty '/dev/ttyS0': '/bin/echo'"), std::string::npos) << log;
	EXPECT_NE(log.find("tty '': '/bin/sh'"), std::string::npos) << log;
	// /dev/tty2 does not exist here: its entry is dropped without a run
	EXPECT_EQ(log.find("/dev/tty2"), std::string::npos) << log;
	EXPECT_EQ(b.console.find("on-tty"), std::string::npos) << b.console;
}

// A reload stops the process of an entry that left the table, and the
// entry does not come back; b restarting twice after a's end shows init's
// rounds went on meanwhile.
TEST_F(Init, ReloadStopsEntriesThatLeftTheTable)
{
	Root root("::respawn:/bin/sh -c 'echo a >> /run/a.log; exec sleep 1000'\n");
	Script s;
	s.file("run/a.log", "a")
		.write("etc/inittab", "::respawn:/bin/sh -c 'echo b >> /run/b.log; exec sleep 1'\n")
		.signal("HUP")
		.file("run/b.log", "b")
		.file("run/tty5.log", "process '/bin/sh -c 'echo a")
		.more("run/b.log", "b", 2)
		.count("run/a.log", "a", 1);
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
}

// A respawning entry that fails at once rests after ten starts within two
// minutes, and says so once; the other entry's rounds show that init went
// on without starting it again.
TEST_F(Init, RespawningTooFastRests)
{
	Root root("::respawn:/bin/false\n"
		  "::respawn:/bin/sh -c 'echo tick >> /run/ticks; exec sleep 1'\n");
	Script s;
	s.file("run/tty5.log", "respawning too fast", 40)
		.count("run/tty5.log", "tty '': '/bin/false'", 10)
		.more("run/ticks", "tick", 2)
		.count("run/tty5.log", "tty '': '/bin/false'", 10)
		.count("run/tty5.log", "respawning too fast", 1);
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	EXPECT_EQ(count(b.console, "\rprocess '/bin/false' respawning too fast: disabled for 5 minutes\r\n"), 1)
		<< b.console;
}

// Orphans that the start-up scripts leave are init's to reap while it
// waits for those scripts: each script waits (in bounded rounds) for its
// orphan to be gone, which a zombie nobody reaps never is.
TEST_F(Init, OrphansAreReapedDuringStartupScripts)
{
	Root root("::sysinit:/etc/init.d/orphan sysinit\n"
		  "::wait:/etc/init.d/orphan wait\n");
	root.write("etc/init.d/orphan",
		   "#!/bin/sh\n"
		   "sh -c 'sleep 1 & echo $! > /run/orphan'\n"
		   "o=/proc/$(cat /run/orphan); i=0\n"
		   "while [ -e $o ] && [ $i -lt 30 ]; do sleep 1; i=$((i+1)); done\n"
		   "[ -e $o ] && r=left || r=reaped\n"
		   "echo $1-orphan-$r >> /run/order\n",
		   0755);
	Script s;
	s.file("run/order", "wait-orphan-", 40);
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	EXPECT_EQ(root.read("run/order"), "sysinit-orphan-reaped\nwait-orphan-reaped\n");
}

// Each broken line is reported once and skipped; the lines around it are
// read as they stand.
TEST_F(Init, BrokenLinesAreReportedOnceAndSkipped)
{
	const std::string broken[] = {
		"::bogus:/bin/true",
		"tty3::",
		"::respawn:",
		"::respawn:   \t ",
		"no colons at all",
		"::respawn",
		std::string("::once:/bin/echo with\0nul", 26),
		"::once:/bin/" + std::string(300, 'y'),
	};
	std::string inittab;
	for (size_t i = 0; i < std::size(broken); i++)
		inittab += broken[i] + "\n::once:/bin/sh -c 'echo " + std::to_string(i) + " >> /run/good'\n";
	Root root(inittab);
	Script s;
	s.atleast("run/good", "\n", std::size(broken));
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
	for (const std::string &line : broken) {
		// (a message holds at most 125 characters)
		std::string shown = ("Bad inittab entry: " + line.substr(0, line.find('\0'))).substr(0, 125);
		EXPECT_EQ(count(b.console, shown + "\r\n"), 1) << shown;
	}
	EXPECT_EQ(count(b.console, "Bad inittab entry"), (int)std::size(broken)) << b.console;
	std::string good = root.read("run/good");
	for (size_t i = 0; i < std::size(broken); i++)
		EXPECT_NE(good.find(std::to_string(i) + "\n"), std::string::npos) << i << good;
}

TEST_F(Init, StopHoldsUntilContinue)
{
	Root root("::respawn:/bin/sh -c 'echo started >> /run/respawn.log; exec sleep 1000'\n");
	Script s;
	// while stopped, a changed table waits: the reload is seen held at
	// init while it sits in its stop, and taken once it continues
	s.file("run/respawn.log", "started").signal("TSTP").suspended();
	s.signal("HUP").pending("HUP").suspended().absent("run/tty5.log", "reloading");
	s.signal("CONT").file("run/tty5.log", "reloading /etc/inittab");
	Boot b = root.boot(s);
	ASSERT_EQ(b.failure, "") << b.console;
}

// halt, poweroff and reboot without init: the shell of boot_ns.sh is
// process 1 of the namespace, and its end shows what reached the kernel.
Result in_namespace(const Root &root, const std::string &script)
{
	Options opt;
	opt.timeout_ms = 60000;
	return run({"unshare", "--pid", "--fork", "--mount", "--mount-proc", "sh", tests_dir + "/boot_ns.sh",
		    root.path(), "/bin/sh", "-c", script},
		   opt);
}

TEST_F(Init, ForcedCallsGoStraightToTheKernel)
{
	struct Case {
		const char *cmd;
		const char *word;
		int status;
	} const cases[] = {
		{"halt -f", "0xcdef0123", 128 + SIGINT},
		{"poweroff -f -n", "0x4321fedc", 128 + SIGINT},
		{"reboot -n -f", "0x01234567", 128 + SIGHUP},
	};
	for (const Case &c : cases) {
		Root root("");
		Result r = in_namespace(root, std::string(c.cmd) + "; echo survived");
		EXPECT_EQ(r.status, c.status) << c.cmd << r.out << r.err;
		EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.cmd;
		EXPECT_EQ(root.read("run/kernel-reboot.log"), std::string(c.word) + "\n") << c.cmd;
	}
}

TEST_F(Init, HaltSignalsInitOrLinuxrc)
{
	Root root("");
	// process 1 of the namespace traps the signals and says which came
	Result r = in_namespace(root,
				"trap 'echo got-USR1; exit 0' USR1; trap 'echo got-USR2; exit 0' USR2;"
				"trap 'echo got-TERM; exit 0' TERM;"
				"halt -n -d 1 & while :; do sleep 1; done");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "got-USR1\n");

	r = in_namespace(root, "trap 'echo got-TERM; exit 0' TERM; reboot & while :; do sleep 1; done");
	EXPECT_EQ(r.out, "got-TERM\n");

	// a process named linuxrc (the host's sleep under that name) takes
	// the signal instead of process 1
	ASSERT_EQ(run({"cp", "/bin/sleep", root.path() + "/tmp/linuxrc"}).status, 0);
	// (poweroff comes once the child has become linuxrc, not before)
	r = in_namespace(root, "trap 'echo init-got-it; exit 0' USR2; /tmp/linuxrc 100 & pid=$!; i=0;"
			       "while { read c < /proc/$pid/comm; [ \"$c\" != linuxrc ]; } && [ $i -lt 60 ]; do"
			       " sleep 1; i=$((i+1)); done;"
			       "poweroff; echo poweroff=$?; wait $pid; echo linuxrc-status=$?");
	EXPECT_NE(r.out.find("poweroff=0"), std::string::npos) << r.out << r.err;
	size_t at = r.out.find("linuxrc-status=");
	ASSERT_NE(at, std::string::npos) << r.out;
	// killed by the signal (numbered as the shell's platform numbers it)
	EXPECT_GT(atoi(r.out.c_str() + at + 15), 128) << r.out;
	EXPECT_EQ(r.out.find("init-got-it"), std::string::npos);
}

// As linuxrc, init runs the table without being process 1, and poweroff
// finds it by that name.
TEST_F(Init, LinuxrcRunsTheTableAndTakesPoweroff)
{
	Root root("::sysinit:/etc/init.d/rcS\n::respawn:/bin/sleep 1000\n");
	root.write("etc/init.d/rcS", rcs_marker, 0755);
	Result r = in_namespace(root, "linuxrc </dev/null >/dev/null 2>&1 & i=0;"
				      "while [ ! -s /run/order ] && [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done;"
				      "poweroff; echo poweroff=$?; while :; do sleep 1; done");
	// poweroff succeeded; or linuxrc's SIGTERM to every process, the
	// shutdown it asked for, came before it was out (a slow exit)
	EXPECT_TRUE(r.out.find("poweroff=0\n") != std::string::npos ||
		    r.out.find("poweroff=" + std::to_string(128 + SIGTERM) + "\n") != std::string::npos)
		<< r.out << r.err;
	EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
	EXPECT_EQ(root.read("run/order"), "sysinit\n");
	EXPECT_EQ(root.read("run/kernel-reboot.log"), "0x00000000\n0x89abcdef\n0x4321fedc\n");
}

// CONSOLE names init's console: its messages and the entries without a
// terminal of their own go there (a plain file here, so TERM is "linux").
TEST_F(Init, ConsoleFromTheEnvironment)
{
	Root root("::sysinit:/bin/sh -c 'echo on-console term=$TERM'\n"
		  "::once:/bin/sh -c 'sleep 1; poweroff'\n");
	Result r = in_namespace(root, "unset TERM; export CONSOLE=/dev/ttyS0; exec /sbin/init");
	EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
	std::string console = root.read("run/ttyS0.out");
	EXPECT_NE(console.find("on-console term=linux\n"), std::string::npos) << console;
	EXPECT_NE(console.find("\rThe system is going down NOW!\n"), std::string::npos) << console;
	EXPECT_NE(console.find("\rRequesting system poweroff\n"), std::string::npos) << console;
	EXPECT_EQ(r.out.find("on-console"), std::string::npos) << r.out;
}

TEST_F(Init, QuietAsksProcessOneToReload)
{
	Root root("");
	Result r = in_namespace(root, "trap 'echo reload-asked; exit 0' HUP; init -q; echo q=$?;"
				      " while :; do sleep 1; done");
	EXPECT_NE(r.out.find("reload-asked"), std::string::npos) << r.out << r.err;
}

// Outside process 1 (and not as linuxrc) init only shows its usage: it
// never gets near the table or the kernel. Tried as process 2 of a
// namespace all the same, so that a slip could not touch the machine.
TEST_F(Init, UsageOutsideProcessOne)
{
	Root root("");
	Result r = in_namespace(root, "init; echo init=$?; halt -x; echo halt=$?");
	EXPECT_NE(r.out.find("init=1\n"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("halt=1\n"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.err.find("Usage: init"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("Usage: halt [-d<delay>] [-n<nosync>] [-f<force>]"), std::string::npos) << r.err;
	EXPECT_EQ(root.read("run/kernel-reboot.log"), "");
}

} // namespace
