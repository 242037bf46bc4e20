// umount: detach filesystems named by mount point or device, optionally by
// force or lazily, and remount a busy one read-only when asked. -a
// detaches every mount but the root and /proc, newest first.
#include "libtc.h"
#include <limits.h>
#include <mntent.h>
#include <sys/mount.h>

namespace {

enum {
	OPT_FORCE = 1 << 0,
	OPT_LAZY = 1 << 1,
	OPT_REMOUNT = 1 << 4,
	OPT_ALL = 1 << 5,
	OPT_TYPES = 1 << 8,
};

struct mount_point {
	mount_point *next;
	char *dir;
	char *device;
};

// The kernel's table, newest mount first.
mount_point *read_mount_list(const char *types)
{
	mount_point *list = nullptr;
	FILE *f = setmntent(tc_path_mtab_file, "r");
	if (!f)
		return nullptr;
	char *buf = (char *)xmalloc(8192);
	struct mntent m;
	while (getmntent_r(f, &m, buf, 8192)) {
		if (types && match_fstype(&m, types))
			continue;
		mount_point *mp = (mount_point *)xmalloc(sizeof(*mp));
		mp->dir = xstrdup(m.mnt_dir);
		mp->device = xstrdup(m.mnt_fsname);
		mp->next = list;
		list = mp;
	}
	free(buf);
	endmntent(f);
	return list;
}

// True when the mount at dir shows only a part of its filesystem (a bind
// mount of a directory or a file): remounting its superblock read-only
// would change every other mount of that filesystem too, so such a mount
// is made read-only by itself.
bool mounts_a_subtree(const char *dir)
{
	FILE *f = fopen("/proc/self/mountinfo", "r");
	if (!f)
		return false;
	bool subtree = false;
	while (char *line = xmalloc_getline(f)) {
		// id parent major:minor root mount-point ...
		char *field[5];
		char *s = line;
		int n = 0;
		while (n < 5 && *s) {
			field[n++] = s;
			s = strchrnul(s, ' ');
			if (*s)
				*s++ = '\0';
		}
		if (n == 5) {
			// undo the \ooo escapes of blanks and backslashes
			for (char *r = field[4], *w = field[4];; r++, w++) {
				if (r[0] == '\\' && r[1] >= '0' && r[1] <= '3' && r[2] >= '0' && r[2] <= '7' &&
				    r[3] >= '0' && r[3] <= '7') {
					*w = (char)((r[1] - '0') * 64 + (r[2] - '0') * 8 + (r[3] - '0'));
					r += 3;
				} else {
					*w = *r;
				}
				if (!*r)
					break;
			}
			if (!strcmp(field[4], dir))
				subtree = strcmp(field[3], "/") != 0; // the last mount there counts
		}
		free(line);
	}
	fclose(f);
	return subtree;
}

int remount_read_only(const mount_point *m)
{
	unsigned long flags = MS_REMOUNT | MS_RDONLY;
	if (mounts_a_subtree(m->dir))
		flags |= MS_BIND;
	return tc_mount(m->device, m->dir, nullptr, flags, nullptr);
}

// Detaches one mount; 0 when done (or remounted read-only), 1 after a
// message.
int umount_one(const char *name, const mount_point *m, unsigned opts)
{
	int rc = umount(name);
	if (rc && (opts & (OPT_FORCE | OPT_LAZY))) {
		rc = umount2(name, (opts & OPT_LAZY) ? MNT_DETACH : MNT_FORCE);
		if (rc)
			tc_error_msg("forced umount of %s failed!", name);
	}
	if (rc && (opts & OPT_REMOUNT) && errno == EBUSY && m) {
		if (remount_read_only(m) == 0) {
			tc_error_msg("%s busy - remounted read-only", m->device);
			return 0;
		}
		tc_error_msg("cannot remount %s read-only", m->device);
		errno = EBUSY;
	}
	if (rc) {
		tc_perror_msg("cannot umount %s", name);
		return 1;
	}
	return 0;
}

} // namespace

int umount_main(int argc, char **argv)
{
	const char *types = nullptr;
	unsigned opts = getopt32(argc, argv, "flDnravdt:", &types);
	argv += optind;
	mount_point *list = read_mount_list(types);
	int status = 0;

	if (opts & OPT_ALL) {
		for (mount_point *m = list; m; m = m->next) {
			if (!strcmp(m->dir, "/") || !strcmp(m->dir, "/proc"))
				continue;
			status |= umount_one(m->dir, m, opts);
		}
		return status;
	}
	if (!(opts & OPT_TYPES) && !*argv)
		tc_show_usage();

	char path[PATH_MAX];
	mount_point *m = (opts & OPT_TYPES) ? list : nullptr;
	const char *device = nullptr; // a device argument: every mount of it goes
	for (;;) {
		const char *name;
		if (m) {
			safe_strncpy(path, m->dir, sizeof(path));
			name = m->dir;
		} else {
			if (!*argv)
				break;
			const char *arg = *argv++;
			if (!realpath(arg, path))
				safe_strncpy(path, arg, sizeof(path));
			for (m = list; m; m = m->next)
				if (!strcmp(m->dir, path) || !strcmp(m->device, path))
					break;
			device = m && strcmp(m->dir, path) ? m->device : nullptr;
			name = m ? m->dir : arg;
		}
		status |= umount_one(name, m, opts);
		// the same device mounted further down the list is next
		mount_point *next = nullptr;
		if (m && device)
			for (next = m->next; next && strcmp(next->device, device); next = next->next) {
			}
		m = next;
	}
	return status;
}
