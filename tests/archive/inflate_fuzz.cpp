// libFuzzer harness for the gzip decoder; not part of the normal build.
// Each input is decoded twice: from memory, and from a descriptor whose
// reads return only a few bytes at a time (so that every refill boundary
// and the bytes given back across refills are exercised). Fatal errors
// jump back here; the allocations of the failed run are freed. The
// sanitizers catch bad accesses, the fuzzer's timeout catches hangs.
// Built and run by tests/archive/fuzz-inflate.sh.
#include "libtc.h"
#include <setjmp.h>
#include <sys/mman.h>

static jmp_buf failed;
static void *allocated[16];
static int nallocated;
static size_t read_step = 1;

void *xmalloc(size_t size)
{
	void *p = malloc(size);
	if (!p)
		abort();
	if (nallocated < 16)
		allocated[nallocated++] = p;
	return p;
}

void *xzalloc(size_t size)
{
	return memset(xmalloc(size), 0, size);
}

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

ssize_t safe_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count < read_step ? count : read_step);
}

ssize_t full_write(int, const void *, size_t count)
{
	return count;
}

unsigned char xread_char(int fd)
{
	unsigned char c;
	if (read(fd, &c, 1) != 1)
		longjmp(failed, 1);
	return c;
}

static void release()
{
	// only the allocations of a run that jumped out are still live
	for (int i = 0; i < nallocated; i++)
		free(allocated[i]);
	nallocated = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = -1;
	if (fd < 0)
		fd = memfd_create("inflate", 0);
	nallocated = 0;
	if (setjmp(failed) == 0) {
		inflate_gunzip_mem(data, size, -1);
		nallocated = 0;
	} else {
		release();
	}

	ftruncate(fd, 0);
	pwrite(fd, data, size, 0);
	lseek(fd, 0, SEEK_SET);
	read_step = size ? 1 + data[size / 2] % 13 : 1;
	nallocated = 0;
	unsigned char magic[2];
	if (setjmp(failed) == 0) {
		if (read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
			check_header_gzip_or_die(fd);
			inflate_gunzip(fd, -1);
		}
		nallocated = 0;
	} else {
		release();
	}
	return 0;
}
