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

// Matches the whole text against a pattern in which 'n' stands for a
// number of one to nine digits (no sign, no blanks) and every other
// character for itself; the numbers go to v. Nine digits keep every
// field, and all sums made of it, far inside an int.
bool match(const char *text, const char *pattern, int *v)
{
	for (; *pattern; pattern++) {
		if (*pattern != 'n') {
			if (*text++ != *pattern)
				return false;
			continue;
		}
		int digits = 0, n = 0;
		for (; *text >= '0' && *text <= '9'; text++) {
			if (++digits > 9)
				return false;
			n = n * 10 + (*text - '0');
		}
		if (!digits)
			return false;
		*v++ = n;
	}
	return !*text;
}

// The fields a text gives; -1 for those it leaves as they are.
struct fields {
	int year = -1, mon = -1, mday = -1, hour = -1, min = -1, sec = -1;
};

// MMDDhhmm[[CC]YY][.ss]; two-digit years are 1969 to 2068, as POSIX has
// them.
bool parse_digits(const char *text, fields *f)
{
	size_t n = strspn(text, "0123456789");
	const char *rest = text + n;
	if ((n != 8 && n != 10 && n != 12) || (*rest && !match(rest, ".n", &f->sec)) ||
	    (*rest && strlen(rest) != 3))
		return false;
	auto two = [&](int i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
	f->mon = two(0);
	f->mday = two(2);
	f->hour = two(4);
	f->min = two(6);
	if (n == 10)
		f->year = two(8) + (two(8) < 69 ? 2000 : 1900);
	else if (n == 12)
		f->year = two(8) * 100 + two(10);
	return true;
}

// The forms with colons; the first that takes the whole text wins.
bool parse_colon_forms(const char *text, fields *f)
{
	int v[6];
	if (match(text, "n:n:n", v)) {
		f->hour = v[0], f->min = v[1], f->sec = v[2];
	} else if (match(text, "n:n", v)) {
		f->hour = v[0], f->min = v[1];
	} else if (match(text, "n.n-n:n:n", v)) {
		f->mon = v[0], f->mday = v[1], f->hour = v[2], f->min = v[3], f->sec = v[4];
	} else if (match(text, "n.n-n:n", v)) {
		f->mon = v[0], f->mday = v[1], f->hour = v[2], f->min = v[3];
	} else if (match(text, "n.n.n-n:n:n", v)) {
		f->year = v[0], f->mon = v[1], f->mday = v[2], f->hour = v[3], f->min = v[4], f->sec = v[5];
	} else if (match(text, "n.n.n-n:n", v)) {
		f->year = v[0], f->mon = v[1], f->mday = v[2], f->hour = v[3], f->min = v[4];
	} else {
		return false;
	}
	return true;
}

// A date is taken only as it is written: no field is carried into the
// next (13th month, 30 February, 25:00, second 60), and a time that the
// zone skips (a change to summer time) is no time at all.
time_t make_time(const char *text, const fields &f, struct tm *tm)
{
	if ((f.year != -1 && f.year > 9999) || (f.mon != -1 && (f.mon < 1 || f.mon > 12)) ||
	    (f.mday != -1 && (f.mday < 1 || f.mday > 31)) || f.hour > 23 || f.min > 59 || f.sec > 59)
		invalid_date(text);
	if (f.year != -1)
		tm->tm_year = f.year - 1900;
	if (f.mon != -1)
		tm->tm_mon = f.mon - 1;
	if (f.mday != -1)
		tm->tm_mday = f.mday;
	if (f.hour != -1)
		tm->tm_hour = f.hour;
	if (f.min != -1)
		tm->tm_min = f.min;
	if (f.sec != -1)
		tm->tm_sec = f.sec;
	struct tm want = *tm;
	tm->tm_isdst = -1;
	errno = 0;
	time_t t = mktime(tm);
	if ((t == (time_t)-1 && errno == EOVERFLOW) || tm->tm_year != want.tm_year ||
	    tm->tm_mon != want.tm_mon || tm->tm_mday != want.tm_mday || tm->tm_hour != want.tm_hour ||
	    tm->tm_min != want.tm_min || tm->tm_sec != want.tm_sec)
		invalid_date(text);
	return t;
}

// @SECONDS[.FRACTION]: a time as a count of seconds since 1970.
bool parse_seconds(const char *text, time_t *t, long *nsec)
{
	const char *p = text + 1;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	long long v = 0;
	int digits = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		if (++digits > 15) // far beyond any calendar year that prints
			return false;
		v = v * 10 + (*p - '0');
	}
	if (!digits)
		return false;
	long frac = 0;
	if (*p == '.') {
		int n = 0;
		for (p++; *p >= '0' && *p <= '9'; p++, n++)
			if (n < 9)
				frac = frac * 10 + (*p - '0');
		for (; n < 9; n++)
			frac *= 10;
	}
	if (*p)
		return false;
	if (negative && frac) {
		v++;
		frac = 1000000000 - frac;
	}
	*t = negative ? -v : v;
	*nsec = frac;
	return true;
}

