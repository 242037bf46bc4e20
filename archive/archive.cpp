// The archive handle and the tar reader: one pass over an archive decodes
// each header and hands the member to the handle's filter, header action
// and data action. The reader takes ustar, GNU and old-style headers,
// base-256 numbers, GNU long names, pax extended headers (local and
// global) and GNU sparse members in their four forms.
//
// Extraction never leaves the current directory: leading "/" are stripped
// from member names and hard-link targets, names that climb with ".." are
// refused, and no member is created, written, chmod'ed or timed through a
// symbolic link the archive planted (every existing parent of a name is
// checked with lstat), nor through the member's own name (it is reached
// with O_NOFOLLOW or by a call that does not follow). A hard-linked member
// keeps the ownership and mode of the file it links to. Directories get
// their mode and time at the end of the archive, so that their contents
// can be created and leave the time alone. A member that cannot be made is
// reported, and extraction goes on with the next one.
#include "libtc.h"
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

enum {
	READ_AHEAD = 64 * 1024,
	MAX_LONG_NAME = 64 * 1024, // GNU long names and links above this are refused
	MAX_PAX_HEADER = 8 * 1024 * 1024, // and extended headers above this
};

// Reader state kept between calls: one archive per process.
static bool tar_end_seen;
static char *tar_long_name, *tar_long_link;

archive_ctx *init_handle()
{
	archive_ctx *ctx = (archive_ctx *)xzalloc(sizeof(*ctx));
	ctx->entry = (entry_header *)xzalloc(sizeof(entry_header));
	ctx->filter = filter_accept_all;
	ctx->header_action = header_skip;
	ctx->data_action = data_skip;
	ctx->seek = seek_by_jump;
	return ctx;
}

// ---------------------------------------------------------------------------
// Reading: headers and small members come from a read-ahead buffer, so
// that a pipe of small files costs one read per 64 KiB, not three per member.

// Refills the empty read-ahead, from the gzip decoder or the descriptor;
// false at the end of the input.
static bool fill_ahead(archive_ctx *ctx)
{
	ctx->buf_pos = 0;
	if (ctx->gz) {
		size_t got = read_gunzip(ctx->gz, &ctx->buf, UINT_MAX);
		ctx->buf_len = got;
		return got;
	}
	if (!ctx->ahead)
		ctx->ahead = (unsigned char *)xmalloc(READ_AHEAD);
	ssize_t got = safe_read(ctx->fd, ctx->ahead, READ_AHEAD);
	if (got < 0)
		tc_perror_msg_and_die("%s", tc_msg_read_error);
	ctx->buf = ctx->ahead;
	ctx->buf_len = got;
	return got;
}

// Up to n bytes; fewer only at the end of the input.
static size_t archive_read(archive_ctx *ctx, void *dst, size_t n)
{
	size_t done = 0;
	while (done < n) {
		if (ctx->buf_pos == ctx->buf_len) {
			if (n - done >= READ_AHEAD && !ctx->gz) {
				ssize_t got = full_read(ctx->fd, (char *)dst + done, n - done);
				if (got < 0)
					tc_perror_msg_and_die("%s", tc_msg_read_error);
				return done + got;
			}
			if (!fill_ahead(ctx))
				break;
		}
		size_t k = ctx->buf_len - ctx->buf_pos;
		if (k > n - done)
			k = n - done;
		memcpy((char *)dst + done, ctx->buf + ctx->buf_pos, k);
		ctx->buf_pos += k;
		done += k;
	}
	return done;
}

static void archive_xread(archive_ctx *ctx, void *dst, size_t n)
{
	if (archive_read(ctx, dst, n) != n)
		tc_error_msg_and_die("short read");
}

// Takes up to amount bytes from the read-ahead; returns what is left.
static uint64_t skip_buffered(archive_ctx *ctx, uint64_t amount)
{
	unsigned k = ctx->buf_len - ctx->buf_pos;
	if (k > amount)
		k = amount;
	ctx->buf_pos += k;
	return amount - k;
}

void seek_by_jump(archive_ctx *ctx, uint64_t amount)
{
	uint64_t rest = skip_buffered(ctx, amount);
	if (lseek(ctx->fd, (off_t)rest, SEEK_CUR) == (off_t)-1)
		tc_perror_msg_and_die("seek failure");
}

void seek_by_read(archive_ctx *ctx, uint64_t amount)
{
	while ((amount = skip_buffered(ctx, amount)) != 0)
		if (!fill_ahead(ctx))
			tc_error_msg_and_die("short read");
}

void data_align(archive_ctx *ctx, unsigned boundary)
{
	uint16_t b = boundary;
	unsigned skip = (b - (uint64_t)ctx->offset % b) % b;
	if (skip) {
		ctx->seek(ctx, skip);
		ctx->offset += skip;
	}
}

// Copies n bytes of the member's data to fd (or discards them when fd < 0).
// A failing write (a full disk must not go unnoticed) is reported with the
// name, the rest of the data is read past, and the result is false; the
// archive stays in step for the next member.
static bool copy_data(archive_ctx *ctx, int fd, const char *name, uint64_t left)
{
	char *chunk = nullptr;
	bool ok = true;
	while (left) {
		const void *p;
		size_t n;
		if (ctx->buf_pos == ctx->buf_len && ctx->gz && !fill_ahead(ctx))
			tc_error_msg_and_die("short read");
		if (ctx->buf_pos < ctx->buf_len) {
			n = ctx->buf_len - ctx->buf_pos;
			if (n > left)
				n = left;
			p = ctx->buf + ctx->buf_pos;
			ctx->buf_pos += n;
		} else {
			if (!chunk)
				chunk = (char *)xmalloc(READ_AHEAD);
			n = left < (uint64_t)READ_AHEAD ? left : (uint64_t)READ_AHEAD;
			ssize_t got = safe_read(ctx->fd, chunk, n);
			if (got < 0)
				tc_perror_msg_and_die("%s", tc_msg_read_error);
			if (got == 0)
				tc_error_msg_and_die("short read");
			n = got;
			p = chunk;
		}
		if (ok && fd >= 0 && full_write(fd, p, n) != (ssize_t)n) {
			tc_perror_msg("%s: %s", name, tc_msg_write_error);
			ctx->failed = 1;
			ok = false;
		}
		left -= n;
	}
	free(chunk);
	return ok;
}

