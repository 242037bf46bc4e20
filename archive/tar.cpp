// tar: list, extract and create tar archives; -z and -j read gzip and
// bzip2 in process; -z writes gzip through the gzip program, or through our
// own deflate where there is none; -j writes through the bzip2 program.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

enum {
	OPT_TEST = 1 << 0,
	OPT_EXTRACT = 1 << 1,
	OPT_BASEDIR = 1 << 2,
	OPT_TARNAME = 1 << 3,
	OPT_2STDOUT = 1 << 4,
	OPT_P = 1 << 5,
	OPT_VERBOSE = 1 << 6,
	OPT_KEEP_OLD = 1 << 7,
	OPT_CREATE = 1 << 8,
	OPT_DEREFERENCE = 1 << 9,
	OPT_GZIP = 1 << 10,
	OPT_BZIP2 = 1 << 11,
};

enum {
	OUT_BUFSIZE = 64 * 1024, // archive output is written in pieces of this size
};

// A file with several links: the path its first link was archived under.
struct link_record {
	link_record *next;
	unsigned long long dev;
	ino_t ino;
	char name[1];
};

struct tar_writer_state {
	int out_fd;
	bool archive_to_stdout; // names of -v then go to standard error
	dev_t archive_dev;
	ino_t archive_ino;
	int verbose;
	link_record *link_records;
	link_record *link_match;
	int error;
	unsigned out_fill;
	char *out_buf;
};

// ---------------------------------------------------------------------------
// Output: headers, data and padding are gathered into whole writes.

static void out_flush(tar_writer_state *tw)
{
	xwrite(tw->out_fd, tw->out_buf, tw->out_fill);
	tw->out_fill = 0;
}

static void out_put(tar_writer_state *tw, const void *data, size_t n)
{
	while (n) {
		if (tw->out_fill == OUT_BUFSIZE)
			out_flush(tw);
		size_t k = OUT_BUFSIZE - tw->out_fill;
		if (k > n)
			k = n;
		memcpy(tw->out_buf + tw->out_fill, data, k);
		tw->out_fill += k;
		data = (const char *)data + k;
		n -= k;
	}
}

static void out_pad(tar_writer_state *tw, uint64_t size)
{
	static const char zeros[TAR_BLOCK] = {};
	unsigned rest = size % TAR_BLOCK;
	if (rest)
		out_put(tw, zeros, TAR_BLOCK - rest);
}

// Exactly size bytes of the file, read straight into the output buffer.
static void out_file(tar_writer_state *tw, int fd, uint64_t size)
{
	while (size) {
		if (tw->out_fill == OUT_BUFSIZE)
			out_flush(tw);
		size_t k = OUT_BUFSIZE - tw->out_fill;
		if (k > size)
			k = size;
		ssize_t n = safe_read(fd, tw->out_buf + tw->out_fill, k);
		if (n < 0)
			tc_perror_msg_and_die("%s", tc_msg_read_error);
		if (n == 0)
			tc_error_msg_and_die("short read");
		tw->out_fill += n;
		size -= n;
	}
}

// ---------------------------------------------------------------------------
// Headers

// width - 1 octal digits and a NUL, or width digits when the value needs
// them all; false when it needs more (it would otherwise lose its high
// digits).
static bool tar_format_octal(char *field, int width, unsigned long long value)
{
	char buf[32];
	if (value >> (3 * width))
		return false;
	int digits = value >> (3 * (width - 1)) ? width : width - 1;
	snprintf(buf, sizeof(buf), "%0*llo", digits, value);
	memcpy(field, buf, width);
	return true;
}
#define PUT_OCTAL(f, v) tar_format_octal(f, sizeof(f), v)

