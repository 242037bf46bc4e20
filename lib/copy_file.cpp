// copy_file: one file or a whole tree, as cp and mv need it.
//
// A tree is walked with the source and the copy side by side, every name
// reached through the directory that holds it, so that depth and the
// length of full names set no limit and few descriptors are held.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>

// The regular file being made, while it is incomplete: its name in the
// directory partial_dirfd.
static const char *volatile partial_copy;
static volatile int partial_dirfd = AT_FDCWD;

// A copy cut short by a signal must not stay behind looking finished: the
// file being made goes, then the signal does what it would have done. A
// file that was there before and is being written through stays.
static void remove_partial_copy(int sig)
{
	if (partial_copy)
		unlinkat(partial_dirfd, partial_copy, 0);
	signal(sig, SIG_DFL);
	raise(sig);
}

static const int partial_copy_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

void tc_copy_file_removes_partial_on_signals()
{
	for (int sig : partial_copy_signals)
		if (signal(sig, remove_partial_copy) == SIG_IGN)
			signal(sig, SIG_IGN); // an ignored signal stays ignored
}

// Creates name in dirfd for a copy and marks it as the partial copy in
// one step, so that no signal can come between the two and leave an empty
// file behind.
static int create_partial(tc_tree *t, int dirfd, const char *name, mode_t mode)
{
	sigset_t block, old;
	sigemptyset(&block);
	for (int sig : partial_copy_signals)
		sigaddset(&block, sig);
	sigprocmask(SIG_BLOCK, &block, &old);
	int fd = tc_tree_open(t, dirfd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
	if (fd >= 0) {
		partial_dirfd = dirfd;
		partial_copy = name;
	}
	int e = errno;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	errno = e;
	return fd;
}

int cp_mv_stat2(const char *path, struct stat *st, int (*examine)(const char *, struct stat *))
{
	if (examine(path, st) < 0) {
		if (errno != ENOENT) {
			tc_perror_msg("cannot stat '%s'", path);
			return -1;
		}
		return 0;
	}
	return S_ISDIR(st->st_mode) ? 3 : 1;
}

int cp_mv_stat(const char *path, struct stat *st)
{
	return cp_mv_stat2(path, st, stat);
}

namespace {

// One file of the walk: its directory and name on each side (side 0 the
// source, side 1 the copy) and the full names for the messages.
struct place {
	int sfd, dfd;
	const char *sname, *dname;
	const char *source, *dest;
};

place here(const tc_tree *t)
{
	return {tc_tree_dirfd(t, 0), tc_tree_dirfd(t, 1), tc_tree_name(t, 0), tc_tree_name(t, 1),
		t->path[0], t->path[1]};
}

// An existing destination is in the way: 1 when it was removed, 0 when the
// user said no (the file is skipped), -1 on failure.
int unlink_for_copy(const place &p, int flags)
{
	if (flags & FT_INTERACTIVE) {
		fprintf(stderr, "%s: overwrite '%s'? ", applet_name, p.dest);
		if (!tc_ask_confirmation())
			return 0;
	}
	if (unlinkat(p.dfd, p.dname, 0) < 0) {
		tc_perror_msg("cannot remove '%s'", p.dest);
		return -1;
	}
	return 1;
}

// True when the directory src is dest or one of dest's ancestors, so that
// copying src to dest would copy the copy as well. The walk goes up by
// "..", by descriptors, from dest (or its parent when dest does not exist
// yet) to the root.
bool is_inside(const struct stat *src, const char *dest)
{
	int fd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		char *parent = (char *)xmalloc(strlen(dest) + 2);
		strcpy(parent, dest);
		char *slash = strrchr(parent, '/');
		while (slash && slash > parent && slash[1] == '\0') { // "a/b/"
			*slash = '\0';
			slash = strrchr(parent, '/');
		}
		if (!slash)
			strcpy(parent, ".");
		else
			slash[slash == parent] = '\0';
		fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		free(parent);
		if (fd < 0)
			return false;
	}
	bool inside = false;
	// bounded: no real tree is 4096 directories deep
	for (int i = 0; i < 4096; i++) {
		struct stat here, up;
		if (fstat(fd, &here) < 0)
			break;
		if (here.st_dev == src->st_dev && here.st_ino == src->st_ino) {
			inside = true;
			break;
		}
		int upfd = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (upfd < 0 || fstat(upfd, &up) < 0) {
			if (upfd >= 0)
				close(upfd);
			break;
		}
		close(fd);
		fd = upfd;
		if (up.st_dev == here.st_dev && up.st_ino == here.st_ino)
			break; // the root is its own parent
	}
	close(fd);
	return inside;
}

// The data of one regular file. copy_file_range lets the kernel move it
// without a trip through user space; where the kernel or the file system
// refuses, the ordinary read and write loop does the work, and it also
// picks up whatever a file that reports a wrong size still holds.
int copy_data(int src, int dst, off_t size)
{
	bool moved = false;
	while (size > 0) {
		ssize_t n = copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
		if (n == 0)
			break;
		if (n < 0) {
			if (!moved && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
				       errno == EOPNOTSUPP || errno == EBADF || errno == EPERM))
				break;
			tc_perror_msg("%s", tc_msg_write_error);
			return -1;
		}
		moved = true;
	}
	return tc_copyfd_eof(src, dst) < 0 ? -1 : 0;
}

