// start-stop-daemon. The daemons are copies of the host's sleep under
// names and paths of this test's own, so that matching by executable or
// name can only find them; this process is made a subreaper, so that the
// detached ones are its children and their ends can be seen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"

using namespace tc_run;

namespace {

struct Daemon {
	pid_t pid = -1;
	int status = 0;
	bool reaped = false;

	std::string program; // what a daemon that is not our child runs

	Daemon() = default;
	explicit Daemon(pid_t p, const std::string &prog = "") : pid(p), program(prog) {}
	// Whether it ended by the signal (bounded wait). Under qemu the
	// subreaper request may not reach the kernel: a detached daemon is
	// then not ours to reap, and its going is all there is to see.
	bool ended_with(int sig)
	{
		for (int i = 0; i < 500 && !reaped; i++) {
			pid_t got = waitpid(pid, &status, WNOHANG);
			if (got == pid) {
				reaped = true;
			} else if (got < 0 && errno == ECHILD) {
				if (read_file("/proc/" + std::to_string(pid) + "/stat").empty())
					return true;
			}
			if (!reaped)
				usleep(10000);
		}
		return reaped && WIFSIGNALED(status) && WTERMSIG(status) == sig;
	}
	bool gone()
	{
		std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
		return stat.empty() || stat.find(") Z ") != std::string::npos;
	}
	bool running() { return !reaped && !gone(); }
	~Daemon()
	{
		if (pid <= 0 || reaped)
			return;
		pid_t got = waitpid(pid, &status, WNOHANG);
		if (got == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		} else if (got < 0 && errno == ECHILD) {
			// not ours to reap (see above): once it is gone its number
			// may be another process's, so only a daemon still running
			// the test's program is stopped
			char exe[4096] = "";
			std::string self = "/proc/" + std::to_string(pid) + "/exe";
			if (!program.empty() && readlink(self.c_str(), exe, sizeof exe - 1) > 0 && program == exe)
				kill(pid, SIGKILL);
		}
	}
};

class Ssd : public ::testing::Test {
protected:
	Scratch dir;
	std::string prog;    // the daemon's executable
	std::string pidfile;

	void SetUp() override
	{
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		prog = dir / "tc-ssd-daemon";
		ASSERT_EQ(run({"cp", "/bin/sleep", prog}).status, 0);
		pidfile = dir / "daemon.pid";
	}

	// A daemon started by the test itself.
	pid_t spawn(const std::string &path)
	{
		pid_t pid = fork();
		if (pid == 0) {
			execl(path.c_str(), path.c_str(), "100", (char *)nullptr);
			_exit(127);
		}
		std::string name = path.substr(path.rfind('/') + 1);
		for (int i = 0; i < 200; i++) {
			if (read_file("/proc/" + std::to_string(pid) + "/comm") == name.substr(0, 15) + "\n")
				break;
			usleep(10000);
		}
		return pid;
	}

	// The pid in the pid file, once the detached daemon has written it
	// and has become the program.
	pid_t wait_pidfile()
	{
		for (int i = 0; i < 1000; i++) {
			std::string text = read_file(pidfile);
			if (!text.empty() && text.back() == '\n') {
				pid_t pid = atoi(text.c_str());
				char exe[4096] = "";
				if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
				    prog == exe)
					return pid;
			}
			usleep(10000);
		}
		return -1;
	}

	Result ssd(const std::vector<std::string> &args) { return run_applet("start-stop-daemon", args); }
};

std::string status_field(pid_t pid, const std::string &field)
{
	std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = s.find("\n" + field + ":\t");
	if (at == std::string::npos)
		return "?";
	at += field.size() + 3;
	return s.substr(at, s.find('\n', at) - at);
}

