// date, run as the built binary with a fixed TZ, against coreutils' date
// where the two agree; setting the clock only through the stand-in or as
// a user who may not set it.
#include <gtest/gtest.h>
#include "runner.h"
#include "unit.h"

#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

using namespace tc_run;

// Runs date as a child process under a chosen TZ with LC_ALL=C, and checks its output, error text
// and exit status against /bin/date or literal strings. The helpers at the top build the same
// environment for both programs, so a difference comes from date itself. Setting the clock is
// tested twice: under an unprivileged uid, where the call fails with EPERM, and in a forked child
// that calls date_main directly with tc_clock_settime replaced. That child prints what the
// replacement recorded in globals after date's own output, and the parent reads both through a
// pipe.
int date_main(int argc, char **argv);

namespace {

Options zone(const std::string &tz)
{
	Options opt;
	opt.set_env = {{"TZ", tz}, {"LC_ALL", "C"}};
	return opt;
}

Result date(const std::vector<std::string> &args, const std::string &tz = "EST5EDT")
{
	return run_applet("date", args, zone(tz));
}

Result coreutils_date(const std::vector<std::string> &args, const std::string &tz = "EST5EDT")
{
	std::vector<std::string> argv{"/bin/date"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, zone(tz));
}

// The result keeps the newline that date prints, so a caller that builds on it strips that first.
std::string today(const char *fmt, const std::string &tz)
{
	return coreutils_date({std::string("+") + fmt}, tz).out;
}

} // namespace

TEST(Date, FormatsAgreeWithCoreutilsForAFixedZoneAndDate)
{
	const char *formats[] = {
		"+%Y-%m-%d %H:%M:%S", "+%a %A %b %B %e %d %j %U %W %u %w", "+%Z %z %s %:z",
		"+%y %C %G %V %g", "+%I %p %l %M", "+%D %T %R %F", "+%% literal %n%t tab", "+%c",
	};
	// The two programs take different -d spellings, so each row writes one moment twice.
	// 1969-12-31 23:59:59 in UTC0 is time -1, the value mktime also returns for failure, and must
	// still be accepted.
	struct Where {
		const char *ours, *theirs, *tz;
	} dates[] = {
		{"2012.05.17-14:57:52", "2012-05-17 14:57:52", "EST5EDT"},
		{"2012.01.01-00:00", "2012-01-01 00:00", "Asia/Tokyo"},
		{"1999.12.31-23:59:59", "1999-12-31 23:59:59", "UTC0"},
		{"1969.12.31-23:59:59", "1969-12-31 23:59:59", "UTC0"},
		{"2100.03.01-00:00", "2100-03-01 00:00", "EST5EDT"}, // past 32 bits
	};
	for (const auto &d : dates) {
		for (const char *f : formats) {
			SCOPED_TRACE(std::string(d.ours) + " " + f + " " + d.tz);
			Result ours = date({"-d", d.ours, f}, d.tz);
			Result theirs = coreutils_date({"-d", d.theirs, f}, d.tz);
			EXPECT_EQ(ours.out, theirs.out);
			EXPECT_EQ(ours.err, "");
			EXPECT_EQ(ours.status, 0);
		}
	}
}

