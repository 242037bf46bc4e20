// cat, echo, env, true, false, sleep, tty and nohup, run as the built binary.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace tc_run;

namespace {

// Runs a dash command line; "$T" in it is the applet's link.
Result sh(const std::string &applet, const std::string &script, const Options &opt = {},
	  const std::vector<std::string> &args = {})
{
	// The script arrives with T set in single quotes, so the link's path must not contain one. The
	// final "sh" becomes $0, which makes the first element of args "$1". Passing paths and long
	// texts that way spares the callers from quoting them inside the script.
	std::vector<std::string> argv{"/bin/sh", "-c", "T='" + applet_link(applet) + "'; " + script, "sh"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, opt);
}

// Expected messages are built from the errno value, so a test states which error it wants and not
// how the C library words it.
std::string err_text(int e) { return strerror(e); }

// The lines of a text in sorted order: qemu hands the environment to the
// program in reverse order.
std::vector<std::string> sorted_lines(const std::string &text)
{
	std::vector<std::string> lines;
	// Each round takes the text up to the next newline and continues one past it. A last line
	// without a newline still counts: "b\na" gives "a", "b", the same as "b\na\n". A caller that
	// cares about the final newline has to check it separately.
	for (size_t start = 0, end; start < text.size(); start = end + 1) {
		end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
	}
	std::sort(lines.begin(), lines.end());
	return lines;
}

} // namespace

// ---------------------------------------------------------------------------
// cat

