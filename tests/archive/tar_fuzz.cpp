// libFuzzer harness for the tar reader (ustar, GNU, pax extended headers,
// base-256 numbers, the sparse forms); not part of the normal build. Each
// input is read as an archive with the long listing and -O, once through
// seeks and once through a descriptor whose reads return a few bytes at a
// time. Fatal errors jump back here; the reader's state and every
// allocation are released after each input. Output is counted, not kept,
// and a run that writes more than a budget ends as if it had failed (a
// sparse member may claim any size). The sanitizers catch bad accesses,
// the fuzzer's timeout catches hangs. Built and run by
// tests/archive/fuzz-tar.sh.
#include "libtc.h"
#include <fcntl.h>
#include <fnmatch.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

// The reader's frees are counted too, so that what is left after a run
// that jumped out can be released.
static void tracked_free(void *p);
#define free tracked_free
#include "../../archive/archive.cpp"
#undef free

static jmp_buf failed;
static void **allocated;
static size_t nallocated, room;
static size_t read_step = 1;
static uint64_t written;

static void *track(void *p)
{
	if (!p)
		abort();
	if (nallocated == room) {
		room = room ? 2 * room : 1024;
		allocated = (void **)realloc(allocated, room * sizeof(void *));
	}
	allocated[nallocated++] = p;
	return p;
}

static void tracked_free(void *p)
{
	if (!p)
		return;
	for (size_t i = nallocated; i-- > 0;)
		if (allocated[i] == p) {
			allocated[i] = allocated[--nallocated];
			break;
		}
	free(p);
}

void *xmalloc(size_t size)
{
	return track(malloc(size ? size : 1));
}

void *xzalloc(size_t size)
{
	return memset(xmalloc(size), 0, size);
}

void *xrealloc(void *old, size_t size)
{
	void *p = realloc(old, size ? size : 1);
	if (!p)
		abort();
	for (size_t i = 0; i < nallocated; i++)
		if (allocated[i] == old) {
			allocated[i] = p;
			return p;
		}
	return track(p);
}


char *xstrdup(const char *s)
{
	return strcpy((char *)xmalloc(strlen(s) + 1), s);
}

char *xstrndup(const char *s, size_t n)
{
	char *p = (char *)xmalloc(n + 1);
	memcpy(p, s, n);
	p[n] = '\0';
	return p;
}

char *concat_path_file(const char *path, const char *name)
{
	char *p = (char *)xmalloc(strlen(path) + strlen(name) + 2);
	sprintf(p, "%s/%s", path, name);
	return p;
}

void llist_add_to(llist_node **list, void *data)
{
	llist_node *n = (llist_node *)xmalloc(sizeof(*n));
	n->data = data;
	n->next = *list;
	*list = n;
}

char *last_char_is(const char *s, int c)
{
	size_t n = s ? strlen(s) : 0;
	return n && s[n - 1] == c ? (char *)s + n - 1 : nullptr;
}

unsigned long long tc_makedev(unsigned major, unsigned minor)
{
	return (unsigned long long)major << 32 | minor;
}

const char *tc_mode_string(mode_t)
{
	return "----------";
}

int tc_make_directory(char *, long, int)
{
	return 0;
}

const char tc_msg_read_error[] = "read error";
const char tc_msg_write_error[] = "write error";

void tc_error_msg(const char *, ...)
{
}

void tc_perror_msg(const char *, ...)
{
}

void tc_error_msg_and_die(const char *, ...)
{
	longjmp(failed, 1);
}

void tc_perror_msg_and_die(const char *, ...)
{
	longjmp(failed, 1);
}

void xfunc_die()
{
	longjmp(failed, 1);
}

ssize_t safe_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count < read_step ? count : read_step);
}

ssize_t full_read(int fd, void *buf, size_t count)
{
	size_t done = 0;
	while (done < count) {
		ssize_t n = safe_read(fd, (char *)buf + done, count - done);
		if (n <= 0)
			break;
		done += n;
	}
	return done;
}

ssize_t full_write(int, const void *, size_t count)
{
	written += count;
	if (written > (1u << 20))
		longjmp(failed, 1);
	return count;
}

void xread(int fd, void *buf, size_t count)
{
	if ((size_t)full_read(fd, buf, count) != count)
		longjmp(failed, 1);
}

void xpipe(int *)
{
	abort();
}

// Not reached: the harness reads uncompressed archives only.
void check_header_gzip_or_die(int)
{
	abort();
}

gunzip_state *start_gunzip(int)
{
	abort();
}

size_t read_gunzip(gunzip_state *, const unsigned char **, size_t)
{
	abort();
}

int end_gunzip(gunzip_state *)
{
	abort();
}

int start_bunzip(bunzip_state **, int, const unsigned char *, int)
{
	abort();
}

int read_bunzip(bunzip_state *, char *, int)
{
	abort();
}

void dealloc_bunzip(bunzip_state *)
{
}

static void reset()
{
	// the reader's own pointers go with the allocations
	tar_end_seen = false;
	tar_long_name = tar_long_link = nullptr;
	pax_global = pax_set{};
	pax_local = pax_set{};
	planted = nullptr;
	planted_count = planted_room = 0;
	verified_dir = nullptr;
	for (size_t i = 0; i < nallocated; i++)
		free(allocated[i]);
	nallocated = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = -1;
	if (fd < 0) {
		fd = memfd_create("tar", 0);
		if (!freopen("/dev/null", "w", stdout))
			abort();
	}
	for (int pass = 0; pass < 2; pass++) {
		ftruncate(fd, 0);
		pwrite(fd, data, size, 0);
		lseek(fd, 0, SEEK_SET);
		read_step = pass == 0 ? SIZE_MAX : 1 + (size ? data[size / 2] % 13 : 0);
		written = 0;
		archive_ctx *volatile ctx = nullptr;
		if (setjmp(failed) == 0) {
			ctx = init_handle();
			ctx->fd = fd;
			ctx->seek = pass == 0 ? seek_by_jump : seek_by_read;
			ctx->header_action = header_verbose_list;
			ctx->data_action = data_extract_to_stdout;
			while (get_header_tar(ctx) == 0)
				;
		}
		reset();
	}
	return 0;
}