TEST(Date, TimeForms)
{
	// Forms without a year take the current one, so their expected text is built from today's year
	// in the same zone as the runs below.
	std::string year = today("%Y", "UTC0");
	year.pop_back();
	// The number of digits picks the form: 05171457 has no year, 0517145712 ends in a two-digit
	// year and 051714572012 in a full one. @4294967296 and @-2147483649 lie just outside 32 bits;
	// cut down to that size they would print 0 and 2147483647. Text after %f is dropped, and %%s
	// must come out as a literal %s.
	struct Case {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{"-d", "12:30", "+%H:%M:%S"}, "12:30:00\n"},
		{{"-d", "12:30:45", "+%H:%M:%S"}, "12:30:45\n"},
		// two-digit years: 69 to 99 are the 1900s, 00 to 68 the 2000s
		{{"-d", "0517145712"}, "Thu May 17 14:57:00 UTC 2012\n"},
		{{"-d", "0517145768", "+%Y"}, "2068\n"},
		{{"-d", "0517145769", "+%Y"}, "1969\n"},
		{{"-d", "@1337266672.5", "+%F %T %N"}, "2012-05-17 14:57:52 500000000\n"},
		{{"-d", "@-1", "+%F %T %s"}, "1969-12-31 23:59:59 -1\n"},
		{{"-d", "@4294967296", "+%s %Y"}, "4294967296 2106\n"},
		{{"-d", "@-2147483649", "+%s"}, "-2147483649\n"},
		{{"-d", "2012.05.17-14:57", "+%:z %%s %%N"}, "+00:00 %s %N\n"},
		{{"-d", "051714572012.33", "+%F %T"}, "2012-05-17 14:57:33\n"},
		{{"-d", "05171457", "+%F %T"}, year + "-05-17 14:57:00\n"},
		{{"-d", "2012.05.17-14:57"}, "Thu May 17 14:57:00 UTC 2012\n"},
		{{"-d", "2012.05.17-14:57:09", "+%T"}, "14:57:09\n"},
		{{"-d", "05.17-14:57:09", "+%F %T"}, year + "-05-17 14:57:09\n"},
		{{"-d", "05.17-14:57", "+%m %d %T"}, "05 17 14:57:00\n"},
		{{"-D", "%d/%m/%Y", "-d", "17/05/2012", "+%F %T"}, "2012-05-17 00:00:00\n"},
		{{"-d", "2012.05.17-14:57", "-R"}, "Thu, 17 May 2012 14:57:00 +0000\n"},
		{{"-d", "2012.05.17-14:57", "-I"}, "2012-05-17\n"},
		{{"-d", "2012.05.17-14:57", "-Idate"}, "2012-05-17\n"},
		{{"-d", "2012.05.17-14:57", "-Ihours"}, "2012-05-17T14+00:00\n"},
		{{"-d", "2012.05.17-14:57", "-Iminutes"}, "2012-05-17T14:57+00:00\n"},
		{{"-d", "2012.05.17-14:57", "-Iseconds"}, "2012-05-17T14:57:00+00:00\n"},
		{{"-u", "-d", "2012.05.17-14:57", "-Iseconds"}, "2012-05-17T14:57:00+00:00\n"},
		{{"-u", "-d", "2012.05.17-14:57", "-R"}, "Thu, 17 May 2012 14:57:00 UTC\n"},
		{{"-d", "2012.05.17-14:57", "+%f"}, "2012.05.17-14:57:00\n"},
		{{"-d", "2012.05.17-14:57", "+%fignored"}, "2012.05.17-14:57:00\n"},
		{{"-d", "2012.05.17-14:57", "+"}, "\n"},
	};
	for (const auto &c : cases) {
		std::string what;
		for (const auto &a : c.args)
			what += a + " ";
		SCOPED_TRACE(what);
		Result r = date(c.args, "UTC0");
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
}

TEST(Date, NowAndUtcAndReferenceFile)
{
	// "now" may tick between the two runs: retry once
	for (int attempt = 0; attempt < 3; attempt++) {
		Result ours = date({"+%Y-%m-%d %H:%M:%S"});
		Result theirs = coreutils_date({"+%Y-%m-%d %H:%M:%S"});
		// A match ends the loop; a mismatch counts only on the last attempt, so a second that
		// passes between the two runs is no failure.
		if (ours.out == theirs.out || attempt == 2) {
			EXPECT_EQ(ours.out, theirs.out);
			break;
		}
	}
	Result u = date({"-u", "+%Z"});
	EXPECT_EQ(u.out, "UTC\n");

	Scratch dir;
	std::string f = dir.write("f", "");
	// The checks below read this modification time back, first in the default zone, then as a raw
	// number, then in UTC.
	ASSERT_EQ(run({"touch", "-d", "@1337266672", f}).status, 0);
	EXPECT_EQ(date({"-r", f}).out, coreutils_date({"-r", f}).out);
	EXPECT_EQ(date({"-r", f, "+%s"}).out, "1337266672\n");
	EXPECT_EQ(date({"-u", "-r", f}).out, "Thu May 17 14:57:52 UTC 2012\n");
	Result missing = date({"-r", dir / "missing"});
	// The / binds tighter than +, so the path is joined before the message is put together.
	EXPECT_EQ(missing.err, "date: can't stat '" + dir / "missing" + "': " + strerror(ENOENT) + "\n");
	EXPECT_EQ(missing.status, 1);
}

