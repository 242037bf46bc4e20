// The kernel's log call. Where the FIFO /dev/.kernel-log exists (made by
// the boot of a device that runs in namespaces of a host, or by a test in
// a mount namespace of its own), it takes the place of the kernel's ring:
// reading the machine's ring would take the lines away from every other
// reader of the machine. Lines written into the FIFO ("<level>text\n", as
// the kernel gives them) come back from the read call whole; open and
// close open and close the FIFO; the console calls change nothing of the
// machine's and succeed. Without the FIFO every call is the kernel's.
#include "libtc.h"
#include <fcntl.h>
#include <sys/klog.h>

static const char kernel_log_fifo[] = "/dev/.kernel-log";

enum {
	KLOG_CLOSE = 0,
	KLOG_OPEN = 1,
	KLOG_READ = 2,
};

// Whether the FIFO stands in (looked at once, at the first call), and
// its descriptor; the end of a line that a read did not take whole waits
// in `rest` for the next read.
static bool fifo_checked, use_fifo;
static int fifo_fd = -1;
static char rest[4096];
static int rest_len;

static bool stand_in()
{
	if (!fifo_checked) {
		fifo_checked = true;
		struct stat st;
		use_fifo = stat(kernel_log_fifo, &st) == 0 && S_ISFIFO(st.st_mode);
	}
	return use_fifo;
}

// Blocks until at least one whole line is there, or the buffer is full.
static int fifo_read(char *buf, int len)
{
	if (len <= 0)
		return len < 0 ? (errno = EINVAL, -1) : 0;
	for (;;) {
		if (rest_len < (int)sizeof(rest)) {
			char *nl = (char *)memchr(rest, '\n', rest_len);
			if (!nl) {
				ssize_t n = read(fifo_fd, rest + rest_len, sizeof(rest) - rest_len);
				if (n < 0)
					return -1;
				rest_len += n;
				continue;
			}
		}
		// up to the last line end that fits, or the buffer's worth
		int take = rest_len < len ? rest_len : len;
		for (int i = take; i > 0; i--) {
			if (rest[i - 1] == '\n') {
				take = i;
				break;
			}
		}
		memcpy(buf, rest, take);
		memmove(rest, rest + take, rest_len - take);
		rest_len -= take;
		return take;
	}
}

int tc_klogctl(int type, char *buf, int len)
{
	if (!stand_in())
		return klogctl(type, buf, len);
	switch (type) {
	case KLOG_OPEN:
	case KLOG_READ:
		// read and write: no end of file when the last writer goes
		if (fifo_fd < 0)
			fifo_fd = open(kernel_log_fifo, O_RDWR | O_CLOEXEC);
		if (fifo_fd < 0)
			return -1;
		return type == KLOG_READ ? fifo_read(buf, len) : 0;
	case KLOG_CLOSE:
		if (fifo_fd >= 0)
			close(fifo_fd);
		fifo_fd = -1;
		return 0;
	default:
		return 0;
	}
}