static void tar_finish_header(tar_writer_state *tw, tar_header *h)
{
	memcpy(h->magic, "ustar  ", 8);
	memset(h->chksum, ' ', sizeof(h->chksum));
	unsigned sum = 0;
	const unsigned char *u = (const unsigned char *)h;
	for (unsigned i = 0; i < TAR_BLOCK; i++)
		sum += u[i];
	tar_format_octal(h->chksum, 7, sum);
	out_put(tw, h, TAR_BLOCK);
}

static void tar_emit_gnu_long(tar_writer_state *tw, char type, const char *text, bool dir)
{
	tar_header h = {};
	size_t len = strlen(text);
	strcpy(h.name, "././@LongLink");
	memcpy(h.mode, "0000000", 8);
	memcpy(h.uid, "0000000", 8);
	memcpy(h.gid, "0000000", 8);
	memcpy(h.mtime, "00000000000", 12);
	PUT_OCTAL(h.size, len + 1 + dir);
	h.typeflag = type;
	tar_finish_header(tw, &h);
	out_put(tw, text, len);
	out_put(tw, "/", dir);
	out_put(tw, "", 1);
	out_pad(tw, len + 1 + dir);
}

// Records of a pax extended header, for the values the header's fields
// cannot hold ("LENGTH KEY=VALUE\n", the length counting itself).
struct pax_records {
	char text[256];
	unsigned len;
};

static void pax_add(pax_records *p, const char *key, long long value)
{
	char rec[64];
	int body = snprintf(rec, sizeof(rec), " %s=%lld\n", key, value);
	int total = body + 1;
	while (snprintf(nullptr, 0, "%d", total) + body > total)
		total++;
	p->len += snprintf(p->text + p->len, sizeof(p->text) - p->len, "%d%s", total, rec);
}

static void tar_emit_pax(tar_writer_state *tw, const pax_records *p)
{
	tar_header h = {};
	strcpy(h.name, "././@PaxHeader");
	memcpy(h.mode, "0000644", 8);
	memcpy(h.uid, "0000000", 8);
	memcpy(h.gid, "0000000", 8);
	memcpy(h.mtime, "00000000000", 12);
	PUT_OCTAL(h.size, p->len);
	h.typeflag = 'x';
	tar_finish_header(tw, &h);
	out_put(tw, p->text, p->len);
	out_pad(tw, p->len);
}

static bool too_large(const char *path, const char *what)
{
	tc_error_msg("%s: %s too large for the archive header", path, what);
	return false;
}

