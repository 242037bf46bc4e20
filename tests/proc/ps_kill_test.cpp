// ps, kill and killall through the binary. Only children of this test
// are ever signalled; numbers that could reach every process if they
// slipped through are tried inside a new PID namespace only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "libtc.h"
#include "runner.h"
#include "sleeper.h"

using namespace tc_run;

namespace {

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

std::string line_of(const std::string &ps, pid_t pid)
{
	char head[16];
	snprintf(head, sizeof head, "%5d ", (int)pid);
	for (const std::string &l : lines(ps))
		if (l.compare(0, strlen(head), head) == 0)
			return l;
	return "";
}

// Inside a new PID namespace (as root), where no pid can reach the
// machine's processes.
Result in_pid_namespace(const std::vector<std::string> &argv)
{
	std::vector<std::string> full{"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", applet_link(argv[0])};
	full.insert(full.end(), argv.begin() + 1, argv.end());
	return run(full);
}

bool can_unshare()
{
	return geteuid() == 0 && have_program("unshare");
}

TEST(Ps, HeaderLinesAndColumns)
{
	Scratch dir;
	Sleeper s(dir, "tc-ps-sleeper");
	Result r = run_applet("ps", {"ignored", "args"});
	ASSERT_EQ(r.status, 0);
	std::vector<std::string> ls = lines(r.out);
	ASSERT_GT(ls.size(), 2u);
	EXPECT_EQ(ls[0], "  PID  Uid        VSZ Stat Command");
	for (const std::string &l : ls)
		EXPECT_LE(l.size(), 79u) << l;
	std::string mine = line_of(r.out, s.pid);
	// "%5u %-8s %6u %s " then the command line
	char want[128];
	snprintf(want, sizeof want, "%5d %-8s ", (int)s.pid, geteuid() == 0 ? "root" : "");
	if (geteuid() == 0) {
		EXPECT_EQ(mine.substr(0, strlen(want)), want) << mine;
	}
	// the last NUL of the arguments is a blank too
	const std::string tail = " S   tc-ps-sleeper 100 ";
	ASSERT_GT(mine.size(), tail.size()) << r.out;
	EXPECT_EQ(mine.substr(mine.size() - tail.size()), tail) << mine;
}

TEST(Ps, KernelThreadsInBrackets)
{
	if (read_file("/proc/2/stat").find("(kthreadd)") == std::string::npos)
		GTEST_SKIP() << "no kernel threads visible";
	Result r = run_applet("ps");
	std::string l = line_of(r.out, 2);
	// no size: the column is blank
	EXPECT_EQ(l, "    2 root            SW  [kthreadd]");
}

// A zombie has no command line: its name is shown, which any program may
// set to anything; control bytes reach the terminal as "?".
TEST(Ps, ControlBytesOfNamesAreShownAsQuestionMarks)
{
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_NAME, "a\x1b[2Jb\nc\x7f");
		_exit(0);
	}
	for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(pid) + "/stat").find(" Z ") == std::string::npos; i++)
		usleep(10000);
	Result r = run_applet("ps");
	waitpid(pid, nullptr, 0);
	std::string l = line_of(r.out, pid);
	ASSERT_FALSE(l.empty()) << r.out;
	const std::string tail = " Z   [a?[2Jb?c?]";
	ASSERT_GT(l.size(), tail.size());
	EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
	EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(Ps, LongCommandLinesAreCutAtColumn79)
{
	Scratch dir;
	// sleep adds its arguments up: a long one that is still a number
	std::string longarg = std::string(200, '0') + "1";
	Sleeper s(dir, "tc-ps-long", {"100", longarg});
	Result r = run_applet("ps");
	std::string l = line_of(r.out, s.pid);
	ASSERT_FALSE(l.empty()) << r.out;
	EXPECT_EQ(l.size(), 79u) << l;
	EXPECT_EQ(l.back(), '0');
	EXPECT_NE(l.find(" tc-ps-long 100 000"), std::string::npos) << l;
}

