// Walks down trees of any depth with a bounded number of descriptors, and
// recursive_action on top of that: one action per file and per directory.
#include "libtc.h"
#include <fcntl.h>
#include <sys/syscall.h>

// Descriptors one walk keeps at most, on all its sides together.
static constexpr unsigned TREE_FDS = 32;

// One record as getdents64 writes it: d_reclen is the distance to the next record, and d_name runs
// on past its declared single byte up to a NUL.
struct linux_dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[1];
};

// Keeps the first len bytes of one side's path and puts name after them, with a slash unless len
// is 0 or the kept part already ends in one. With "a/b", len 1 and name "c" the result is "a/c",
// which needs 1 + 1 + 1 + 1 = 4 bytes.
static void set_path(tc_tree *t, unsigned side, size_t len, const char *name)
{
	size_t n = strlen(name);
	bool slash = len && t->path[side][len - 1] != '/';
	if (len + slash + n + 1 > t->path_room[side]) {
		t->path_room[side] = (len + slash + n + 1) * 2;
		t->path[side] = (char *)xrealloc(t->path[side], t->path_room[side]);
	}
	char *p = t->path[side] + len;
	if (slash)
		*p++ = '/';
	memcpy(p, name, n + 1);
}

// Opens nothing: at depth 0, names are still looked up from the working directory. The operand
// pointers are kept, not copied, so the strings must outlive the walk.
void tc_tree_init(tc_tree *t, unsigned sides, const char *path0, const char *path1)
{
	memset(t, 0, sizeof(*t));
	t->sides = sides;
	t->operand[0] = t->shown[0] = path0;
	t->operand[1] = t->shown[1] = path1;
	for (unsigned s = 0; s < sides; s++)
		set_path(t, s, 0, s ? path1 : path0);
}

// The -1 left behind marks a side as closed, so a second call on the same level does nothing and
// tc_tree_leave knows what to reopen.
static void close_level(tc_tree *t, tc_tree_level *l)
{
	for (unsigned s = 0; s < t->sides; s++) {
		if (l->fd[s] >= 0)
			close(l->fd[s]);
		l->fd[s] = -1;
	}
}

void tc_tree_free(tc_tree *t)
{
	for (unsigned i = 0; i < t->depth; i++) {
		close_level(t, &t->level[i]);
		free(t->level[i].names);
	}
	free(t->level);
	free(t->path[0]);
	free(t->path[1]);
}

// Gives back the descriptors of the shallowest level that still has them,
// never those of the deepest: false when there is none.
static bool make_room(tc_tree *t)
{
	// Levels below lowest_open have had their descriptors given back. The deepest level must keep
	// its own, since names are looked up through it and ".." is opened from it.
	if (t->depth < 2 || t->lowest_open >= t->depth - 1)
		return false;
	close_level(t, &t->level[t->lowest_open++]);
	return true;
}

// When descriptors run out, closes one ancestor level and tries again, so the retries end at the
// latest when only the deepest level is left. Then given_up is set, which stops tc_tree_next from
// yielding more names; errno is still that of openat.
int tc_tree_open(tc_tree *t, int dirfd, const char *name, int flags, mode_t mode)
{
	for (;;) {
		int fd = openat(dirfd, name, flags | O_CLOEXEC, mode);
		if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
			return fd;
		if (!make_room(t)) {
			t->given_up = true;
			return -1;
		}
	}
}

// All the names of a directory but "." and "..", each after its type.
static char *read_names(int fd, size_t *len)
{
	// The listing is read whole, so a level can lose its descriptor and get it back later without
	// losing its place. Each entry is a type byte, the name and a NUL: "ab" takes 4 bytes.
	size_t room = 4096, n = 0;
	char *names = (char *)xmalloc(room);
	char buf[8192] __attribute__((aligned(8)));
	for (;;) {
		long got = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		if (got < 0) {
			// free may change errno, which the caller reports.
			int e = errno;
			free(names);
			errno = e;
			return nullptr;
		}
		if (got == 0)
			break;
		for (long off = 0; off < got;) {
			linux_dirent64 *d = (linux_dirent64 *)(buf + off);
			off += d->d_reclen;
			const char *s = d->d_name;
			if (s[0] == '.' && (!s[1] || (s[1] == '.' && !s[2])))
				continue;
			size_t sl = strlen(s);
			if (n + sl + 2 > room) {
				room = (n + sl + 2) * 2;
				names = (char *)xrealloc(names, room);
			}
			names[n++] = (char)d->d_type;
			memcpy(names + n, s, sl + 1);
			n += sl + 1;
		}
	}
	*len = n;
	return names;
}

