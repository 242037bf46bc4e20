// date: show the time (now, a file's, or a given one) in a chosen format,
// and set the system clock.
#include "libtc.h"
#include <time.h>

namespace {

enum {
	DATE_OPT_RFC2822 = 0x01,
	DATE_OPT_SET = 0x02,
	DATE_OPT_UTC = 0x04,
	DATE_OPT_DATE = 0x08,
	DATE_OPT_REFERENCE = 0x10,
	DATE_OPT_TIMESPEC = 0x20,
	DATE_OPT_HINT = 0x40,
};

void utc_zone()
{
	if (putenv((char *)"TZ=UTC0") != 0)
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
	tzset();
}

TC_NORETURN void invalid_date(const char *text)
{
	tc_error_msg_and_die(tc_msg_invalid_date, text);
}

// MMDDhhmm[[CC]YY][.ss]
void parse_digits(const char *text, struct tm *tm)
{
	int mon, mday, hour, min, year;
	int n = sscanf(text, "%2d%2d%2d%2d%d", &mon, &mday, &hour, &min, &year);
	if (n < 4 || n > 5)
		invalid_date(text);
	tm->tm_mon = mon - 1;
	tm->tm_mday = mday;
	tm->tm_hour = hour;
	tm->tm_min = min;
	if (n == 5)
		tm->tm_year = year >= 1900 ? year - 1900 : year;
	if (const char *dot = strchr(text, '.')) {
		if (sscanf(dot + 1, "%2d", &tm->tm_sec) != 1)
			invalid_date(text);
	}
}

// The forms with colons, tried in order; the first that fills all its
// fields wins. Each attempt goes to scratch values, so a form that fails
// half-way changes nothing.
void parse_colon_forms(const char *text, struct tm *tm)
{
	int a, b, c, d, e, f;
	if (sscanf(text, "%d:%d:%d", &a, &b, &c) == 3) {
		tm->tm_hour = a, tm->tm_min = b, tm->tm_sec = c;
	} else if (sscanf(text, "%d:%d", &a, &b) == 2) {
		tm->tm_hour = a, tm->tm_min = b;
	} else if (sscanf(text, "%d.%d-%d:%d:%d", &a, &b, &c, &d, &e) == 5) {
		tm->tm_mon = a - 1, tm->tm_mday = b, tm->tm_hour = c, tm->tm_min = d, tm->tm_sec = e;
	} else if (sscanf(text, "%d.%d-%d:%d", &a, &b, &c, &d) == 4) {
		tm->tm_mon = a - 1, tm->tm_mday = b, tm->tm_hour = c, tm->tm_min = d;
	} else if (sscanf(text, "%d.%d.%d-%d:%d:%d", &a, &b, &c, &d, &e, &f) == 6) {
		tm->tm_year = a - 1900, tm->tm_mon = b - 1, tm->tm_mday = c;
		tm->tm_hour = d, tm->tm_min = e, tm->tm_sec = f;
	} else if (sscanf(text, "%d.%d.%d-%d:%d", &a, &b, &c, &d, &e) == 5) {
		tm->tm_year = a - 1900, tm->tm_mon = b - 1, tm->tm_mday = c;
		tm->tm_hour = d, tm->tm_min = e;
	} else {
		invalid_date(text);
	}
}

} // namespace

int date_main(int argc, char **argv)
{
	char *date_str = nullptr, *filename = nullptr, *isofmt_arg = nullptr, *hintfmt_arg = nullptr;
	const char *fmt = nullptr;
	static const char *const iso_names[] = {"date", "hours", "minutes", "seconds", nullptr};
	int ifmt = -1;

	opt_complementary = "?:d--s:s--d:R--I:I--R";
	uint32_t opt = getopt32(argc, argv, "Rs:ud:r:I::D:", &date_str, &date_str, &filename,
				&isofmt_arg, &hintfmt_arg);
	argv += optind;
	if (opt & DATE_OPT_UTC)
		utc_zone();
	if (opt & DATE_OPT_TIMESPEC) {
		ifmt = isofmt_arg ? index_in_str_array(iso_names, isofmt_arg) : 0;
		if (ifmt < 0)
			tc_show_usage();
	}

	for (; *argv; argv++) {
		if (argv[0][0] == '+') {
			if (!fmt)
				fmt = argv[0] + 1;
		} else if (!(opt & (DATE_OPT_SET | DATE_OPT_DATE)) && !date_str) {
			date_str = argv[0];
			opt |= DATE_OPT_SET;
		}
	}

	time_t tm_time;
	if (opt & DATE_OPT_REFERENCE) {
		struct stat st;
		xstat(filename, &st);
		tm_time = st.st_mtime;
	} else {
		time(&tm_time);
	}
	struct tm tm_buf, *tm = localtime_r(&tm_time, &tm_buf);
	if (!tm) {
		memset(&tm_buf, 0, sizeof(tm_buf));
		tm = &tm_buf;
	}

	if (date_str) {
		tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
		if (opt & DATE_OPT_HINT) {
			if (!strptime(date_str, hintfmt_arg, tm))
				invalid_date(date_str);
		} else if (!strchr(date_str, ':')) {
			parse_digits(date_str, tm);
		} else {
			parse_colon_forms(date_str, tm);
		}
		tm->tm_isdst = -1;
		// mktime's failure is -1; other times before 1970 are dates too
		tm_time = mktime(tm);
		if (tm_time == (time_t)-1)
			invalid_date(date_str);
		if (opt & DATE_OPT_UTC)
			utc_zone();
		if (opt & DATE_OPT_SET) {
			struct timespec ts = {tm_time, 0};
			if (tc_clock_settime(CLOCK_REALTIME, &ts) < 0)
				tc_perror_msg("cannot set date");
		}
	}

	if (!fmt) {
		bool utc = opt & DATE_OPT_UTC;
		if (opt & DATE_OPT_TIMESPEC) {
			static const char *const iso_formats[2][4] = {
				{"%Y-%m-%d", "%Y-%m-%dT%H%z", "%Y-%m-%dT%H:%M%z", "%Y-%m-%dT%H:%M:%S%z"},
				{"%Y-%m-%d", "%Y-%m-%dT%H%Z", "%Y-%m-%dT%H:%M%Z", "%Y-%m-%dT%H:%M:%S%Z"},
			};
			fmt = iso_formats[utc][ifmt];
		} else if (opt & DATE_OPT_RFC2822) {
			fmt = utc ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z";
		} else {
			fmt = "%a %b %e %H:%M:%S %Z %Y";
		}
	}
	if (!strncmp(fmt, "%f", 2))
		fmt = "%Y.%m.%d-%H:%M:%S";

	// A text longer than the buffer leaves strftime's output undefined:
	// then the line is empty, as for an empty format.
	char *buf = tc_common_bufsiz1;
	buf[0] = '\0';
	if (*fmt && strftime(buf, 200, fmt, tm) == 0)
		buf[0] = '\0';
	puts(buf);
	fflush_stdout_and_exit(0);
}
