// The number parsers. Every build must answer as the 32-bit device does,
// whatever the width of long here.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "libtc.h"

namespace {

// A bare number matches the empty suffix and is multiplied by 1, so "5" stays 5, while "2k" gives
// 2 * 1024 = 2048. The entry with a null suffix ends the table.
const suffix_mult sizes[] = {
	{"k", 1024},
	{"kB", 1000}, // matches, but only one character is ever stepped over
	{"", 1},
	{nullptr, 0},
};

using parser = long long (*)(const char *);

// One call and its outcome. A null msg means the call must return value; otherwise value is
// ignored and the process must print msg and exit with status.
struct Checked {
	const char *fn;    // for the trace
	// A plain function pointer, which works because the lambdas from FN capture nothing; bases,
	// ranges and suffix tables are therefore written into the expression itself.
	parser parse;
	const char *input;
	long long value;   // when msg is null
	const char *msg;   // the whole message after "name: "
	// Also stored in xfunc_error_retval before the call. The one row with 3 shows that the exit
	// status follows that variable and is not fixed at 1.
	int status;        // exit status of the failure
};

// Expands to two initialisers, the text for fn and the lambda for parse, so it must stand first in
// a row. The expression has to name its argument s.
#define FN(expr) #expr, [](const char *s) -> long long { return expr; }

// Rows sit on both sides of each limit: 4194303k is 4294966272 and fits in 32 bits, 4194304k is
// 4294967296 and is one too many. For negative input xatol's message shows the text or number
// without its first minus sign.
const std::vector<Checked> checked = {
	{FN(xatoul(s)), "0", 0, nullptr, 0},
	{FN(xatoul(s)), "4294967295", 4294967295LL, nullptr, 0},
	{FN(xatoul(s)), "4294967296", 0, "invalid number '4294967296'", 1},
	{FN(xatoul(s)), "99999999999999999999", 0, "invalid number '99999999999999999999'", 1},
	{FN(xatoul(s)), "12abc", 0, "invalid number '12abc'", 1},
	{FN(xatoul(s)), "", 0, "invalid number ''", 1},
	{FN(xatoul(s)), " 1", 0, "invalid number ' 1'", 1},
	{FN(xatoul(s)), "1 ", 0, "invalid number '1 '", 1},
	{FN(xatoul(s)), "+1", 0, "invalid number '+1'", 1},
	{FN(xatoul(s)), "-1", 0, "invalid number '-1'", 3},
	{FN(xatoi_u(s)), "2147483647", 2147483647, nullptr, 0},
	{FN(xatoi_u(s)), "2147483648", 0, "number 2147483648 is not in 0..2147483647 range", 1},
	{FN(xatou16(s)), "65535", 65535, nullptr, 0},
	{FN(xatou16(s)), "65536", 0, "number 65536 is not in 0..65535 range", 1},
	{FN(xatou16(s)), "-1", 0, "invalid number '-1'", 1},
	{FN(xatoul_range(s, 5, 7)), "4", 0, "number 4 is not in 5..7 range", 1},
	{FN(xstrtoul(s, 16)), "0x1F", 31, nullptr, 0},
	{FN(xstrtoul(s, 16)), "ffffffff", 4294967295LL, nullptr, 0},
	{FN(xstrtoul(s, 16)), "100000000", 0, "invalid number '100000000'", 1},
	{FN(xstrtoul(s, 0)), "010", 8, nullptr, 0},
	{FN(xstrtoul(s, 10)), "0x10", 0, "invalid number '0x10'", 1},
	{FN(xatoul_sfx(s, sizes)), "2k", 2048, nullptr, 0},
	{FN(xatoul_sfx(s, sizes)), "5", 5, nullptr, 0},
	{FN(xatoul_sfx(s, sizes)), "4194303k", 4294966272LL, nullptr, 0},
	{FN(xatoul_sfx(s, sizes)), "4194304k", 0, "number 4194304k is not in 0..4294967295 range", 1},
	{FN(xatoul_sfx(s, sizes)), "2kB", 0, "invalid number '2kB'", 1},
	{FN(xatoul_sfx(s, sizes)), "2M", 0, "invalid number '2M'", 1},
	{FN(xatol(s)), "-2147483648", -2147483648LL, nullptr, 0},
	{FN(xatol(s)), "2147483647", 2147483647, nullptr, 0},
	{FN(xatol(s)), "-2147483649", 0, "number 2147483649 is not in 0..2147483648 range", 1},
	{FN(xatol(s)), "2147483648", 0, "number 2147483648 is not in 0..2147483647 range", 1},
	{FN(xatol(s)), "4294967296", 0, "invalid number '4294967296'", 1},
	{FN(xatol(s)), "--1", 0, "invalid number '-1'", 1},
	{FN(xatol(s)), "-", 0, "invalid number ''", 1},
	{FN(xatol_range(s, 1, 10)), "-3", 0, "number -3 is not in 1..10 range", 1},
	{FN(xatol_range(s, 1, 10)), "10", 10, nullptr, 0},
	{FN(xatol_range(s, -5, -2)), "-1", 0, "number -1 is not in -5..-2 range", 1},
	{FN(xstrtol_range_sfx(s, 10, -4096, 0, sizes)), "-4k", -4096, nullptr, 0},
};

// EXPECT_EXIT takes a regular expression, and the messages hold dots and plus signs that must
// match only themselves.
std::string regex_escape(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (strchr(".[]()*+?{}|^$\\", c))
			out += '\\';
		out += c;
	}
	return out;
}