TEST(Cat, CopiesFilesAndStandardInput)
{
	Scratch dir;
	dir.write("a", "first\n");
	dir.write("b", "second");
	// File b and two of the inputs end without a newline, and the expected texts end the same way:
	// cat must add nothing between or after its sources. "-" stands for standard input at its
	// place among the files.
	struct Case {
		std::vector<std::string> args;
		std::string input, out;
	} cases[] = {
		{{}, "from stdin\nno newline", "from stdin\nno newline"},
		{{"-"}, "dash", "dash"},
		{{"a", "-", "b"}, "middle\n", "first\nmiddle\nsecond"},
		{{"-u", "a", "a"}, "", "first\nfirst\n"},
		{{}, "", ""},
	};
	for (const auto &c : cases) {
		Options opt;
		opt.cwd = dir.path();
		opt.input = c.input;
		Result r = run_applet("cat", c.args, opt);
		SCOPED_TRACE(c.out);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
}

// The data of a must be written out before the warning, or the merged stream would show them the
// other way round. The status stays 1 although the file after the missing one is copied without
// trouble.
TEST(Cat, MissingFileIsReportedInOrderAndTheRestIsCopied)
{
	Scratch dir;
	dir.write("a", "A\n");
	dir.write("b", "B\n");
	Options opt;
	opt.cwd = dir.path();
	// one stream, so the order of data and warning shows
	Result r = sh("cat", "\"$T\" a missing b 2>&1", opt);
	EXPECT_EQ(r.out, "A\ncat: can't open 'missing': " + err_text(ENOENT) + "\nB\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Cat, LargeFileRoundTripsExactly)
{
	Scratch dir;
	// 3 << 20 is 3145728 bytes, far more than one pipe buffer holds by default, so the copy has to
	// survive many reads and writes.
	std::string data(3 << 20, '\0');
	// A fixed seed gives the same bytes on every run. The 32-bit unsigned arithmetic wraps by
	// design, and the top byte is taken because the low bits of such a generator repeat after
	// short periods. NUL and newline bytes are as possible as any other.
	uint32_t x = 12345;
	for (auto &ch : data) {
		x = x * 1103515245 + 12345;
		ch = (char)(x >> 24);
	}
	dir.write("big", data);
	Result r = run_applet("cat", {dir / "big"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.size(), data.size());
	// EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of binary data; the
	// size check before it tells a short copy from a changed one.
	EXPECT_TRUE(r.out == data);
}

TEST(Cat, WriteErrorIsReported)
{
	Scratch dir;
	dir.write("f", "some text\n");
	// Writes to /dev/full fail with ENOSPC, while standard error still goes to the runner and
	// carries the message.
	Result r = sh("cat", "\"$T\" \"$1\" >/dev/full", {}, {dir / "f"});
	EXPECT_EQ(r.err, "cat: write error: " + err_text(ENOSPC) + "\n");
	EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// echo

TEST(Echo, ArgumentsAndEscapes)
{
	// \x takes at most two hex digits: in \x41\x4a2 they give 'A' and 'J', and the 2 is plain
	// text. \0101 is octal 101, which is 65 or 'A'. The lone \0 case needs the string constructor
	// with a length, since a plain literal would end at the NUL.
	struct Case {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{}, "\n"},
		{{"a", "b"}, "a b\n"},
		{{"", "x", ""}, " x \n"},
		{{"-n", "-e", "x"}, "-e x"},        // -n only, and only first
		{{"-n"}, ""},
		{{"-n", "-n", "a\\tb"}, "-n a\tb"},
		{{"-nn", "x"}, "-nn x\n"},
		{{"x", "-n"}, "x -n\n"},
		{{"-e", "x"}, "-e x\n"},
		{{"a\\cb", "more"}, "a"},           // \c: stop, no newline
		{{"\\0101"}, "A\n"},                // \0NNN is octal
		{{"\\101"}, "\\101\n"},             // \1..\7 stay as written
		{{"\\7"}, "\\7\n"},
		{{"\\07"}, "\a\n"},
		{{"\\0"}, std::string("\0\n", 2)},
		{{"\\x41\\x4a2"}, "AJ2\n"},
		{{"a\\nb\\tc"}, "a\nb\tc\n"},
		{{"\\\\"}, "\\\n"},
		{{"\\q"}, "\\q\n"},                 // unknown: the backslash stays
		{{"a\\"}, "a\\\n"},                 // trailing backslash
		{{"\\xz"}, "\\xz\n"},
	};
	for (const auto &c : cases) {
		Result r = run_applet("echo", c.args);
		// The first row has no arguments, so args[0] must not be read there.
		SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
}

TEST(Echo, WriteErrorGivesFailure)
{
	// short text fails in the final flush; a long one while being written
	for (const std::string &text : {std::string("x"), std::string(5000, 'y')}) {
		Result r = sh("echo", "\"$T\" \"$1\" >/dev/full", {}, {text});
		SCOPED_TRACE(text.size());
		EXPECT_EQ(r.err, "echo: write error: " + err_text(ENOSPC) + "\n");
		// A failed write ends echo with 255, where cat ends with 1.
		EXPECT_EQ(r.status, 255);
	}
}

// ---------------------------------------------------------------------------
// env

TEST(Env, ChangesAndPrintsTheEnvironment)
{
	// Options may be mixed with assignments, and the first word that is neither starts the
	// command. In the last row the shell therefore receives -i as $0 and -u as $1. ${A-unset}
	// prints "unset" when A is absent from the environment, which shows that -i reached the
	// command too.
	struct Case {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{}, "A=1\nHOME=/h\n"},
		{{"-i"}, ""},
		{{"-"}, ""},
		{{"--ignore-environment", "B=2"}, "B=2\n"},
		{{"-", "B=2"}, "B=2\n"},
		{{"-i", "-u", "A", "B=2"}, "B=2\n"},
		{{"-u", "HOME"}, "A=1\n"},
		{{"--unset=HOME"}, "A=1\n"},
		{{"--unset", "HOME"}, "A=1\n"},
		{{"-u", "A", "-u", "HOME"}, ""},
		{{"-u", "NOT_SET"}, "A=1\nHOME=/h\n"},
		{{"B=2"}, "A=1\nHOME=/h\nB=2\n"},
		{{"A=3", "C="}, "A=3\nHOME=/h\nC=\n"},
		{{"FOO=bar", "/bin/sh", "-c", "echo $FOO $A"}, "bar 1\n"},
		{{"-i", "FOO=bar", "/bin/sh", "-c", "echo $FOO${A-unset}"}, "barunset\n"},
		{{"/bin/sh", "-c", "echo \"$0\" \"$1\"", "-i", "-u"}, "-i -u\n"}, // options end at the command
	};
	for (const auto &c : cases) {
		Options opt;
		opt.clear_env = true;
		// The expected texts list the whole environment, so it is cut down to these two variables;
		// anything inherited would show up as an extra line.
		opt.set_env = {{"A", "1"}, {"HOME", "/h"}};
		Result r = run_applet("env", c.args, opt);
		SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
		EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out));
		// sorted_lines gives the same result with or without a final newline, so the newline is
		// checked here.
		EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
}

TEST(Env, HostEnvironmentWithoutHome)
{
	Options opt;
	opt.set_env = {{"HOME", "/somewhere"}, {"TC_MARK", "x"}};
	Result r = run_applet("env", {"-u", "HOME"}, opt);
	EXPECT_EQ(r.status, 0);
	// The added newline lets the first variable match like the others. Searching for "\nHOME="
	// then finds the name at the start of a line and not the tail of a longer name.
	std::string all = "\n" + r.out;
	EXPECT_EQ(all.find("\nHOME="), std::string::npos);
	EXPECT_NE(all.find("\nTC_MARK=x\n"), std::string::npos);
}

TEST(Env, CommandThatCannotBeRun)
{
	Scratch dir;
	// Without any execute bit the file cannot be run even by root, so EACCES comes back whoever
	// runs the test.
	std::string plain = dir.write("plain", "#!/bin/sh\necho ran\n", 0644);
	// The status tells the two failures apart: 127 when the command is not found, 126 when it is
	// there but cannot be executed.
	struct Case {
		std::string command;
		int status;
		int error;
	} cases[] = {
		{"nosuchcommand", 127, ENOENT},
		{dir / "nosuchfile", 127, ENOENT},
		{plain, 126, EACCES},
	};
	for (const auto &c : cases) {
		Result r = run_applet("env", {"A=1", c.command, "arg"});
		SCOPED_TRACE(c.command);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "env: " + c.command + ": " + err_text(c.error) + "\n");
		EXPECT_EQ(r.status, c.status);
	}
}

TEST(Env, BadOptionsShowTheUsage)
{
	// The first element spells out its type so that the list's type can be deduced; the others
	// convert to it. -u and --unset lack their name here, and -x is unknown.
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-u"}, {"-x"}, {"--unset"}}) {
		Result r = run_applet("env", args);
		SCOPED_TRACE(args[0]);
		EXPECT_NE(r.err.find("Usage: env [-iu]"), std::string::npos) << r.err;
		EXPECT_EQ(r.status, 1);
	}
}

// ---------------------------------------------------------------------------
// true, false and the usage texts

TEST(TrueFalse, Statuses)
{
	EXPECT_EQ(run_applet("true").status, 0);
	EXPECT_EQ(run_applet("true", {"x", "-y"}).status, 0);
	EXPECT_EQ(run_applet("false").status, 1);
	EXPECT_EQ(run_applet("false", {"x"}).status, 1);
	EXPECT_EQ(run_applet("true").out + run_applet("false").err, "");
}

TEST(SmallUtils, HelpShowsTheUsage)
{
	struct Case {
		std::string applet, usage;
	} cases[] = {
		{"cat", "Usage: cat [-u] [FILE]...\n\n"},
		{"echo", "Usage: echo [ARG ...]\n\n"},
		{"env", "Usage: env [-iu] [-] [name=value]... [command]\n\n"},
		{"true", "Usage: true \n\n"},
		{"false", "Usage: false \n\n"},
		{"sleep", "Usage: sleep N\n\n"},
		{"tty", "Usage: tty \n\n"},
		{"nohup", "Usage: nohup COMMAND [ARGS]\n\n"},
	};
	for (const auto &c : cases) {
		Result r = run_applet(c.applet, {"--help"});
		SCOPED_TRACE(c.applet);
		EXPECT_EQ(r.out, "");
		// The usage must be the end of the text, and whatever precedes it is left open. This check
		// has to stop the test: with a shorter text the subtraction below would wrap and substr
		// would throw.
		ASSERT_GE(r.err.size(), c.usage.size()) << r.err;
		EXPECT_EQ(r.err.substr(r.err.size() - c.usage.size()), c.usage);
		EXPECT_EQ(r.status, 1);
	}
}

// ---------------------------------------------------------------------------
// sleep

TEST(Sleep, WrongOperandCountShowsTheUsage)
{
	for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"1", "2"}}) {
		Result r = run_applet("sleep", args);
		EXPECT_NE(r.err.find("Usage: sleep N\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.status, 1);
	}
}

TEST(Sleep, InvalidNumbers)
{
	// strtol alone would accept a leading blank or a sign, so these cases show that sleep wants
	// digits and nothing else. The message quotes the argument unchanged, even when it is empty.
	for (const char *arg : {"1x", "-1", "", " 1", "+1", "0.5"}) {
		Result r = run_applet("sleep", {arg});
		SCOPED_TRACE(arg);
		EXPECT_EQ(r.err, std::string("sleep: invalid number '") + arg + "'\n");
		EXPECT_EQ(r.status, 1);
	}
}

TEST(Sleep, SleepsTheGivenSeconds)
{
	Result r0 = run_applet("sleep", {"0"});
	EXPECT_EQ(r0.out + r0.err, "");
	EXPECT_EQ(r0.status, 0);

	Options opt;
	opt.timeout_ms = 15000;
	// The steady clock does not jump when the system time is set. The measured span includes
	// starting the process, so it can only be longer than the sleep itself.
	auto start = std::chrono::steady_clock::now();
	Result r1 = run_applet("sleep", {"1"}, opt);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	EXPECT_FALSE(r1.timed_out);
	EXPECT_EQ(r1.status, 0);
	// The cast to milliseconds rounds down, so 999.9 ms counts as 999 and fails. There is no upper
	// limit here, because a busy machine may add any delay; the timeout catches a sleep that
	// hangs.
	EXPECT_GE(ms, 1000);
}

// ---------------------------------------------------------------------------
// tty

TEST(Tty, NotATerminal)
{
	Scratch dir;
	dir.write("f", "x\n");
	Result r = sh("tty", "\"$T\" <\"$1\"", {}, {dir / "f"});
	EXPECT_EQ(r.out, "not a tty\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);

	// Surplus arguments bring a warning on standard error but change neither the answer nor the
	// status.
	Options in;
	in.input = "text";
	r = run_applet("tty", {"a", "b"}, in);
	EXPECT_EQ(r.out, "not a tty\n");
	EXPECT_EQ(r.err, "tty: ignoring all arguments\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Tty, OnATerminal)
{
	Options opt;
	opt.pty = true;
	Result r = run_applet("tty", {}, opt);
	EXPECT_EQ(r.status, 0);
	ASSERT_EQ(r.out.rfind("/dev/pts/", 0), 0u) << r.out;
	// 11 is the 9 characters of "/dev/pts/" plus the "\r\n" that the terminal makes of a newline.
	// With fewer, the length computed below would wrap. "/dev/pts/7\r\n" has 12 characters, so
	// substr(9, 1) leaves "7".
	ASSERT_GE(r.out.size(), 11u);
	EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
	std::string num = r.out.substr(9, r.out.size() - 11);
	EXPECT_FALSE(num.empty());
	EXPECT_EQ(num.find_first_not_of("0123456789"), std::string::npos) << r.out;
}

TEST(Tty, WriteErrorEndsWithTwo)
{
	// Standard input is no terminal here, which alone would give status 1; the failed write takes
	// precedence with 2.
	Result r = sh("tty", "\"$T\" </dev/null >/dev/full");
	EXPECT_EQ(r.status, 2);
}

// ---------------------------------------------------------------------------
// nohup

namespace {
// Prints to both streams, tells whether standard input is still the
// terminal, and ends with status 3.
const std::vector<std::string> probe = {"/bin/sh", "-c",
	"echo out; echo err >&2; [ -t 0 ] && echo stdin-tty; exit 3"};

// The permission bits with set-id and sticky, or ~0u when stat fails. No real mode can equal ~0u,
// as the mask limits it to 07777, so tests use it to mean that the file is absent.
unsigned file_mode(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}
} // namespace

TEST(Nohup, OutputNotATerminalGoesToDevNull)
{
	Scratch dir;
	Options opt;
	opt.cwd = dir.path();
	opt.input = "some input\n";
	// The shell creates f and g before nohup starts, so they exist but stay empty. Status 3 proves
	// that the command did run and that its own status is passed on.
	Result r = sh("nohup", "\"$T\" /bin/sh -c 'cat; echo out; echo err >&2; exit 3' >f 2>g", opt);
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_EQ(dir.read("f"), "");
	EXPECT_EQ(dir.read("g"), "");
	EXPECT_EQ(file_mode(dir / "nohup.out"), ~0u); // not created
}

TEST(Nohup, TerminalOutputGoesToNohupOut)
{
	Scratch dir;
	Options opt;
	opt.pty = true;
	opt.cwd = dir.path();
	// The second round meets the file left by the first; truncating it would leave a single
	// out/err pair. The notice itself goes to the terminal, hence its "\r\n", while the file keeps
	// plain newlines.
	for (int round = 1; round <= 2; round++) {
		Result r = run_applet("nohup", probe, opt);
		EXPECT_EQ(r.out, "nohup: appending to nohup.out\r\n");
		EXPECT_EQ(r.status, 3);
	}
	EXPECT_EQ(dir.read("nohup.out"), "out\nerr\nout\nerr\n"); // appended, stdin off the terminal
	EXPECT_EQ(file_mode(dir / "nohup.out"), 0600u);
}

TEST(Nohup, FallsBackToHome)
{
	// nothing can be created in /proc, not even by root
	Scratch home;
	Options opt;
	opt.pty = true;
	opt.cwd = "/proc";
	opt.set_env = {{"HOME", home.path()}};
	Result r = run_applet("nohup", probe, opt);
	EXPECT_EQ(r.out, "nohup: appending to " + home.path() + "/nohup.out\r\n");
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(home.read("nohup.out"), "out\nerr\n");
	EXPECT_EQ(file_mode(home / "nohup.out"), 0600u);
}

TEST(Nohup, NoPlaceForTheOutputRunsNothing)
{
	Scratch dir;
	Options opt;
	opt.pty = true;
	opt.cwd = "/proc";
	opt.unset_env = {"HOME"};
	// The command would create this file, so its absence afterwards shows that nothing was
	// started.
	std::string marker = dir / "ran";
	Result r = run_applet("nohup", {"/bin/sh", "-c", "echo > '" + marker + "'"}, opt);
	// Just the beginning is compared, which leaves the system's reason for the failure open.
	EXPECT_EQ(r.out.rfind("nohup: can't open 'nohup.out': ", 0), 0u) << r.out;
	EXPECT_EQ(r.status, 127);
	EXPECT_EQ(file_mode(marker), ~0u);
}

TEST(Nohup, CommandThatCannotBeRun)
{
	Scratch dir;
	std::string plain = dir.write("plain", "echo ran\n", 0644);
	// Both commands end with 127 here, also the file without execute permission, for which env
	// gives 126.
	for (const std::string &cmd : {std::string("nosuchcommand"), plain}) {
		Result r = run_applet("nohup", {cmd});
		SCOPED_TRACE(cmd);
		EXPECT_EQ(r.status, 127);
		EXPECT_EQ(r.out, "");
	}
	// on a terminal the complaint lands in nohup.out
	Options opt;
	opt.pty = true;
	opt.cwd = dir.path();
	Result r = run_applet("nohup", {"nosuchcommand"}, opt);
	EXPECT_EQ(r.status, 127);
	// nohup has already redirected its standard error when the exec fails, so its own message
	// follows the command's output into the file.
	EXPECT_EQ(dir.read("nohup.out"), "nohup: nosuchcommand: " + err_text(ENOENT) + "\n");

	Result u = run_applet("nohup");
	EXPECT_NE(u.err.find("Usage: nohup COMMAND [ARGS]\n"), std::string::npos) << u.err;
	EXPECT_EQ(u.status, 127);
}