TEST(Ps, UserWithoutANameShowsTheNumber)
{
	if (geteuid() != 0 || !have_program("setpriv"))
		GTEST_SKIP() << "needs root and setpriv";
	Scratch dir;
	run({"cp", "/bin/sleep", dir / "tc-ps-noname"});
	pid_t pid = fork();
	if (pid == 0) {
		execlp("setpriv", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
		       (dir / "tc-ps-noname").c_str(), "100", (char *)nullptr);
		_exit(127);
	}
	// setpriv has changed the ids and become the program, and sleeps
	for (int i = 0; i < 500; i++) {
		std::string proc = "/proc/" + std::to_string(pid);
		if (read_file(proc + "/comm") == "tc-ps-noname\n" &&
		    read_file(proc + "/stat").find(") S ") != std::string::npos)
			break;
		usleep(10000);
	}
	Result r = run_applet("ps");
	std::string l = line_of(r.out, pid);
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	char want[32];
	snprintf(want, sizeof want, "%5d 54321    ", (int)pid);
	EXPECT_EQ(l.substr(0, strlen(want)), want) << l;
}

TEST(Kill, SignalsByNumberAndName)
{
	Scratch dir;
	struct Case {
		std::vector<std::string> opts;
		int expect;
	} const cases[] = {
		{{"-9"}, SIGKILL}, {{"-KILL"}, SIGKILL}, {{"-SIGKILL"}, SIGKILL}, {{"-sigkill"}, SIGKILL},
		{{"-HUP"}, SIGHUP}, {{"-USR1"}, SIGUSR1}, {{}, SIGTERM},
		{{"-s", "TERM"}, SIGTERM}, {{"-s", "9"}, SIGKILL}, {{"-s", "sigusr1"}, SIGUSR1},
		{{"--"}, SIGTERM}, {{"-15", "--"}, SIGTERM}, {{"-s", "HUP", "--"}, SIGHUP},
	};
	for (const Case &c : cases) {
		Sleeper a(dir, "tc-kill-a"), b(dir, "tc-kill-b");
		std::vector<std::string> args = c.opts;
		args.push_back(std::to_string(a.pid));
		args.push_back(" " + std::to_string(b.pid)); // one leading blank is skipped
		Result r = run_applet("kill", args);
		std::string what = args[0];
		EXPECT_EQ(r.status, 0) << what << r.err;
		EXPECT_EQ(a.ended_by(), c.expect) << what;
		EXPECT_EQ(b.ended_by(), c.expect) << what;
	}
}

// A negative number after "--" or after the signal is a process group.
TEST(Kill, ProcessGroupAfterTheOptions)
{
	for (auto opts : {std::vector<std::string>{"--"}, {"-9"}, {"-s", "KILL", "--"}}) {
		pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			execl("/bin/sleep", "sleep", "100", (char *)nullptr);
			_exit(127);
		}
		setpgid(pid, pid); // whichever of the two runs first
		opts.push_back("-" + std::to_string(pid));
		Result r = run_applet("kill", opts);
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_EQ(r.status, 0) << opts[0] << r.err;
		EXPECT_TRUE(WIFSIGNALED(status)) << opts[0];
		if (WIFSIGNALED(status)) {
			EXPECT_EQ(WTERMSIG(status), opts[0] == "--" ? SIGTERM : SIGKILL) << opts[0];
		}
	}
}