// Zero bytes for the holes of a sparse member written to a stream.
static bool write_zeros(int fd, uint64_t n)
{
	static const char zeros[4096] = {};
	while (n) {
		size_t k = n < sizeof(zeros) ? n : sizeof(zeros);
		if (full_write(fd, zeros, k) != (ssize_t)k)
			return false;
		n -= k;
	}
	return true;
}

// A member's data into fd: a sparse member's chunks at their offsets
// (seeking over the holes of a file, zeros into a stream), to its full
// size.
static bool write_member(archive_ctx *ctx, int fd, const char *name, bool stream)
{
	entry_header *e = ctx->entry;
	if (!e->sparse)
		return copy_data(ctx, fd, name, e->size);
	uint64_t at = 0;
	bool ok = true;
	auto failed = [&] {
		tc_perror_msg("%s: %s", name, tc_msg_write_error);
		ctx->failed = 1;
		ok = false;
	};
	for (unsigned i = 0; i < e->sparse_count; i++) {
		const sparse_chunk &c = e->sparse[i];
		if (ok && !(stream ? write_zeros(fd, c.offset - at) : lseek(fd, (off_t)c.offset, SEEK_SET) != (off_t)-1))
			failed();
		ok = copy_data(ctx, ok ? fd : -1, name, c.length) && ok;
		at = c.offset + c.length;
	}
	if (ok && !(stream ? write_zeros(fd, e->real_size - at) : ftruncate(fd, (off_t)e->real_size) == 0))
		failed();
	return ok;
}

// ---------------------------------------------------------------------------
// Filters and actions

int filter_accept_all(archive_ctx *ctx)
{
	return ctx->entry->name ? 0 : 1;
}

const llist_node *find_list_entry(const llist_node *list, const char *name)
{
	for (; list; list = list->next)
		if (fnmatch((const char *)list->data, name, 0) == 0)
			return list;
	return nullptr;
}

// Compares each pattern with as many leading components of the name as
// the pattern has: "usr" matches usr/bin/ls.
const llist_node *find_list_entry2(const llist_node *list, const char *name)
{
	char cut[4096];
	for (; list; list = list->next) {
		const char *pattern = (const char *)list->data;
		unsigned slashes = 0;
		for (const char *p = pattern; *p; p++)
			slashes += *p == '/';
		size_t len = 0;
		while (name[len] && len < sizeof(cut) - 1) {
			if (name[len] == '/' && slashes-- == 0)
				break;
			len++;
		}
		memcpy(cut, name, len);
		cut[len] = '\0';
		if (fnmatch(pattern, cut, 0) == 0)
			return list;
	}
	return nullptr;
}

int filter_accept_reject_list(archive_ctx *ctx)
{
	if (!ctx->entry->name)
		return 1;
	if (!ctx->accept_list || find_list_entry2(ctx->accept_list, ctx->entry->name))
		return 0;
	return 1;
}

void header_skip(const entry_header *)
{
}

// A name as GNU tar lists it: control characters and "\" as escapes, so
// that no name can forge a line of the listing.
static void print_quoted(const char *s)
{
	static const char escapes[] = "\\\\\aa\bb\ff\nn\rr\tt\vv";
	for (; *s; s++) {
		unsigned char c = *s;
		const char *esc = nullptr;
		for (const char *p = escapes; *p; p += 2)
			if (*p == (char)c)
				esc = p;
		if (esc)
			printf("\\%c", esc[1]);
		else if (c < 0x20 || c == 0x7f)
			printf("\\%03o", c);
		else
			putchar(c);
	}
}

void header_list(const entry_header *e)
{
	print_quoted(e->name);
	putchar('\n');
}

// A header's time where time_t is 32 bits: later than 2038 stays the latest
// time there is, rather than wrapping to a date before 1970.
static time_t clamp_time(int64_t t)
{
	if (sizeof(time_t) < sizeof(int64_t) && t > INT32_MAX)
		return INT32_MAX;
	if (sizeof(time_t) < sizeof(int64_t) && t < INT32_MIN)
		return INT32_MIN;
	return (time_t)t;
}