TEST(Date, BadInput)
{
	// Each err quotes the whole argument back. 1330171457 fails on month 13, and
	// @99999999999999999999 is beyond even a signed 64-bit count.
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"-d", "1"}, "date: invalid date '1'\n"},
		{{"-d", "123"}, "date: invalid date '123'\n"},
		{{"-d", "0517145712."}, "date: invalid date '0517145712.'\n"},
		{{"-d", "a:b"}, "date: invalid date 'a:b'\n"},
		{{"-d", "12.13:14"}, "date: invalid date '12.13:14'\n"},
		{{"-D", "%Y", "-d", "never"}, "date: invalid date 'never'\n"},
		{{"-s", "x"}, "date: invalid date 'x'\n"},
		// nothing is carried into the next field
		{{"-d", "2011.13.40-10:00"}, "date: invalid date '2011.13.40-10:00'\n"},
		{{"-d", "2012.02.30-10:00"}, "date: invalid date '2012.02.30-10:00'\n"},
		{{"-d", "25:00"}, "date: invalid date '25:00'\n"},
		{{"-d", "12:00:60"}, "date: invalid date '12:00:60'\n"},
		{{"-d", "12:30x"}, "date: invalid date '12:30x'\n"},
		{{"-d", "0517145712x"}, "date: invalid date '0517145712x'\n"},
		{{"-d", "051714571"}, "date: invalid date '051714571'\n"},
		{{"-d", "1330171457"}, "date: invalid date '1330171457'\n"},
		{{"-D", "%d/%m/%Y", "-d", "17/05/2012junk"}, "date: invalid date '17/05/2012junk'\n"},
		// the hour the clocks skip
		{{"-d", "2030.03.10-02:30"}, "date: invalid date '2030.03.10-02:30'\n"},
		// no field may overflow
		{{"-d", "-2147483648.1-0:0"}, "date: invalid date '-2147483648.1-0:0'\n"},
		{{"-d", "99999999999.1.1-0:0"}, "date: invalid date '99999999999.1.1-0:0'\n"},
		{{"-d", "2147483647.2147483647.2147483647-2147483647:2147483647"},
		 "date: invalid date '2147483647.2147483647.2147483647-2147483647:2147483647'\n"},
		{{"-d", "@99999999999999999999"}, "date: invalid date '@99999999999999999999'\n"},
		{{"-d", "@1x"}, "date: invalid date '@1x'\n"},
		{{"x"}, "date: invalid date 'x'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		// The default EST5EDT matters here: 02:30 on 2030.03.10 is missing only in a zone that
		// changes its clocks that night, and would be valid in UTC0.
		Result r = date(c.args);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, 1);
	}
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"-Iweeks"}, {"-d", "12:00", "-s", "12:00"}, {"-R", "-I"}, {"-q"}}) {
		Result r = date(args);
		EXPECT_EQ(r.status, 1);
		// Only the usage line is searched for, so other text may stand before or after it.
		EXPECT_NE(r.err.find("Usage: date [OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]"),
			  std::string::npos)
			<< r.err;
	}
}

