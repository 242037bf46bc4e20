// time: the three formats, the status lines and the exit statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "runner.h"

using namespace tc_run;

namespace {

// Runs the time applet around short commands and checks the report it writes to standard error,
// the command's untouched standard output and the exit status passed on. Each test starts its own
// commands and shares nothing with the others. Measured times vary from run to run, so patterns
// and ranges stand in for exact values, while labels, their order and the statuses are compared
// exactly.
TEST(Time, DefaultFormat)
{
	Result r = run_applet("time", {"sleep", "1"});
	EXPECT_EQ(r.status, 0);
	// a second asleep, and on a loaded machine a few more to start sleep
	EXPECT_TRUE(std::regex_match(r.err, std::regex("real\t0m [1-9]\\.[0-9][0-9]s\nuser\t0m [0-9]\\.[0-9][0-9]s\n"
						       "sys\t0m [0-9]\\.[0-9][0-9]s\n")))
		<< r.err;
}

TEST(Time, PortableFormat)
{
	Result r = run_applet("time", {"-p", "sleep", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(std::regex_match(r.err, std::regex("real [1-9]\\.[0-9][0-9]\nuser [0-9]+\\.[0-9][0-9]\n"
						       "sys [0-9]+\\.[0-9][0-9]\n")))
		<< r.err;
	// the last letter wins
	r = run_applet("time", {"-vp", "true"});
	// The first five characters tell the formats apart, as the verbose report would begin with a
	// tab and the command line.
	EXPECT_EQ(r.err.substr(0, 5), "real ");
}

TEST(Time, VerboseFormatHasEveryLine)
{
	Result r = run_applet("time", {"-v", "sh", "-c", "exit 0"});
	EXPECT_EQ(r.status, 0);
	const char *want[] = {
		"\tCommand being timed: \"sh -c exit 0\"\n",
		"\tUser time (seconds): ",
		"\tSystem time (seconds): ",
		"\tPercent of CPU this job got: ",
		"\tElapsed (wall clock) time (h:mm:ss or m:ss): 0:0",
		"\tAverage shared text size (kbytes): ",
		"\tAverage unshared data size (kbytes): ",
		"\tAverage stack size (kbytes): ",
		"\tAverage total size (kbytes): ",
		"\tMaximum resident set size (kbytes): ",
		"\tAverage resident set size (kbytes): ",
		"\tMajor (requiring I/O) page faults: ",
		"\tMinor (reclaiming a frame) page faults: ",
		"\tVoluntary context switches: ",
		"\tInvoluntary context switches: ",
		"\tSwaps: 0\n",
		"\tFile system inputs: ",
		"\tFile system outputs: ",
		"\tSocket messages sent: 0\n",
		"\tSocket messages received: 0\n",
		"\tSignals delivered: 0\n",
	};
	// Each search starts where the previous label was found, so the labels must come in this
	// order. A missing one leaves the position alone, and the rest are still checked.
	size_t at = 0;
	for (const char *w : want) {
		size_t pos = r.err.find(w, at);
		EXPECT_NE(pos, std::string::npos) << w << "\n" << r.err;
		if (pos != std::string::npos)
			at = pos;
	}
	// The page size is asked of the running system, as it is not the same on every machine.
	std::string tail = "\tPage size (bytes): " + std::to_string(getpagesize()) + "\n\tExit status: 0\n";
	EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
	// The percentage may be a question mark in place of a number, so both are accepted.
	EXPECT_TRUE(std::regex_search(r.err, std::regex("Percent of CPU this job got: ([0-9]+|\\?)%\n"))) << r.err;
	// m:ss and hundredths, as the label says
	EXPECT_TRUE(std::regex_search(r.err, std::regex("\\(h:mm:ss or m:ss\\): 0:[0-5][0-9]\\.[0-9][0-9]\n"))) << r.err;
}

// The peak resident size comes from the kernel in kilobytes already.
TEST(Time, MaximumResidentSizeInKilobytes)
{
	// dd fills one buffer of 100 MiB, which must be resident at once: 100 * 1024 = 102400 kB. The
	// upper bound of 204800 catches a wrong unit: taking the figure for 4 kB pages would give at
	// least 409600, and dividing it by 4 about 25600, below the lower bound.
	Result r = run_applet("time", {"-v", "dd", "if=/dev/zero", "of=/dev/null", "bs=100M", "count=1"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.err, m, std::regex("Maximum resident set size \\(kbytes\\): ([0-9]+)")))
		<< r.err;
	long kb = std::stol(m[1]);
	EXPECT_GT(kb, 100 * 1024);
	EXPECT_LT(kb, 200 * 1024);
}

TEST(Time, StatusesOfTheCommand)
{
	Scratch dir;
	// Without an execute bit the file is found but cannot be run, even by root. That gives 126,
	// where a command that is not found gives 127.
	std::string not_exec = dir.write("not-exec", "data\n", 0644);
	struct Case {
		std::vector<std::string> args;
		std::string first_line;
		int status;
	} const cases[] = {
		{{"false"}, "Command exited with non-zero status 1", 1},
		{{"sh", "-c", "exit 3"}, "Command exited with non-zero status 3", 3},
		{{"tc-no-such-command"}, "time: cannot run tc-no-such-command", 127},
		{{not_exec}, "time: cannot run " + not_exec, 126},
		// as a shell gives it
		{{"sh", "-c", "kill -9 $$"}, "Command terminated by signal " + std::to_string(SIGKILL), 128 + SIGKILL},
		// "--" ends the options: what follows is the command
		{{"--", "false"}, "Command exited with non-zero status 1", 1},
		{{"--", "-v"}, "time: cannot run -v", 127},
	};
	for (const Case &c : cases) {
		Result r = run_applet("time", c.args);
		EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
		EXPECT_EQ(r.status, c.status) << c.first_line;
		// The times follow the status line in each case, even when the command could not be
		// started. The leading newline in the pattern makes sure that they are not the first line.
		EXPECT_NE(r.err.find("\nreal\t0m "), std::string::npos) << r.err;
	}
	// the command's own output stays on standard output
	Result r = run_applet("time", {"echo", "hello"});
	EXPECT_EQ(r.out, "hello\n");
}

TEST(Time, Usage)
{
	// An unknown option, no arguments at all, and an option without a command. The first element
	// spells out its type so that the others can be plain braces.
	for (std::vector<std::string> args : {std::vector<std::string>{"-x", "ls"}, {}, {"-p"}}) {
		Result r = run_applet("time", args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("Usage: time [OPTION]... COMMAND [ARGS...]"), std::string::npos) << r.err;
	}
}

} // namespace
