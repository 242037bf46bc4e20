// The bzip2 decoder against streams made on the spot by the real bzip2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtc.h"
#include "runner.h"

using namespace tc_run;

namespace {

// A linear congruential generator: the same seed gives the same bytes on every run, so a failure
// can be reproduced.
std::string pseudo_random(size_t n, uint32_t seed)
{
	std::string s(n, '\0');
	for (auto &c : s) {
		seed = seed * 1103515245 + 12345;
		// Takes bits 23 to 30 of the state, because the low bits of such a generator repeat after
		// short periods.
		c = (char)(seed >> 23);
	}
	return s;
}

// Text, runs around the lengths where the run-length steps change (4, 5,
// 255 .. 260), long runs, every byte value and incompressible stretches.
std::string mixed_data(size_t size)
{
	std::string s;
	for (int round = 0; s.size() < size; round++) {
		s += "The quick brown fox jumps over the lazy dog, round " + std::to_string(round) + ".\n";
		// The byte is picked by len % 4, so neighbouring runs differ and do not merge: 3 gives
		// \xff, 4 gives 'a', 5 gives 'b', 8 gives 'a' again.
		for (int len : {1, 3, 4, 5, 8, 254, 255, 256, 259, 260, 263, 520})
			s += std::string(len, "ab\0\xff"[len % 4]);
		if (round % 3 == 0)
			s += std::string(4000 + round, 'z');
		for (int c = 0; c < 256; c++)
			s += (char)c;
		s += pseudo_random(2000 + 37 * round, round);
	}
	// The loop stops only after a whole round, so the surplus is cut to make the size exact.
	s.resize(size);
	return s;
}

std::string every_byte(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)i;
	return s;
}

