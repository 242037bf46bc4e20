// libFuzzer harness for the bzip2 decoder; not part of the normal build.
// Feeds the input as a memory stream and reads it with output buffer sizes
// that change from call to call (so the walk is cut at every kind of
// point); the sanitizers
// catch bad accesses and the fuzzer's timeout catches hangs.
// The few library routines the decoder calls are stood in for below, so
// that the harness needs only the decoder's own files (the library's
// operator new would not match the fuzzer's delete). From the top of the
// tree:
//   mkdir -p /tmp/bzfuzz
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti -I lib \
//     -o /tmp/bzfuzz/bunzip_fuzz tests/archive/bunzip_fuzz.cpp archive/bunzip.cpp lib/crc32.cpp
//   mkdir -p /tmp/bzfuzz/corpus; cd /tmp/bzfuzz/corpus
//   printf 'hello\n' | bzip2 -1 > hello.bz2; bzip2 -c < /dev/null > empty.bz2
//   head -c 3000 /dev/urandom | bzip2 -2 > random.bz2; seq 1 2000 | bzip2 -9 > seq.bz2
//   (printf 'aaaaaaaaaaaaaaaaaaaaaaaa'; head -c 600 /dev/zero; seq 1 50) | bzip2 -1 > runs.bz2
//   cat hello.bz2 seq.bz2 > two.bz2
//   /tmp/bzfuzz/bunzip_fuzz -max_total_time=300 -rss_limit_mb=2048 -timeout=10 /tmp/bzfuzz/corpus
#include "libtc.h"

void *malloc_or_warn(size_t size)
{
	return malloc(size);
}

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

void xfunc_die()
{
	abort();
}

ssize_t safe_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static char out[4096];
	static const int chunks[] = {1, 7, 4096, 2, 300};
	bunzip_state *bd = nullptr;
	if (start_bunzip(&bd, -1, data, (int)size) == 0) {
		// a few kB of input can expand to many MB; the first ones do
		for (long total = 0, call = 0; total < (4L << 20); call++) {
			int n = read_bunzip(bd, out, chunks[call % 5]);
			if (n < 0)
				break;
			total += n;
		}
	}
	dealloc_bunzip(bd);
	return 0;
}
