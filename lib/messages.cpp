// Messages and fatal exits: every diagnostic of every applet goes through
// tc_verror_msg, to standard error, the system log, or both.
#include "libtc.h"
#include <netdb.h>
#include <syslog.h>

// Tested bit by bit, so OUT_STDERR and OUT_SYSLOG can both be set and a message then goes to both
// places.
unsigned char logmode = OUT_STDERR;
const char *msg_eol = "\n";
int xfunc_error_retval = 1;
// Seconds that xfunc_die waits before it exits; 0 means no wait.
int die_sleep;

const char tc_msg_memory_exhausted[] = "memory exhausted";
const char tc_msg_invalid_date[] = "invalid date '%s'";
const char tc_msg_write_error[] = "write error";
const char tc_msg_read_error[] = "read error";
const char tc_msg_unknown[] = "(unknown)";
const char tc_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char tc_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char tc_msg_requires_arg[] = "%s requires an argument";

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// The caller keeps ownership of p and ends it. Each output formats from its own va_copy, because a
// va_list that has been walked once cannot be used again.
void tc_verror_msg(const char *fmt, va_list p, const char *strerr)
{
	if (!fmt)
		fmt = "";
	if (logmode & OUT_STDERR) {
		va_list p2;
		va_copy(p2, p);
		// Normal output written so far must come out before the message when both streams share a
		// terminal or file.
		fflush(stdout);
		fprintf(stderr, "%s: ", applet_name);
		vfprintf(stderr, fmt, p2);
		va_end(p2);
		// With an empty format the ": " is left out, so the line reads "applet: error text" and
		// not "applet: : error text".
		if (strerr)
			fprintf(stderr, "%s%s%s", fmt[0] ? ": " : "", strerr, msg_eol);
		else
			fputs(msg_eol, stderr);
	}
	if (logmode & OUT_SYSLOG) {
		va_list p2;
		va_copy(p2, p);
		if (strerr) {
			char *msg;
			if (vasprintf(&msg, fmt, p2) < 0) {
				fprintf(stderr, "%s: %s\n", applet_name, tc_msg_memory_exhausted);
				xfunc_die();
			}
			// The formatted text goes in as an argument, so a percent sign in it is not read as a
			// conversion.
			syslog(LOG_ERR, "%s: %s", msg, strerr);
			free(msg);
		} else {
			vsyslog(LOG_ERR, fmt, p2);
		}
		va_end(p2);
	}
}

void tc_error_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_verror_msg(fmt, p, nullptr);
	va_end(p);
}

void tc_error_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_verror_msg(fmt, p, nullptr);
	va_end(p);
	xfunc_die();
}

void tc_vperror_msg(const char *fmt, va_list p)
{
	// The error text is looked up before anything is printed, since the output calls may change
	// errno.
	tc_verror_msg(fmt, p, strerror(tc_errno ? *tc_errno : errno));
}

void tc_perror_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_vperror_msg(fmt, p);
	va_end(p);
}

void tc_perror_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_vperror_msg(fmt, p);
	va_end(p);
	xfunc_die();
}

void tc_perror_nomsg_and_die()
{
	// The null format becomes "" in tc_verror_msg, leaving the applet name and the error text.
	tc_perror_msg_and_die(nullptr);
}

void tc_vherror_msg(const char *fmt, va_list p)
{
	tc_verror_msg(fmt, p, hstrerror(h_errno));
}

void tc_herror_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_vherror_msg(fmt, p);
	va_end(p);
}

void tc_herror_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_vherror_msg(fmt, p);
	va_end(p);
	xfunc_die();
}

void tc_vinfo_msg(const char *fmt, va_list p)
{
	// Here the OUT_STDERR bit selects standard output, and no applet name is put in front.
	if (logmode & OUT_STDERR) {
		va_list p2;
		va_copy(p2, p);
		vprintf(fmt, p2);
		va_end(p2);
		fputs(msg_eol, stdout);
	}
	if (logmode & OUT_SYSLOG) {
		va_list p2;
		va_copy(p2, p);
		vsyslog(LOG_INFO, fmt, p2);
		va_end(p2);
	}
}

void tc_info_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	tc_vinfo_msg(fmt, p);
	va_end(p);
}

void tc_warn_ignoring_args(int n)
{
	if (n)
		tc_error_msg("ignoring all arguments");
}

void xfunc_die()
{
	if (die_sleep)
		sleep(die_sleep);
	exit(xfunc_error_retval);
}

void fflush_stdout_and_exit(int retval)
{
	// An earlier failed write may have emptied the buffer: the flush then
	// succeeds, but the error flag remembers.
	if (fflush(stdout) || ferror(stdout))
		xfunc_die();
	exit(retval);
}