// Compresses through files in a scratch directory. The flags go into the shell command unquoted,
// so several can be passed in one string. A failing bzip2 is recorded, but the function still
// returns.
std::string bzip2(const std::string &data, const std::string &flags)
{
	Scratch dir;
	dir.write("in", data);
	Options opt;
	opt.cwd = dir.path();
	Result r = run({"sh", "-c", "bzip2 -c " + flags + " < in > out"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	return dir.read("out");
}

struct Decoded {
	std::string out;
	int code = 0;        // the start's code if it failed, else the final read's
	bool started = false;
	bool protocol = true; // full chunks until the last, code repeated afterwards
};

// Decodes from memory (fd < 0) or from the descriptor, chunk bytes per call.
Decoded decode(const std::string &bz, size_t chunk, int fd = -1)
{
	Decoded d;
	bunzip_state *bd = nullptr;
	// A failed start leaves its code in d.code and skips the reads; a good one is overwritten
	// below by the code that ends the loop.
	d.code = start_bunzip(&bd, fd, (const unsigned char *)bz.data(), (int)bz.size());
	d.started = d.code == 0;
	if (d.started) {
		std::vector<char> buf(chunk);
		bool short_read = false;
		for (;;) {
			int n = read_bunzip(bd, buf.data(), (int)chunk);
			if (n < 0) {
				d.code = n;
				break;
			}
			// After a short read only a negative code may follow, so even a read of 0 bytes counts
			// as the short one. The 64 MiB limit ends the loop if a decoder never stops producing.
			if (short_read || n > (int)chunk || d.out.size() > (64u << 20)) {
				d.protocol = false;
				break;
			}
			short_read = n < (int)chunk;
			d.out.append(buf.data(), n);
		}
		// Reading once more after the end must give the same code again, whether that was a good
		// end or an error.
		if (read_bunzip(bd, buf.data(), (int)chunk) != d.code)
			d.protocol = false;
	}
	dealloc_bunzip(bd);
	return d;
}

Decoded decode_file(const std::string &path, size_t chunk)
{
	int fd = open(path.c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	Decoded d = decode("", chunk, fd);
	close(fd);
	return d;
}

void expect_decodes_to(const std::string &bz, const std::string &want, const std::string &what)
{
	// One byte per call makes the decoder stop and resume at every output position; 1 << 20
	// exceeds every expected output here, the longest being 1000000 bytes, so one call can take it
	// all.
	for (size_t chunk : {1, 7, 4096, 1 << 20}) {
		SCOPED_TRACE(what + ", " + std::to_string(chunk) + " bytes per call");
		Decoded d = decode(bz, chunk);
		EXPECT_TRUE(d.started);
		EXPECT_EQ(d.code, BZ_LAST_BLOCK);
		EXPECT_TRUE(d.protocol);
		EXPECT_EQ(d.out.size(), want.size());
		// Compared inside EXPECT_TRUE so that a mismatch does not print the binary strings; the
		// size check above gives the readable hint.
		EXPECT_TRUE(d.out == want);
	}
	Scratch dir;
	std::string path = dir.write("f.bz2", bz);
	for (size_t chunk : {7, 4096}) {
		SCOPED_TRACE(what + ", from a descriptor, " + std::to_string(chunk) + " bytes per call");
		Decoded d = decode_file(path, chunk);
		EXPECT_EQ(d.code, BZ_LAST_BLOCK);
		EXPECT_TRUE(d.protocol);
		EXPECT_TRUE(d.out == want);
	}
}

} // namespace

TEST(Crc32, BothTables)
{
	const char *check = "123456789";
	// With a null table the function allocates one, which is freed at the end of the test; with a
	// caller's table it returns that same pointer.
	uint32_t *msb = crc32_filltable(nullptr, 1);
	uint32_t lsb[256];
	EXPECT_EQ(crc32_filltable(lsb, 0), lsb);
	uint32_t a = ~0u, b = ~0u;
	for (const char *p = check; *p; p++) {
		// The index needs no mask: a >> 24 is at most 255, as is the unsigned char. The other form
		// indexes by the low byte of b and has to mask.
		a = a << 8 ^ msb[(a >> 24) ^ (unsigned char)*p];
		b = b >> 8 ^ lsb[(b ^ (unsigned char)*p) & 0xff];
	}
	EXPECT_EQ(~a, 0xFC891918u); // CRC-32/BZIP2
	EXPECT_EQ(~b, 0xCBF43926u); // CRC-32 as gzip has it
	free(msb);
}

TEST(Bunzip, RoundTripEveryLevel)
{
	// 350 kB: two blocks at -1, one from -4 on.
	std::string data = mixed_data(350000);
	for (int level = 1; level <= 9; level++)
		expect_decodes_to(bzip2(data, "-" + std::to_string(level)), data, "level " + std::to_string(level));
}

TEST(Bunzip, RoundTripSmallAndSpecial)
{
	struct {
		const char *what;
		std::string data;
		const char *flags;
	} cases[] = {
		{"empty input", "", "-9"},
		{"one byte", "x", "-9"},
		{"one line", "hello, world\n", "-1"},
		{"one long run", std::string(1000000, 'a'), "-1"},
		{"random", pseudo_random(250000, 7), "-1"},
		{"every byte value", every_byte(256 * 300), "-2"},
	};
	for (auto &c : cases)
		expect_decodes_to(bzip2(c.data, c.flags), c.data, c.what);
	// 4 bytes of header, 6 of end-of-stream magic and 4 of CRC. BadInput depends on this layout
	// when it changes byte 13, the last of the CRC.
	EXPECT_EQ(bzip2("", "-9").size(), 14u);
}

TEST(Bunzip, ConcatenatedStreamsAndTrailingBytes)
{
	Scratch dir;
	std::string a = mixed_data(150000), b = "second stream\n", c = pseudo_random(5000, 3);
	dir.write("a", a);
	dir.write("b", b);
	dir.write("c", c);
	Options opt;
	opt.cwd = dir.path();
	// The third stream is empty and adds nothing to the expected output, but the decoder has to
	// pass through it to reach the fourth.
	Result r = run({"sh", "-c", "bzip2 -c -1 a > f && bzip2 -c -9 b >> f && bzip2 -c < /dev/null >> f && "
				    "bzip2 -c -3 c >> f"}, opt);
	ASSERT_EQ(r.status, 0) << r.err;
	std::string f = dir.read("f"), want = a + b + c;
	expect_decodes_to(f, want, "four streams");

	// bzip2 itself ignores what follows the last stream unless it is
	// another header.
	for (std::string tail : {std::string("trailing garbage\n"), std::string("BZh"), std::string(4, '\0'),
				 std::string("BZh0xxxxxxxxxx"), std::string("B")})
		expect_decodes_to(f + tail, want, "stream followed by " + std::to_string(tail.size()) + " bytes");
	// Unlike the tails above, this is a complete header, so the decoder enters a fifth stream and
	// finds the input at its end. The data of the first four must still have come out.
	Decoded d = decode(f + "BZh5", 4096);
	EXPECT_EQ(d.code, BZ_UNEXPECTED_EOF);
	EXPECT_TRUE(d.out == want);
}

TEST(Bunzip, BadInput)
{
	std::string text = "hello, world, hello, world\n";
	std::string one = bzip2(text, "-9"), empty = bzip2("", "-9");
	// Takes the string by value, so one and empty stay intact for the other cases. Offsets in one:
	// 3 is the level digit, 4 to 9 the block magic, 10 to 13 the block CRC, and the top bit of 14
	// the randomised flag.
	auto with = [](std::string s, size_t at, char c) { s[at] = c; return s; };
	struct {
		const char *what;
		std::string input;
		// What start_bunzip must return; when it is not 0, no read loop runs and code is ignored.
		int start;
		int code;
	} cases[] = {
		{"plain text", "this is not bzip2 data\n", BZ_NOT_BZIP_DATA, 0},
		{"level digit 0", with(one, 3, '0'), BZ_NOT_BZIP_DATA, 0},
		{"level digit :", with(one, 3, ':'), BZ_NOT_BZIP_DATA, 0},
		{"no h", with(one, 2, 'H'), BZ_NOT_BZIP_DATA, 0},
		{"no BZ", with(one, 0, 'b'), BZ_NOT_BZIP_DATA, 0},
		{"nothing", "", BZ_UNEXPECTED_EOF, 0},
		{"half a header", "BZ", BZ_UNEXPECTED_EOF, 0},
		{"header only", one.substr(0, 4), 0, BZ_UNEXPECTED_EOF},
		{"cut in the block magic", one.substr(0, 7), 0, BZ_UNEXPECTED_EOF},
		{"cut in the block", one.substr(0, one.size() / 2), 0, BZ_UNEXPECTED_EOF},
		{"cut in the stream CRC", one.substr(0, one.size() - 1), 0, BZ_UNEXPECTED_EOF},
		{"empty stream cut", empty.substr(0, 13), 0, BZ_UNEXPECTED_EOF},
		{"block CRC flipped", with(one, 12, one[12] ^ 0x10), 0, BZ_CRC_ERROR},
		{"stream CRC flipped", with(empty, 13, empty[13] ^ 1), 0, BZ_CRC_ERROR},
		{"second stream's CRC flipped", one + with(empty, 13, empty[13] ^ 1) + one, 0, BZ_CRC_ERROR},
		{"randomised block", with(one, 14, one[14] | 0x80), 0, BZ_OBSOLETE_INPUT},
		{"bad block magic", with(one, 4, '2'), 0, BZ_NOT_BZIP_DATA},
		{"random bytes after a header", "BZh9" + pseudo_random(1000, 1), 0, BZ_NOT_BZIP_DATA},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Decoded d = decode(c.input, 4096);
		EXPECT_EQ(d.started, c.start == 0);
		EXPECT_EQ(d.code, c.start ? c.start : c.code);
		EXPECT_TRUE(d.protocol);
	}

	// The same truncation through a descriptor.
	Scratch dir;
	// The stream CRC takes 32 bits and the padding at most 7, so dropping 5 bytes removes the
	// whole CRC and at least the last bit of the end magic.
	Decoded d = decode_file(dir.write("cut.bz2", one.substr(0, one.size() - 5)), 4096);
	EXPECT_EQ(d.code, BZ_UNEXPECTED_EOF);
}

// Every single-bit change of a stream either leaves the output intact (the
// padding bits at the end, a larger level digit) or ends with an error code, never wrong data
// reported as a good end.
TEST(Bunzip, EveryBitFlipIsCaught)
{
	std::string data = mixed_data(2000) + pseudo_random(1000, 9);
	std::string bz = bzip2(data, "-1");
	// Counts results by negated code, which the assertions in the loop limit to the known codes
	// before it is used as an index.
	int seen[8] = {};
	for (size_t i = 0; i < bz.size() * 8; i++) {
		std::string bad = bz;
		// Goes through each byte from its top bit, the order in which bzip2 packs bits: i = 10
		// flips 0x20 in byte 1.
		bad[i / 8] ^= (char)(0x80 >> i % 8);
		Decoded d = decode(bad, 4096);
		SCOPED_TRACE("bit " + std::to_string(i));
		ASSERT_TRUE(d.protocol);
		if (d.code == BZ_LAST_BLOCK) {
			ASSERT_TRUE(d.out == data); // the padding, or another level digit
		} else {
			ASSERT_TRUE(d.code == BZ_NOT_BZIP_DATA || d.code == BZ_UNEXPECTED_EOF || d.code == BZ_CRC_ERROR ||
				    d.code == BZ_DATA_ERROR || d.code == BZ_OBSOLETE_INPUT)
				<< d.code;
		}
		seen[-d.code]++;
	}
	// Shows that the flips reached both the checksum comparison and the checks on the block's
	// structure, and did not all fail earlier.
	EXPECT_GT(seen[-BZ_CRC_ERROR], 0);
	EXPECT_GT(seen[-BZ_DATA_ERROR], 0);
}

// Random block contents after valid block magic: always an error, and
// (under the sanitizer build) never a bad access.
TEST(Bunzip, RandomBlocks)
{
	for (uint32_t seed = 0; seed < 300; seed++) {
		// The seed sets both content and length, from 20 bytes up to 2113.
		std::string bz = std::string("BZh1" "1AY&SY") + pseudo_random(20 + seed * 7, seed);
		Decoded d = decode(bz, 4096);
		EXPECT_TRUE(d.started);
		// The error codes lie below BZ_LAST_BLOCK, so a good end fails here too.
		EXPECT_LT(d.code, BZ_LAST_BLOCK) << "seed " << seed;
	}
}
