// telnetd: serves one telnet connection, already accepted on descriptors 0
// and 1 (inetd runs it per connection). Starts the login program on a new
// pseudo-terminal and relays between the two, taking out of the client's
// stream the few protocol elements that matter here: option replies,
// window-size reports and the carriage-return conventions.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <syslog.h>
#include <termios.h>

#include "telnet_filter.h"

namespace {

enum {
	OPT_f = 1 << 0,
	OPT_l = 1 << 1,
};

enum { RING_SIZE = 4000 };

struct ring {
	unsigned in, out, len;
	unsigned char buf[RING_SIZE];
};

struct telnet_session {
	telnet_session *next;
	int net_read_fd;
	int net_write_fd;
	int pty_fd;
	pid_t login_pid;
	telnet_filter filter;
	ring net_to_pty;
	ring pty_to_net;
};

const char *login_program = "/bin/login";
const char *issue_file = "/etc/issue.net";

void ring_put(ring *r, const unsigned char *data, unsigned n)
{
	while (n) {
		unsigned room = RING_SIZE - r->in;
		if (room > n)
			room = n;
		memcpy(r->buf + r->in, data, room);
		r->in = (r->in + room) % RING_SIZE;
		r->len += room;
		data += room;
		n -= room;
	}
}

// Writes the next contiguous part; false when the writer failed.
bool ring_flush(ring *r, int fd)
{
	unsigned n = RING_SIZE - r->out;
	if (n > r->len)
		n = r->len;
	ssize_t w = safe_write(fd, r->buf + r->out, n);
	if (w < 0)
		return errno == EAGAIN;
	r->out = (r->out + w) % RING_SIZE;
	r->len -= w;
	if (r->len == 0)
		r->in = r->out = 0;
	return true;
}

void apply_window_size(void *ctx, unsigned cols, unsigned rows)
{
	struct winsize ws;
	memset(&ws, 0, sizeof(ws));
	ws.ws_col = cols;
	ws.ws_row = rows;
	ioctl(*(int *)ctx, TIOCSWINSZ, &ws);
}

telnet_session *make_session()
{
	telnet_session *ts = (telnet_session *)xzalloc(sizeof(*ts));
	char tty_name[32];
	ts->net_read_fd = 0;
	ts->net_write_fd = 1;

	int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd <= 0 || grantpt(fd) < 0 || unlockpt(fd) < 0) {
		if (fd > 0)
			close(fd);
		free(ts);
		tc_error_msg("all terminals in use");
		return nullptr;
	}
	if (ptsname_r(fd, tty_name, sizeof(tty_name)) != 0) {
		tc_perror_msg("ptsname error (is /dev/pts mounted?)");
		close(fd);
		free(ts);
		tc_error_msg("all terminals in use");
		return nullptr;
	}
	ts->pty_fd = fd;
	ndelay_on(fd);
	ndelay_on(0);
	ndelay_on(1);
	telnet_filter_init(&ts->filter, apply_window_size, &ts->pty_fd);

	static const unsigned char opening[] = {
		TELNET_IAC, TELNET_DO, TELOPT_ECHO,
		TELNET_IAC, TELNET_DO, TELOPT_NAWS,
		TELNET_IAC, TELNET_DO, TELOPT_LFLOW,
		TELNET_IAC, TELNET_WILL, TELOPT_ECHO,
		TELNET_IAC, TELNET_WILL, TELOPT_SGA,
	};
	ring_put(&ts->pty_to_net, opening, sizeof(opening));

	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		tc_perror_msg("fork");
		close(fd);
		free(ts);
		return nullptr;
	}
	if (pid > 0) {
		ts->login_pid = pid;
		return ts;
	}

	// The child: the terminal's session, the terminal on 0, 1 and 2.
	setsid();
	int slave = xopen(tty_name, O_RDWR);
	dup2(slave, 0);
	dup2(slave, 1);
	dup2(slave, 2);
	for (int k = slave; k > 2; k--)
		close(k);
	tcsetpgrp(0, getpid());
	struct termios tio;
	tcgetattr(0, &tio);
	tio.c_lflag |= ECHO;
	tio.c_oflag |= ONLCR | XTABS;
	tio.c_iflag |= ICRNL;
	tio.c_iflag &= ~IXOFF;
	tcsetattr(0, TCSANOW, &tio);
	print_login_issue(issue_file, nullptr);
	fflush(stdout); // also when there was no file to print
	const char *args[] = {login_program, nullptr};
	execv(login_program, (char **)args);
	tc_perror_msg_and_die("execv");
}

