// Copying between descriptors: the loop under cat, cp, tar and friends.
#include "libtc.h"
#include <fcntl.h>

// One allocation per copy; at 128 KiB a long copy costs as few system calls
// as coreutils' does (64 KiB was measurably slower for cat of a large file).
constexpr size_t COPY_BUFSIZE = 128 * 1024;

// size 0 copies to the end of input; a destination < 0 discards the data.
static off_t copyfd(int src, int dst, off_t size)
{
	if (src < 0)
		return -1;
	off_t total = 0;
	// Where either side is a pipe the kernel moves the pages itself. Any
	// refusal or error hands over to the plain loop below, which carries
	// on from where splice stopped and reports a real error as it should.
	while (dst >= 0) {
		size_t want = COPY_BUFSIZE;
		if (size) {
			if (total >= size)
				return total;
			if ((off_t)want > size - total)
				want = size - total;
		}
		ssize_t n = splice(src, nullptr, dst, nullptr, want, SPLICE_F_MOVE);
		if (n == 0)
			return total;
		if (n < 0)
			break;
		total += n;
	}
	char *buf = (char *)xmalloc(COPY_BUFSIZE);
	for (;;) {
		size_t want = COPY_BUFSIZE;
		if (size) {
			if (total >= size)
				break;
			if ((off_t)want > size - total)
				want = size - total;
		}
		ssize_t n = safe_read(src, buf, want);
		if (n == 0)
			break;
		if (n < 0) {
			tc_perror_msg("%s", tc_msg_read_error);
			total = -1;
			break;
		}
		if (dst >= 0 && full_write(dst, buf, n) != n) {
			tc_perror_msg("%s", tc_msg_write_error);
			total = -1;
			break;
		}
		total += n;
	}
	free(buf);
	return total;
}

off_t tc_copyfd_eof(int fd1, int fd2)
{
	return copyfd(fd1, fd2, 0);
}

off_t tc_copyfd_size(int fd1, int fd2, off_t size)
{
	if (size <= 0)
		return 0;
	return copyfd(fd1, fd2, size);
}

void tc_copyfd_exact_size(int fd1, int fd2, off_t size)
{
	off_t n = tc_copyfd_size(fd1, fd2, size);
	if (n == size)
		return;
	if (n < 0)
		xfunc_die();
	tc_error_msg_and_die("short read");
}