static bool tar_emit_header(tar_writer_state *tw, const char *member, const char *path,
			    const struct stat *st)
{
	tar_header h = {};
	char *target = nullptr;
	bool dir = false;

	pax_records pax;
	pax.len = 0;
	strncpy(h.name, member, sizeof(h.name));
	PUT_OCTAL(h.mode, st->st_mode & 07777);
	// values the fields cannot hold go to a pax header, the field says 0
	if (!PUT_OCTAL(h.uid, st->st_uid)) {
		pax_add(&pax, "uid", st->st_uid);
		PUT_OCTAL(h.uid, 0);
	}
	if (!PUT_OCTAL(h.gid, st->st_gid)) {
		pax_add(&pax, "gid", st->st_gid);
		PUT_OCTAL(h.gid, 0);
	}
	memcpy(h.size, "00000000000", 12);
	if (st->st_mtime < 0 || !PUT_OCTAL(h.mtime, (unsigned long long)st->st_mtime)) {
		pax_add(&pax, "mtime", (long long)st->st_mtime);
		PUT_OCTAL(h.mtime, 0);
	}
	safe_strncpy(h.uname, get_cached_username(st->st_uid), sizeof(h.uname));
	safe_strncpy(h.gname, get_cached_groupname(st->st_gid), sizeof(h.gname));

	if (tw->link_match) {
		// Further link: named like a member, without leading "/".
		const char *first = tc_strip_leading_slashes(tw->link_match->name);
		h.typeflag = '1';
		strncpy(h.linkname, first, sizeof(h.linkname));
		if (strlen(first) >= sizeof(h.linkname))
			tar_emit_gnu_long(tw, 'K', first, false);
	} else if (S_ISLNK(st->st_mode)) {
		// through the walker's directory: the full name may be too long
		target = tc_readlink_at(tc_walk_here.dirfd, tc_walk_here.name);
		if (!target) {
			tc_perror_msg("%s", path);
			return false;
		}
		h.typeflag = '2';
		strncpy(h.linkname, target, sizeof(h.linkname));
		if (strlen(target) >= sizeof(h.linkname))
			tar_emit_gnu_long(tw, 'K', target, false);
		free(target);
	} else if (S_ISDIR(st->st_mode)) {
		h.typeflag = '5';
		dir = true;
		if (!h.name[sizeof(h.name) - 1]) {
			size_t len = strnlen(h.name, sizeof(h.name));
			h.name[len] = '/';
		}
	} else if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
		h.typeflag = S_ISCHR(st->st_mode) ? '3' : '4';
		if (!PUT_OCTAL(h.devmajor, major(st->st_rdev)) || !PUT_OCTAL(h.devminor, minor(st->st_rdev)))
			return too_large(path, "device number");
	} else if (S_ISFIFO(st->st_mode)) {
		h.typeflag = '6';
	} else if (S_ISREG(st->st_mode)) {
		h.typeflag = '0';
		if (!PUT_OCTAL(h.size, (unsigned long long)st->st_size)) {
			pax_add(&pax, "size", (long long)st->st_size);
			PUT_OCTAL(h.size, 0);
		}
	} else {
		tc_error_msg("%s: unknown file type", path);
		return false;
	}

	if (h.name[sizeof(h.name) - 1])
		tar_emit_gnu_long(tw, 'L', member, dir);
	if (pax.len)
		tar_emit_pax(tw, &pax);
	tar_finish_header(tw, &h);
	if (tw->verbose)
		fprintf(tw->archive_to_stdout ? stderr : stdout, "%s%s\n", member, dir ? "/" : "");
	return true;
}

// ---------------------------------------------------------------------------
// Creation

static int tar_emit_member(const char *path, struct stat *st, void *user_data, int depth)
{
	tar_writer_state *tw = (tar_writer_state *)user_data;

	tw->link_match = nullptr;
	if (st->st_nlink > 1 && !S_ISDIR(st->st_mode)) {
		for (link_record *r = tw->link_records; r; r = r->next) {
			if (r->dev == st->st_dev && r->ino == st->st_ino) {
				tw->link_match = r;
				break;
			}
		}
		if (!tw->link_match) {
			size_t len = strlen(path);
			link_record *r = (link_record *)xmalloc(sizeof(link_record) + len);
			r->dev = st->st_dev;
			r->ino = st->st_ino;
			memcpy(r->name, path, len + 1);
			r->next = tw->link_records;
			tw->link_records = r;
		}
	}
	if (S_ISSOCK(st->st_mode)) {
		tc_error_msg("%s: socket ignored", path);
		return 1;
	}
	if (st->st_dev == tw->archive_dev && st->st_ino == tw->archive_ino) {
		tc_error_msg("%s: file is the archive; skipping", path);
		return 1;
	}
	const char *member = tc_strip_leading_slashes(path);
	if (!*member)
		return 1;

	int fd = -1;
	if (S_ISREG(st->st_mode) && !tw->link_match) {
		// opened where the walker stands, as the full name may be longer
		// than the system calls take
		fd = openat(tc_walk_here.dirfd, tc_walk_here.name, O_RDONLY);
		if (fd < 0) {
			tc_perror_msg("can't open '%s'", path);
			return 0;
		}
	}
	if (!tar_emit_header(tw, member, path, st)) {
		if (fd >= 0)
			close(fd);
		return 0;
	}
	if (fd >= 0) {
		out_file(tw, fd, st->st_size);
		close(fd);
		out_pad(tw, st->st_size);
	}
	return 1;
}