TEST(Kill, ListsSignals)
{
	Result r = run_applet("kill", {"-l"});
	EXPECT_EQ(r.status, 0);
	// the names of 1 to 31 in this platform's numbering, skipping the
	// numbers without a name
	std::string want;
	for (int sig = 1; sig < 32; sig++) {
		const char *name = get_signame(sig);
		if (!isdigit((unsigned char)name[0]))
			want += std::string(name) + "\n";
	}
	EXPECT_EQ(r.out, want);
	EXPECT_EQ(r.out.substr(0, 4), "HUP\n");

	struct Case {
		std::vector<std::string> args;
		std::string out, err;
		int status;
	} const cases[] = {
		{{"-l", "9"}, "KILL\n", "", 0},
		{{"-l", "KILL"}, std::to_string(SIGKILL) + "\n", "", 0},
		{{"-l", "sigterm"}, std::to_string(SIGTERM) + "\n", "", 0},
		{{"-l", "200"}, "72\n", "", 0},
		{{"-l", std::to_string(128 + SIGHUP)}, "HUP\n", "", 0},
		{{"-l", "9", "9x", "15"}, "KILL\n", "kill: unknown signal '9x'\n", 1},
		{{"-l", "NOSUCH"}, "", "kill: unknown signal 'NOSUCH'\n", 1},
		{{"-l", "143"}, "TERM\n", "", 0},
	};
	for (const Case &c : cases) {
		Result r = run_applet("kill", c.args);
		EXPECT_EQ(r.out, c.out) << c.args[1];
		EXPECT_EQ(r.err, c.err) << c.args[1];
		EXPECT_EQ(r.status, c.status) << c.args[1];
	}
	if (can_unshare()) { // killall only where no process of the machine is in reach
		EXPECT_EQ(in_pid_namespace({"killall", "-l", "KILL"}).out, std::to_string(SIGKILL) + "\n");
	}

	// a list that could not be written is a failure
	for (const char *args : {" -l", " -l 9"}) {
		r = run({"sh", "-c", "exec \"$0\"" + std::string(args) + " > /dev/full", applet_link("kill")});
		EXPECT_EQ(r.err, std::string("kill: write error: ") + strerror(ENOSPC) + "\n") << args;
		EXPECT_EQ(r.status, 1) << args;
	}
}

TEST(Kill, BadInput)
{
	struct Case {
		std::vector<std::string> args;
		std::string out, err;
		int status;
	} const cases[] = {
		{{}, "You need to specify whom to kill\n", "", 1},
		{{"-9"}, "You need to specify whom to kill\n", "", 1},
		{{"abc"}, "", "kill: bad pid 'abc'\n", 1},
		{{"12x"}, "", "kill: bad pid '12x'\n", 1},
		{{""}, "", "kill: bad pid ''\n", 1},
		{{"-FOO", "1"}, "", "kill: bad signal name 'FOO'\n", 1},
		{{"-s", "FOO", "1"}, "", "kill: bad signal name 'FOO'\n", 1},
		{{"-s"}, "", "kill: -s requires an argument\n", 1},
		{{"-s", "9"}, "You need to specify whom to kill\n", "", 1},
		{{"--"}, "You need to specify whom to kill\n", "", 1},
		{{"-0", "2147483647"}, "", "kill: cannot kill pid 2147483647: " + std::string(strerror(ESRCH)) + "\n", 1},
	};
	for (const Case &c : cases) {
		Result r = run_applet("kill", c.args);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
}

// A number beyond pid_t must not wrap into -1 (every process) or into a
// small pid: tried only where a slip could reach nothing but this one
// process.
TEST(Kill, PidsOutsidePidTAreRefused)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	for (const char *pid : {"4294967295", "4294967297", "-4294967295", "2147483648", "99999999999999999999"}) {
		Result r = in_pid_namespace({"kill", "-0", pid});
		EXPECT_EQ(r.err, std::string("kill: bad pid '") + pid + "'\n") << pid;
		EXPECT_EQ(r.status, 1) << pid;
	}
}

TEST(Kill, FailureCountIsCapped)
{
	std::vector<std::string> args(300, "bad");
	Result r = run_applet("kill", args);
	EXPECT_EQ(r.status, 255);
	args.resize(3);
	EXPECT_EQ(run_applet("kill", args).status, 3);
}