// A growing text for the format with our own conversions filled in.
struct text_buf {
	char *s = nullptr;
	size_t len = 0, room = 0;
	void add(const char *p, size_t n)
	{
		if (len + n + 1 > room) {
			room = (len + n + 1) * 2;
			s = (char *)xrealloc(s, room);
		}
		memcpy(s + len, p, n);
		len += n;
		s[len] = '\0';
	}
};

// The conversions the C library lacks or gets wrong on the device, done
// here: %s (its strftime makes a 32-bit number of it there), %N and %:z.
// A literal '%' of the result is written as "%%" for strftime.
char *expand_own(const char *fmt, time_t t, long nsec, const struct tm *tm)
{
	text_buf out;
	out.add("", 0);
	char num[32];
	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out.add(p, 1);
			continue;
		}
		if (p[1] == 's') {
			out.add(num, snprintf(num, sizeof(num), "%lld", (long long)t));
		} else if (p[1] == 'N') {
			out.add(num, snprintf(num, sizeof(num), "%09ld", nsec));
		} else if (p[1] == ':' && p[2] == 'z') {
			long off = tm->tm_gmtoff;
			char sign = off < 0 ? '-' : '+';
			if (off < 0)
				off = -off;
			out.add(num, snprintf(num, sizeof(num), "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60));
			p++;
		} else {
			out.add(p, p[1] ? 2 : 1);
			if (!p[1])
				break;
		}
		p++;
	}
	return out.s;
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
	long nsec = 0;
	if (opt & DATE_OPT_REFERENCE) {
		struct stat st;
		xstat(filename, &st);
		tm_time = st.st_mtim.tv_sec;
		nsec = st.st_mtim.tv_nsec;
	} else {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		tm_time = now.tv_sec;
		nsec = now.tv_nsec;
	}
	struct tm tm_buf, *tm = localtime_r(&tm_time, &tm_buf);
	if (!tm) {
		memset(&tm_buf, 0, sizeof(tm_buf));
		tm = &tm_buf;
	}

	int status = 0;
	if (date_str) {
		nsec = 0;
		if (date_str[0] == '@' && !(opt & DATE_OPT_HINT)) {
			if (!parse_seconds(date_str, &tm_time, &nsec) || !localtime_r(&tm_time, tm))
				invalid_date(date_str);
		} else {
			tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
			fields f;
			if (opt & DATE_OPT_HINT) {
				const char *end = strptime(date_str, hintfmt_arg, tm);
				if (!end || *end)
					invalid_date(date_str);
				f = {tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
			} else if (!(strchr(date_str, ':') ? parse_colon_forms(date_str, &f) : parse_digits(date_str, &f))) {
				invalid_date(date_str);
			}
			tm_time = make_time(date_str, f, tm);
		}
		if (opt & DATE_OPT_UTC)
			utc_zone();
		if (opt & DATE_OPT_SET) {
			struct timespec ts = {tm_time, nsec};
			if (tc_clock_settime(CLOCK_REALTIME, &ts) < 0) {
				tc_perror_msg("cannot set date");
				status = 1;
			}
		}
	}

	if (!fmt) {
		bool utc = opt & DATE_OPT_UTC;
		if (opt & DATE_OPT_TIMESPEC) {
			// the offset as ISO 8601 writes it, also in UTC
			static const char *const iso_formats[4] = {
				"%Y-%m-%d", "%Y-%m-%dT%H%:z", "%Y-%m-%dT%H:%M%:z", "%Y-%m-%dT%H:%M:%S%:z",
			};
			fmt = iso_formats[ifmt];
		} else if (opt & DATE_OPT_RFC2822) {
			fmt = utc ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z";
		} else {
			fmt = "%a %b %e %H:%M:%S %Z %Y";
		}
	}
	if (!strncmp(fmt, "%f", 2))
		fmt = "%Y.%m.%d-%H:%M:%S";

	// The whole text, however long: strftime is given more room until it
	// fits. A format whose text is empty gives an empty line.
	char *own = expand_own(fmt, tm_time, nsec, tm);
	size_t limit = 4096 + strlen(own) * 64;
	char *buf = nullptr;
	for (size_t room = 256; *own && room <= limit; room *= 2) {
		buf = (char *)xrealloc(buf, room);
		if (strftime(buf, room, own, tm))
			break;
		buf[0] = '\0';
	}
	if (!buf)
		buf = (char *)"";
	puts(buf);
	fflush_stdout_and_exit(status);
}
