// mkdir with or without its missing parents.
#include "libtc.h"

// Parents are made with the caller's umask less the owner's write and
// search bits, so that the walk can always go on into what it made; only
// the last directory gets the mode asked for.
int tc_make_directory(char *path, long mode, int flags)
{
	mode_t mask = umask(0);
	if (mode == -1) {
		umask(mask);
		mode = 0777 & ~mask;
	} else {
		umask(mask & ~0300);
	}

	char *s = path;
	for (;;) {
		// s marks where the path is cut to name a parent; null at the
		// final step, which names the whole path
		char c = '\0';
		s = (flags & FT_RECURSE) ? strchr(s, '/') : nullptr;
		if (s) {
			while (*s == '/')
				s++;
			c = *s;
			if (c)
				*s = '\0';
			else
				s = nullptr; // only slashes follow: the whole path
		}
		if (mkdir(path, 0777) < 0) {
			struct stat st;
			int e = errno;
			if (e != EEXIST || !(flags & FT_RECURSE) || stat(path, &st) < 0 || !S_ISDIR(st.st_mode)) {
				// named as cut: the parent that failed
				umask(mask);
				errno = e;
				tc_perror_msg("cannot %s directory '%s'", "create", path);
				if (s)
					*s = c;
				return -1;
			}
			if (!s) {
				umask(mask);
				return 0;
			}
		} else if (!s) {
			umask(mask);
			if (chmod(path, mode) < 0) {
				tc_perror_msg("cannot %s directory '%s'", "set permissions of", path);
				return -1;
			}
			return 0;
		}
		*s = c;
	}
}
