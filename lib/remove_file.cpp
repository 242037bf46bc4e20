// remove_file: one file or a whole tree, as rm and mv need it.
//
// Inside a tree every name is looked up relative to the descriptor of the
// directory that holds it, and directories are opened with O_NOFOLLOW and
// O_DIRECTORY and checked to be the ones examined: a symbolic link swapped
// in for a directory while the walk runs is refused, never followed out
// of the tree. The walk holds a bounded number of descriptors at any depth.
#include "libtc.h"
#include <fcntl.h>

namespace {

struct walk {
	int flags;
	bool tty; // standard input is a terminal
	int status;
};

bool ask(const char *fmt, const char *path)
{
	fprintf(stderr, fmt, applet_name, path);
	return tc_ask_confirmation();
}

// Removes what is not a directory; st, when given, is what the caller
// already knows of it.
void remove_one(walk *w, int dirfd, const char *name, const char *path, const struct stat *st)
{
	int flags = w->flags;
	if (st && ((flags & FT_INTERACTIVE) ||
		   (!(flags & FT_FORCE) && !S_ISLNK(st->st_mode) && w->tty &&
		    faccessat(dirfd, name, W_OK, 0) < 0))) {
		if (!ask("%s: remove '%s'? ", path))
			return;
	}
	if (unlinkat(dirfd, name, 0) < 0) {
		if (errno == ENOENT && (flags & FT_FORCE))
			return;
		tc_perror_msg("cannot remove '%s'", path);
		w->status = -1;
	}
}

// The directory the walk is at is done with: it goes, unless the user
// says no. An error met opening it is the reason it cannot go.
void remove_dir(walk *w, tc_tree *t, int open_error)
{
	const char *path = t->path[0];
	if (t->given_up) {
		w->status = -1;
		return;
	}
	if ((w->flags & FT_INTERACTIVE) && !ask("%s: remove directory '%s'? ", path))
		return;
	if (unlinkat(tc_tree_dirfd(t, 0), tc_tree_name(t, 0), AT_REMOVEDIR) < 0) {
		if (open_error && (errno == ENOTEMPTY || errno == EEXIST))
			errno = open_error;
		tc_perror_msg("cannot remove '%s'", path);
		w->status = -1;
	}
}

// The directory being visited, which st describes: asked about, opened
// and entered; when it cannot be opened, removed if it is empty.
void enter_dir(walk *w, tc_tree *t, const struct stat *st)
{
	int dirfd = tc_tree_dirfd(t, 0);
	const char *name = tc_tree_name(t, 0);
	if (!(w->flags & FT_RECURSE)) {
		tc_error_msg("%s: is a directory", t->path[0]);
		w->status = -1;
		return;
	}
	if ((w->flags & FT_INTERACTIVE) ||
	    (!(w->flags & FT_FORCE) && w->tty && faccessat(dirfd, name, W_OK, 0) < 0)) {
		if (!ask("%s: descend into directory '%s'? ", t->path[0]))
			return;
	}
	if ((w->flags & FT_UNDO_COPY) && (st->st_mode & 0700) != 0700)
		fchmodat(dirfd, name, (st->st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW);
	int fd = tc_tree_open(t, dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
	if (fd >= 0 && tc_tree_enter(t, &fd, st) == 0)
		return;
	int e = errno;
	if (t->given_up) {
		tc_perror_msg("cannot remove '%s'", t->path[0]);
		w->status = -1;
		return;
	}
	remove_dir(w, t, e);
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
	walk w = {flags, isatty(STDIN_FILENO) != 0, 0};
	if (!S_ISDIR(st.st_mode)) {
		remove_one(&w, AT_FDCWD, path, path, &st);
		return w.status;
	}
	tc_tree t;
	tc_tree_init(&t, 1, path, nullptr);
	enter_dir(&w, &t, &st);
	while (t.depth) {
		unsigned char type;
		const char *name = tc_tree_next(&t, &type);
		if (!name) {
			if (tc_tree_leave(&t) < 0)
				w.status = -1;
			remove_dir(&w, &t, 0);
			continue;
		}
		// Without questions to ask, a file that the directory already
		// names as not a directory needs no stat of its own: unlinkat
		// refuses a directory anyway.
		int dirfd = tc_tree_dirfd(&t, 0);
		if (!(flags & FT_INTERACTIVE) && ((flags & FT_FORCE) || !w.tty) && type != DT_DIR &&
		    type != DT_UNKNOWN) {
			remove_one(&w, dirfd, name, t.path[0], nullptr);
			continue;
		}
		if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
			if (errno != ENOENT || !(flags & FT_FORCE)) {
				tc_perror_msg(errno == ENOENT ? "cannot remove '%s'" : "cannot stat '%s'", t.path[0]);
				w.status = -1;
			}
			continue;
		}
		if (S_ISDIR(st.st_mode))
			enter_dir(&w, &t, &st);
		else
			remove_one(&w, dirfd, name, t.path[0], &st);
	}
	tc_tree_free(&t);
	return w.status;
}
