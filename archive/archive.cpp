// The archive handle and the tar reader: one pass over an archive decodes
// each header and hands the member to the handle's filter, header action
// and data action.
//
// Extraction never leaves the current directory: leading "/" are stripped
// from member names and hard-link targets, names that climb with ".." are
// refused, and no member is created, written, chmod'ed or timed through a
// symbolic link the archive planted (every existing parent of a name is
// checked with lstat), nor through the member's own name (it is reached
// with O_NOFOLLOW or by a call that does not follow). A hard-linked member keeps the ownership and mode of the
// file it links to. Directories get their mode and time at the end of the
// archive, so that their contents can be created and leave the time alone.
#include "libtc.h"
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

enum {
	TAR_BLOCK = 512,
	READ_AHEAD = 64 * 1024,
	MAX_LONG_NAME = 64 * 1024, // GNU long names and links above this are refused
};

// The tar header block.
struct tar_header {
	char name[100], mode[8], uid[8], gid[8], size[12], mtime[12], chksum[8];
	char typeflag, linkname[100], magic[8], uname[32], gname[32];
	char devmajor[8], devminor[8], prefix[155], padding[12];
};
static_assert(sizeof(tar_header) == TAR_BLOCK);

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

// Up to n bytes; fewer only at the end of the input.
static size_t archive_read(archive_ctx *ctx, void *dst, size_t n)
{
	size_t done = 0;
	while (done < n) {
		if (ctx->buf_pos == ctx->buf_len) {
			if (n - done >= READ_AHEAD) {
				ssize_t got = full_read(ctx->fd, (char *)dst + done, n - done);
				if (got < 0)
					tc_perror_msg_and_die("%s", tc_msg_read_error);
				return done + got;
			}
			if (!ctx->buf)
				ctx->buf = (unsigned char *)xmalloc(READ_AHEAD);
			ssize_t got = safe_read(ctx->fd, ctx->buf, READ_AHEAD);
			if (got < 0)
				tc_perror_msg_and_die("%s", tc_msg_read_error);
			if (got == 0)
				break;
			ctx->buf_pos = 0;
			ctx->buf_len = got;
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
	char block[4096];
	uint64_t rest = skip_buffered(ctx, amount);
	while (rest) {
		size_t n = rest < sizeof(block) ? rest : sizeof(block);
		archive_xread(ctx, block, n);
		rest -= n;
	}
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

// Copies the member's data to fd (or discards it when fd < 0); a failing
// write ends the applet with the name, as disk full must not go unnoticed.
static void copy_data(archive_ctx *ctx, int fd, const char *name)
{
	uint64_t left = ctx->entry->size;
	char *chunk = nullptr;
	while (left) {
		const void *p;
		size_t n;
		if (ctx->buf_pos < ctx->buf_len) {
			n = ctx->buf_len - ctx->buf_pos;
			if (n > left)
				n = left;
			p = ctx->buf + ctx->buf_pos;
			ctx->buf_pos += n;
		} else {
			if (!chunk)
				chunk = (char *)xmalloc(READ_AHEAD);
			n = left < READ_AHEAD ? left : READ_AHEAD;
			ssize_t got = safe_read(ctx->fd, chunk, n);
			if (got < 0)
				tc_perror_msg_and_die("%s", tc_msg_read_error);
			if (got == 0)
				tc_error_msg_and_die("short read");
			n = got;
			p = chunk;
		}
		if (fd >= 0 && full_write(fd, p, n) != (ssize_t)n)
			tc_perror_msg_and_die("%s: %s", name, tc_msg_write_error);
		left -= n;
	}
	free(chunk);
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

void header_list(const entry_header *e)
{
	printf("%s\n", e->name);
}

// A header's time where time_t is 32 bits: later than 2038 stays the latest
// time there is, rather than wrapping to a date before 1970.
static time_t clamp_time(int64_t t)
{
	if (sizeof(time_t) < sizeof(int64_t) && t > INT32_MAX)
		return INT32_MAX;
	return (time_t)t;
}

void header_verbose_list(const entry_header *e)
{
	time_t t = clamp_time(e->mtime);
	struct tm *tm = localtime(&t);
	struct tm zero = {};
	if (!tm)
		tm = &zero;
	printf("%s %d/%d %9llu %4u-%02u-%02u %02u:%02u:%02u %s", tc_mode_string(e->mode),
	       (int)e->uid, (int)e->gid, (unsigned long long)e->size, tm->tm_year + 1900,
	       tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, e->name);
	if (e->link_to)
		printf(" -> %s", e->link_to);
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
	copy_data(ctx, STDOUT_FILENO, "standard output");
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
	char name[1];
};

static void set_times(int fd, const char *name, int64_t mtime)
{
	struct timespec ts[2];
	ts[0].tv_sec = ts[1].tv_sec = clamp_time(mtime);
	ts[0].tv_nsec = ts[1].tv_nsec = 0;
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
			set_times(fd, d->name, d->mtime);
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
	memcpy(d->name, name, len + 1);
	llist_add_to(&ctx->delayed_dirs, d);
}

void data_extract_all(archive_ctx *ctx)
{
	entry_header *e = ctx->entry;
	const char *name = e->name;
	unsigned type = e->mode & S_IFMT;
	bool hard_link = type == S_IFREG && e->link_to;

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
		if (unlink(name) == 0)
			forget_verified();
		else if (errno != ENOENT)
			tc_perror_msg_and_die("cannot remove old file");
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
		fd = xopen3(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, e->mode & 0777);
		copy_data(ctx, fd, name);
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
		set_times(fd, name, e->mtime);
	if (fd >= 0 && close(fd) < 0)
		tc_perror_msg_and_die("%s: %s", name, tc_msg_write_error);
}

// ---------------------------------------------------------------------------
// The header

// An octal field: leading blanks, digits, then only blanks and NULs to the
// end of the field (POSIX allows a blank or NUL after the digits; bsdtar
// writes "000644 \0"). At least one digit is required.
static bool parse_octal(const char *field, unsigned width, uint64_t *value)
{
	unsigned i = 0;
	uint64_t v = 0;
	while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
		i++;
	unsigned start = i;
	for (; i < width && field[i] >= '0' && field[i] <= '7'; i++) {
		if (v >> 61)
			return false;
		v = v << 3 | (field[i] - '0');
	}
	bool digits = i > start;
	for (; i < width; i++)
		if (field[i] != ' ' && field[i] != '\0')
			return false;
	// An all-blank or all-NUL field reads as 0.
	*value = v;
	return digits || start == width || field[start] == '\0';
}

static uint64_t get_octal(const char *field, unsigned width)
{
	uint64_t v;
	if (!parse_octal(field, width, &v))
		tc_error_msg_and_die("corrupted octal value in tar header");
	return v;
}
#define GET_OCTAL(f) get_octal(f, sizeof(f))

static char *copy_field(const char *field, size_t width)
{
	return xstrndup(field, strnlen(field, width));
}

static bool climbs(const char *name)
{
	if (strncmp(name, "../", 3) == 0 || strstr(name, "/../") || strcmp(name, "..") == 0)
		return true;
	return false;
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
// climbing out of the current directory.
static char *checked_name(char *name)
{
	const char *p = tc_strip_leading_slashes(name);
	if (climbs(p))
		tc_error_msg_and_die("name with '..' encountered: '%s'", p);
	if (p != name)
		memmove(name, p, strlen(p) + 1);
	return name;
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

int get_header_tar(archive_ctx *ctx)
{
	entry_header *e = ctx->entry;
	tar_header h;
again:
	data_align(ctx, TAR_BLOCK);
again_no_align:
	archive_xread(ctx, &h, TAR_BLOCK);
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
	uint64_t stored;
	if (!parse_octal(h.chksum, sizeof(h.chksum), &stored))
		tc_error_msg_and_die("invalid number '%.*s'", (int)strnlen(h.chksum, sizeof(h.chksum)),
				     h.chksum);
	if (stored != sum_unsigned && (int64_t)stored != sum_signed)
		tc_error_msg_and_die("invalid tar header checksum");

	char type = h.typeflag ? h.typeflag : '0';
	bool ordinary = type >= '0' && type <= '7';

	e->device = 0;
	if (h.devmajor[0]) {
		unsigned minor = GET_OCTAL(h.devminor);
		unsigned major = GET_OCTAL(h.devmajor);
		e->device = tc_makedev(major, minor);
	}
	e->link_to = nullptr;
	if (!tar_long_link && ordinary && h.linkname[0])
		e->link_to = copy_field(h.linkname, sizeof(h.linkname));
	e->mtime = (int64_t)GET_OCTAL(h.mtime);
	e->size = GET_OCTAL(h.size);
	e->gid = GET_OCTAL(h.gid);
	e->uid = GET_OCTAL(h.uid);
	e->mode = GET_OCTAL(h.mode) & 07777;
	e->name = nullptr;
	if (!tar_long_name && ordinary) {
		// GNU archives use the prefix field for other things.
		if (h.prefix[0] && strcmp(h.magic, "ustar  ") != 0) {
			char *prefix = copy_field(h.prefix, sizeof(h.prefix));
			char *base = copy_field(h.name, sizeof(h.name));
			e->name = concat_path_file(prefix, base);
			free(prefix);
			free(base);
		} else {
			e->name = copy_field(h.name, sizeof(h.name));
		}
	}

	switch (type) {
	case '0':
	case '7':
		// a link name on a member with data is not a hard link
		if (e->size) {
			free(e->link_to);
			e->link_to = nullptr;
		}
		// An old-style directory is a regular member named with a "/".
		if (e->name && last_char_is(e->name, '/'))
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
	case 'D':
	case 'M':
	case 'N':
	case 'S':
	case 'V':
	case 'g':
	case 'x': {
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
	checked_name(e->name);
	// A hard link's target is a member name too; a symbolic link's target
	// is only text, never followed by extraction.
	if (e->link_to && (e->mode & S_IFMT) == S_IFREG)
		checked_name(e->link_to);

	char *slash = last_char_is(e->name, '/');
	if (!e->name[0] || ctx->filter(ctx)) {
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
	return 0;
}

// ---------------------------------------------------------------------------
// gzip input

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

int get_header_tar_gz(archive_ctx *ctx)
{
	unsigned char magic[2];
	ctx->seek = seek_by_read;
	xread(ctx->fd, magic, 2);
	if (magic[0] != 0x1f || magic[1] != 0x8b)
		tc_error_msg_and_die("invalid gzip magic");
	check_header_gzip_or_die(ctx->fd);
	ctx->fd = open_transformer(ctx->fd, inflate_gunzip, &ctx->transformer_pid);
	ctx->offset = 0;
	ctx->buf_pos = ctx->buf_len = 0;
	while (get_header_tar(ctx) == 0)
		;
	// The decompressor has checked the trailer by now: its status counts.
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
