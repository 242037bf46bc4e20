// libFuzzer harness for the gzip decoder; not part of the normal build.
// Each input is decoded three times and the three must agree on the bytes
// handed out and on the result: from memory in the largest pieces the
// decoder gives; from memory in small pieces of random sizes (so that the
// reader stops it anywhere in its buffer); and from a descriptor whose
// reads return only a few bytes at a time (so that every refill boundary
// and the bytes given back across refills are exercised). The sanitizers
// catch bad accesses, the fuzzer's timeout catches hangs.
// Built and run by tests/archive/fuzz-inflate.sh.
#include "libtc.h"
#include <setjmp.h>
#include <sys/mman.h>

static jmp_buf failed;
static size_t read_step = 1;
static uint32_t crc_table[16][256];

void *xmalloc(size_t size)
{
	void *p = malloc(size);
	if (!p)
		abort();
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

void xfunc_die()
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

struct decoded {
	uint32_t crc = 0xffffffff;
	uint64_t size = 0;
	int result = 0;
	bool operator==(const decoded &) const = default;
};

// All the stream gives, in pieces of at most max (or of random sizes up
// to 300 bytes when max is 0).
static decoded drain(gunzip_state *s, size_t max, uint32_t seed)
{
	decoded d;
	const unsigned char *p;
	for (;;) {
		seed = seed * 1103515245 + 12345;
		size_t n = read_gunzip(s, &p, max ? max : 1 + (seed >> 16) % 300);
		if (!n)
			break;
		d.crc = gzip_crc_update(crc_table, d.crc, p, n);
		d.size += n;
	}
	d.result = end_gunzip(s);
	return d;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = -1;
	if (fd < 0) {
		fd = memfd_create("inflate", 0);
		gzip_crc_init(crc_table);
	}
	decoded whole = drain(start_gunzip_mem(data, size), SIZE_MAX, 0);
	decoded pieces = drain(start_gunzip_mem(data, size), 0, size ? data[0] : 0);
	if (!(pieces == whole))
		abort();

	ftruncate(fd, 0);
	pwrite(fd, data, size, 0);
	lseek(fd, 0, SEEK_SET);
	read_step = size ? 1 + data[size / 2] % 13 : 1;
	unsigned char magic[2];
	if (read(fd, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
		return 0;
	if (setjmp(failed) == 0) {
		check_header_gzip_or_die(fd);
		decoded from_fd = drain(start_gunzip(fd), read_step * 1000, 1);
		if (!(from_fd == whole))
			abort();
	}
	return 0;
}