TEST(Numbers, CheckedParsers)
{
	// The parsers put this name before their messages; the pattern below expects the same
	// "numbers: ".
	applet_name = "numbers";
	for (const Checked &c : checked) {
		SCOPED_TRACE(std::string(c.fn) + " on '" + c.input + "'");
		// Successful calls run in the test process itself, with no child.
		if (!c.msg) {
			EXPECT_EQ(c.parse(c.input), c.value);
			continue;
		}
		// Anchored at both ends, so extra output before or after the message fails the row too.
		std::string want = "^" + regex_escape(std::string("numbers: ") + c.msg + "\n") + "$";
		// Must be set before EXPECT_EXIT, so that the child already has it when the parser fails.
		xfunc_error_retval = c.status;
		EXPECT_EXIT(c.parse(c.input), ::testing::ExitedWithCode(c.status), want);
		// Keeps a row's status, such as 3, from staying in force for later tests.
		xfunc_error_retval = 1;
	}
}

// These parsers report through the return value, errno and the end pointer instead of exiting, so
// every row can run in the test process.
struct Quiet {
	const char *fn;
	long long (*parse)(const char *, char **);
	const char *input;
	long long value;
	int error;       // errno afterwards
	int end;         // offset of the end pointer, or -1 when left alone
};

#define QFN(expr) #expr, [](const char *s, char **e) -> long long { return expr; }

// What follows the digits decides the result: "42:7" gives 42 with EINVAL, but "42x" gives the
// error value with ERANGE. 4294967295 is both a valid result and the error value, so only errno
// tells them apart.
const std::vector<Quiet> quiet = {
	{QFN(tc_strtoul(s, e, 10)), "42", 42, 0, 2},
	{QFN(tc_strtoul(s, e, 10)), "42:7", 42, EINVAL, 2},
	{QFN(tc_strtoul(s, e, 10)), "42x", 4294967295LL, ERANGE, 2},
	{QFN(tc_strtoul(s, e, 10)), "abc", 4294967295LL, ERANGE, 0},
	{QFN(tc_strtoul(s, e, 10)), "-1", 4294967295LL, ERANGE, -1},
	{QFN(tc_strtoul(s, e, 10)), " 1", 4294967295LL, ERANGE, -1},
	{QFN(tc_strtoul(s, e, 10)), "", 4294967295LL, ERANGE, -1},
	{QFN(tc_strtoul(s, e, 10)), "4294967295", 4294967295LL, 0, 10},
	{QFN(tc_strtoul(s, e, 10)), "4294967296", 4294967295LL, ERANGE, 10},
	{QFN(tc_strtoul(s, e, 10)), "4294967296,", 4294967295LL, ERANGE, 10},
	{QFN(tc_strtoul(s, e, 16)), "ff", 255, 0, 2},
	{QFN(tc_strtoul(s, nullptr, 10)), "7,", 7, EINVAL, -1},
	{QFN(tc_strtol(s, e, 10)), "-7", -7, 0, 2},
	{QFN(tc_strtol(s, e, 10)), "-2147483648", -2147483648LL, 0, 11},
	{QFN(tc_strtol(s, e, 10)), "2147483648", 2147483647, ERANGE, 10},
	{QFN(tc_strtol(s, e, 10)), "-2147483649", -2147483648LL, ERANGE, 11},
	{QFN(tc_strtol(s, e, 10)), "-2147483649:", -1, ERANGE, 11},
	{QFN(tc_strtol(s, e, 10)), "12,3", 12, EINVAL, 2},
	{QFN(tc_strtol(s, e, 10)), "5a", -1, ERANGE, 1},
	{QFN(tc_strtol(s, e, 10)), "+5", -1, ERANGE, -1},
	// A lone sign is no number, not a zero before a separator.
	{QFN(tc_strtol(s, e, 10)), "-", -1, ERANGE, 0},
	{QFN(tc_strtol(s, e, 10)), "-,", -1, ERANGE, 0},
};

TEST(Numbers, QuietParsers)
{
	for (const Quiet &q : quiet) {
		SCOPED_TRACE(std::string(q.fn) + " on '" + q.input + "'");
		// A pointer outside the input, so a parser that leaves the end pointer alone can be told
		// from one that sets it to offset 0.
		char *end = (char *)"untouched";
		char *const untouched = end;
		// A value no row expects: a row with error 0 passes only if the parser clears errno
		// itself.
		errno = EBADF;
		long long value = q.parse(q.input, &end);
		// Saved at once, since the checks below may change errno.
		int error = errno;
		EXPECT_EQ(value, q.value);
		EXPECT_EQ(error, q.error);
		if (q.end < 0)
			EXPECT_EQ(end, untouched);
		else
			EXPECT_EQ(end, q.input + q.end);
	}
}

// The checked family leaves errno as it found it.
TEST(Numbers, CheckedParsersKeepErrno)
{
	errno = EBADF;
	EXPECT_EQ(xatoul("17"), 17u);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