void header_verbose_list(const entry_header *e)
{
	time_t t = clamp_time(e->mtime);
	struct tm *tm = localtime(&t);
	struct tm zero = {};
	if (!tm)
		tm = &zero;
	uint64_t size = e->sparse ? e->real_size : e->size;
	printf("%s %u/%u %9llu %4u-%02u-%02u %02u:%02u:%02u ", tc_mode_string(e->mode),
	       (unsigned)e->uid, (unsigned)e->gid, (unsigned long long)size, tm->tm_year + 1900,
	       tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
	print_quoted(e->name);
	if (e->link_to) {
		fputs(" -> ", stdout);
		print_quoted(e->link_to);
	}
	putchar('\n');
}

void data_skip(archive_ctx *ctx)
{
	ctx->seek(ctx, ctx->entry->size);
}

void data_extract_to_stdout(archive_ctx *ctx)
{
	// the data goes past stdio: a name listed by -v comes first
	fflush(stdout);
	write_member(ctx, STDOUT_FILENO, "standard output", true);
}

// ---------------------------------------------------------------------------
// Extraction

// Symbolic links this pass created. A path may go through a link that was
// there before (a /var that points into /tmp), as GNU tar's does, but never
// through one the archive planted.
struct planted_link {
	dev_t dev;
	ino_t ino;
};
static planted_link *planted;
static unsigned planted_count, planted_room;

static void remember_planted(const char *name)
{
	struct stat st;
	if (lstat(name, &st) < 0)
		return;
	if (planted_count == planted_room) {
		planted_room = planted_room ? 2 * planted_room : 16;
		planted = (planted_link *)xrealloc(planted, planted_room * sizeof(*planted));
	}
	planted[planted_count].dev = st.st_dev;
	planted[planted_count++].ino = st.st_ino;
}

static bool is_planted(const struct stat *st)
{
	for (unsigned i = 0; i < planted_count; i++)
		if (planted[i].dev == st->st_dev && planted[i].ino == st->st_ino)
			return true;
	return false;
}

// The last directory whose every component was checked. Creating a link or
// removing anything may change what a path goes through: both forget it.
static char *verified_dir;
static size_t verified_len;

static void forget_verified()
{
	free(verified_dir);
	verified_dir = nullptr;
}

// True when no existing component before the last one is a symbolic link
// that this pass created.
static bool parents_are_safe(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (!slash || slash == path)
		return true;
	size_t dir_len = slash - path;
	if (verified_dir && verified_len >= dir_len && memcmp(verified_dir, path, dir_len) == 0 &&
	    (verified_len == dir_len || verified_dir[dir_len] == '/'))
		return true;
	char *dir = xstrndup(path, dir_len);
	bool all_exist = true;
	for (char *p = dir + 1;; p++) {
		if (*p != '/' && *p)
			continue;
		char c = *p;
		*p = '\0';
		struct stat st;
		int r = lstat(dir, &st);
		*p = c;
		if (r < 0) {
			all_exist = false;
			break;
		}
		if (S_ISLNK(st.st_mode) && is_planted(&st)) {
			free(dir);
			return false;
		}
		if (!c)
			break;
	}
	if (all_exist) {
		free(verified_dir);
		verified_dir = dir;
		verified_len = dir_len;
	} else {
		free(dir);
	}
	return true;
}

struct delayed_dir {
	uint32_t mode, uid, gid;
	int64_t mtime;
	uint32_t mtime_nsec;
	char name[1];
};

static void set_times(int fd, const char *name, int64_t mtime, uint32_t nsec)
{
	struct timespec ts[2];
	ts[0].tv_sec = ts[1].tv_sec = clamp_time(mtime);
	ts[0].tv_nsec = ts[1].tv_nsec = nsec;
	if (fd >= 0)
		futimens(fd, ts);
	else
		utimensat(AT_FDCWD, name, ts, AT_SYMLINK_NOFOLLOW);
}

// Modes and times of the directories, deepest (newest) first.
static void finish_directories(archive_ctx *ctx)
{
	for (llist_node *n = ctx->delayed_dirs; n; n = n->next) {
		delayed_dir *d = (delayed_dir *)n->data;
		int fd = open(d->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
		if (fd < 0)
			continue;
		if (fchown(fd, d->uid, d->gid) < 0) {
			// not root: the directory stays ours
		}
		fchmod(fd, d->mode & 07777);
		if (ctx->flags & ARCHIVE_RESTORE_MTIME)
			set_times(fd, d->name, d->mtime, d->mtime_nsec);
		close(fd);
	}
	ctx->delayed_dirs = nullptr;
}

static void extract_failed(archive_ctx *ctx, const char *name)
{
	tc_perror_msg("%s", name);
	ctx->failed = 1;
}

static void make_directory_member(archive_ctx *ctx, const char *name)
{
	entry_header *e = ctx->entry;
	if (mkdir(name, (e->mode & 0777) | 0700) < 0) {
		int err = errno;
		struct stat st;
		if (err != EEXIST || lstat(name, &st) < 0) {
			errno = err;
			extract_failed(ctx, name);
			return;
		}
		if (!S_ISDIR(st.st_mode)) {
			// A symbolic link (or a file) where the directory goes: it
			// is replaced, never followed.
			bool removed = (ctx->flags & ARCHIVE_REPLACE_OLD) && unlink(name) == 0;
			if (removed)
				forget_verified();
			else
				errno = EEXIST;
			if (!removed || mkdir(name, (e->mode & 0777) | 0700) < 0) {
				extract_failed(ctx, name);
				return;
			}
		}
	}
	size_t len = strlen(name);
	delayed_dir *d = (delayed_dir *)xmalloc(sizeof(delayed_dir) + len);
	d->mode = e->mode;
	d->uid = e->uid;
	d->gid = e->gid;
	d->mtime = e->mtime;
	d->mtime_nsec = e->mtime_nsec;
	memcpy(d->name, name, len + 1);
	llist_add_to(&ctx->delayed_dirs, d);
}

// The member cannot be made: said, its data read past, extraction goes on.
static void member_failed(archive_ctx *ctx, const char *name)
{
	extract_failed(ctx, name);
	data_skip(ctx);
}

// Its last component is "..": a directory that is there already.
static bool ends_in_dotdot(const char *name)
{
	size_t len = strlen(name);
	return len >= 2 && memcmp(name + len - 2, "..", 2) == 0 && (len == 2 || name[len - 3] == '/');
}

void data_extract_all(archive_ctx *ctx)
{
	entry_header *e = ctx->entry;
	const char *name = e->name;
	unsigned type = e->mode & S_IFMT;
	bool hard_link = type == S_IFREG && e->link_to;

	if (ends_in_dotdot(name)) {
		// ".." or "a/..": nothing to make, nothing of it to change
		if (type != S_IFDIR) {
			errno = EISDIR;
			member_failed(ctx, name);
		}
		return;
	}
	if (!parents_are_safe(name) || (hard_link && !parents_are_safe(e->link_to))) {
		tc_error_msg("%s: refusing to extract through a symbolic link", name);
		ctx->failed = 1;
		data_skip(ctx);
		return;
	}
	if (ctx->flags & ARCHIVE_MAKE_PARENTS) {
		const char *slash = strrchr(name, '/');
		if (slash && slash != name) {
			char *dir = xstrndup(name, slash - name);
			struct stat st;
			if (lstat(dir, &st) < 0 && tc_make_directory(dir, -1, FT_RECURSE) < 0)
				ctx->failed = 1;
			free(dir);
		}
	}
	if ((ctx->flags & ARCHIVE_REPLACE_OLD) && type != S_IFDIR) {
		// an empty directory gives way too, as with GNU tar
		if (unlink(name) == 0 || ((errno == EISDIR || errno == EPERM) && rmdir(name) == 0)) {
			forget_verified();
		} else if (errno != ENOENT) {
			tc_perror_msg("%s: cannot remove old file", name);
			ctx->failed = 1;
			data_skip(ctx);
			return;
		}
	}

	int fd = -1;
	switch (type) {
	case S_IFREG:
		if (hard_link) {
			// The link shares the target's inode: its owner and mode
			// stay the target's.
			if (link(e->link_to, name) < 0)
				extract_failed(ctx, name);
			data_skip(ctx);
			return;
		}
		fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, e->mode & 0777);
		if (fd < 0) {
			tc_perror_msg("can't open '%s'", name);
			ctx->failed = 1;
			data_skip(ctx);
			return;
		}
		write_member(ctx, fd, name, false);
		break;
	case S_IFLNK:
		if (symlink(e->link_to ? e->link_to : "", name) < 0) {
			extract_failed(ctx, name);
			return;
		}
		remember_planted(name);
		forget_verified();
		break;
	case S_IFDIR:
		make_directory_member(ctx, name);
		return;
	default: // devices and fifos
		if (mknod(name, e->mode, (dev_t)e->device) < 0) {
			extract_failed(ctx, name);
			return;
		}
		break;
	}

	// Owner before mode, so that set-id bits survive; nothing follows a link.
	if (fd >= 0) {
		if (fchown(fd, e->uid, e->gid) < 0) {
			// not root: the file stays ours
		}
		fchmod(fd, e->mode & 07777);
	} else {
		if (lchown(name, e->uid, e->gid) < 0) {
			// not root: the file stays ours
		}
		if (type != S_IFLNK)
			chmod(name, e->mode & 07777);
	}
	if (ctx->flags & ARCHIVE_RESTORE_MTIME)
		set_times(fd, name, e->mtime, e->mtime_nsec);
	if (fd >= 0 && close(fd) < 0) {
		tc_perror_msg("%s: %s", name, tc_msg_write_error);
		ctx->failed = 1;
	}
}

// ---------------------------------------------------------------------------
// The header

// A number field. Octal: leading blanks, digits, then only blanks and NULs
// to the end of the field (POSIX allows a blank or NUL after the digits;
// bsdtar writes "000644 \0"); an all-blank or all-NUL field reads as 0.
// Base-256 (GNU tar and bsdtar, for values octal cannot hold): the first
// byte has its high bit set, the field is a big-endian two's complement
// number whose bit 6 of the first byte is the sign.
static bool parse_number(const char *field, unsigned width, int64_t *value)
{
	const unsigned char *u = (const unsigned char *)field;
	if (u[0] & 0x80) {
		int64_t v = (u[0] & 0x40) ? -1 : 0;
		v = (int64_t)((uint64_t)v << 6 | (u[0] & 0x3f));
		for (unsigned i = 1; i < width; i++) {
			if ((v >> 55) != (v < 0 ? -1 : 0))
				return false;
			v = (int64_t)((uint64_t)v << 8 | u[i]);
		}
		*value = v;
		return true;
	}
	unsigned i = 0;
	uint64_t v = 0;
	while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
		i++;
	unsigned start = i;
	for (; i < width && field[i] >= '0' && field[i] <= '7'; i++) {
		if (v >> 60)
			return false;
		v = v << 3 | (field[i] - '0');
	}
	bool digits = i > start;
	for (; i < width; i++)
		if (field[i] != ' ' && field[i] != '\0')
			return false;
	*value = (int64_t)v;
	return digits || start == width || field[start] == '\0';
}

static void corrupted()
{
	tc_error_msg_and_die("corrupted octal value in tar header");
}

static int64_t get_signed(const char *field, unsigned width)
{
	int64_t v;
	if (!parse_number(field, width, &v))
		corrupted();
	return v;
}

// Sizes, ids and device numbers: not negative, and at most max.
static uint64_t get_unsigned(const char *field, unsigned width, uint64_t max)
{
	int64_t v = get_signed(field, width);
	if (v < 0 || (uint64_t)v > max)
		corrupted();
	return v;
}
#define GET_SIGNED(f) get_signed(f, sizeof(f))
#define GET_UNSIGNED(f, max) get_unsigned(f, sizeof(f), max)

static char *copy_field(const char *field, size_t width)
{
	return xstrndup(field, strnlen(field, width));
}

// Climbing out of the current directory: "../x", "a/../../x", "a/../x".
// A name that only ends in ".." ("..", "a/..") names a directory that is
// there already; extraction leaves it alone.
static bool climbs(const char *name)
{
	size_t len = strlen(name);
	while (len && name[len - 1] == '/')
		len--;
	if (len >= 3 && memcmp(name, "../", 3) == 0)
		return true;
	const char *p = strstr(name, "/../");
	return p && p + 3 < name + len;
}

const char *tc_strip_leading_slashes(const char *name)
{
	static bool said;
	if (*name != '/')
		return name;
	while (*name == '/')
		name++;
	if (!said) {
		said = true;
		tc_error_msg("removing leading '/' from member names");
	}
	return name;
}

// A name or hard-link target as extraction may use it: relative, not
// climbing out of the current directory. False (and said) when it climbs.
static bool checked_name(char *name)
{
	const char *p = tc_strip_leading_slashes(name);
	if (climbs(p)) {
		tc_error_msg("name with '..' encountered: '%s'", p);
		return false;
	}
	if (p != name)
		memmove(name, p, strlen(p) + 1);
	return true;
}

static void take_long(archive_ctx *ctx, char **slot)
{
	uint64_t size = ctx->entry->size;
	if (size > MAX_LONG_NAME)
		tc_error_msg_and_die("long name of %llu bytes refused", (unsigned long long)size);
	free(*slot);
	*slot = (char *)xzalloc(size + 1);
	archive_xread(ctx, *slot, size);
	ctx->offset += size;
}

// ---------------------------------------------------------------------------
// pax extended headers: records "LENGTH KEY=VALUE\n" whose values override
// the header fields of the next member ('x') or of all members ('g').

enum : unsigned {
	PAX_PATH = 1 << 0,
	PAX_LINKPATH = 1 << 1,
	PAX_SIZE = 1 << 2,
	PAX_UID = 1 << 3,
	PAX_GID = 1 << 4,
	PAX_MTIME = 1 << 5,
	PAX_SPARSE = 1 << 6,     // GNU.sparse.size or .realsize
	PAX_SPARSE_1 = 1 << 7,   // GNU sparse 1.0: the map leads the data
};

struct pax_set {
	unsigned have;
	char *path, *linkpath, *sparse_name;
	uint64_t size, uid, gid, sparse_size;
	int64_t mtime;
	uint32_t mtime_nsec;
	sparse_chunk *map;       // GNU sparse 0.0 and 0.1
	unsigned map_count, map_room;
	bool offset_pending;     // 0.0: an offset waits for its numbytes
};
static pax_set pax_global, pax_local;

static void pax_clear(pax_set *p)
{
	free(p->path);
	free(p->linkpath);
	free(p->sparse_name);
	free(p->map);
	*p = pax_set{};
}

static bool decimal(const char *s, const char *end, uint64_t *value)
{
	uint64_t v = 0;
	if (s == end)
		return false;
	for (; s < end; s++) {
		if (*s < '0' || *s > '9' || v > (UINT64_MAX - 9) / 10)
			return false;
		v = v * 10 + (*s - '0');
	}
	*value = v;
	return true;
}

// "SECONDS[.FRACTION]", perhaps negative: floor seconds and nanoseconds.
static bool pax_time(const char *s, const char *end, int64_t *sec, uint32_t *nsec)
{
	bool neg = s < end && *s == '-';
	s += neg;
	if (s >= end)
		return false;
	const char *dot = (const char *)memchr(s, '.', (size_t)(end - s));
	uint64_t whole;
	if (!decimal(s, dot ? dot : end, &whole) || whole > (uint64_t)INT64_MAX - 1)
		return false;
	uint32_t ns = 0;
	if (dot) {
		unsigned digits = 0;
		for (const char *p = dot + 1; p < end; p++) {
			if (*p < '0' || *p > '9')
				return false;
			if (digits++ < 9)
				ns = ns * 10 + (*p - '0');
		}
		for (; digits < 9; digits++)
			ns *= 10;
	}
	if (neg) {
		*sec = -(int64_t)whole - (ns != 0);
		*nsec = ns ? 1000000000 - ns : 0;
	} else {
		*sec = (int64_t)whole;
		*nsec = ns;
	}
	return true;
}

enum { MAX_SPARSE_CHUNKS = 1 << 20 };

static bool add_chunk(pax_set *p, uint64_t offset, uint64_t length)
{
	if (p->map_count == MAX_SPARSE_CHUNKS)
		return false;
	if (p->map_count == p->map_room) {
		p->map_room = p->map_room ? 2 * p->map_room : 16;
		p->map = (sparse_chunk *)xrealloc(p->map, p->map_room * sizeof(*p->map));
	}
	p->map[p->map_count].offset = offset;
	p->map[p->map_count++].length = length;
	return true;
}

static bool key_is(const char *key, size_t len, const char *name)
{
	return strlen(name) == len && memcmp(key, name, len) == 0;
}

// One record; false when its value is not what the key needs.
static bool pax_record(pax_set *p, const char *key, size_t key_len, const char *v, const char *end)
{
	struct {
		const char *name;
		unsigned bit;
		char **text;
		uint64_t *number;
	} const fields[] = {
		{"path", PAX_PATH, &p->path, nullptr},
		{"linkpath", PAX_LINKPATH, &p->linkpath, nullptr},
		{"size", PAX_SIZE, nullptr, &p->size},
		{"uid", PAX_UID, nullptr, &p->uid},
		{"gid", PAX_GID, nullptr, &p->gid},
		{"GNU.sparse.size", PAX_SPARSE, nullptr, &p->sparse_size},
		{"GNU.sparse.realsize", PAX_SPARSE, nullptr, &p->sparse_size},
		{"GNU.sparse.name", 0, &p->sparse_name, nullptr},
	};
	for (const auto &f : fields) {
		if (!key_is(key, key_len, f.name))
			continue;
		if (v == end) { // an empty value takes the key back
			p->have &= ~f.bit;
			return true;
		}
		if (f.text) {
			if (memchr(v, '\0', end - v))
				return false;
			free(*f.text);
			*f.text = xstrndup(v, end - v);
		} else if (!decimal(v, end, f.number)) {
			return false;
		}
		p->have |= f.bit;
		return true;
	}
	uint64_t n;
	if (key_is(key, key_len, "mtime")) {
		if (v == end) {
			p->have &= ~PAX_MTIME;
			return true;
		}
		p->have |= PAX_MTIME;
		return pax_time(v, end, &p->mtime, &p->mtime_nsec);
	}
	if (key_is(key, key_len, "GNU.sparse.major"))
		return decimal(v, end, &n) && ((n == 1 ? p->have |= PAX_SPARSE_1 : 0), true);
	if (key_is(key, key_len, "GNU.sparse.offset")) {
		if (p->offset_pending || !decimal(v, end, &n) || !add_chunk(p, n, 0))
			return false;
		p->offset_pending = true;
		return true;
	}
	if (key_is(key, key_len, "GNU.sparse.numbytes")) {
		if (!p->offset_pending || !decimal(v, end, &n))
			return false;
		p->map[p->map_count - 1].length = n;
		p->offset_pending = false;
		return true;
	}
	if (key_is(key, key_len, "GNU.sparse.map")) {
		p->map_count = 0;
		const char *s = v;
		while (s < end) {
			const char *c1 = (const char *)memchr(s, ',', end - s);
			if (!c1)
				return false;
			const char *c2 = (const char *)memchr(c1 + 1, ',', end - c1 - 1);
			uint64_t off, len;
			if (!decimal(s, c1, &off) || !decimal(c1 + 1, c2 ? c2 : end, &len) || !add_chunk(p, off, len))
				return false;
			s = c2 ? c2 + 1 : end;
		}
		return true;
	}
	// other keys (uname, gname, atime, charset, comments...) change
	// nothing here: owners come from the ids, as in the ustar fields
	return true;
}

static void read_pax(archive_ctx *ctx, pax_set *p)
{
	uint64_t size = ctx->entry->size;
	if (size > MAX_PAX_HEADER)
		tc_error_msg_and_die("extended header of %llu bytes refused", (unsigned long long)size);
	char *buf = (char *)xmalloc(size + 1);
	archive_xread(ctx, buf, size);
	ctx->offset += size;
	const char *s = buf, *end = buf + size;
	while (s < end) {
		const char *space = (const char *)memchr(s, ' ', end - s);
		uint64_t len;
		const char *eq = nullptr;
		bool ok = space && decimal(s, space, &len) && len <= (uint64_t)(end - s) && len > (uint64_t)(space + 1 - s);
		if (ok) {
			const char *rec_end = s + len - 1;
			eq = (const char *)memchr(space + 1, '=', rec_end - space - 1);
			ok = *rec_end == '\n' && eq && eq > space + 1 &&
			     pax_record(p, space + 1, eq - space - 1, eq + 1, rec_end);
		}
		if (!ok) {
			tc_error_msg("malformed extended header");
			ctx->failed = 1;
			break;
		}
		s += len;
	}
	free(buf);
	p->offset_pending = false;
}

static void pax_apply(const pax_set *p, entry_header *e)
{
	if (p->have & PAX_PATH) {
		free(e->name);
		e->name = xstrdup(p->path);
	}
	if (p->have & PAX_LINKPATH) {
		free(e->link_to);
		e->link_to = xstrdup(p->linkpath);
	}
	if (p->have & PAX_SIZE)
		e->size = p->size;
	if (p->have & PAX_UID)
		e->uid = p->uid;
	if (p->have & PAX_GID)
		e->gid = p->gid;
	if (p->have & PAX_MTIME) {
		e->mtime = p->mtime;
		e->mtime_nsec = p->mtime_nsec;
	}
}

// ---------------------------------------------------------------------------
// GNU sparse members

// The old GNU header ('S'): four chunks in the header, 21 in each
// extension block that follows while the "extended" byte is set.
struct gnu_sparse {
	char offset[12], numbytes[12];
};

static bool old_gnu_chunks(const gnu_sparse *s, unsigned n, pax_set *p)
{
	for (unsigned i = 0; i < n; i++) {
		if (!s[i].offset[0] && !s[i].numbytes[0])
			break;
		uint64_t off = GET_UNSIGNED(s[i].offset, INT64_MAX), len = GET_UNSIGNED(s[i].numbytes, INT64_MAX);
		if (!add_chunk(p, off, len))
			return false;
	}
	return true;
}

static bool read_old_gnu_sparse(archive_ctx *ctx, const char *h, pax_set *p)
{
	p->sparse_size = GET_UNSIGNED(*(const char(*)[12])(h + 483), INT64_MAX);
	p->have |= PAX_SPARSE;
	bool ok = old_gnu_chunks((const gnu_sparse *)(h + 386), 4, p);
	bool extended = h[482];
	while (extended) {
		char block[TAR_BLOCK];
		archive_xread(ctx, block, TAR_BLOCK);
		ctx->offset += TAR_BLOCK;
		ok = ok && old_gnu_chunks((const gnu_sparse *)block, 21, p);
		extended = block[504];
	}
	return ok;
}

// Sparse 1.0: decimal lines at the start of the data (the number of
// chunks, then offset and length of each), padded to a block.
static bool read_sparse_1(archive_ctx *ctx, pax_set *p)
{
	entry_header *e = ctx->entry;
	char block[TAR_BLOCK + 1];
	unsigned pos = TAR_BLOCK;
	uint64_t count = 0, pair[2];
	for (uint64_t i = 0;; i++) {
		char line[24];
		unsigned n = 0;
		for (;;) {
			if (pos == TAR_BLOCK) {
				if (e->size < TAR_BLOCK)
					return false;
				archive_xread(ctx, block, TAR_BLOCK);
				ctx->offset += TAR_BLOCK;
				e->size -= TAR_BLOCK;
				pos = 0;
			}
			char c = block[pos++];
			if (c == '\n')
				break;
			if (n == sizeof(line))
				return false;
			line[n++] = c;
		}
		uint64_t v;
		if (!decimal(line, line + n, &v))
			return false;
		if (i == 0) {
			count = v;
			if (count > MAX_SPARSE_CHUNKS)
				return false;
		} else {
			pair[(i - 1) & 1] = v;
			if (!((i - 1) & 1))
				continue;
			if (!add_chunk(p, pair[0], pair[1]))
				return false;
		}
		if (p->map_count == count)
			return true;
	}
}

// The chunks come in order, do not overlap, stay inside the file and add
// up to the data in the archive.
static bool sparse_map_ok(const entry_header *e)
{
	uint64_t end = 0, total = 0;
	for (unsigned i = 0; i < e->sparse_count; i++) {
		const sparse_chunk &c = e->sparse[i];
		if (c.offset < end || c.length > e->real_size || c.offset > e->real_size - c.length)
			return false;
		end = c.offset + c.length;
		total += c.length;
	}
	return total == e->size;
}

// ---------------------------------------------------------------------------
// One header per call

int get_header_tar(archive_ctx *ctx)
{
	entry_header *e = ctx->entry;
	tar_header h;
again:
	data_align(ctx, TAR_BLOCK);
again_no_align:
	size_t got = archive_read(ctx, &h, TAR_BLOCK);
	if (got == 0) {
		// An archive without its end blocks ends here, as with GNU tar;
		// one cut inside a member's data (skipped by seeking) does not.
		struct stat st;
		off_t at = lseek(ctx->fd, 0, SEEK_CUR);
		if (at != (off_t)-1 && fstat(ctx->fd, &st) == 0 && S_ISREG(st.st_mode) && at > st.st_size)
			tc_error_msg_and_die("short read");
		finish_directories(ctx);
		return 1;
	}
	if (got != TAR_BLOCK)
		tc_error_msg_and_die("short read");
	ctx->offset += TAR_BLOCK;

	if (h.name[0] == '\0') {
		if (!tar_end_seen) {
			tar_end_seen = true;
			return 0;
		}
		// The rest of the input is read, so that a decompressor feeding
		// us can finish and report.
		while (archive_read(ctx, &h, TAR_BLOCK) == TAR_BLOCK)
			;
		finish_directories(ctx);
		return 1;
	}
	tar_end_seen = false;

	// ustar and GNU archives carry the magic; old-style (v7) ones have
	// none there, only zero bytes.
	bool v7 = true;
	for (char c : h.magic)
		v7 &= c == '\0';
	if (!v7 && strncmp(h.magic, "ustar", 5) != 0)
		tc_error_msg_and_die("invalid tar magic");

	unsigned sum_unsigned = 8 * ' ';
	int sum_signed = 8 * ' ';
	const unsigned char *u = (const unsigned char *)&h;
	for (unsigned i = 0; i < TAR_BLOCK; i++) {
		if (i >= 148 && i < 156)
			continue;
		sum_unsigned += u[i];
		sum_signed += (signed char)u[i];
	}
	int64_t stored;
	if ((u[148] & 0x80) || !parse_number(h.chksum, sizeof(h.chksum), &stored))
		tc_error_msg_and_die("invalid number '%.*s'", (int)strnlen(h.chksum, sizeof(h.chksum)),
				     h.chksum);
	if (stored != (int64_t)sum_unsigned && stored != sum_signed)
		tc_error_msg_and_die("invalid tar header checksum");

	char type = h.typeflag ? h.typeflag : '0';
	bool ordinary = (type >= '0' && type <= '7') || type == 'S';

	e->device = 0;
	if (h.devmajor[0]) {
		unsigned minor = GET_UNSIGNED(h.devminor, UINT32_MAX);
		unsigned major = GET_UNSIGNED(h.devmajor, UINT32_MAX);
		e->device = tc_makedev(major, minor);
	}
	e->link_to = nullptr;
	if (!tar_long_link && ordinary && h.linkname[0])
		e->link_to = copy_field(h.linkname, sizeof(h.linkname));
	e->mtime = GET_SIGNED(h.mtime);
	e->mtime_nsec = 0;
	e->size = GET_UNSIGNED(h.size, INT64_MAX);
	e->gid = GET_UNSIGNED(h.gid, UINT32_MAX);
	e->uid = GET_UNSIGNED(h.uid, UINT32_MAX);
	e->mode = GET_UNSIGNED(h.mode, UINT32_MAX) & 07777;
	e->name = nullptr;
	bool gnu = strcmp(h.magic, "ustar  ") == 0;
	if (!tar_long_name && ordinary) {
		// GNU archives use the prefix field for other things.
		if (h.prefix[0] && !gnu) {
			char *prefix = copy_field(h.prefix, sizeof(h.prefix));
			char *base = copy_field(h.name, sizeof(h.name));
			e->name = concat_path_file(prefix, base);
			free(prefix);
			free(base);
		} else {
			e->name = copy_field(h.name, sizeof(h.name));
		}
	}
	// The extended headers' values stand over the header's.
	if (ordinary) {
		pax_apply(&pax_global, e);
		pax_apply(&pax_local, e);
	}

	bool sparse_ok = true;
	switch (type) {
	case 'S':
		sparse_ok = gnu && read_old_gnu_sparse(ctx, (const char *)&h, &pax_local);
		[[fallthrough]];
	case '0':
	case '7':
		// a link name on a member with data is not a hard link
		if (e->size || type == 'S') {
			free(e->link_to);
			e->link_to = nullptr;
		}
		// An old-style directory is a regular member named with a "/".
		if (e->name && last_char_is(e->name, '/') && type != 'S')
			e->mode |= S_IFDIR;
		else
			e->mode |= S_IFREG;
		break;
	case '1':
		e->mode |= S_IFREG;
		break;
	case '2':
		e->mode |= S_IFLNK;
		break;
	case '3':
		e->mode |= S_IFCHR;
		break;
	case '4':
		e->mode |= S_IFBLK;
		break;
	case '5':
		e->mode |= S_IFDIR;
		break;
	case '6':
		e->mode |= S_IFIFO;
		break;
	case 'L':
		free(e->link_to);
		take_long(ctx, &tar_long_name);
		goto again;
	case 'K':
		free(e->link_to);
		take_long(ctx, &tar_long_link);
		goto again;
	case 'x':
	case 'g':
		free(e->link_to);
		if (type == 'g')
			pax_clear(&pax_global);
		read_pax(ctx, type == 'x' ? &pax_local : &pax_global);
		goto again;
	case 'D':
	case 'M':
	case 'N':
	case 'V': {
		tc_error_msg("warning: skipping header '%c'", type);
		free(e->link_to);
		free(e->name);
		uint64_t skip = (e->size + TAR_BLOCK - 1) & ~(uint64_t)(TAR_BLOCK - 1);
		ctx->offset += skip;
		seek_by_read(ctx, skip);
		goto again_no_align;
	}
	default:
		tc_error_msg_and_die("unknown typeflag: 0x%x", (unsigned char)type);
	}

	if (tar_long_name) {
		free(e->name);
		e->name = tar_long_name;
		tar_long_name = nullptr;
	}
	if (tar_long_link) {
		free(e->link_to);
		e->link_to = tar_long_link;
		tar_long_link = nullptr;
	}

	// A sparse member: the map, from the extended header, the old GNU
	// header or the data's first blocks.
	e->sparse = nullptr;
	e->sparse_count = 0;
	if ((e->mode & S_IFMT) == S_IFREG && (pax_local.have & PAX_SPARSE)) {
		if (pax_local.sparse_name) {
			free(e->name);
			e->name = xstrdup(pax_local.sparse_name);
		}
		if (pax_local.have & PAX_SPARSE_1)
			sparse_ok = sparse_ok && read_sparse_1(ctx, &pax_local);
		e->real_size = pax_local.sparse_size;
		e->sparse = pax_local.map;
		e->sparse_count = pax_local.map_count;
		pax_local.map = nullptr;
		if (!e->sparse_count)
			e->sparse = (sparse_chunk *)xzalloc(sizeof(sparse_chunk));
		sparse_ok = sparse_ok && sparse_map_ok(e);
	}
	pax_clear(&pax_local);

	bool name_ok = checked_name(e->name);
	// A hard link's target is a member name too; a symbolic link's target
	// is only text, never followed by extraction.
	if (name_ok && e->link_to && (e->mode & S_IFMT) == S_IFREG)
		name_ok = checked_name(e->link_to);
	if (name_ok && !sparse_ok)
		tc_error_msg("%s: invalid sparse map", e->name);

	char *slash = last_char_is(e->name, '/');
	if (!name_ok || !sparse_ok) {
		ctx->failed = 1;
		data_skip(ctx);
		free(e->name);
	} else if (!e->name[0] || ctx->filter(ctx)) {
		data_skip(ctx);
		free(e->name);
	} else {
		ctx->header_action(e);
		if (slash && slash != e->name)
			*slash = '\0';
		ctx->data_action(ctx);
		llist_add_to(&ctx->extracted_list, e->name);
	}
	e->name = nullptr;
	ctx->offset += e->size;
	free(e->link_to);
	e->link_to = nullptr;
	free(e->sparse);
	e->sparse = nullptr;
	e->sparse_count = 0;
	return 0;
}

// ---------------------------------------------------------------------------
// Compressed input

int open_transformer(int fd, int (*transformer)(int in_fd, int out_fd), pid_t *pid)
{
	int p[2];
	xpipe(p);
	// The decompressor runs ahead of the reader by up to a pipe's worth.
	fcntl(p[1], F_SETPIPE_SZ, 1024 * 1024);
	fflush(NULL); // the child must not write our buffered output again
	pid_t child = fork();
	if (child < 0)
		tc_perror_msg_and_die("fork failed");
	if (child == 0) {
		// a reader that has gone away ends the decompressor quietly
		signal(SIGPIPE, SIG_DFL);
		close(p[0]);
		int r = transformer(fd, p[1]);
		close(p[1]);
		close(fd);
		// A CRC or length error must reach the parent.
		_exit(r ? 1 : 0);
	}
	close(p[1]);
	*pid = child;
	return p[0];
}

// The archive through a decompressing child: every member is read, then
// the child's status counts (it has checked the trailer by now).
static int get_header_tar_transformed(archive_ctx *ctx, int (*transformer)(int in_fd, int out_fd))
{
	ctx->seek = seek_by_read;
	ctx->fd = open_transformer(ctx->fd, transformer, &ctx->transformer_pid);
	ctx->offset = 0;
	ctx->buf_pos = ctx->buf_len = 0;
	while (get_header_tar(ctx) == 0)
		;
	close(ctx->fd);
	int status;
	if (waitpid(ctx->transformer_pid, &status, 0) < 0) {
		tc_perror_msg("waitpid");
		xfunc_die();
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		if (WIFSIGNALED(status))
			tc_error_msg("decompressor killed by signal %d", WTERMSIG(status));
		xfunc_die();
	}
	return 1;
}

// gzip: decoded in this process, the reader taking the bytes straight
// from the decoder's buffer. Damage ends the pass where it lies, after
// its message (the members before it stay extracted); the status counts
// once every member has been read.
int get_header_tar_gz(archive_ctx *ctx)
{
	unsigned char magic[2];
	xread(ctx->fd, magic, 2);
	if (magic[0] != 0x1f || magic[1] != 0x8b)
		tc_error_msg_and_die("invalid gzip magic");
	check_header_gzip_or_die(ctx->fd);
	ctx->gz = start_gunzip(ctx->fd);
	ctx->seek = seek_by_read;
	ctx->offset = 0;
	ctx->buf_pos = ctx->buf_len = 0;
	while (get_header_tar(ctx) == 0)
		;
	int r = end_gunzip(ctx->gz);
	ctx->gz = nullptr;
	ctx->buf = nullptr;
	ctx->buf_pos = ctx->buf_len = 0;
	if (r == INFLATE_TRAILING_GARBAGE)
		tc_error_msg("decompression OK, trailing garbage ignored");
	if (r)
		xfunc_die();
	return 1;
}

// bzip2 into out_fd; the decoder's result codes as messages.
int unpack_bz2_stream(int in_fd, int out_fd)
{
	enum { CHUNK = 64 * 1024 };
	bunzip_state *bd;
	char *buf = (char *)xmalloc(CHUNK);
	int r = start_bunzip(&bd, in_fd, nullptr, 0);
	if (r == 0) {
		while ((r = read_bunzip(bd, buf, CHUNK)) > 0)
			if (full_write(out_fd, buf, r) != r) {
				tc_perror_msg("%s", tc_msg_write_error);
				break;
			}
	}
	dealloc_bunzip(bd);
	free(buf);
	switch (r) {
	case BZ_LAST_BLOCK:
		return 0;
	case BZ_NOT_BZIP_DATA:
		tc_error_msg("invalid bzip2 data");
		break;
	case BZ_UNEXPECTED_EOF:
		tc_error_msg("unexpected end of file");
		break;
	case BZ_CRC_ERROR:
		tc_error_msg("crc error");
		break;
	case BZ_OBSOLETE_INPUT:
		tc_error_msg("randomised bzip2 data is not supported");
		break;
	case BZ_DATA_ERROR:
		tc_error_msg("bzip2 data error");
		break;
	}
	return -1;
}

int get_header_tar_bz2(archive_ctx *ctx)
{
	return get_header_tar_transformed(ctx, unpack_bz2_stream);
}
