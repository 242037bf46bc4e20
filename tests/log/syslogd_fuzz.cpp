// libFuzzer harness for syslogd's message path: one input is one datagram
// (cut at 255 bytes as the socket cuts it), rewritten, split, escaped and
// formatted exactly as the daemon does; every line that would be written
// is checked for its ending and its length. Not part of the normal build:
// tests/log/fuzz-syslogd.sh builds and runs it. The daemon's own file is
// compiled in here so that its internal routines can be called; the few
// library routines it needs are stood in for below.
#include "../../log/syslogd.cpp"
#include "../../lib/syslog_names.cpp"

#include <stdlib.h>

unsigned char logmode = OUT_STDERR;
uint32_t option_mask32;
const char *opt_complementary;
void *ptr_to_globals;
const char tc_banner[] = "Toolcase vfuzz (stamp)";

static int dev_null = -1;

int device_open(const char *, int)
{
	if (dev_null < 0)
		dev_null = open("/dev/null", O_WRONLY);
	return dup(dev_null);
}

// stamp, host (63), name (19), "[d]", escaped text (510), blanks, "\r\n"
static constexpr size_t max_line = 19 + 1 + 63 + 1 + 19 + 1 + 3 + 1 + 510 + 2;

ssize_t safe_write(int, const void *buf, size_t count)
{
	const char *line = (const char *)buf;
	if (count > max_line || count < 2 || line[count - 2] != '\r' || line[count - 1] != '\n' ||
	    memchr(line, '\n', count - 1))
		abort();
	return count;
}

ssize_t full_write(int fd, const void *buf, size_t count) { return safe_write(fd, buf, count); }
void *xzalloc(size_t size) { return calloc(1, size); }
uint32_t getopt32(int, char **, const char *, ...) { return 0; }
unsigned long xatoul_range(const char *, unsigned long, unsigned long) { return 0; }
net_address *xhost2sockaddr(const char *, int) { return nullptr; }
void tc_daemonize_or_rexec(int) {}
char *xmalloc_readlink_or_warn(const char *) { return nullptr; }
int xsocket(int, int, int) { abort(); }
void xbind(int, const struct sockaddr *, socklen_t) { abort(); }
void tc_perror_msg_and_die(const char *, ...) { abort(); }
void fflush_stdout_and_exit(int) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!ptr_to_globals) {
		ptr_to_globals = xzalloc(sizeof(syslogd_globals));
		G.log_file_path = "/dev/null";
		G.event_file_path = "/dev/null";
		G.log_fd = G.event_fd = G.remote_fd = -1;
		G.log_level = 8;
		G.event_log_on = 1;
		memset(G.hostname, 'h', sizeof(G.hostname) - 1); // the longest host name
	}
	// The first byte picks the line form, as -S would.
	option_mask32 = OPT_L | (size && (data[0] & 1) ? OPT_S : 0);
	// Garbage of an earlier datagram stays in the buffer, as in the daemon.
	int len = size > RECV_MAX ? RECV_MAX : size;
	memcpy(G.recv_buf, data, len);
	G.recv_buf[len] = '\0';
	if (replace_node_prefix(G.recv_buf, &len, node_prefix, node_prefix_new) < 0)
		abort();
	if (len < 0 || len > RECV_MAX || G.recv_buf[len] != '\0')
		abort();
	split_and_escape(G.recv_buf, len);
	return 0;
}
