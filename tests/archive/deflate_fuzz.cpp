// libFuzzer harness for the deflate encoder by round trips; not part of
// the normal build. The first byte of an input picks the level, the rest
// is the data; it is compressed from a descriptor whose reads return
// pieces of varying size, expanded again by our inflate, and must come
// back byte for byte. Any error on the way is a failure (abort). Built and
// run by tests/archive/fuzz-deflate.sh.
#include "libtc.h"
#include <sys/mman.h>

#include <string>

static size_t read_step = 1;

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
	abort();
}

void tc_perror_msg(const char *, ...)
{
	abort();
}

void tc_error_msg_and_die(const char *, ...)
{
	abort();
}

const char tc_msg_read_error[] = "read error";
const char tc_msg_write_error[] = "write error";

ssize_t safe_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count < read_step ? count : read_step);
}

ssize_t full_write(int fd, const void *buf, size_t count)
{
	size_t done = 0;
	while (done < count) {
		ssize_t n = write(fd, (const char *)buf + done, count - done);
		if (n <= 0)
			abort();
		done += n;
	}
	return count;
}

unsigned char xread_char(int)
{
	abort();
}

static const std::string &contents(int fd, std::string &buf)
{
	off_t n = lseek(fd, 0, SEEK_END);
	buf.resize(n);
	if (pread(fd, buf.data(), n, 0) != n)
		abort();
	return buf;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int in = -1, packed, unpacked;
	if (in < 0) {
		in = memfd_create("in", 0);
		packed = memfd_create("packed", 0);
		unpacked = memfd_create("unpacked", 0);
	}
	if (!size)
		return 0;
	int level = 1 + data[0] % 9;
	data++;
	size--;
	// some inputs are stretched into long runs and repeats
	std::string input((const char *)data, size);
	if (size && (data[0] & 0x80))
		for (int i = 0; i < 6 && input.size() < 300000; i++)
			input += input.substr(0, input.size() / 2 + 1);
	ftruncate(in, 0);
	ftruncate(packed, 0);
	ftruncate(unpacked, 0);
	pwrite(in, input.data(), input.size(), 0);
	lseek(in, 0, SEEK_SET);
	lseek(packed, 0, SEEK_SET);
	read_step = 1 + (size ? data[size / 2] : 0) * 257;
	if (deflate_gzip(in, packed, level, nullptr, 0) != 0)
		abort();
	std::string gz, out;
	contents(packed, gz);
	read_step = SIZE_MAX;
	lseek(unpacked, 0, SEEK_SET);
	if (inflate_gunzip_mem((const unsigned char *)gz.data(), gz.size(), unpacked) != 0)
		abort();
	if (contents(unpacked, out) != input)
		abort();
	return 0;
}