// Takes over the descriptors, and closes them on failure too, so the caller must not. st is what
// the caller saw before opening; only side 0 is compared with it, while both sides have their
// device and inode recorded for the way back up.
int tc_tree_enter(tc_tree *t, const int fd[], const struct stat *st)
{
	tc_tree_level l = {};
	// Zero would be a valid descriptor, so the side that a one-sided walk does not use is marked
	// closed.
	l.fd[1] = -1;
	for (unsigned s = 0; s < t->sides; s++)
		l.fd[s] = fd[s];
	int err = 0;
	for (unsigned s = 0; s < t->sides && !err; s++) {
		struct stat now;
		if (fstat(fd[s], &now) < 0)
			err = errno;
		else if (s == 0 && (now.st_dev != st->st_dev || now.st_ino != st->st_ino))
			err = ENOENT; // not the directory examined: it was swapped meanwhile
		l.dev[s] = now.st_dev;
		l.ino[s] = now.st_ino;
	}
	// Only side 0 is listed; side 1 follows the same names.
	if (!err && !(l.names = read_names(fd[0], &l.end)))
		err = errno;
	if (err) {
		close_level(t, &l);
		errno = err;
		return -1;
	}
	if (t->depth == t->room) {
		t->room = t->room ? t->room * 2 : 16;
		t->level = (tc_tree_level *)xrealloc(t->level, t->room * sizeof(*t->level));
	}
	l.st = *st;
	// The paths still name the directory being entered; its entries are later appended at this
	// length.
	for (unsigned s = 0; s < t->sides; s++)
		l.path_len[s] = strlen(t->path[s]);
	t->level[t->depth++] = l;
	// With one side, the 33rd open level makes the shallowest one close; with two sides the 17th
	// does, as 34 is over 32.
	while ((t->depth - t->lowest_open) * t->sides > TREE_FDS && make_room(t))
		;
	return 0;
}

// Moves to the next entry of the deepest level and makes the paths name it. Null means either the
// end of this directory or a walk given up; in both cases the caller goes on with tc_tree_leave.
// The name points into the level's listing and is gone once that level is left.
const char *tc_tree_next(tc_tree *t, unsigned char *type)
{
	if (!t->depth || t->given_up)
		return nullptr;
	tc_tree_level *l = &t->level[t->depth - 1];
	if (l->next >= l->end)
		return nullptr;
	*type = (unsigned char)l->names[l->next];
	l->name = l->names + l->next + 1;
	// The 2 covers the type byte and the NUL.
	l->next += strlen(l->name) + 2;
	for (unsigned s = 0; s < t->sides; s++)
		set_path(t, s, l->path_len[s], l->name);
	return l->name;
}

// Needs a depth of at least 1. Afterwards the path, tc_tree_dirfd and tc_tree_name all refer to
// the directory just left, as seen from its parent, so the caller can act on it.
int tc_tree_leave(tc_tree *t)
{
	tc_tree_level *child = &t->level[t->depth - 1];
	int status = 0;
	if (t->depth >= 2 && !t->given_up) {
		tc_tree_level *parent = child - 1;
		for (unsigned s = 0; s < t->sides && status == 0; s++) {
			if (parent->fd[s] >= 0)
				continue;
			// A parent whose descriptor was given back is reached through the child's "..". If the
			// child was moved meanwhile, that leads elsewhere, so device and inode must match
			// those recorded on entry.
			int fd = tc_tree_open(t, child->fd[s], "..", O_RDONLY | O_DIRECTORY);
			struct stat st;
			t->path[s][parent->path_len[s]] = '\0';
			if (fd < 0) {
				tc_perror_msg("cannot return to '%s'", t->path[s]);
				status = -1;
			} else if (fstat(fd, &st) < 0 || st.st_dev != parent->dev[s] ||
				   st.st_ino != parent->ino[s]) {
				tc_error_msg("'%s' was moved while it was walked", t->path[s]);
				close(fd);
				status = -1;
			} else {
				parent->fd[s] = fd;
				t->lowest_open = t->depth - 2;
			}
		}
		// From here on the levels are only unwound: no parent is reopened and no further name is
		// handed out.
		if (status < 0)
			t->given_up = true;
	}
	close_level(t, child);
	free(child->names);
	t->depth--;
	// While a given-up walk unwinds past closed levels, this keeps lowest_open from exceeding the
	// depth.
	if (t->lowest_open > t->depth)
		t->lowest_open = t->depth;
	for (unsigned s = 0; s < t->sides; s++) {
		if (t->depth)
			set_path(t, s, t->level[t->depth - 1].path_len[s], t->level[t->depth - 1].name);
		else
			set_path(t, s, 0, t->shown[s]);
	}
	return status;
}

int tc_tree_dirfd(const tc_tree *t, unsigned side)
{
	return t->depth ? t->level[t->depth - 1].fd[side] : AT_FDCWD;
}

const char *tc_tree_name(const tc_tree *t, unsigned side)
{
	return t->depth ? t->level[t->depth - 1].name : t->operand[side];
}

// ---------------------------------------------------------------------------

tc_walk_position tc_walk_here;

static int true_action(const char *, struct stat *, void *, int)
{
	// Neither 0, which means failure, nor 2, which means skip the contents.
	return 1;
}

