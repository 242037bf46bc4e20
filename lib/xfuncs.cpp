// Checked wrappers for files, descriptors, sockets and ids: they succeed or
// end the applet with a fixed message; the _or_warn forms print it and
// return the failure.
#include "libtc.h"
#include <fcntl.h>

// mode matters only when flags make open create a file.
int xopen3(const char *path, int flags, mode_t mode)
{
	int fd = open(path, flags, mode);
	if (fd < 0)
		tc_perror_msg_and_die("can't open '%s'", path);
	return fd;
}

int xopen(const char *path, int flags)
{
	// The umask takes its bits away from 0666 when a file is created.
	return xopen3(path, flags, 0666);
}

// Returns the negative descriptor after the message, so the caller must test for it.
int open3_or_warn(const char *path, int flags, mode_t mode)
{
	int fd = open(path, flags, mode);
	if (fd < 0)
		tc_perror_msg("can't open '%s'", path);
	return fd;
}

int open_or_warn(const char *path, int flags)
{
	return open3_or_warn(path, flags, 0666);
}

FILE *xfopen(const char *path, const char *mode)
{
	FILE *fp = fopen(path, mode);
	if (!fp)
		tc_perror_msg_and_die("can't open '%s'", path);
	return fp;
}

DIR *xopendir(const char *path)
{
	DIR *dp = opendir(path);
	if (!dp)
		tc_perror_msg_and_die("can't open '%s'", path);
	return dp;
}

DIR *warn_opendir(const char *path)
{
	DIR *dp = opendir(path);
	if (!dp)
		tc_perror_msg("can't open '%s'", path);
	return dp;
}

// On return fds[0] is the read end and fds[1] the write end.
void xpipe(int fds[2])
{
	if (pipe(fds))
		tc_perror_msg_and_die("can't create pipe");
}

off_t xlseek(int fd, off_t offset, int whence)
{
	off_t off = lseek(fd, offset, whence);
	if (off == (off_t)-1) {
		// Only with SEEK_SET is the offset an absolute position worth printing.
		if (whence == SEEK_SET)
			tc_perror_msg_and_die("lseek(%lu)", (unsigned long)offset);
		tc_perror_msg_and_die("lseek");
	}
	return off;
}

void xchdir(const char *path)
{
	if (chdir(path))
		tc_perror_msg_and_die("chdir(%s)", path);
}

void xstat(const char *path, struct stat *st)
{
	if (stat(path, st))
		tc_perror_msg_and_die("can't stat '%s'", path);
}

int xsocket(int domain, int type, int protocol)
{
	int fd = socket(domain, type, protocol);
	if (fd < 0)
		tc_perror_msg_and_die("socket");
	return fd;
}

void xbind(int fd, const struct sockaddr *addr, socklen_t len)
{
	if (bind(fd, addr, len))
		tc_perror_msg_and_die("bind");
}

// Only a negative result is fatal; the count sent goes back to the caller.
ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen)
{
	ssize_t sent = sendto(fd, buf, len, 0, to, tolen);
	if (sent < 0)
		tc_perror_msg_and_die("sendto");
	return sent;
}

// When root privileges are dropped, this has to come before xsetuid, since afterwards the process
// may no longer change its group.
void xsetgid(gid_t gid)
{
	if (setgid(gid))
		tc_perror_msg_and_die("setgid");
}

void xsetuid(uid_t uid)
{
	if (setuid(uid))
		tc_perror_msg_and_die("setuid");
}

void ndelay_on(int fd)
{
	// The current flags are read first so that the others stay set.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Opens without blocking, since opening some devices, such as a serial line without carrier, would
// otherwise wait. It tries up to five times whatever the error, and returns -1 without a message
// if all fail.
int device_open(const char *path, int flags)
{
	int fd = -1;
	for (int tries = 0; tries < 5; tries++) {
		fd = open(path, flags | O_NONBLOCK, 0600);
		if (fd >= 0)
			break;
	}
	// A caller that did not ask for O_NONBLOCK gets a blocking descriptor: F_SETFL with its own
	// flags clears the bit, and Linux ignores the access mode in them.
	if (fd >= 0 && !(flags & O_NONBLOCK))
		fcntl(fd, F_SETFL, flags);
	return fd;
}