TEST_F(Ssd, StartInBackgroundRefuseSecondStopByPidFile)
{
	Result r = ssd({"-S", "-b", "-m", "-p", pidfile, "-x", prog, "--", "300"});
	EXPECT_EQ(r.status, 0) << r.err;
	Daemon d(wait_pidfile(), prog);
	ASSERT_GT(d.pid, 0) << read_file(pidfile);
	// detached: a session of its own, standard streams on /dev/null
	std::string stat = read_file("/proc/" + std::to_string(d.pid) + "/stat");
	int sid = 0;
	sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %d", &sid);
	EXPECT_EQ(sid, d.pid);
	char target[64] = "";
	readlink(("/proc/" + std::to_string(d.pid) + "/fd/1").c_str(), target, sizeof target - 1);
	EXPECT_STREQ(target, "/dev/null");

	r = ssd({"-S", "-p", pidfile, "-x", prog, "--", "300"});
	EXPECT_EQ(r.out, prog + " already running\n" + std::to_string(d.pid) + "\n");
	EXPECT_EQ(r.status, 1);
	r = ssd({"-S", "-o", "-q", "-x", prog, "--", "300"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(d.running());

	r = ssd({"-K", "-p", pidfile});
	EXPECT_EQ(r.out, "stopped process in pidfile '" + pidfile + "' (pid " + std::to_string(d.pid) + ")\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(d.ended_with(SIGTERM));

	r = ssd({"-K", "-p", pidfile});
	EXPECT_EQ(r.out, "no process in pidfile '" + pidfile + "' found; none killed\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(ssd({"-K", "-o", "-p", pidfile}).status, 0);
	r = ssd({"-K", "-q", "-p", dir / "missing.pid"});
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(r.status, 1);
}

TEST_F(Ssd, StopByExecutableAndByName)
{
	Daemon a(spawn(prog)), b(spawn(prog));
	Result r = ssd({"-K", "-x", prog});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("stopped " + prog + " (pid ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find(" " + std::to_string(a.pid)), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" " + std::to_string(b.pid)), std::string::npos) << r.out;
	EXPECT_TRUE(a.ended_with(SIGTERM));
	EXPECT_TRUE(b.ended_with(SIGTERM));

	// -n reaches every process of the name: one no other run of this
	// test (the suites of other builds run side by side) gives its own
	const std::string name = "tc-ssd-" + std::to_string(getpid() % 10000000);
	std::string twin = dir / name;
	ASSERT_EQ(run({"cp", "/bin/sleep", twin}).status, 0);
	Daemon c(spawn(twin)), d(spawn(twin)), other(spawn(prog));
	r = ssd({"-K", "-s", "HUP", "-n", name});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("stopped " + name + " (pid ", 0), 0u) << r.out;
	EXPECT_TRUE(c.ended_with(SIGHUP));
	EXPECT_TRUE(d.ended_with(SIGHUP));
	EXPECT_TRUE(other.running());
	// every criterion must hold: the name of one, the executable of another
	r = ssd({"-K", "-n", name, "-x", prog});
	EXPECT_EQ(r.out, "no " + name + " found; none killed\n");
	EXPECT_TRUE(other.running());

	r = ssd({"-K", "-q", "-x", dir / "tc-ssd-nothing"});
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(r.status, 1);
}

TEST_F(Ssd, ChuidDropsEverythingAndStopByUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	// "-K -u" alone signals every process of the user: the user number is
	// one no other test (nor another run of this one) gives its children
	std::string uid = std::to_string(60000 + getpid() % 5000);
	Result r = ssd({"-S", "-b", "-m", "-p", pidfile, "-c", uid + ":54322", "-N", "5", "-x", prog, "--", "300"});
	EXPECT_EQ(r.status, 0) << r.err;
	Daemon d(wait_pidfile(), prog);
	ASSERT_GT(d.pid, 0);
	EXPECT_EQ(status_field(d.pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
	EXPECT_EQ(status_field(d.pid, "Gid"), "54322\t54322\t54322\t54322");
	EXPECT_EQ(status_field(d.pid, "Groups"), "54322 ");
	std::string stat = read_file("/proc/" + std::to_string(d.pid) + "/stat");
	long nice = 99;
	sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
	       &nice);
	EXPECT_EQ(nice, 5);

	r = ssd({"-K", "-u", uid});
	EXPECT_EQ(r.out, "stopped process(es) owned by '" + uid + "' (pid " + std::to_string(d.pid) + ")\n");
	EXPECT_TRUE(d.ended_with(SIGTERM));

	// a user number without an entry and no group: there is no group to
	// drop to, so the program is not started in root's
	r = ssd({"-S", "-c", uid, "-x", "/bin/echo", "--", "started"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "start-stop-daemon: no group for user " + uid + "\n");
	EXPECT_EQ(r.status, 1);

	// a user by name: its own group and supplementary groups, never root's
	unlink(pidfile.c_str());
	r = ssd({"-S", "-b", "-m", "-p", pidfile, "-c", "nobody", "-x", prog, "--", "300"});
	EXPECT_EQ(r.status, 0) << r.err;
	Daemon n(wait_pidfile(), prog);
	ASSERT_GT(n.pid, 0);
	std::string gid = status_field(n.pid, "Gid");
	EXPECT_NE(gid.substr(0, 2), "0\t") << gid;
	EXPECT_EQ((" " + status_field(n.pid, "Groups")).find(" 0 "), std::string::npos);
	r = ssd({"-K", "-u", "nobody", "-x", prog});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(n.ended_with(SIGTERM));
}

TEST_F(Ssd, StaleOrBrokenPidFilesSignalNothing)
{
	std::string other_prog = dir / "tc-ssd-other";
	ASSERT_EQ(run({"cp", "/bin/sleep", other_prog}).status, 0);
	Daemon other(spawn(other_prog));

	// a stale file whose pid now belongs to another program
	std::string content = std::to_string(other.pid) + "\n";
	dir.write("daemon.pid", content);
	Result r = ssd({"-K", "-p", pidfile, "-x", prog});
	EXPECT_EQ(r.out, "no " + prog + " found; none killed\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(other.running());

	for (const char *garbage : {"hello\n", "", "-5\n"}) {
		dir.write("daemon.pid", garbage);
		r = ssd({"-K", "-p", pidfile});
		EXPECT_EQ(r.out, "no process in pidfile '" + pidfile + "' found; none killed\n") << garbage;
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_TRUE(other.running());

	dir.write("daemon.pid", "1\n");
	chmod(pidfile.c_str(), 0);
	if (geteuid() != 0) {
		r = ssd({"-K", "-p", pidfile});
		EXPECT_EQ(r.err.rfind("start-stop-daemon: open pidfile " + pidfile + ": ", 0), 0u) << r.err;
	}
}

// 0 is kill()'s own process group and 4294967295 is -1, every process:
// tried only inside a new PID namespace, where a slip reaches nothing.
TEST_F(Ssd, PidFileNumbersThatAreNoPid)
{
	if (geteuid() != 0 || !have_program("unshare"))
		GTEST_SKIP() << "needs root and unshare";
	for (const char *text : {"0\n", "4294967295\n", "2147483648\n"}) {
		dir.write("daemon.pid", text);
		Result r = run({"unshare", "--pid", "--fork", "--mount-proc", applet_link("start-stop-daemon"), "-K",
				"-p", pidfile});
		EXPECT_EQ(r.out, "no process in pidfile '" + pidfile + "' found; none killed\n") << text;
		EXPECT_EQ(r.status, 1) << text;
		EXPECT_FALSE(r.signaled) << text;
	}
}

// With -b the start fails after the fork: the caller still hears of it,
// with dpkg's status 2, and no pid file is left to name a dead process.
TEST_F(Ssd, BackgroundStartFailuresReachTheCaller)
{
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"-x", dir / "tc-no-such-program"},
		 "start-stop-daemon: cannot start " + dir / "tc-no-such-program" + ": " + strerror(ENOENT) + "\n"},
		{{"-c", "tc-no-such-user", "-x", prog, "--", "300"},
		 "start-stop-daemon: unknown user name: tc-no-such-user\n"},
	};
	for (const Case &c : cases) {
		// a stale file from an earlier run is no excuse to keep one
		dir.write("daemon.pid", "999999\n");
		std::vector<std::string> args{"-S", "-b", "-m", "-p", pidfile};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Result r = ssd(args);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 2) << c.err;
		EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << c.err;
	}
	// a start that works leaves its pid behind, and says nothing
	Result r = ssd({"-S", "-b", "-m", "-p", pidfile, "-x", prog, "--", "300"});
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(r.status, 0);
	Daemon d(wait_pidfile(), prog);
	ASSERT_GT(d.pid, 0);
	EXPECT_EQ(ssd({"-K", "-q", "-p", pidfile}).status, 0);
	EXPECT_TRUE(d.ended_with(SIGTERM));
}

// Every applet is the one executable: -x names the applet too, so that
// stopping one applet's daemon leaves another applet's alone. In a PID
// namespace of its own: the other tests of this build run the same
// executable under the same applet names.
TEST_F(Ssd, ExecOfAnAppletMatchesThatAppletOnly)
{
	if (geteuid() != 0 || !have_program("unshare"))
		GTEST_SKIP() << "needs root and unshare";
	// under qemu every MIPS process's executable is the emulator
	if (binary_is_mips())
		GTEST_SKIP() << "/proc/PID/exe names qemu for every MIPS process";
	static const char script[] =
		"[ $$ = 1 ] || exit 99; ssd=$1 s=$2 c=$3 other=$4 bin=$5 fifo=$6;"
		"ready() { i=0; while { read n < /proc/$1/comm; [ \"$n\" != $2 ]; } && [ $i -lt 500 ]; do"
		" sleep 0.01; i=$((i+1)); done; };"
		"ended() { { wait $1; } 2>/dev/null; echo $2=$(kill -l $?); };"
		"\"$s\" 100 & sp=$!; ready $sp sleep;"
		// cat reads a FIFO that it holds open itself: it waits for ever
		"mkfifo \"$fifo\"; \"$c\" <> \"$fifo\" & cp=$!; ready $cp cat;"
		"out=$(\"$ssd\" -S -x \"$c\" -- x); echo start=$?;"
		" [ \"$out\" = \"$c already running\n$cp\" ] && echo running-ok;"
		"out=$(\"$ssd\" -K -x \"$s\"); echo stop=$?; [ \"$out\" = \"stopped $s (pid $sp)\" ] && echo stop-ok;"
		"ended $sp sleep; kill -0 $cp && echo cat-lives;"
		"\"$ssd\" -K -x \"$other\"; echo none=$?; kill -0 $cp && echo cat-lives;"
		"\"$ssd\" -K -q -x \"$c\"; echo stop=$?; ended $cp cat;"
		// under the multi-call name, the word after it is the applet
		"\"$bin\" sleep 100 & mp=$!; ready $mp toolcase;"
		"out=$(\"$ssd\" -K -s HUP -x \"$s\"); [ \"$out\" = \"stopped $s (pid $mp)\" ] && echo multi-ok; ended $mp multi";
	std::string s = applet_link("sleep"), c = applet_link("cat"), other = applet_link("syslogd");
	Result r = run({"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh",
			applet_link("start-stop-daemon"), s, c, other, binary(), dir / "fifo"});
	EXPECT_EQ(r.out, "start=1\nrunning-ok\nstop=0\nstop-ok\nsleep=TERM\ncat-lives\n"
			 "no " + other + " found; none killed\nnone=1\ncat-lives\nstop=0\ncat=TERM\n"
			 "multi-ok\nmulti=HUP\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(Ssd, UsageAndStartFailures)
{
	const std::vector<std::string> bad[] = {
		{"-K", "-S", "-x", "/bin/true"},
		{"-x", "/bin/true"},
		{"-K"},
		{"-S"},
		{"-K", "-s", "NOSUCH", "-x", "/bin/true"},
		{"-S", "-m", "-x", "/bin/true"},
	};
	for (const auto &args : bad) {
		Result r = ssd(args);
		EXPECT_EQ(r.status, 1) << args[0] << args.size();
		EXPECT_NE(r.err.find("Usage: start-stop-daemon [OPTIONS] [--start|--stop] ... [-- arguments...]"),
			  std::string::npos)
			<< args[0] << " " << args.size() << r.err;
	}
	Result r = ssd({"-S", "-x", dir / "tc-no-such-program"});
	EXPECT_EQ(r.err, "start-stop-daemon: cannot start " + dir / "tc-no-such-program" + ": " + strerror(ENOENT) +
				 "\n");
	EXPECT_EQ(r.status, 1);
	// a pid file that cannot be written stops the start
	r = ssd({"-S", "-m", "-p", "/dev/full", "-x", "/bin/echo", "--", "started"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, std::string("start-stop-daemon: /dev/full: ") + strerror(ENOSPC) + "\n");
	EXPECT_EQ(r.status, 1);
	// long option names; without a criterion nothing runs already
	r = ssd({"--start", "--quiet", "--startas", "/bin/echo", "--", "started"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "started\n");
}

} // namespace
