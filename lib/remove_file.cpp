// remove_file: one file or a whole tree, as rm and mv need it.
//
// Inside a tree every name is looked up relative to the descriptor of the
// directory that holds it, and directories are opened with O_NOFOLLOW and
// O_DIRECTORY: a symbolic link swapped in for a directory while the walk
// runs is refused by the open, never followed out of the tree.
#include "libtc.h"
#include <fcntl.h>

namespace {

struct walk {
	int flags;
	bool tty; // standard input is a terminal
};

bool ask(const char *fmt, const char *path)
{
	fprintf(stderr, fmt, applet_name, path);
	return tc_ask_confirmation();
}

// Removes name in the directory dirfd; path is its full name for the
// messages. st, when given, is what the caller already knows of it.
int remove_at(const walk *w, int dirfd, const char *name, const char *path, struct stat *known);

int remove_contents(const walk *w, int fd, const char *path)
{
	DIR *dir = fdopendir(fd);
	if (!dir) {
		close(fd);
		return -1;
	}
	int status = 0;
	while (struct dirent *d = readdir(dir)) {
		const char *n = d->d_name;
		if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
			continue;
		char *sub = concat_path_file(path, n);
		struct stat st;
		struct stat *known = nullptr;
		// Without questions to ask, a file that readdir already names as
		// not a directory needs no stat of its own: unlinkat refuses a
		// directory anyway.
		if ((w->flags & FT_INTERACTIVE) || (!(w->flags & FT_FORCE) && w->tty) ||
		    d->d_type == DT_DIR || d->d_type == DT_UNKNOWN) {
			if (fstatat(dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) < 0) {
				if (errno != ENOENT || !(w->flags & FT_FORCE)) {
					tc_perror_msg(errno == ENOENT ? "cannot remove '%s'" : "cannot stat '%s'", sub);
					status = -1;
				}
				free(sub);
				continue;
			}
			known = &st;
		}
		if (remove_at(w, dirfd(dir), n, sub, known) < 0)
			status = -1;
		free(sub);
	}
	if (closedir(dir) < 0) {
		tc_perror_msg("cannot close '%s'", path);
		status = -1;
	}
	return status;
}

int remove_at(const walk *w, int dirfd, const char *name, const char *path, struct stat *st)
{
	int flags = w->flags;
	if (!st || !S_ISDIR(st->st_mode)) {
		if (st && ((flags & FT_INTERACTIVE) ||
			   (!(flags & FT_FORCE) && !S_ISLNK(st->st_mode) && w->tty &&
			    faccessat(dirfd, name, W_OK, 0) < 0))) {
			if (!ask("%s: remove '%s'? ", path))
				return 0;
		}
		if (unlinkat(dirfd, name, 0) < 0) {
			if (errno == ENOENT && (flags & FT_FORCE))
				return 0;
			tc_perror_msg("cannot remove '%s'", path);
			return -1;
		}
		return 0;
	}

	if (!(flags & FT_RECURSE)) {
		tc_error_msg("%s: is a directory", path);
		return -1;
	}
	if ((flags & FT_INTERACTIVE) ||
	    (!(flags & FT_FORCE) && w->tty && faccessat(dirfd, name, W_OK, 0) < 0)) {
		if (!ask("%s: descend into directory '%s'? ", path))
			return 0;
	}
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// the directory opened must be the one examined
	struct stat now;
	if (fstat(fd, &now) < 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
		close(fd);
		return -1;
	}
	int status = remove_contents(w, fd, path);
	if ((flags & FT_INTERACTIVE) && !ask("%s: remove directory '%s'? ", path))
		return status;
	if (unlinkat(dirfd, name, AT_REMOVEDIR) < 0) {
		tc_perror_msg("cannot remove '%s'", path);
		return -1;
	}
	return status;
}

} // namespace

int remove_file(const char *path, int flags)
{
	struct stat st;
	if (lstat(path, &st) < 0) {
		if (errno == ENOENT) {
			if (flags & FT_FORCE)
				return 0;
			tc_perror_msg("cannot remove '%s'", path);
			return -1;
		}
		tc_perror_msg("cannot stat '%s'", path);
		return -1;
	}
	walk w = {flags, isatty(STDIN_FILENO) != 0};
	return remove_at(&w, AT_FDCWD, path, path, &st);
}