// Keeps times, ownership and permission bits, through the descriptor fd
// when there is one, else through the name (without following a link);
// failures are reported but do not make the copy fail.
void preserve(const place &p, int fd, const struct stat *st)
{
	struct timespec times[2] = {st->st_atim, st->st_mtim};
	mode_t mode = st->st_mode & 07777;
	bool link = S_ISLNK(st->st_mode);
	int r = fd >= 0 ? futimens(fd, times) : utimensat(p.dfd, p.dname, times, AT_SYMLINK_NOFOLLOW);
	if (r < 0)
		tc_perror_msg("cannot preserve %s of '%s'", "times", p.dest);
	r = fd >= 0 ? fchown(fd, st->st_uid, st->st_gid)
		    : fchownat(p.dfd, p.dname, st->st_uid, st->st_gid, AT_SYMLINK_NOFOLLOW);
	if (r < 0) {
		mode &= ~(S_ISUID | S_ISGID);
		tc_perror_msg("cannot preserve %s of '%s'", "ownership", p.dest);
	}
	if (link)
		return; // a link has no mode of its own
	r = fd >= 0 ? fchmod(fd, mode) : fchmodat(p.dfd, p.dname, mode, 0);
	if (r < 0)
		tc_perror_msg("cannot preserve %s of '%s'", "permissions", p.dest);
}

int make_link(const place &p, int flags)
{
	auto make = [&] {
		return (flags & FT_SOFTLINK) ? symlinkat(p.source, p.dfd, p.dname)
					     : linkat(p.sfd, p.sname, p.dfd, p.dname, 0);
	};
	if (make() < 0) {
		// only a name in the way is removed; for any other failure the
		// removal would fail too and report its own error, not this one
		if (errno != EEXIST) {
			tc_perror_msg("cannot create link '%s'", p.dest);
			return -1;
		}
		int r = unlink_for_copy(p, flags);
		if (r <= 0)
			return r;
		if (make() < 0) {
			tc_perror_msg("cannot create link '%s'", p.dest);
			return -1;
		}
	}
	return 0;
}


// The destination of a regular file, made new.
int create_new(tc_tree *t, const place &p, mode_t mode)
{
	int fd = create_partial(t, p.dfd, p.dname, mode);
	if (fd < 0)
		tc_perror_msg("can't open '%s'", p.dest);
	return fd;
}

// An existing destination is written through, as POSIX cp does: its
// inode, owner, mode and other names stay, and a link to it is followed.
// Before it is emptied, room for the new data is asked of the file system,
// so that a copy that cannot fit fails with the old data whole. With -f a
// destination that cannot be opened is removed and made new.
int open_existing(tc_tree *t, const place &p, const struct stat *st, int flags)
{
	int fd = tc_tree_open(t, p.dfd, p.dname, O_WRONLY);
	if (fd < 0) {
		if (!(flags & FT_FORCE)) {
			tc_perror_msg("can't open '%s'", p.dest);
			return -1;
		}
		if (unlinkat(p.dfd, p.dname, 0) < 0 && errno != ENOENT) {
			tc_perror_msg("cannot remove '%s'", p.dest);
			return -1;
		}
		return create_new(t, p, st->st_mode & 07777);
	}
	struct stat now;
	if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {
		if (st->st_size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, st->st_size) < 0 &&
		    (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
			tc_perror_msg("%s", tc_msg_write_error);
			close(fd);
			return -1;
		}
		if (ftruncate(fd, 0) < 0) {
			tc_perror_msg("can't open '%s'", p.dest);
			close(fd);
			return -1;
		}
	}
	return fd;
}