// Reads what the connection sent into the ring, filtered. False at its end.
bool read_net(telnet_session *ts)
{
	unsigned char buf[RING_SIZE];
	ssize_t n = safe_read(ts->net_read_fd, buf, RING_SIZE - ts->net_to_pty.len);
	if (n < 0 && errno == EAGAIN)
		return true;
	if (n <= 0)
		return false;
	// the filter never makes more than it is given
	unsigned kept = telnet_filter_run(&ts->filter, buf, n, buf);
	ring_put(&ts->net_to_pty, buf, kept);
	return true;
}

// Reads what the terminal wrote into the ring, a data byte 255 doubled
// as the protocol wants it. False at its end.
bool read_pty(telnet_session *ts)
{
	unsigned char buf[RING_SIZE / 2];
	unsigned char out[RING_SIZE];
	ssize_t n = safe_read(ts->pty_fd, buf, (RING_SIZE - ts->pty_to_net.len) / 2);
	if (n < 0 && errno == EAGAIN)
		return true;
	if (n <= 0)
		return false;
	unsigned k = 0;
	for (ssize_t i = 0; i < n; i++) {
		out[k++] = buf[i];
		if (buf[i] == TELNET_IAC)
			out[k++] = TELNET_IAC;
	}
	ring_put(&ts->pty_to_net, out, k);
	return true;
}

TC_NORETURN void relay(telnet_session *ts)
{
	int maxfd = ts->pty_fd;
	for (;;) {
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		if (ts->net_to_pty.len > 0)
			FD_SET(ts->pty_fd, &wr);
		if (ts->pty_to_net.len > 0)
			FD_SET(ts->net_write_fd, &wr);
		// a read takes at most what fits; the terminal side needs room
		// for every byte doubled
		if (ts->net_to_pty.len < RING_SIZE)
			FD_SET(ts->net_read_fd, &rd);
		if (ts->pty_to_net.len < RING_SIZE - 1)
			FD_SET(ts->pty_fd, &rd);
		int count = select(maxfd + 1, &rd, &wr, nullptr, nullptr);
		if (count == 0)
			exit(0);
		if (count < 0) {
			if (errno == EINTR)
				continue;
			exit(0);
		}
		if (FD_ISSET(ts->pty_fd, &wr) && !ring_flush(&ts->net_to_pty, ts->pty_fd))
			break;
		if (FD_ISSET(ts->net_write_fd, &wr) && !ring_flush(&ts->pty_to_net, ts->net_write_fd))
			break;
		if (FD_ISSET(ts->net_read_fd, &rd) && !read_net(ts))
			break;
		if (FD_ISSET(ts->pty_fd, &rd) && !read_pty(ts))
			break;
	}
	// What the session printed last still goes out, as far as the
	// connection takes it at once.
	while (ts->pty_to_net.len && ring_flush(&ts->pty_to_net, ts->net_write_fd)) {
		fd_set wr;
		FD_ZERO(&wr);
		FD_SET(ts->net_write_fd, &wr);
		struct timeval tv = {1, 0};
		if (select(ts->net_write_fd + 1, nullptr, &wr, nullptr, &tv) <= 0)
			break;
	}
	exit(0);
}

} // namespace

int telnetd_main(int argc, char **argv)
{
	getopt32(argc, argv, "f:l:", &issue_file, &login_program);
	openlog(applet_name, 0, LOG_USER);
	logmode = OUT_SYSLOG;

	telnet_session *ts = make_session();
	if (!ts)
		return 1;
	signal(SIGPIPE, SIG_IGN);
	relay(ts);
}
