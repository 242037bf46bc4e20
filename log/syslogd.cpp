// syslogd: the system log daemon. Serves the datagram socket /dev/log,
// turns every message into one line of the main log (and, for local0, of
// the event file) and can forward every datagram to a remote log host.
#include "libtc.h"
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/un.h>
#include <time.h>

enum {
	OPT_m = 1 << 0,
	OPT_n = 1 << 1,
	OPT_O = 1 << 2,
	OPT_l = 1 << 3,
	OPT_S = 1 << 4, // short line form
	OPT_R = 1 << 5,
	OPT_L = 1 << 6, // log locally
	OPT_T = 1 << 7, // event file
	OPT_s = 1 << 8, // rotate the main log at this size
	OPT_b = 1 << 9, // old files kept by the rotation
};

enum {
	RECV_MAX = 255, // longest datagram taken; the rest is cut by the kernel
	RECV_BATCH = 16, // datagrams taken from the socket in one call
	PRI_SYSLOG_INFO = 46,
	PRI_USER_NOTICE = 13,
	FAC_LOCAL0 = 128,
};

struct syslogd_globals {
	const char *log_file_path;
	int log_fd;
	int log_level;
	int event_log_on;
	const char *event_file_path;
	int event_fd;
	time_t event_last_open;
	int to_log;
	int to_event;
	int remote_fd;
	net_address *remote_addr;
	time_t log_last_open;
	// rotation of the main log: at rotate_size bytes (0: never) it becomes
	// .0, .0 becomes .1 ..., rotate_keep old files in all
	off_t rotate_size;
	unsigned rotate_keep;
	off_t log_size; // of the open main log, as far as we wrote it
	char hostname[64];
	char recv_buf[RECV_MAX + 1];
	// A busy socket is emptied a batch at a time: each datagram taken
	// wakes a sender, and one call per batch rather than per datagram
	// keeps syslogd from being switched out for each of them.
	char batch_buf[RECV_BATCH][RECV_MAX];
	struct iovec batch_iov[RECV_BATCH];
	struct mmsghdr batch_msg[RECV_BATCH];
	char parse_buf[2 * RECV_MAX + 2];
	char line_buf[640];
};

#define G (*(syslogd_globals *)ptr_to_globals)

static const char node_prefix[] = "X_VOKR-COM";
static const char node_prefix_new[] = "X_QD-COM";

// The quit signals are blocked except while the loop waits, so the exit
// message is written from the loop, never from inside another write.
static volatile sig_atomic_t quit_signal;

static void on_quit_signal(int sig)
{
	quit_signal = sig;
}

// ---------------------------------------------------------------------------
// Writing

static int open_log_file(const char *path)
{
	return device_open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK);
}

// One line under a waiting lock on the first byte, the convention other
// writers of these files follow. A line that does not fit (a full disk)
// is taken back out, so that the file never holds half a line.
static bool locked_write(int fd, const char *line, size_t len)
{
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_whence = SEEK_SET;
	fl.l_len = 1;
	fl.l_type = F_WRLCK;
	fcntl(fd, F_SETLKW, &fl);
	size_t done = 0;
	while (done < len) {
		ssize_t n = safe_write(fd, line + done, len - done);
		if (n <= 0)
			break;
		done += n;
	}
	if (done && done < len) {
		off_t end = lseek(fd, 0, SEEK_END);
		if (end >= (off_t)done && ftruncate(fd, end - done) < 0) {
			// nothing better to do: the partial line stays
		}
	}
	fl.l_type = F_UNLCK;
	fcntl(fd, F_SETLKW, &fl);
	return done == len;
}

static void write_to_console(const char *line, size_t len)
{
	int fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		fd = STDERR_FILENO;
	full_write(fd, line, len);
	if (fd != STDERR_FILENO)
		close(fd);
}

// Before a line that would take the main log past its size: the file
// becomes FILE.0 (FILE.0 becomes FILE.1, and so on), and the line goes to
// a new one. With no old files to keep, the file starts again empty. One
// line at a time is written, so none is split or lost across the change.
static void rotate_log(size_t len)
{
	if (!G.rotate_size || G.log_size == 0 || G.log_size + (off_t)len <= G.rotate_size)
		return;
	if (G.rotate_keep == 0) {
		if (ftruncate(G.log_fd, 0) == 0)
			G.log_size = 0;
		return;
	}
	// two names: the path, "." and a number below 100
	size_t room = strlen(G.log_file_path) + sizeof(".99");
	char *older = (char *)xmalloc(2 * room);
	char *newer = older + room;
	for (unsigned i = G.rotate_keep - 1; i > 0; i--) {
		sprintf(older, "%s.%u", G.log_file_path, i);
		sprintf(newer, "%s.%u", G.log_file_path, i - 1);
		rename(newer, older);
	}
	sprintf(older, "%s.0", G.log_file_path);
	rename(G.log_file_path, older);
	free(older);
	close(G.log_fd);
	G.log_fd = open_log_file(G.log_file_path);
	G.log_size = 0;
}

