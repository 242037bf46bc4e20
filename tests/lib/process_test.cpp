// Signal names, detaching from the terminal, and the terminal and system
// helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <climits>
#include <set>
#include <string>
#include "unit.h"
#include "runner.h"


using namespace tc_run;

namespace {

using Signals = LibTest;
using Daemon = LibTest;
using Terminal = LibTest;
using System = LibTest;

// The SIG prefix is optional, is taken off once, and case does not matter. A decimal number is
// accepted up to INT_MAX even when no such signal exists, as with 99; everything else gives -1.
TEST_F(Signals, GetSignum)
{
	struct Case {
		const char *text;
		int number;
	} const cases[] = {
		{"9", 9},
		{"KILL", SIGKILL},
		{"kill", SIGKILL},
		{"SIGKILL", SIGKILL},
		{"sigkill", SIGKILL},
		{"SigKill", SIGKILL},
		{"9x", -1},
		{"99", 99},
		{"0", 0},
		{"EXIT", 0},
		{"2147483647", INT_MAX},
		{"2147483648", -1},
		{"4294967305", -1}, // 2^32 + 9: not a wrapped 9
		{"99999999999999999999", -1},
		{"-1", -1},
		{" 9", -1},
		{"", -1},
		{"SIG", -1},
		{"SIGSIGKILL", -1},
		{"NOSUCH", -1},
		{"HUP", SIGHUP},
		{"term", SIGTERM},
		{"USR1", SIGUSR1},
		{"usr2", SIGUSR2},
		{"CHLD", SIGCHLD},
		{"POLL", SIGIO},
		{"PWR", SIGPWR},
		{"SYS", SIGSYS},
		{"BUS", SIGBUS},
		{"STOP", SIGSTOP},
		{"sigwinch", SIGWINCH},
		{"VTALRM", SIGVTALRM},
		{"XFSZ", SIGXFSZ},
	};
	for (const Case &c : cases)
		EXPECT_EQ(get_signum(c.text), c.number) << '"' << c.text << '"';
}

// Names come back without SIG, and a number that has no name comes back as its decimal text.
TEST_F(Signals, GetSigname)
{
	struct Case {
		int number;
		const char *name;
	} const cases[] = {
		{0, "EXIT"}, {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"},
		{SIGILL, "ILL"}, {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGFPE, "FPE"},
		{SIGKILL, "KILL"}, {SIGBUS, "BUS"}, {SIGSEGV, "SEGV"}, {SIGSYS, "SYS"},
		{SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGUSR1, "USR1"},
		{SIGUSR2, "USR2"}, {SIGCHLD, "CHLD"}, {SIGPWR, "PWR"}, {SIGWINCH, "WINCH"},
		{SIGURG, "URG"}, {SIGIO, "POLL"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
		{SIGCONT, "CONT"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGVTALRM, "VTALRM"},
		{SIGPROF, "PROF"}, {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
#ifdef SIGEMT
		{SIGEMT, "7"}, // MIPS: no name in the list
#endif
#ifdef SIGSTKFLT
		{SIGSTKFLT, "16"}, // x86: no name in the list
#endif
		{32, "32"}, {40, "40"}, {-1, "-1"},
	};
	for (const Case &c : cases)
		EXPECT_STREQ(get_signame(c.number), c.name) << c.number;
	// Every name leads back to its number.
	for (int n = 0; n < 32; n++) {
		// Numbers without a name make the round trip too: where 16 has none, it becomes "16",
		// which get_signum reads as 16.
		std::string name = get_signame(n);
		EXPECT_EQ(get_signum(name.c_str()), n) << name;
	}
}

// Is the descriptor open on /dev/null?
bool on_dev_null(int fd)
{
	struct stat a, b;
	// st_rdev names the device behind a node and means something only for device nodes, hence the
	// S_ISCHR test. A closed descriptor makes fstat fail and gives false.
	return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// Leaves out the descriptor that opendir itself uses, so two calls with nothing opened or closed
// between them return equal sets.
std::set<int> open_fds()
{
	std::set<int> fds;
	DIR *dir = opendir("/proc/self/fd");
	while (dirent *de = readdir(dir))
		if (de->d_name[0] != '.' && atoi(de->d_name) != dirfd(dir))
			fds.insert(atoi(de->d_name));
	closedir(dir);
	return fds;
}

// Exits 0 when only descriptor 1 was filled, in the same process.
[[noreturn]] void sanitize_with_stdout_closed()
{
	// If the helper forked and let the child carry on, getpid() would differ from this afterwards.
	pid_t pid = getpid();
	struct stat in, err, in2, err2;
	fstat(0, &in);
	fstat(2, &err);
	close(1);
	// Taken after descriptor 1 is closed, so 1 is absent here and has to be added before the final
	// comparison.
	std::set<int> before = open_fds();
	tc_sanitize_stdio();
	// Each check has its own exit status, because the parent sees only how this process ended.
	if (getpid() != pid)
		_exit(2);
	if (!on_dev_null(1))
		_exit(3);
	fstat(0, &in2);
	fstat(2, &err2);
	if (in.st_ino != in2.st_ino || err.st_ino != err2.st_ino)
		_exit(4); // the open ones are left alone
	before.insert(1);
	if (open_fds() != before)
		_exit(5); // no extra descriptor left behind
	_exit(0);
}

TEST_F(Daemon, SanitizeFillsAClosedStdoutWithoutForking)
{
	// The empty pattern between the anchors also demands that nothing is written to standard
	// error.
	EXPECT_EXIT(sanitize_with_stdout_closed(), ::testing::ExitedWithCode(0), "^$");
	// With all three closed, opendir takes one of the low numbers for a moment; open_fds skips it
	// and closes it again, so the helper still finds all three free.
	EXPECT_EXIT(
		{
			close(0);
			close(1);
			close(2);
			std::set<int> fds = open_fds();
			tc_sanitize_stdio();
			fds.insert({0, 1, 2});
			_exit(on_dev_null(0) && on_dev_null(1) && on_dev_null(2) && open_fds() == fds ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

TEST_F(Daemon, DaemonizeDetachesIntoANewSession)
{
	// EXPECT_EXIT sees only the first process exit. The detached one is no child of the test and
	// has to report through this pipe.
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	// Output still buffered here would be copied into the forked processes and could be printed
	// twice.
	fflush(nullptr);
	// The death-test child detaches: it exits 0 and its own child carries on.
	EXPECT_EXIT(
		{
			close(report[0]);
			pid_t parent = getpid();
			tc_daemonize_or_rexec(0);
			std::string r;
			r += getpid() != parent ? "child " : "same ";
			r += getsid(0) == getpid() ? "leader " : "member ";
			r += on_dev_null(0) && on_dev_null(1) && on_dev_null(2) ? "null" : "stdio";
			_exit(write(report[1], r.data(), r.size()) == (ssize_t)r.size() ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
	// Has to follow EXPECT_EXIT, whose child inherits this end. While the test kept it open, read
	// would never see end of file.
	close(report[1]);
	std::string got;
	pollfd p = {report[0], POLLIN, 0};
	char buf[64];
	ssize_t n;
	// Each wait is bounded to 20 seconds. Once the last writer is gone, poll still returns 1 and
	// read returns 0, which ends the loop.
	while (poll(&p, 1, 20000) == 1 && (n = read(report[0], buf, sizeof(buf))) > 0)
		got.append(buf, n);
	close(report[0]);
	EXPECT_EQ(got, "child leader null");
}

TEST_F(Daemon, CloseExtraFdsClosesEveryDescriptorAboveTwo)
{
	// Descriptors 5 and 100 are open with closed numbers between and below them, so closing must
	// not stop at the first gap. The text on standard error shows that descriptor 2 still leads to
	// the test.
	EXPECT_EXIT(
		{
			int fd = open("/dev/null", O_RDONLY);
			if (dup2(fd, 100) != 100 || dup2(fd, 5) != 5)
				_exit(2);
			close(fd);
			close(3); // a gap below the open ones
			tc_daemonize_or_rexec(DETACH_ONLY_SANITIZE | DETACH_CLOSE_EXTRA_FDS);
			if (fcntl(100, F_GETFD) != -1 || fcntl(5, F_GETFD) != -1)
				_exit(3);
			if (fcntl(2, F_GETFD) == -1)
				_exit(4);
			fprintf(stderr, "still here");
			_exit(0);
		},
		::testing::ExitedWithCode(0), "^still here$");
}

TEST_F(Daemon, ChdirRoot)
{
	// Starts from /tmp, so that "/" can only come from the call. A directory too long for cwd
	// makes getcwd return null and fails as well.
	EXPECT_EXIT(
		{
			if (chdir("/tmp"))
				_exit(2);
			tc_daemonize_or_rexec(DETACH_ONLY_SANITIZE | DETACH_CHDIR_ROOT);
			char cwd[8];
			_exit(getcwd(cwd, sizeof(cwd)) && strcmp(cwd, "/") == 0 ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

// The call returns -1 for /dev/null but still fills in a size, from COLUMNS and LINES or else 80
// by 24. 2 and 29999 are accepted, while 1 and 30000 fall back.
TEST_F(Terminal, SizeOfANonTerminal)
{
	struct Case {
		const char *columns, *lines;
		unsigned width, height;
	} const cases[] = {
		{nullptr, nullptr, 80, 24},
		{"132", "50", 132, 50},
		{"1", "1", 80, 24},
		{"2", "29999", 2, 29999},
		{"30000", "-5", 80, 24},
		{"wide", "", 80, 24},
	};
	std::string saved_columns = getenv("COLUMNS") ? getenv("COLUMNS") : "";
	std::string saved_lines = getenv("LINES") ? getenv("LINES") : "";
	// Kept apart from the values, because an empty string could mean either set to nothing or not
	// set.
	bool had_columns = getenv("COLUMNS"), had_lines = getenv("LINES");
	int fd = open("/dev/null", O_RDONLY);
	for (const Case &c : cases) {
		c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
		c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
		// Zero is no expected answer, so an output that was never written fails the checks.
		unsigned w = 0, h = 0;
		EXPECT_EQ(get_terminal_width_height(fd, &w, &h), -1);
		EXPECT_EQ(w, c.width) << (c.columns ? c.columns : "unset");
		EXPECT_EQ(h, c.height) << (c.lines ? c.lines : "unset");
	}
	unsigned w = 0;
	// Either output pointer may be null; these calls only have to return.
	get_terminal_width_height(fd, &w, nullptr);
	get_terminal_width_height(fd, nullptr, nullptr);
	close(fd);
	had_columns ? setenv("COLUMNS", saved_columns.c_str(), 1) : unsetenv("COLUMNS");
	had_lines ? setenv("LINES", saved_lines.c_str(), 1) : unsetenv("LINES");
}

TEST_F(Terminal, AskConfirmation)
{
	// A question uses up its line: the y in "no y" counts for neither answer. An empty line or the
	// end of the input is a no.
	struct Case {
		const char *input;
		int first, second; // answers to two questions in a row
	} const cases[] = {
		{"  yes\nno\n", 1, 0},
		{"no y\nY\n", 0, 1},
		{"\n\ty\n", 0, 1},
		{"", 0, 0},
		{"Yup", 1, 0},
		{"x\n", 0, 0},
	};
	Scratch dir;
	for (const Case &c : cases) {
		std::string path = dir.write("answer", c.input);
		// Both answers travel in the exit status, so 1 then 0 is 2. A child for each case also
		// keeps buffered input from reaching the next one.
		EXPECT_EXIT(
			{
				int fd = open(path.c_str(), O_RDONLY);
				dup2(fd, 0);
				int first = tc_ask_confirmation();
				int second = tc_ask_confirmation();
				_exit(first * 2 + second);
			},
			::testing::ExitedWithCode(c.first * 2 + c.second), "")
			<< testing::PrintToString(std::string(c.input));
	}
}

TEST_F(System, LinuxVersionCode)
{
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	int code = get_linux_version_code();
	// The major number sits above bit 16; atoi stops at the first dot, so a release of "6.1.0" is
	// compared as 6.
	EXPECT_EQ(code >> 16, atoi(u.release)) << u.release;
	EXPECT_GT(code, 0x020400);
}

TEST_F(System, SharedConstants)
{
	EXPECT_STREQ(tc_str_default, "default");
	EXPECT_STREQ(tc_dev_null, "/dev/null");
	EXPECT_EQ(const_int_1, 1);
	// Holds only while the declaration is an array of known size; for a pointer, sizeof would give
	// the pointer's size.
	EXPECT_EQ(sizeof(tc_common_bufsiz1), 4097u);
}

} // namespace