// Makes a replacement beside name, in its directory, under the first free
// name.PID-N~ (the last part of name cut short enough for any file
// system): make(tmp) gives a descriptor or 0, or -1 with errno. Returns the
// name tried last, which the caller frees, and make's result in *made.
template <typename Make> char *make_beside(const char *name, Make make, int *made)
{
	const char *base = strrchr(name, '/');
	base = base ? base + 1 : name;
	size_t keep = (size_t)(base - name) + (strlen(base) < 200 ? strlen(base) : 200);
	char *tmp = nullptr;
	for (unsigned n = 0; n < 100; n++) {
		free(tmp);
		tmp = xasprintf("%.*s.%u-%u~", (int)keep, name, (unsigned)getpid(), n);
		if ((*made = make(tmp)) >= 0 || errno != EEXIST)
			break;
	}
	return tmp;
}

// mv: the file in the way is replaced by a new one. It stays until the new
// one is complete, which is written beside it under a name of its own and
// then renamed over it, so that a move that fails loses nothing; where no
// file can be made beside it (no inode left), the move fails. *tmp gets
// the name written to.
int open_replacement(tc_tree *t, const place &p, mode_t mode, char **tmp)
{
	int fd;
	*tmp = make_beside(p.dname, [&](const char *name) { return create_partial(t, p.dfd, name, mode); }, &fd);
	if (fd >= 0)
		return fd;
	int e = errno;
	free(*tmp);
	*tmp = nullptr;
	errno = e;
	tc_perror_msg("can't open '%s'", p.dest);
	return -1;
}

int copy_regular(tc_tree *t, const place &p, const struct stat *st, const struct stat *dest_st,
		 int flags)
{
	int src = tc_tree_open(t, p.sfd, p.sname, O_RDONLY);
	if (src < 0) {
		tc_perror_msg("can't open '%s'", p.source);
		return -1;
	}
	if (dest_st && (flags & FT_INTERACTIVE)) {
		fprintf(stderr, "%s: overwrite '%s'? ", applet_name, p.dest);
		if (!tc_ask_confirmation()) {
			close(src);
			return 0;
		}
	}
	mode_t mode = st->st_mode & 07777;
	char *tmp = nullptr;
	int dst;
	if (!dest_st)
		dst = create_new(t, p, mode);
	else if ((flags & FT_REPLACE) && !S_ISDIR(dest_st->st_mode))
		dst = open_replacement(t, p, mode, &tmp);
	else
		dst = open_existing(t, p, st, flags);
	if (dst < 0) {
		close(src);
		return -1;
	}
	int status = copy_data(src, dst, st->st_size);
	if (status == 0 && (flags & FT_PRESERVE))
		preserve(p, dst, st);
	if (close(dst) < 0) {
		tc_perror_msg("cannot close '%s'", p.dest);
		status = -1;
	}
	if (close(src) < 0) {
		tc_perror_msg("cannot close '%s'", p.source);
		status = -1;
	}
	if (tmp) {
		if (status == 0 && renameat(p.dfd, tmp, p.dfd, p.dname) < 0) {
			tc_perror_msg("cannot remove '%s'", p.dest);
			status = -1;
		}
		if (status < 0)
			unlinkat(p.dfd, tmp, 0);
	}
	partial_copy = nullptr;
	free(tmp);
	return status;
}

// A link, fifo, device or socket. For mv the file in the way stays until
// the new one is made beside it and renamed over it; cp removes it first.
int copy_special(const place &p, const struct stat *st, bool dest_exists, int flags)
{
	char *target = nullptr;
	if (S_ISLNK(st->st_mode) && !(target = tc_readlink_at(p.sfd, p.sname))) {
		tc_perror_msg("%s", p.source);
		return -1;
	}
	auto make = [&](const char *name) {
		if (target)
			return symlinkat(target, p.dfd, name);
		if (S_ISFIFO(st->st_mode))
			return mkfifoat(p.dfd, name, st->st_mode & 07777);
		return mknodat(p.dfd, name, st->st_mode, st->st_rdev);
	};
	place at = p;
	char *tmp = nullptr;
	int r = 0;
	if (dest_exists && (flags & FT_REPLACE)) {
		tmp = make_beside(p.dname, make, &r);
		at.dname = tmp;
	} else {
		if (dest_exists && (r = unlink_for_copy(p, flags)) <= 0) {
			free(target);
			return r;
		}
		r = make(p.dname);
	}
	if (r < 0) {
		tc_perror_msg(target ? "cannot create symlink '%s'"
			      : S_ISFIFO(st->st_mode) ? "cannot create fifo '%s'" : "cannot create '%s'",
			      p.dest);
		free(tmp);
		free(target);
		return -1;
	}
	if (flags & FT_PRESERVE) {
		if (!target)
			preserve(at, -1, st);
		else if (fchownat(at.dfd, at.dname, st->st_uid, st->st_gid, AT_SYMLINK_NOFOLLOW) < 0)
			tc_perror_msg("cannot preserve %s of '%s'", "ownership", p.dest);
	}
	if (tmp && renameat(p.dfd, tmp, p.dfd, p.dname) < 0) {
		tc_perror_msg("cannot remove '%s'", p.dest);
		unlinkat(p.dfd, tmp, 0);
		r = -1;
	}
	free(tmp);
	free(target);
	return r;
}