static int open_main_log()
{
	int fd = open_log_file(G.log_file_path);
	struct stat st;
	G.log_size = fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : 0;
	return fd;
}

// A file that was removed would swallow every line until the next reopen.
static bool was_removed(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// The files are reopened once a second, so that they may be removed or
// rotated by other programs without telling syslogd; a removed file at
// once.
static void write_log_files(const char *line)
{
	size_t len = strlen(line);
	time_t now = time(nullptr);

	if (G.event_log_on && G.to_event) {
		if (G.event_fd >= 0 && (now != G.event_last_open || was_removed(G.event_fd))) {
			G.event_last_open = now;
			close(G.event_fd);
			G.event_fd = -1;
		}
		if (G.event_fd < 0)
			G.event_fd = open_log_file(G.event_file_path);
		if (G.event_fd >= 0 && !locked_write(G.event_fd, line, len)) {
			close(G.event_fd);
			G.event_fd = -1;
		}
	}
	G.to_event = 0;

	if (G.to_log) {
		G.to_log = 0;
		if (G.log_fd >= 0 && (now != G.log_last_open || was_removed(G.log_fd))) {
			G.log_last_open = now;
			close(G.log_fd);
			G.log_fd = -1;
		}
		if (G.log_fd < 0)
			G.log_fd = open_main_log();
		if (G.log_fd >= 0)
			rotate_log(len);
		if (G.log_fd >= 0 && locked_write(G.log_fd, line, len)) {
			G.log_size += len;
			return;
		}
		// Not lost: the line goes to the console, and the next message
		// tries the file again.
		if (G.log_fd >= 0) {
			close(G.log_fd);
			G.log_fd = -1;
		}
		write_to_console(line, len);
	}
}

// ---------------------------------------------------------------------------
// Formatting

static void format_priority_name(int pri, char *res)
{
	const syslog_code *f = facilitynames;
	while (f->c_name && f->c_val != (pri & 0x3f8))
		f++;
	if (f->c_name) {
		const syslog_code *s = prioritynames;
		while (s->c_name && s->c_val != (pri & 7))
			s++;
		if (s->c_name) {
			snprintf(res, 20, "%s.%s", f->c_name, s->c_name);
			return;
		}
	}
	snprintf(res, 20, "<%d>", pri);
}

static void stamp_and_log(int pri, const char *msg, int len)
{
	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);
	// At most 19 characters, whatever the year.
	char stamp[20];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
	snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
		 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
#pragma GCC diagnostic pop

	G.to_log = 0;
	G.to_event = 0;
	// A classic time stamp of the sender ("Dec 17 11:06:04 ") is dropped.
	if (len >= 16 && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' && msg[12] == ':' &&
	    msg[15] == ' ')
		msg += 16;
	if ((option_mask32 & OPT_L) && (pri & 7) < G.log_level)
		G.to_log = 1;
	if ((pri & 0x3f8) == FAC_LOCAL0)
		G.to_event = 1;
	if (!G.to_log && !G.to_event)
		return;

	char severity[8];
	snprintf(severity, sizeof(severity), "[%d]", pri & 7);
	if (option_mask32 & OPT_S) {
		snprintf(G.line_buf, sizeof(G.line_buf), "%s %s %s\r\n", stamp, severity, msg);
	} else {
		char name[20];
		format_priority_name(pri, name);
		snprintf(G.line_buf, sizeof(G.line_buf), "%s %s %s %s %s\r\n", stamp, G.hostname,
			 name, severity, msg);
	}
	write_log_files(G.line_buf);
}