namespace {

// depth is what the caller assigned to the top of the walk; the tree's own depth is added to it
// for each action.
struct walk_args {
	unsigned flags;
	tc_walk_action file_action, dir_action;
	void *user_data;
	unsigned depth;
};

// With links followed, a link to an ancestor would make the walk endless.
bool is_ancestor(const tc_tree *t, const struct stat *st)
{
	// Compares the stat data kept in the levels, so ancestors whose descriptors are closed are
	// checked as well.
	for (unsigned i = 0; i < t->depth; i++)
		if (t->level[i].st.st_dev == st->st_dev && t->level[i].st.st_ino == st->st_ino)
			return true;
	return false;
}

// Opens and enters the directory being visited: false after a message.
bool descend(tc_tree *t, const walk_args *a, const struct stat *st)
{
	int flags = O_RDONLY | O_DIRECTORY | ((a->flags & WALK_FOLLOW_LINKS) ? 0 : O_NOFOLLOW);
	int fd = tc_tree_open(t, tc_tree_dirfd(t, 0), tc_tree_name(t, 0), flags);
	if (fd < 0 || tc_tree_enter(t, &fd, st) < 0) {
		tc_perror_msg("%s", t->path[0]);
		return false;
	}
	return true;
}

// Returns 1, or 0 if anything failed; a failure on one entry does not stop the rest. With
// WALK_DIRS_LAST clear, the top's own dir_action must have run already.
int walk_tree(const char *path, struct stat *top, const walk_args *a)
{
	bool follow = a->flags & WALK_FOLLOW_LINKS;
	bool dirs_last = a->flags & WALK_DIRS_LAST;
	tc_tree t;
	tc_tree_init(&t, 1, path, nullptr);
	int status = 1;
	if (!descend(&t, a, top)) {
		tc_tree_free(&t);
		return 0;
	}
	while (t.depth) {
		unsigned char type;
		const char *name = tc_tree_next(&t, &type);
		if (!name) {
			// Copied because leaving discards the level that holds it.
			struct stat st = t.level[t.depth - 1].st;
			if (tc_tree_leave(&t) < 0)
				status = 0;
			if (dirs_last && !t.given_up) {
				tc_walk_here = {tc_tree_dirfd(&t, 0), tc_tree_name(&t, 0)};
				// After leaving, t.depth is the depth of the directory itself, so the top gets
				// exactly a->depth.
				if (!a->dir_action(t.path[0], &st, a->user_data, a->depth + t.depth)) {
					tc_perror_msg("%s", t.path[0]);
					status = 0;
				}
			}
			continue;
		}
		struct stat st;
		int dirfd = tc_tree_dirfd(&t, 0);
		if (fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
			tc_perror_msg("%s", t.path[0]);
			status = 0;
			continue;
		}
		// Lets an action reach the entry by descriptor and name instead of resolving the whole
		// path; it is set anew before an action runs.
		tc_walk_here = {dirfd, name};
		unsigned depth = a->depth + t.depth;
		if (!S_ISDIR(st.st_mode)) {
			if (!a->file_action(t.path[0], &st, a->user_data, depth))
				status = 0;
			continue;
		}
		if (!dirs_last) {
			int r = a->dir_action(t.path[0], &st, a->user_data, depth);
			if (r == 0) {
				tc_perror_msg("%s", t.path[0]);
				status = 0;
				continue;
			}
			// The action chose to skip the contents, which is no failure.
			if (r == 2)
				continue;
		}
		if (follow && is_ancestor(&t, &st)) {
			tc_error_msg("%s: directory loop", t.path[0]);
			status = 0;
			continue;
		}
		if (!descend(&t, a, &st))
			status = 0;
	}
	tc_tree_free(&t);
	return status;
}

} // namespace

// For a single file, or a directory without WALK_RECURSE, the action's own result is returned, and
// no tree is set up.
int recursive_action(const char *path, unsigned flags, tc_walk_action file_action,
		     tc_walk_action dir_action, void *user_data, unsigned depth)
{
	walk_args a = {flags, file_action ? file_action : true_action,
		       dir_action ? dir_action : true_action, user_data, depth};
	struct stat st;
	int r = (flags & WALK_FOLLOW_LINKS) ? stat(path, &st) : lstat(path, &st);
	if (r < 0) {
		tc_perror_msg("%s", path);
		return 0;
	}
	tc_walk_here = {AT_FDCWD, path};
	if (!S_ISDIR(st.st_mode))
		return a.file_action(path, &st, user_data, depth);
	if (!(flags & WALK_RECURSE))
		return a.dir_action(path, &st, user_data, depth);

	if (!(flags & WALK_DIRS_LAST)) {
		r = a.dir_action(path, &st, user_data, depth);
		if (r == 0) {
			tc_perror_msg("%s", path);
			return 0;
		}
		if (r == 2)
			return 1;
	}
	return walk_tree(path, &st, &a);
}
