// copy_file: one file or a whole tree, as cp and mv need it.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>

// The regular file being written, while it is incomplete.
static const char *volatile partial_copy;

// A copy cut short by a signal must not stay behind looking finished: the
// file being written goes, then the signal does what it would have done.
static void remove_partial_copy(int sig)
{
	if (partial_copy)
		unlink(partial_copy);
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

// Creates path for a copy and marks it as the partial copy in one step, so
// that no signal can come between the two and leave an empty file behind.
static int create_partial(const char *path, mode_t mode)
{
	sigset_t block, old;
	sigemptyset(&block);
	for (int sig : partial_copy_signals)
		sigaddset(&block, sig);
	sigprocmask(SIG_BLOCK, &block, &old);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
	if (fd >= 0)
		partial_copy = path;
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

static int copy_file_at_depth(const char *source, const char *dest, int flags, int depth);

namespace {

// An existing destination is in the way: 1 when it was removed, 0 when the
// user said no (the file is skipped), -1 on failure.
int unlink_for_copy(const char *dest, int flags)
{
	if (flags & FT_INTERACTIVE) {
		fprintf(stderr, "%s: overwrite '%s'? ", applet_name, dest);
		if (!tc_ask_confirmation())
			return 0;
	}
	if (unlink(dest) < 0) {
		tc_perror_msg("cannot remove '%s'", dest);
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
	int fd = open(dest, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		char *parent = xstrdup(dest);
		char *slash = strrchr(parent, '/');
		while (slash && slash > parent && slash[1] == '\0') { // "a/b/"
			*slash = '\0';
			slash = strrchr(parent, '/');
		}
		if (!slash)
			strcpy(parent, ".");
		else
			slash[slash == parent] = '\0';
		fd = open(parent, O_RDONLY | O_DIRECTORY);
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
		int upfd = openat(fd, "..", O_RDONLY | O_DIRECTORY);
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

// Keeps times, ownership and permission bits; failures are reported but
// do not make the copy fail.
void preserve(const char *dest, const struct stat *st)
{
	struct timespec times[2] = {st->st_atim, st->st_mtim};
	mode_t mode = st->st_mode & 07777;
	if (utimensat(AT_FDCWD, dest, times, 0) < 0)
		tc_perror_msg("cannot preserve %s of '%s'", "times", dest);
	if (chown(dest, st->st_uid, st->st_gid) < 0) {
		mode &= ~(S_ISUID | S_ISGID);
		tc_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
	}
	if (chmod(dest, mode) < 0)
		tc_perror_msg("cannot preserve %s of '%s'", "permissions", dest);
}

int make_link(const char *source, const char *dest, int flags)
{
	auto make = [&] {
		return (flags & FT_SOFTLINK) ? symlink(source, dest) : link(source, dest);
	};
	if (make() < 0) {
		// only a name in the way is removed; for any other failure the
		// removal would fail too and report its own error, not this one
		if (errno != EEXIST) {
			tc_perror_msg("cannot create link '%s'", dest);
			return -1;
		}
		int r = unlink_for_copy(dest, flags);
		if (r <= 0)
			return r;
		if (make() < 0) {
			tc_perror_msg("cannot create link '%s'", dest);
			return -1;
		}
	}
	return 0;
}

int copy_dir(const char *source, const char *dest, const struct stat *st, int dest_exists,
	     const struct stat *dest_st, int flags, int depth)
{
	if (!(flags & FT_RECURSE)) {
		tc_error_msg("omitting directory '%s'", source);
		return -1;
	}
	if (dest_exists && !S_ISDIR(dest_st->st_mode)) {
		tc_error_msg("target '%s' is not a directory", dest);
		return -1;
	}
	// Below the operands the tree is walked as it is: the links in it are
	// copied as links, so a link to an ancestor cannot make the copy
	// endless, and the copy cannot land inside what it copies.
	if (depth == 0 && is_inside(st, dest)) {
		tc_error_msg("cannot copy a directory, '%s', into itself, '%s'", source, dest);
		return -1;
	}
	mode_t mask = umask(0);
	umask(mask);
	if (!dest_exists) {
		mode_t mode = ((flags & FT_PRESERVE) ? st->st_mode : st->st_mode & ~mask) & 07777;
		umask(0);
		int r = mkdir(dest, mode | 0700);
		umask(mask);
		if (r < 0) {
			tc_perror_msg("cannot create directory '%s'", dest);
			return -1;
		}
	}

	int status = 0;
	DIR *dir = opendir(source);
	if (!dir) {
		status = -1;
	} else {
		while (struct dirent *d = readdir(dir)) {
			char *from = concat_subpath_file(source, d->d_name);
			if (!from)
				continue;
			char *to = concat_path_file(dest, d->d_name);
			if (copy_file_at_depth(from, to, flags & ~FT_DEREFERENCE, depth + 1) < 0)
				status = -1;
			free(from);
			free(to);
		}
		closedir(dir);
		if (!dest_exists && chmod(dest, st->st_mode & 07777 & ~mask) < 0) {
			tc_perror_msg("cannot change permissions of '%s'", dest);
			status = -1;
		}
	}
	if (flags & FT_PRESERVE)
		preserve(dest, st);
	return status;
}

int copy_regular(const char *source, const char *dest, const struct stat *st, int flags)
{
	int src = open_or_warn(source, O_RDONLY);
	if (src < 0)
		return -1;
	mode_t mode = st->st_mode & 07777;
	int dst = create_partial(dest, mode);
	if (dst < 0 && errno != EEXIST) {
		// nothing is in the way: removing it would only hide the reason
		tc_perror_msg("can't open '%s'", dest);
		close(src);
		return -1;
	}
	// The file in the way is replaced by a new one. It stays until the new
	// one is complete, which is written beside it under a name of its own
	// and then renamed over it, so that a copy that fails loses nothing.
	// Where no such name can be made (the name is too long, the directory
	// refuses), the old file is removed first.
	char *tmp = nullptr;
	if (dst < 0) {
		if (flags & FT_INTERACTIVE) {
			fprintf(stderr, "%s: overwrite '%s'? ", applet_name, dest);
			if (!tc_ask_confirmation()) {
				close(src);
				return 0;
			}
		}
		struct stat old;
		if (lstat(dest, &old) == 0 && !S_ISDIR(old.st_mode)) {
			for (unsigned n = 0; n < 100 && dst < 0; n++) {
				tmp = xasprintf("%s.%u-%u~", dest, (unsigned)getpid(), n);
				dst = create_partial(tmp, mode);
				if (dst < 0) {
					int e = errno;
					free(tmp);
					tmp = nullptr;
					if (e != EEXIST)
						break;
				}
			}
		}
		if (dst < 0) {
			if (unlink(dest) < 0) {
				tc_perror_msg("cannot remove '%s'", dest);
				close(src);
				return -1;
			}
			dst = create_partial(dest, mode);
			if (dst < 0) {
				tc_perror_msg("can't open '%s'", dest);
				close(src);
				return -1;
			}
		}
	}
	int status = copy_data(src, dst, st->st_size);
	if (close(dst) < 0) {
		tc_perror_msg("cannot close '%s'", dest);
		status = -1;
	}
	if (close(src) < 0) {
		tc_perror_msg("cannot close '%s'", source);
		status = -1;
	}
	if (tmp) {
		if (status == 0 && rename(tmp, dest) < 0) {
			tc_perror_msg("cannot remove '%s'", dest);
			status = -1;
		}
		if (status < 0)
			unlink(tmp);
	}
	partial_copy = nullptr;
	free(tmp);
	// A copy that failed keeps the times of its making, so that it never
	// looks like a finished copy of the source.
	if (status == 0 && (flags & FT_PRESERVE))
		preserve(dest, st);
	return status;
}

int copy_special(const char *source, const char *dest, const struct stat *st, int dest_exists,
		 int flags)
{
	if (dest_exists) {
		int r = unlink_for_copy(dest, flags);
		if (r <= 0)
			return r;
	}
	if (S_ISLNK(st->st_mode)) {
		char *target = xmalloc_readlink_or_warn(source);
		if (!target)
			return 0;
		int r = symlink(target, dest);
		free(target);
		if (r < 0) {
			tc_perror_msg("cannot create symlink '%s'", dest);
			return -1;
		}
		if ((flags & FT_PRESERVE) && lchown(dest, st->st_uid, st->st_gid) < 0)
			tc_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
		return 0;
	}
	if (S_ISFIFO(st->st_mode)) {
		if (mkfifo(dest, st->st_mode & 07777) < 0) {
			tc_perror_msg("cannot create fifo '%s'", dest);
			return -1;
		}
	} else if (mknod(dest, st->st_mode, st->st_rdev) < 0) {
		tc_perror_msg("cannot create '%s'", dest);
		return -1;
	}
	if (flags & FT_PRESERVE)
		preserve(dest, st);
	return 0;
}

} // namespace

static int copy_file_at_depth(const char *source, const char *dest, int flags, int depth)
{
	struct stat st, dest_st;
	int r = (flags & FT_DEREFERENCE) ? stat(source, &st) : lstat(source, &st);
	if (r < 0) {
		if (flags & (FT_HARDLINK | FT_SOFTLINK))
			return make_link(source, dest, flags);
		tc_perror_msg("cannot stat '%s'", source);
		return -1;
	}
	int dest_exists = 1;
	if (lstat(dest, &dest_st) < 0) {
		if (errno != ENOENT) {
			tc_perror_msg("cannot stat '%s'", dest);
			return -1;
		}
		dest_exists = 0;
	} else if (dest_st.st_dev == st.st_dev && dest_st.st_ino == st.st_ino) {
		tc_error_msg("'%s' and '%s' are the same file", source, dest);
		return -1;
	}

	if (S_ISDIR(st.st_mode))
		return copy_dir(source, dest, &st, dest_exists, &dest_st, flags, depth);
	if (flags & (FT_HARDLINK | FT_SOFTLINK))
		return make_link(source, dest, flags);
	if (S_ISREG(st.st_mode))
		return copy_regular(source, dest, &st, flags);
	if (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
	    S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
		return copy_special(source, dest, &st, dest_exists, flags);
	tc_error_msg("internal error: unrecognized file type");
	return -1;
}

int copy_file(const char *source, const char *dest, int flags)
{
	return copy_file_at_depth(source, dest, flags, 0);
}
