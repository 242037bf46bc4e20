// libFuzzer harness for telnetd's relay: one input is the client's byte
// stream, fed through the daemon's own read, filter and ring code in
// pieces of varying size while the terminal takes varying amounts per
// write. What reaches the terminal must equal the filter's result over the
// whole stream at once, no window size may be out of range, and every
// round must make progress (a stuck ring would spin). The terminal's
// output (the input again) must reach the client with every 255 doubled.
// Not part of the normal build: tests/system/fuzz-telnetd.sh builds and
// runs it. The daemon's file is compiled in; the library routines it
// needs are stood in for below.
#include "../../system/telnetd.cpp"

#include <stdlib.h>
#include <string>

unsigned char logmode;
const char *applet_name = "telnetd";

enum { PTY = 5, NET_OUT = 1 };

static const uint8_t *feed;      // what the next read returns
static size_t feed_len, feed_pos;
static uint32_t rng;             // chunk and write sizes
static std::string to_pty, to_net;

static unsigned next_size(unsigned max)
{
	rng = rng * 1103515245u + 12345u;
	return max ? (rng >> 16) % (max + 1) : 0;
}

ssize_t safe_read(int fd, void *buf, size_t count)
{
	size_t left = feed_len - feed_pos;
	size_t n = next_size(count < left ? count : left);
	if (n == 0 && left) {
		errno = EAGAIN;
		return -1;
	}
	memcpy(buf, feed + feed_pos, n);
	feed_pos += n;
	return n;
}

ssize_t safe_write(int fd, const void *buf, size_t count)
{
	size_t n = next_size(count);
	if (n == 0) {
		errno = EAGAIN;
		return -1;
	}
	(fd == PTY ? to_pty : to_net).append((const char *)buf, n);
	return n;
}

void *xzalloc(size_t size) { return calloc(1, size); }
void ndelay_on(int) {}
void tc_error_msg(const char *, ...) {}
void tc_perror_msg(const char *, ...) {}
void tc_perror_msg_and_die(const char *, ...) { abort(); }
void print_login_issue(const char *, const char *) {}
int xopen(const char *, int) { abort(); }
uint32_t getopt32(int, char **, const char *, ...) { return 0; }

static void check_size(void *, unsigned cols, unsigned rows)
{
	if (cols > 65535 || rows > 65535)
		abort();
}

// Runs the stream through the ring until it is all delivered; false when
// the rounds ran out (no progress).
static bool drive(bool from_net, telnet_session *ts, ring *r, int out_fd)
{
	unsigned rounds = 0, limit = 64 * (feed_len + 10);
	while (feed_pos < feed_len || r->len) {
		if (++rounds > limit)
			return false;
		if (r->len < RING_SIZE - 1 && feed_pos < feed_len)
			if (!(from_net ? read_net(ts) : read_pty(ts)))
				return false;
		if (r->len && !ring_flush(r, out_fd))
			return false;
	}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	rng = data[0];
	feed = data + 1;
	feed_len = size - 1;

	telnet_session *ts = (telnet_session *)xzalloc(sizeof(*ts));
	ts->pty_fd = PTY;
	ts->net_read_fd = 0;
	ts->net_write_fd = NET_OUT;
	telnet_filter_init(&ts->filter, check_size, nullptr);

	// client to terminal
	feed_pos = 0;
	to_pty.clear();
	if (!drive(true, ts, &ts->net_to_pty, PTY))
		abort();
	std::string whole((const char *)feed, feed_len);
	telnet_filter f;
	telnet_filter_init(&f, check_size, nullptr);
	unsigned kept = telnet_filter_run(&f, (const unsigned char *)whole.data(), whole.size(),
					  (unsigned char *)whole.data());
	if (to_pty != whole.substr(0, kept))
		abort();

	// terminal to client
	feed_pos = 0;
	to_net.clear();
	if (!drive(false, ts, &ts->pty_to_net, NET_OUT))
		abort();
	std::string doubled;
	for (size_t i = 0; i < feed_len; i++) {
		doubled += (char)feed[i];
		if (feed[i] == 255)
			doubled += (char)feed[i];
	}
	if (to_net != doubled)
		abort();
	free(ts);
	return 0;
}