// Levels of the walk remember whether their copy was made by it.
enum { DIR_MADE = 1 };

// A directory: the copy is made if it is missing, both are opened, and the
// walk goes into them.
int copy_dir(tc_tree *t, const place &p, const struct stat *st, const struct stat *dest_st,
	     int flags)
{
	if (!(flags & FT_RECURSE)) {
		tc_error_msg("omitting directory '%s'", p.source);
		return -1;
	}
	if (dest_st && !S_ISDIR(dest_st->st_mode)) {
		tc_error_msg("target '%s' is not a directory", p.dest);
		return -1;
	}
	// Below the operands the tree is walked as it is: the links in it are
	// copied as links, so a link to an ancestor cannot make the copy
	// endless, and the copy cannot land inside what it copies.
	if (t->depth == 0 && *p.dest && is_inside(st, p.dest)) {
		tc_error_msg("cannot copy a directory, '%s', into itself, '%s'", p.source, p.dest);
		return -1;
	}
	if (!dest_st) {
		mode_t mask = umask(0);
		mode_t mode = ((flags & FT_PRESERVE) ? st->st_mode : st->st_mode & ~mask) & 07777;
		int r = mkdirat(p.dfd, p.dname, mode | 0700);
		umask(mask);
		if (r < 0) {
			tc_perror_msg("cannot create directory '%s'", p.dest);
			return -1;
		}
	}
	int fd[2];
	int follow = t->depth == 0 ? 0 : O_NOFOLLOW;
	fd[0] = tc_tree_open(t, p.sfd, p.sname, O_RDONLY | O_DIRECTORY | follow);
	if (fd[0] < 0) {
		tc_perror_msg("cannot access '%s'", p.source);
		return -1;
	}
	fd[1] = tc_tree_open(t, p.dfd, p.dname, O_RDONLY | O_DIRECTORY | follow);
	if (fd[1] < 0) {
		tc_perror_msg("cannot access '%s'", p.dest);
		close(fd[0]);
		return -1;
	}
	if (tc_tree_enter(t, fd, st) < 0) {
		tc_perror_msg("cannot access '%s'", p.source);
		return -1;
	}
	t->level[t->depth - 1].mark = dest_st ? 0 : DIR_MADE;
	return 0;
}

// The walk is done with the directory at its top: the copy gets its mode
// (and with -p its times and owner), then the walk goes back up.
int finish_dir(tc_tree *t, int flags)
{
	tc_tree_level *l = &t->level[t->depth - 1];
	// the messages name the directory, not the last entry read in it
	for (unsigned s = 0; s < 2; s++)
		t->path[s][l->path_len[s]] = '\0';
	int status = 0;
	int fd = l->fd[1];
	if (fd >= 0) {
		mode_t mask = umask(0);
		umask(mask);
		if ((l->mark & DIR_MADE) && fchmod(fd, l->st.st_mode & 07777 & ~mask) < 0) {
			tc_perror_msg("cannot change permissions of '%s'", t->path[1]);
			status = -1;
		}
		if (flags & FT_PRESERVE) {
			place p = {-1, -1, nullptr, nullptr, t->path[0], t->path[1]};
			preserve(p, fd, &l->st);
		}
	}
	if (tc_tree_leave(t) < 0)
		status = -1;
	return status;
}

