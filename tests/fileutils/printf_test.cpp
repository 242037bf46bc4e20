// printf, the applet and the shell's built-in, against dash's built-in and
// coreutils' printf on the same format and arguments.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

// Picks which reference output a case is held to. BOTH also makes the test confirm that the two
// references agree.
enum Oracle {
	BOTH,      // dash and coreutils agree, and so do we
	COREUTILS, // dash differs (\x, \c and bad directives in the format, a width for %b,
		   // \" in the format)
};

struct Case {
	std::vector<std::string> args; // the format and its arguments
	Oracle oracle;
};

// The doubled backslashes are C++ escapes: the program receives a backslash and an n, and has to
// interpret them itself. A format is reused while arguments remain, so "%d %d\n" with 1, 2 and 3
// prints "1 2" and then "3 0", the missing number counting as zero.
const Case cases[] = {
	{{"%d|%i|%5d|%-5d|%05d|%+d|% d\\n", "1", "-2", "3", "4", "5", "6", "7"}, BOTH},
	{{"%o %x %X %#o %#x %u\\n", "255", "255", "255", "8", "255", "-1"}, BOTH},
	{{"%x %d\\n", "-1", "-9223372036854775808"}, BOTH},
	{{"%d\\n", "9223372036854775807"}, BOTH},
	{{"%d\\n", "9223372036854775808"}, BOTH}, // out of range: status 1
	{{"%u %o\\n", "18446744073709551615", "-1"}, BOTH},
	{{"%i %i %i\\n", "010", "0x1f", "'A"}, BOTH},
	{{"%d\\n", "abc"}, BOTH},
	{{"%d\\n", "12x"}, BOTH},
	{{"%d|%d\\n", " 12", ""}, BOTH},
	{{"%s|%10s|%-10s|%.2s|%10.3s|%.0s\\n", "abc", "de", "fgh", "ijkl", "mnopq", "r"}, BOTH},
	{{"%*d|%-*d|%.*d\\n", "5", "1", "4", "2", "3", "7"}, BOTH},
	{{"%c%c|%5c|%-3c|\\n", "xyz", "q", "w", "v"}, BOTH},
	{{"%e %f %g %.3f %10.2e\\n", "3.14159", "2.5", "100000", "1e10", "12345.678"}, BOTH},
	{{"%010.3f|%-8.2e|%G|%E\\n", "3.14159", "1234.5", "0.00001", "-2"}, BOTH},
	{{"%b|%b\\n", "a\\tb\\0101", "\\q\\\\"}, BOTH},
	{{"%b\\n", "\\x41"}, COREUTILS},
	{{"a%5b|\\n", "x"}, COREUTILS},
	{{"%b stop\\n", "a\\cb", "never"}, BOTH},
	{{"%d %d\\n", "1", "2", "3"}, BOTH}, // the format again, missing ones empty
	{{"%s-%s\\n", "a", "b", "c"}, BOTH},
	{{"no conversion\\n", "a", "b"}, BOTH},
	{{"%s\\n"}, BOTH},
	{{"%%|%s|%%\\n", "x"}, BOTH},
	{{"\\101\\7\\0123\\'\\\\\\q\\n"}, BOTH},
	{{"\\\"\\n"}, COREUTILS},
	{{"--", "%s\\n", "after"}, BOTH},
	{{"%#X %#o %#x\\n", "0", "0", "10"}, BOTH},
	{{"\\x41\\x4a2\\n"}, COREUTILS},
	{{"a\\cb\\n"}, COREUTILS},
	{{"%z\\n", "1"}, COREUTILS},
	{{"abc%"}, COREUTILS},
};

std::string what(const Case &c)
{
	std::string s;
	for (const std::string &a : c.args)
		s += "'" + a + "' ";
	return s;
}

TEST(Printf, AsDashAndCoreutils)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(what(c));
		// The lone "sh" fills $0, so "$@" begins with the format.
		std::vector<std::string> builtin{"/bin/sh", "-c", "printf \"$@\"", "sh"};
		builtin.insert(builtin.end(), c.args.begin(), c.args.end());
		std::vector<std::string> coreutils{"/usr/bin/printf"};
		coreutils.insert(coreutils.end(), c.args.begin(), c.args.end());
		Result want = run(c.oracle == BOTH ? builtin : coreutils);
		if (c.oracle == BOTH) {
			Result other = run(coreutils);
			// A disagreement means the case is wrongly marked BOTH, and nothing can be judged by
			// it. The assertion ends the whole test there, leaving the later cases unrun.
			ASSERT_EQ(want.out, other.out) << "the oracles differ";
			ASSERT_EQ(want.status != 0, other.status != 0) << "the oracles differ";
		}
		Result applet = run_applet("printf", c.args);
		// The same script is given to our own shell, so each case covers the applet and the
		// built-in with identical arguments.
		std::vector<std::string> ours{"-c", "printf \"$@\"", "sh"};
		ours.insert(ours.end(), c.args.begin(), c.args.end());
		Result shell = run_applet("sh", ours);
		for (const Result *r : {&applet, &shell}) {
			EXPECT_EQ(r->out, want.out);
			// Only zero against non-zero is compared here; exact statuses are pinned in the next
			// test.
			EXPECT_EQ(r->status != 0, want.status != 0) << r->err;
			// Message wording differs between programs, so the rule is just that something is
			// written to stderr exactly when the reference fails.
			EXPECT_EQ(r->err.empty(), want.status == 0) << r->err;
		}
	}
}

TEST(Printf, MessagesAndStatuses)
{
	// A bad number still prints what could be converted: 12x gives 12, abc gives 0, and a value
	// too large gives the 64-bit maximum. A bad directive stops the output instead, so "a%yb"
	// prints the a but not the b.
	struct Row {
		std::vector<std::string> args;
		std::string out, err;
		int status;
	} const rows[] = {
		{{}, "", "printf: missing format\n", 2},
		{{"%d\\n", "12x"}, "12\n", "printf: 12x: not completely converted\n", 1},
		{{"%d\\n", "abc"}, "0\n", "printf: abc: invalid number\n", 1},
		{{"%d\\n", "99999999999999999999"}, "9223372036854775807\n",
		 "printf: 99999999999999999999: " + std::string(strerror(ERANGE)) + "\n", 1},
		{{"a%yb", "1"}, "a", "printf: %y: invalid directive\n", 1},
	};
	for (const Row &r : rows) {
		Result got = run_applet("printf", r.args);
		// The first row has no arguments, so args[0] cannot be read for it.
		SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
		EXPECT_EQ(got.out, r.out);
		EXPECT_EQ(got.err, r.err);
		EXPECT_EQ(got.status, r.status);
	}
	// the built-in's messages carry the shell's line
	std::vector<std::string> argv{"-c", "printf '%d\\n' 1x; echo \"status $?\""};
	Result got = run_applet("sh", argv);
	// The status is echoed from inside the script, because the shell's own exit status would be
	// that of the echo.
	EXPECT_EQ(got.out, "1\nstatus 1\n");
	EXPECT_NE(got.err.find("1x: not completely converted"), std::string::npos) << got.err;
}

TEST(Printf, WriteErrorGivesFailure)
{
	// Every write to /dev/full fails with ENOSPC. The redirection covers printf alone, so the echo
	// still reaches the captured output.
	std::vector<std::string> argv{"-c", "printf '%s\\n' x >/dev/full; echo \"status $?\"", "sh"};
	Result r = run_applet("sh", argv);
	EXPECT_EQ(r.out, "status 1\n");
	EXPECT_NE(r.err.find(strerror(ENOSPC)), std::string::npos) << r.err;
}

} // namespace