// True when PATH holds an executable of that name.
static bool on_path(const char *prog)
{
	const char *path = getenv("PATH");
	if (!path)
		path = "/bin:/usr/bin";
	for (const char *p = path;; p++) {
		const char *colon = strchr(p, ':');
		size_t len = colon ? (size_t)(colon - p) : strlen(p);
		char *file = xasprintf("%.*s%s%s", (int)len, p, len ? "/" : "", prog);
		bool found = access(file, X_OK) == 0;
		free(file);
		if (found)
			return true;
		if (!colon)
			return false;
		p = colon;
	}
}

// The compressor program (gzip or bzip2); for gzip, our own deflate in a
// child process when there is no such program.
static pid_t start_compressor(const char *prog, int archive_fd, int *out_fd)
{
	int data[2], status[2];
	xpipe(data);
	signal(SIGPIPE, SIG_IGN);
	if (strcmp(prog, "gzip") == 0 && !on_path("gzip")) {
		fflush(NULL);
		pid_t pid = fork();
		if (pid < 0)
			tc_perror_msg_and_die("fork failed");
		if (pid == 0) {
			close(data[1]);
			_exit(deflate_gzip(data[0], archive_fd, 6, nullptr, 0) ? 1 : 0);
		}
		close(data[0]);
		*out_fd = data[1];
		return pid;
	}
	xpipe(status);
	pid_t pid = vfork();
	if (pid < 0)
		tc_perror_msg_and_die("vfork %s", prog);
	if (pid == 0) {
		dup2(data[0], STDIN_FILENO);
		dup2(archive_fd, STDOUT_FILENO);
		close(data[0]);
		close(data[1]);
		close(status[0]);
		if (archive_fd != STDOUT_FILENO)
			close(archive_fd);
		fcntl(status[1], F_SETFD, FD_CLOEXEC);
		execlp(prog, prog, "-f", (char *)nullptr);
		// The error number goes through the status pipe: where vfork
		// is a plain fork (under emulators) no memory is shared.
		int err = errno;
		if (write(status[1], &err, sizeof(err)) < 0)
			err = 0;
		_exit(255);
	}
	close(data[0]);
	close(status[1]);
	// End of file: the exec succeeded and closed the pipe.
	int err;
	ssize_t n;
	while ((n = read(status[0], &err, sizeof(err))) < 0 && (errno == EAGAIN || errno == EINTR))
		;
	close(status[0]);
	if (n == (ssize_t)sizeof(err)) {
		errno = err;
		tc_perror_msg_and_die("cannot exec %s", prog);
	}
	*out_fd = data[1];
	return pid;
}

static int tar_create(int tar_fd, int verbose, bool dereference, const llist_node *operands,
		      const char *compressor)
{
	tar_writer_state tw = {};
	struct stat st;

	if (fstat(tar_fd, &st) < 0)
		tc_perror_msg_and_die("cannot stat tar file");
	// Only an archive file we opened: standard output may be the user's
	// terminal or another file, whose mode is not ours to change.
	tw.archive_to_stdout = tar_fd == STDOUT_FILENO;
	if (!tw.archive_to_stdout && S_ISREG(st.st_mode) && fchmod(tar_fd, 0644) < 0) {
		// not our file: the mode stays
	}
	tw.archive_dev = st.st_dev;
	tw.archive_ino = st.st_ino;
	tw.verbose = verbose;
	tw.out_fd = tar_fd;
	tw.out_buf = (char *)xmalloc(OUT_BUFSIZE);
	pid_t compressor_pid = 0;
	if (compressor)
		compressor_pid = start_compressor(compressor, tar_fd, &tw.out_fd);

	unsigned flags = WALK_RECURSE | (dereference ? WALK_FOLLOW_LINKS : 0);
	for (; operands; operands = operands->next)
		if (!recursive_action((const char *)operands->data, flags, tar_emit_member,
				      tar_emit_member, &tw, 0))
			tw.error = 1;

	char zeros[2 * TAR_BLOCK] = {};
	out_put(&tw, zeros, sizeof(zeros));
	out_flush(&tw);
	if (close(tw.out_fd) < 0)
		tc_perror_msg_and_die("%s", tc_msg_write_error);
	if (tw.error)
		tc_error_msg("error exit delayed from previous errors");
	if (compressor_pid) {
		int status;
		if (waitpid(compressor_pid, &status, 0) < 0)
			tc_perror_msg("waitpid");
		else if (WIFSIGNALED(status) || WEXITSTATUS(status))
			tw.error = 1;
	}
	return tw.error;
}