// One entry of the walk. dest_new: the directory of the copy was made by
// the walk, so nothing can be in the way there.
int copy_one(tc_tree *t, int flags, bool dest_new)
{
	place p = here(t);
	struct stat st, dest_st;
	bool follow = (flags & FT_DEREFERENCE) && t->depth == 0;
	if (fstatat(p.sfd, p.sname, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
		if (flags & (FT_HARDLINK | FT_SOFTLINK))
			return make_link(p, flags);
		tc_perror_msg("cannot stat '%s'", p.source);
		return -1;
	}
	bool dest_exists = false;
	if (!dest_new) {
		if (fstatat(p.dfd, p.dname, &dest_st, AT_SYMLINK_NOFOLLOW) < 0) {
			if (errno != ENOENT) {
				tc_perror_msg("cannot stat '%s'", p.dest);
				return -1;
			}
		} else {
			dest_exists = true;
		}
	}
	if (dest_exists) {
		bool same = dest_st.st_dev == st.st_dev && dest_st.st_ino == st.st_ino;
		// a link at the destination is written through: where it leads
		// must not be the source either
		struct stat target;
		if (!same && S_ISLNK(dest_st.st_mode) && S_ISREG(st.st_mode) &&
		    !(flags & (FT_HARDLINK | FT_SOFTLINK | FT_REPLACE)) &&
		    fstatat(p.dfd, p.dname, &target, 0) == 0)
			same = target.st_dev == st.st_dev && target.st_ino == st.st_ino;
		if (same) {
			tc_error_msg("'%s' and '%s' are the same file", p.source, p.dest);
			return -1;
		}
	}

	if (S_ISDIR(st.st_mode))
		return copy_dir(t, p, &st, dest_exists ? &dest_st : nullptr, flags);
	if (flags & (FT_HARDLINK | FT_SOFTLINK))
		return make_link(p, flags);
	if (S_ISREG(st.st_mode))
		return copy_regular(t, p, &st, dest_exists ? &dest_st : nullptr, flags);
	if (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
	    S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
		return copy_special(p, &st, dest_exists, flags);
	tc_error_msg("internal error: unrecognized file type");
	return -1;
}

} // namespace

// The target of the link name in dirfd, or null with errno set.
char *tc_readlink_at(int dirfd, const char *name)
{
	for (size_t size = 256;; size *= 2) {
		char *buf = (char *)xmalloc(size);
		ssize_t n = readlinkat(dirfd, name, buf, size);
		if (n < 0) {
			int e = errno;
			free(buf);
			errno = e;
			return nullptr;
		}
		if ((size_t)n < size) {
			buf[n] = '\0';
			return buf;
		}
		free(buf);
	}
}

// mv: a directory in the place of an empty one is copied beside it, into
// a directory of its own made here, and renamed over it only once the copy
// is complete, so that a copy that fails leaves the empty one as it was.
static char *make_dir_beside(const char *dest)
{
	int r;
	char *tmp = make_beside(dest, [](const char *name) { return mkdir(name, 0700); }, &r);
	if (r == 0)
		return tmp;
	tc_perror_msg("cannot create directory '%s'", tmp);
	free(tmp);
	return nullptr;
}

int copy_file(const char *source, const char *dest, int flags)
{
	char *beside = nullptr;
	struct stat st;
	if ((flags & FT_REPLACE) && lstat(dest, &st) == 0 && S_ISDIR(st.st_mode) &&
	    ((flags & FT_DEREFERENCE) ? stat : lstat)(source, &st) == 0 && S_ISDIR(st.st_mode)) {
		beside = make_dir_beside(dest);
		if (!beside)
			return -1;
	}
	tc_tree t;
	tc_tree_init(&t, 2, source, dest);
	if (beside)
		t.operand[1] = beside; // messages still name dest
	int status = copy_one(&t, flags, false);
	if (beside && t.depth)
		t.level[0].mark = DIR_MADE;
	while (t.depth) {
		unsigned char type;
		if (!tc_tree_next(&t, &type)) {
			if (finish_dir(&t, flags) < 0)
				status = -1;
			continue;
		}
		if (copy_one(&t, flags, t.level[t.depth - 1].mark & DIR_MADE) < 0)
			status = -1;
	}
	if (t.given_up)
		status = -1;
	tc_tree_free(&t);
	if (beside) {
		if (status == 0 && rename(beside, dest) < 0) {
			tc_perror_msg("cannot remove '%s'", dest);
			status = -1;
		}
		if (status < 0)
			remove_file(beside, FT_RECURSE | FT_FORCE | FT_UNDO_COPY);
		free(beside);
	}
	return status;
}