// One datagram may hold several messages, each ended by a NUL. buf[len] is
// a NUL, so every walk below stops inside the buffer.
static void split_and_escape(char *buf, int len)
{
	const unsigned char *p = (const unsigned char *)buf;
	const unsigned char *end = p + len;
	while (p < end) {
		int pri = PRI_USER_NOTICE;
		if (*p == '<') {
			const unsigned char *q = p + 1;
			unsigned long n = 0;
			while (isdigit(*q)) {
				if (n <= 1023) // enough to know it is too big
					n = n * 10 + (*q - '0');
				q++;
			}
			// without its ">" it is no priority, and the "<" is text
			if (*q == '>') {
				if (q > p + 1 && n <= 1023)
					pri = n;
				p = q + 1;
			}
		}

		char *out = G.parse_buf;
		char *out_end = G.parse_buf + sizeof(G.parse_buf) - 1;
		while (*p && out + 2 <= out_end) {
			unsigned char c = *p++;
			if (c == '\n') {
				*out++ = ' ';
			} else if (c < ' ') {
				*out++ = '^';
				*out++ = c + '@';
			} else {
				*out++ = c;
			}
		}
		*out = '\0';
		stamp_and_log(pri, G.parse_buf, out - G.parse_buf);
		while (*p)
			p++;
		p++;
	}
}

// ---------------------------------------------------------------------------
// The node-prefix rewrite. buf holds *lenp bytes (at most RECV_MAX) and a
// NUL; only its first string is rewritten, and whatever follows that
// string moves along behind it. A rewrite that makes the datagram longer
// than the buffer cuts it there.

static void splice(char *buf, int *lenp, char *at, int n, const char *with)
{
	int off = at - buf;
	int wlen = strlen(with);
	int tail = *lenp - off - n;
	if (off + wlen > RECV_MAX)
		wlen = RECV_MAX - off;
	if (off + wlen + tail > RECV_MAX)
		tail = RECV_MAX - off - wlen;
	memmove(at + wlen, at + n, tail);
	memcpy(at, with, wlen);
	*lenp = off + wlen + tail;
	buf[*lenp] = '\0';
}

static int replace_first(char *buf, int *lenp, const char *pattern, const char *replacement)
{
	if (*lenp > RECV_MAX)
		return -1;
	char *at = strstr(buf, pattern);
	if (!at)
		return 1;
	splice(buf, lenp, at, strlen(pattern), replacement);
	return 0;
}

