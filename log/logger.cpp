// logger: sends a message, or one per input line, to the system log.
#include "libtc.h"
#include <ctype.h>
#include <syslog.h>

enum {
	OPT_p = 1 << 0,
	OPT_s = 1 << 1,
	OPT_t = 1 << 2,
};

// A name of the table, or a number given as is (a facility number is
// already shifted, as in a priority).
static int pencode(const char *text, const syslog_code *table)
{
	if (isdigit((unsigned char)*text))
		return atoi(text);
	for (; table->c_name; table++)
		if (strcasecmp(text, table->c_name) == 0)
			return table->c_val;
	return -1;
}

static int decode_priority(char *text)
{
	int fac = LOG_USER;
	char *severity = text;
	if (char *dot = strchr(text, '.')) {
		*dot = '\0';
		fac = pencode(text, facilitynames);
		if (fac < 0)
			tc_error_msg_and_die("unknown %s name: %s", "facility", text);
		*dot = '.';
		severity = dot + 1;
	}
	int lev = pencode(severity, prioritynames);
	if (lev < 0)
		tc_error_msg_and_die("unknown %s name: %s", "priority", text);
	return (lev & LOG_PRIMASK) | (fac & LOG_FACMASK);
}

int logger_main(int argc, char **argv)
{
	char name[81];
	tc_getpwuid(name, geteuid(), sizeof(name));
	const char *tag = name;

	char *opt_p;
	uint32_t opts = getopt32(argc, argv, "p:st:", &opt_p, &tag);
	argv += optind;

	openlog(tag, (opts & OPT_s) ? LOG_PERROR : 0, 0);
	int pri = LOG_USER | LOG_NOTICE;
	if (opts & OPT_p)
		pri = decode_priority(opt_p);

	if (!*argv) {
		char *line = tc_common_bufsiz1;
		while (fgets(line, 4096, stdin)) {
			// the line without its line feed, which would reach the
			// log as a trailing blank
			line[strcspn(line, "\n")] = '\0';
			if (line[0])
				syslog(pri, "%s", line);
		}
	} else {
		size_t len = 0;
		char *message = nullptr;
		for (; *argv; argv++) {
			size_t n = strlen(*argv);
			message = (char *)xrealloc(message, len + n + 2);
			if (len)
				message[len++] = ' ';
			memcpy(message + len, *argv, n + 1);
			len += n;
		}
		syslog(pri, "%s", message);
	}
	closelog();
	return 0;
}
