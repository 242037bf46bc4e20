// The kernel's mount call. This machine's kernel has no NFS filesystem:
// where the file /run/kernel-nfs-mount.log exists (a test makes it, in a
// mount namespace of its own), an NFS mount that the kernel refuses with
// ENODEV is taken here instead. The stand-in checks what the kernel would
// need, that the record's socket is bound to a reserved port, and appends
// source, target, type, flags and the 424-byte record in hexadecimal to
// that file, so that a test can see what reached the "kernel".
#include "libtc.h"
#include <fcntl.h>
#include <sys/mount.h>

static const char nfs_log[] = "/run/kernel-nfs-mount.log";
constexpr size_t nfs_record_size = 424;

static int nfs_stand_in(const char *source, const char *target, const char *type,
			unsigned long flags, const void *data)
{
	struct stat st;
	if (stat(target, &st) || !S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return -1;
	}
	const unsigned char *rec = (const unsigned char *)data;
	int fd = -1;
	if (rec)
		memcpy(&fd, rec + 4, sizeof(fd));
	struct sockaddr_in local;
	socklen_t len = sizeof(local);
	if (!rec || (!(flags & MS_REMOUNT) &&
		     (getsockname(fd, (struct sockaddr *)&local, &len) || local.sin_family != AF_INET ||
		      ntohs(local.sin_port) >= 1024))) {
		errno = EINVAL;
		return -1;
	}
	int log = open(nfs_log, O_WRONLY | O_APPEND | O_CLOEXEC);
	if (log < 0)
		return -1;
	size_t n = strlen(source) + strlen(target) + strlen(type) + 2 * nfs_record_size + 64;
	char *line = (char *)xmalloc(n);
	int at = snprintf(line, n, "%s %s %s 0x%lx ", source, target, type, flags);
	for (size_t i = 0; i < nfs_record_size; i++)
		at += snprintf(line + at, n - at, "%02x", rec[i]);
	line[at++] = '\n';
	ssize_t w = full_write(log, line, at);
	free(line);
	close(log);
	return w == at ? 0 : -1;
}

int tc_mount(const char *source, const char *target, const char *type, unsigned long flags,
	     const void *data)
{
	int rc = mount(source, target, type, flags, data);
	if (rc && errno == ENODEV && type && !strcmp(type, "nfs") && access(nfs_log, W_OK) == 0)
		return nfs_stand_in(source, target, type, flags, data);
	return rc;
}