TEST(Date, LongOutputIsPrintedWhole)
{
	// The argument is 4001 characters long but expands to 6000 plus a newline, so a buffer sized
	// from the format would be too small.
	std::string fmt = "+", want;
	for (int i = 0; i < 1000; i++) {
		fmt += "%Y-x";
		want += "2012-x";
	}
	Result r = date({"-d", "2012.05.17-14:57", fmt});
	EXPECT_EQ(r.out, want + "\n");
	EXPECT_EQ(r.status, 0);
}

TEST(Date, SettingWithoutPrivilegeFailsAndStillPrints)
{
	struct Case {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{"-s", "2012.05.17-14:57"}, "Thu May 17 14:57:00 UTC 2012\n"},
		{{"051714572012", "+%F %T"}, "2012-05-17 14:57:00\n"},
	};
	for (const auto &c : cases) {
		// setpriv gives up user, group and extra groups before it starts date, so the refusal
		// comes from the kernel.
		std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
					      applet_link("date")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Result r = run(argv, zone("UTC0"));
		// The requested time is still printed when setting it fails; only the message and status 1
		// tell of the failure.
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, std::string("date: cannot set date: ") + strerror(EPERM) + "\n");
		EXPECT_EQ(r.status, 1);
	}
}

namespace {

// Only the forked child writes these three. The parent's copies stay zero, so every run starts
// from zero calls.
struct timespec set_to;
int set_calls;
clockid_t set_clock;

int fake_clock_settime(clockid_t clock, const struct timespec *ts)
{
	set_clock = clock;
	// The struct is copied because the caller's may be gone by the time the exit handler prints
	// it.
	set_to = *ts;
	set_calls++;
	return 0;
}

// Runs date_main in a child with the clock stand-in; the child reports
// what reached the stand-in after date's own output.
std::string date_with_fake_clock(std::vector<std::string> args)
{
	int fds[2];
	if (pipe(fds))
		abort();
	// Text still buffered in the parent would be copied by fork and flushed into the pipe ahead of
	// date's output.
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		dup2(fds[1], 1);
		setenv("TZ", "UTC0", 1);
		tzset();
		tc_errno = &errno;
		applet_name = "date";
		tc_clock_settime = fake_clock_settime;
		args.insert(args.begin(), "date");
		// These pointers lead into the strings of args, so "date" has to be inserted first and
		// args left alone afterwards.
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// date ends with exit(): report from an exit handler, the first to
		// run, which leaves at once so that none of the parent's handlers
		// (the runner's clean-up) runs in this copy of it
		on_exit([](int status, void *) {
			printf("set %d clock %d to %lld.%09ld\n", set_calls, (int)set_clock,
			       (long long)set_to.tv_sec, set_to.tv_nsec);
			// _exit does not flush stdio, so without this the output would be lost.
			fflush(stdout);
			_exit(status);
		}, nullptr);
		// Zero makes GNU getopt start afresh, whatever the parent had parsed before the fork.
		optind = 0;
		date_main((int)args.size(), argv.data());
		// Reached only if date_main returns; exit still runs the handler above.
		exit(0);
	}
	// While the parent holds a write end, read never reports end of file and the loop below would
	// hang.
	close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	// The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, n);
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	return out;
}

} // namespace

TEST(Date, SettingGoesThroughTheClockCall)
{
	// Clock 0 is CLOCK_REALTIME, and 1337266672 is the printed moment in UTC.
	EXPECT_EQ(date_with_fake_clock({"-s", "2012.05.17-14:57:52"}),
		  "Thu May 17 14:57:52 UTC 2012\nset 1 clock 0 to 1337266672.000000000\n");
	// The .52 means seconds, not a fraction, so the nanoseconds stay zero.
	EXPECT_EQ(date_with_fake_clock({"051714572012.52", "+%s"}),
		  "1337266672\nset 1 clock 0 to 1337266672.000000000\n");
	// -d shows without setting
	EXPECT_EQ(date_with_fake_clock({"-d", "2012.05.17-14:57:52", "+%s"}),
		  "1337266672\nset 0 clock 0 to 0.000000000\n");
}
