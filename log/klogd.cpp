// klogd: passes the kernel's messages to the system log, each with the
// kernel's own level.
#include "libtc.h"
#include <signal.h>
#include <syslog.h>

enum {
	KLOG_CLOSE = 0,
	KLOG_OPEN = 1,
	KLOG_READ = 2,
	KLOG_CONSOLE_ON = 7,
	KLOG_CONSOLE_LEVEL = 8,
};

enum {
	OPT_c = 1 << 0,
	OPT_n = 1 << 1,
};

// The exit handler logs, so it must not cut into a syslog() call of the
// loop (which holds the C library's lock): there it only leaves a note,
// which the loop takes up when the call is done.
static volatile sig_atomic_t in_syslog;
static volatile sig_atomic_t exit_pending;

TC_NORETURN static void klogd_exit_now()
{
	tc_klogctl(KLOG_CONSOLE_ON, nullptr, 0);
	tc_klogctl(KLOG_CLOSE, nullptr, 0);
	syslog(LOG_NOTICE, "Kernel log daemon exiting");
	_exit(0);
}

static void klogd_exit(int)
{
	if (in_syslog)
		exit_pending = 1;
	else
		klogd_exit_now();
}

static void log_line(int pri, const char *text)
{
	in_syslog = 1;
	syslog(pri, "%s", text);
	in_syslog = 0;
	if (exit_pending)
		klogd_exit_now();
}

int klogd_main(int argc, char **argv)
{
	const char *opt_c;
	int level = 0;
	uint32_t opts = getopt32(argc, argv, "c:n", &opt_c);
	if (opts & OPT_c)
		level = xatoul_range(opt_c, 1, 8);
	if (!(opts & OPT_n))
		tc_daemonize_or_rexec(DETACH_CHDIR_ROOT);

	openlog("kernel", 0, LOG_KERN);

	signal(SIGINT, klogd_exit);
	signal(SIGTERM, klogd_exit);
	signal(SIGHUP, SIG_IGN);

	tc_klogctl(KLOG_OPEN, nullptr, 0);
	if (opts & OPT_c)
		tc_klogctl(KLOG_CONSOLE_LEVEL, nullptr, level);

	in_syslog = 1;
	syslog(LOG_NOTICE, "klogd started: %s", TC_BANNER);
	in_syslog = 0;
	if (exit_pending)
		klogd_exit_now();

	char *buf = tc_common_bufsiz1;
	for (;;) {
		int n = tc_klogctl(KLOG_READ, buf, sizeof(tc_common_bufsiz1) - 2);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			syslog(LOG_ERR, "klogd: error from klogctl(2): %d - %m", errno);
			exit(1);
		}
		if (n == 0)
			continue;
		buf[n] = '\n';
		buf[n + 1] = '\0';

		// Lines of "<level>text"; a line without a level is info.
		char *start = buf;
		for (char *nl; (nl = strchr(start, '\n')) != nullptr; start = nl + 1) {
			*nl = '\0';
			int pri = LOG_INFO;
			char *text = start;
			if (*text == '<') {
				text++;
				pri = 0;
				while (*text >= '0' && *text <= '9') {
					if (pri < 1024) // beyond any priority: keep it there
						pri = pri * 10 + (*text - '0');
					text++;
				}
				if (*text == '>')
					text++;
			}
			if (*text || text != start)
				log_line(pri, text);
		}
	}
}