static int replace_node_prefix(char *buf, int *lenp, const char *pattern, const char *replacement)
{
	int rc;
	// Each pass removes one occurrence and the replacement cannot form a
	// new one, so this ends; the bound is only a guard.
	for (int pass = 0; pass <= RECV_MAX; pass++) {
		rc = replace_first(buf, lenp, pattern, replacement);
		if (rc)
			break;
	}
	if (rc < 0)
		return -1;

	// A prefix cut short at the end of a truncated message (".X_V",
	// ".X_VOK"...) is completed with the new prefix.
	size_t plen = strlen(pattern);
	for (char *p = strstr(buf, ".X_V"); p; p = strstr(p + 1, ".X_V")) {
		size_t tail = strlen(p + 1);
		if (tail < plen && strncmp(p + 1, pattern, tail) == 0) {
			char with[32];
			snprintf(with, sizeof(with), ".%s", replacement);
			splice(buf, lenp, p, tail + 1, with);
			break;
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------
// The loop

static void forward_datagram(int len)
{
	if (G.remote_fd < 0)
		G.remote_fd = socket(G.remote_addr->address.sa.sa_family, SOCK_DGRAM, 0);
	if (G.remote_fd >= 0)
		sendto(G.remote_fd, G.recv_buf, len, MSG_DONTWAIT, &G.remote_addr->address.sa,
		       G.remote_addr->length);
}

TC_NORETURN static void quit()
{
	stamp_and_log(PRI_SYSLOG_INFO, "syslogd exiting", 0);
	puts("syslogd exiting");
	fflush_stdout_and_exit(1);
}

TC_NORETURN static void syslogd_loop()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_quit_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGQUIT, &sa, nullptr);
	signal(SIGHUP, SIG_IGN);
	signal(SIGCHLD, SIG_IGN);
	sigset_t quit_set, wait_mask;
	sigemptyset(&quit_set);
	sigaddset(&quit_set, SIGINT);
	sigaddset(&quit_set, SIGTERM);
	sigaddset(&quit_set, SIGQUIT);
	sigprocmask(SIG_BLOCK, &quit_set, &wait_mask);
	sigdelset(&wait_mask, SIGINT);
	sigdelset(&wait_mask, SIGTERM);
	sigdelset(&wait_mask, SIGQUIT);

	// /dev/log may be a link to the real socket; that one is made anew.
	// A relative target is relative to /dev, for the removal and the bind.
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	logmode = OUT_NONE;
	char *target = xmalloc_readlink_or_warn("/dev/log");
	logmode = OUT_STDERR;
	if (target) {
		int cwd = open(".", O_RDONLY | O_DIRECTORY);
		if (chdir("/dev") == 0)
			unlink(target);
		if (cwd >= 0) {
			if (fchdir(cwd) < 0) {
				// the directory went away: stay in /dev
			}
			close(cwd);
		}
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s%s", target[0] == '/' ? "" : "/dev/",
			 target);
		free(target);
	} else {
		unlink("/dev/log");
	}
	int sock = xsocket(AF_UNIX, SOCK_DGRAM, 0);
	fcntl(sock, F_SETFD, FD_CLOEXEC);
	xbind(sock, (struct sockaddr *)&sun, sizeof(sun));
	if (chmod("/dev/log", 0666) < 0)
		tc_perror_msg_and_die("cannot set permission on /dev/log");

	char started[64];
	const char *paren = strstr(tc_banner, " (");
	snprintf(started, sizeof(started), "syslogd started: %.*s",
		 paren ? (int)(paren - tc_banner) : (int)strlen(tc_banner), tc_banner);
	stamp_and_log(PRI_SYSLOG_INFO, started, 0);

	for (;;) {
		if (quit_signal)
			quit();
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(sock, &fds);
		if (pselect(sock + 1, &fds, nullptr, nullptr, nullptr, &wait_mask) < 0) {
			if (errno != EINTR)
				tc_perror_msg_and_die("select");
			if (quit_signal)
				quit();
			continue;
		}
		// Take everything that is queued before waiting again.
		for (;;) {
			for (int i = 0; i < RECV_BATCH; i++) {
				G.batch_iov[i].iov_base = G.batch_buf[i];
				G.batch_iov[i].iov_len = RECV_MAX;
				memset(&G.batch_msg[i], 0, sizeof(G.batch_msg[i]));
				G.batch_msg[i].msg_hdr.msg_iov = &G.batch_iov[i];
				G.batch_msg[i].msg_hdr.msg_iovlen = 1;
			}
			int got = recvmmsg(sock, G.batch_msg, RECV_BATCH, MSG_DONTWAIT, nullptr);
			if (got < 0) {
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
					break;
				tc_perror_msg_and_die("UNIX socket error");
			}
			for (int i = 0; i < got; i++) {
				int len = G.batch_msg[i].msg_len;
				if (len == 0) // an empty datagram carries nothing
					continue;
				memcpy(G.recv_buf, G.batch_buf[i], len);
				G.recv_buf[len] = '\0';
				if (replace_node_prefix(G.recv_buf, &len, node_prefix, node_prefix_new) < 0)
					tc_perror_msg_and_die("replace node prefix error");
				if (G.remote_addr)
					forward_datagram(len);
				split_and_escape(G.recv_buf, len);
			}
			if (got < RECV_BATCH)
				break;
		}
	}
}

int syslogd_main(int argc, char **argv)
{
	ptr_to_globals = xzalloc(sizeof(syslogd_globals));
	G.log_file_path = "/var/log/messages";
	G.log_fd = -1;
	G.log_level = 8;
	G.event_file_path = "/var/log/sysevent.txt";
	G.event_fd = -1;
	G.remote_fd = -1;

	G.rotate_size = 200 * 1024;
	G.rotate_keep = 1;

	const char *opt_l;
	const char *opt_R;
	const char *opt_s, *opt_b;
	opt_complementary = "=0";
	uint32_t opts = getopt32(argc, argv, "m:nO:l:SR:LTs:b:", nullptr, &G.log_file_path, &opt_l,
				 &opt_R, &opt_s, &opt_b);
	if (opts & OPT_l)
		G.log_level = xatoul_range(opt_l, 1, 8);
	// kilobytes, at most 2^31 - 1 bytes on every target
	if (opts & OPT_s)
		G.rotate_size = (off_t)xatoul_range(opt_s, 0, 0x7fffffffUL / 1024) * 1024;
	if (opts & OPT_b)
		G.rotate_keep = xatoul_range(opt_b, 0, 99);
	if (opts & OPT_R)
		G.remote_addr = xhost2sockaddr(opt_R, 514);
	if (opts & OPT_T)
		G.event_log_on = 1;
	if (!(opts & OPT_R))
		option_mask32 |= OPT_L;

	gethostname(G.hostname, sizeof(G.hostname) - 1);
	if (char *dot = strchr(G.hostname, '.'))
		*dot = '\0';

	if (!(opts & OPT_n))
		tc_daemonize_or_rexec(DETACH_CHDIR_ROOT);
	umask(0);
	syslogd_loop();
}