// killall runs in a PID namespace of its own, with copies of the host's
// sleep under the names it looks for: the suites that run side by side
// are out of its reach. The script gets killall's link and a directory;
// start NAME starts a sleeper (its pid in $!) and waits until it runs
// under that name; ended PID WHAT prints the signal that ended it, named
// by the shell (so that the host's numbers do not matter).
Result killall_in_namespace(const std::string &script)
{
	static const char prelude[] =
		// process 1 of a new namespace, with that namespace's /proc: the
		// names killall looks for are only this script's children
		"[ $$ = 1 ] || exit 99; read init < /proc/1/comm; [ \"$init\" = sh ] || exit 98; k=$1; d=$2;"
		"start() { cp /bin/sleep \"$d/$1\" 2>/dev/null; \"$d/$1\" 100 & i=0;"
		" while { read c < /proc/$!/comm; [ \"$c\" != \"$(echo \"$1\" | cut -c1-15)\" ]; } &&"
		" [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; };"
		"ended() { { wait $1; } 2>/dev/null; echo $2=$(kill -l $?); };";
	Scratch dir;
	return run({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", prelude + script, "sh",
		    applet_link("killall"), dir.path()});
}

TEST(Killall, SignalsEveryProcessOfTheName)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	Result r = killall_in_namespace(
		"start tc-killall-x; a=$!; start tc-killall-x; b=$!; start tc-killall-y; y=$!;"
		"$k -USR1 tc-killall-x; echo rc=$?; ended $a a; ended $b b; kill -0 $y && echo y-lives;"
		"$k -q -9 tc-killall-y tc-killall-none; echo rc=$?; ended $y y");
	EXPECT_EQ(r.out, "rc=0\na=USR1\nb=USR1\ny-lives\nrc=1\ny=KILL\n");
	EXPECT_EQ(r.err, "");
}

// The kernel keeps 15 characters of a name: a longer one is told apart
// from its neighbours by the command line.
TEST(Killall, NamesLongerThanTheKernelKeeps)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	Result r = killall_in_namespace(
		"start verylongprocessname_abc; a=$!; start verylongprocessname_xyz; x=$!;"
		"$k verylongprocessname_xyz; echo rc=$?; ended $x x; kill -0 $a && echo abc-lives;"
		"$k verylongprocessname_nope; echo rc=$?; kill -0 $a && echo abc-lives;"
		"$k -HUP verylongprocessname_abc; echo rc=$?; ended $a a");
	EXPECT_EQ(r.out, "rc=0\nx=TERM\nabc-lives\nrc=1\nabc-lives\nrc=0\na=HUP\n");
	EXPECT_EQ(r.err, "killall: verylongprocessname_nope: no process killed\n");
}

// Also the calls that name no process run in a namespace of their own: a
// slip in reading the options could otherwise reach the machine's.
TEST(Killall, NoSuchName)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	Result r = killall_in_namespace("$k -q tc-no-such-name; echo rc=$?; $k tc-no-such-name; echo rc=$?");
	EXPECT_EQ(r.out, "rc=1\nrc=1\n");
	EXPECT_EQ(r.err, "killall: tc-no-such-name: no process killed\n");
	r = in_pid_namespace({"killall", "-q"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage: killall "), std::string::npos);
	r = in_pid_namespace({"killall", "-q", "-KILL"});
	EXPECT_EQ(r.out, "You need to specify whom to kill\n");
	EXPECT_EQ(in_pid_namespace({"killall", "-NOSUCH", "x"}).err, "killall: bad signal name 'NOSUCH'\n");
}

// An empty name (an unset variable in a script) names no process: tried
// in a namespace of its own, where a slip could reach only the test's
// sleep.
TEST(Killall, EmptyNameSignalsNothing)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	Result r = run({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
			"[ $$ = 1 ] || exit 99; sleep 100 & s=$!; \"$0\" ''; echo rc=$?;"
			"kill -0 $s && echo sleep-lives; kill $s",
			applet_link("killall")});
	EXPECT_EQ(r.out, "rc=1\nsleep-lives\n") << r.err;
	EXPECT_EQ(r.err, "killall: : no process killed\n");
}

// The only process of the name is killall itself: nothing to do, and no
// failure. In a namespace of its own, so that no other killall of the
// machine is in reach.
TEST(Killall, NameOfItselfOnly)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root and unshare";
	Result r = in_pid_namespace({"killall", "-9", "killall"});
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out + r.err, "");
}

} // namespace