// Listings and names go through stdio: a failed write (a full disk, a
// closed pipe) must not end in status 0.
static int flush_stdout(int status)
{
	if (fflush(stdout) || ferror(stdout))
		tc_perror_msg_and_die("%s", tc_msg_write_error);
	return status;
}

// ---------------------------------------------------------------------------

int tar_main(int argc, char **argv)
{
	archive_ctx *ctx = init_handle();
	const char *base_dir = nullptr, *tar_filename = "-";
	int verbose = 0;

	ctx->flags = ARCHIVE_RESTORE_MTIME | ARCHIVE_MAKE_PARENTS | ARCHIVE_REPLACE_OLD;
	opt_complementary = "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct:z--j:j--z";
	uint32_t opt = getopt32(argc, argv, "txC:f:Opvkchzj", &base_dir, &tar_filename, &verbose,
				&verbose);
	if (verbose == 1)
		ctx->header_action = header_list;
	else if (verbose >= 2)
		ctx->header_action = header_verbose_list;
	if (opt & OPT_EXTRACT)
		ctx->data_action = data_extract_all;
	if (opt & OPT_2STDOUT)
		ctx->data_action = data_extract_to_stdout;
	if (opt & OPT_KEEP_OLD)
		ctx->flags &= ~ARCHIVE_REPLACE_OLD;
	int (*get_header)(archive_ctx *) = get_header_tar;
	if (opt & OPT_GZIP)
		get_header = get_header_tar_gz;
	else if (opt & OPT_BZIP2)
		get_header = get_header_tar_bz2;

	argv += optind;
	if (*argv && **argv == '-')
		argv++;
	for (; *argv; argv++) {
		char *slash = last_char_is(*argv, '/');
		if (slash && slash != *argv)
			*slash = '\0';
		llist_add_to_end(&ctx->accept_list, *argv);
	}
	if (ctx->accept_list)
		ctx->filter = filter_accept_reject_list;
	if ((opt & OPT_CREATE) && !ctx->accept_list)
		tc_error_msg_and_die("empty archive");

	if (strcmp(tar_filename, "-") == 0) {
		ctx->fd = (opt & OPT_CREATE) ? STDOUT_FILENO : STDIN_FILENO;
		ctx->seek = seek_by_read;
	} else if (opt & OPT_CREATE) {
		ctx->fd = xopen3(tar_filename, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	} else {
		ctx->fd = xopen(tar_filename, O_RDONLY);
	}
	if (base_dir)
		xchdir(base_dir);

	if (opt & OPT_CREATE)
		return flush_stdout(tar_create(ctx->fd, verbose, opt & OPT_DEREFERENCE,
					       ctx->accept_list,
					       (opt & OPT_GZIP) ? "gzip" : (opt & OPT_BZIP2) ? "bzip2" : nullptr));

	while (get_header(ctx) == 0)
		;
	flush_stdout(0);
	for (const llist_node *n = ctx->accept_list; n; n = n->next) {
		if (!find_list_entry(ctx->extracted_list, (const char *)n->data))
			tc_error_msg_and_die("%s: not found in archive", (const char *)n->data);
	}
	if (ctx->failed) {
		tc_error_msg("error exit delayed from previous errors");
		return 1;
	}
	return 0;
}
