// Reads and writes that survive interrupted calls and short transfers, and
// the readers of whole files, lines and links.
#include "libtc.h"
#include <fcntl.h>
#include <limits.h>

ssize_t safe_read(int fd, void *buf, size_t count)
{
	ssize_t n;
	do
		n = read(fd, buf, count);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t safe_write(int fd, const void *buf, size_t count)
{
	ssize_t n;
	do
		n = write(fd, buf, count);
	while (n < 0 && errno == EINTR);
	return n;
}

// An error wins over what was read before it: the caller learns that the
// data is incomplete.
ssize_t full_read(int fd, void *buf, size_t count)
{
	size_t total = 0;
	while (total < count) {
		ssize_t n = safe_read(fd, (char *)buf + total, count - total);
		if (n < 0)
			return n;
		if (n == 0)
			break;
		total += n;
	}
	return total;
}

// A write that makes no progress would loop for ever: it ends the loop
// with the short total.
ssize_t full_write(int fd, const void *buf, size_t count)
{
	size_t total = 0;
	while (total < count) {
		ssize_t n = safe_write(fd, (const char *)buf + total, count - total);
		if (n < 0)
			return n;
		if (n == 0)
			break;
		total += n;
	}
	return total;
}

void xread(int fd, void *buf, size_t count)
{
	if (full_read(fd, buf, count) != (ssize_t)count)
		tc_error_msg_and_die("short read");
}

void xwrite(int fd, const void *buf, size_t count)
{
	if (full_write(fd, buf, count) != (ssize_t)count)
		tc_error_msg_and_die("short write");
}

unsigned char xread_char(int fd)
{
	unsigned char c;
	xread(fd, &c, 1);
	return c;
}

ssize_t read_close(int fd, void *buf, size_t count)
{
	ssize_t n = full_read(fd, buf, count);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

ssize_t open_read_close(const char *path, void *buf, size_t count)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	return read_close(fd, buf, count);
}

// The size from lseek is only a first guess: files under /proc report 0 or
// refuse SEEK_END, so reading goes on to the end of file (or the limit).
char *xmalloc_open_read_close(const char *path, size_t *sizep)
{
	size_t limit = sizep ? *sizep : INT_MAX;
	int fd = xopen(path, O_RDONLY);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < 0)
		size = 0;
	else
		xlseek(fd, 0, SEEK_SET);
	size_t room = (size_t)size + 256;
	if (room > limit || room < (size_t)size)
		tc_error_msg_and_die("file '%s' is too big", path);

	char *buf = (char *)xmalloc(room + 1);
	size_t total = 0;
	for (;;) {
		ssize_t n = safe_read(fd, buf + total, room - total);
		if (n < 0)
			tc_perror_msg_and_die("'%s'", path);
		if (n == 0)
			break;
		total += n;
		if (total == room) {
			if (room >= limit)
				break;
			room = room > limit - room ? limit : room * 2;
			buf = (char *)xrealloc(buf, room + 1);
		}
	}
	close(fd);
	buf = (char *)xrealloc(buf, total + 1);
	buf[total] = '\0';
	if (sizep)
		*sizep = total;
	return buf;
}

// One chunk: up to and including a NUL byte, or, when the length is
// wanted, a newline.
char *tc_get_chunk_from_file(FILE *file, int *lenp)
{
	char *buf = nullptr;
	int idx = 0, size = 0, c;

	while ((c = getc_unlocked(file)) != EOF) {
		if (idx >= size) {
			size += 80;
			buf = (char *)xrealloc(buf, size);
		}
		buf[idx++] = c;
		if (c == '\0' || (lenp && c == '\n'))
			break;
	}
	if (lenp)
		*lenp = idx;
	if (!idx)
		return nullptr;
	buf = (char *)xrealloc(buf, idx + 1);
	buf[idx] = '\0';
	return buf;
}

char *xmalloc_getline(FILE *file)
{
	int len;
	char *line = tc_get_chunk_from_file(file, &len);
	if (line && len && line[len - 1] == '\n')
		line[len - 1] = '\0';
	return line;
}

char *xmalloc_readlink_or_warn(const char *path)
{
	char *buf = nullptr;
	int size = 0, len;
	do {
		size += 80;
		buf = (char *)xrealloc(buf, size);
		len = readlink(path, buf, size);
		if (len < 0) {
			tc_perror_msg("%s", path);
			free(buf);
			return nullptr;
		}
	} while (len >= size);
	buf[len] = '\0';
	return buf;
}

// PATH_MAX plus room for a trailing slash and the terminator.
constexpr size_t CWD_START_SIZE = 4098;

char *xrealloc_getcwd_or_warn(char *cwd)
{
	size_t size = CWD_START_SIZE;
	cwd = (char *)xrealloc(cwd, size);
	while (!getcwd(cwd, size)) {
		if (errno != ERANGE) {
			tc_perror_msg("getcwd");
			free(cwd);
			return nullptr;
		}
		size += 32;
		cwd = (char *)xrealloc(cwd, size);
	}
	return cwd;
}
