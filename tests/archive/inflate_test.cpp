// The gzip decoder against streams made on the spot by gzip, pigz,
// libdeflate and python's zlib, and against broken streams made by hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"
#include "unit.h"

using namespace tc_run;

namespace {

// Text, runs and incompressible stretches, so that every block kind and
// long and short matches appear.
std::string mixed_data(size_t size)
{
	std::string s;
	uint32_t seed = 7;
	for (int round = 0; s.size() < size; round++) {
		s += "The quick brown fox jumps over the lazy dog, round " + std::to_string(round) + ".\n";
		s += std::string(round % 300, "ab\0\xff"[round % 4]);
		for (int i = 0; i < 3000; i++) {
			seed = seed * 1103515245 + 12345;
			s += (char)(seed >> 23);
		}
		s += s.substr(s.size() / 3, 700);
	}
	s.resize(size);
	return s;
}

std::string shell_output(const std::string &script, const std::string &input)
{
	Options opt;
	opt.input = input;
	Result r = run({"sh", "-c", script}, opt);
	EXPECT_EQ(r.status, 0) << script << ": " << r.err;
	return r.out;
}

struct Inflated {
	std::string out;
	int result = 0;
};

// Runs the decoder over the bytes in memory, collecting its output through
// a temporary file.
Inflated inflate(const std::string &gz)
{
	Inflated r;
	char path[] = "/tmp/inflate-test-XXXXXX";
	int fd = mkstemp(path);
	unlink(path);
	r.result = inflate_gunzip_mem((const unsigned char *)gz.data(), gz.size(), fd);
	off_t size = lseek(fd, 0, SEEK_CUR);
	r.out.resize(size);
	pread(fd, r.out.data(), size, 0);
	close(fd);
	return r;
}

uint32_t crc32_of(const std::string &s)
{
	uint32_t table[256];
	crc32_filltable(table, 0);
	uint32_t crc = 0xffffffff;
	for (unsigned char c : s)
		crc = table[(crc ^ c) & 0xff] ^ crc >> 8;
	return ~crc;
}

// Deflate bits, least significant first; Huffman codes most significant
// bit first, as RFC 1951 sends them.
struct bit_writer {
	std::string bytes;
	unsigned nbits = 0;
	void bit(unsigned b)
	{
		if (nbits % 8 == 0)
			bytes += '\0';
		bytes.back() |= (char)((b & 1) << (nbits % 8));
		nbits++;
	}
	void value(unsigned v, unsigned n) // extra bits and header fields
	{
		for (unsigned i = 0; i < n; i++)
			bit(v >> i);
	}
	void code(unsigned c, unsigned n)
	{
		for (unsigned i = n; i-- > 0;)
			bit(c >> i);
	}
};

std::string le32(uint32_t v)
{
	std::string s;
	for (int i = 0; i < 4; i++)
		s += (char)(v >> (8 * i));
	return s;
}

const std::string plain_header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

std::string member(const std::string &deflate, const std::string &data)
{
	return plain_header + deflate + le32(crc32_of(data)) + le32(data.size());
}

} // namespace

struct Inflate : LibTest {};

TEST_F(Inflate, WhatTheCompressorsWrite)
{
	std::string data = mixed_data(300000);
	std::vector<std::string> makers = {"gzip -1 -c", "gzip -9 -c", "gzip -c -n"};
	if (have_program("pigz"))
		makers.push_back("pigz -c -p 2");
	if (have_program("libdeflate-gzip")) {
		makers.push_back("libdeflate-gzip -1 -c");
		makers.push_back("libdeflate-gzip -12 -c");
	}
	// stored blocks, and a member with every optional header part
	makers.push_back("python3 -c \"import sys, zlib; c = zlib.compressobj(0, wbits=31); "
			 "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())\"");
	makers.push_back("python3 -c \"import sys, zlib, struct\n"
			 "d = sys.stdin.buffer.read(); c = zlib.compressobj(6, wbits=-15)\n"
			 "h = b'\\x1f\\x8b\\x08\\x1e' + bytes(6) + struct.pack('<H', 5) + b'extra' + b'name\\0' + b'comment\\0'\n"
			 "h += struct.pack('<H', zlib.crc32(h) & 0xffff)\n"
			 "sys.stdout.buffer.write(h + c.compress(d) + c.flush() + struct.pack('<II', zlib.crc32(d), len(d)))\"");
	for (const auto &make : makers) {
		SCOPED_TRACE(make);
		for (const std::string &input : {data, std::string(), std::string("hello\n"), std::string(100000, 'z')}) {
			Inflated r = inflate(shell_output(make, input));
			EXPECT_EQ(r.result, 0);
			EXPECT_TRUE(r.out == input) << "sizes " << r.out.size() << " " << input.size();
		}
	}
	// several members in a row
	std::string gz = shell_output("gzip -c", "one\n") + shell_output("gzip -9 -c", data) +
			 shell_output("gzip -c", "");
	Inflated r = inflate(gz);
	EXPECT_EQ(r.result, 0);
	EXPECT_TRUE(r.out == "one\n" + data);
}

// Every length and alignment, in one call or split in two, gives the CRC
// that one byte at a time gives (long runs take another path on CPUs that
// multiply without carries).
TEST_F(Inflate, CrcOfAnyPiece)
{
	static uint32_t table[16][256];
	gzip_crc_init(table);
	std::string data = mixed_data(5000);
	for (size_t len = 0; len < 1200; len += len < 300 ? 1 : 37) {
		for (size_t at : {0, 1, 7, 13}) {
			std::string piece = data.substr(at, len);
			const unsigned char *p = (const unsigned char *)data.data() + at;
			ASSERT_EQ(~gzip_crc_update(table, 0xffffffff, p, len), crc32_of(piece)) << len << " at " << at;
			uint32_t half = gzip_crc_update(table, 0xffffffff, p, len / 3);
			ASSERT_EQ(~gzip_crc_update(table, half, p + len / 3, len - len / 3), crc32_of(piece)) << len;
		}
	}
}

// A dynamic block whose only distance code length is zero is valid: it
// holds no matches.
TEST_F(Inflate, DynamicBlockWithoutDistances)
{
	bit_writer w;
	w.value(1, 1); // last block
	w.value(2, 2); // dynamic
	w.value(0, 5); // 257 literal/length codes
	w.value(0, 5); // 1 distance code
	w.value(14, 4); // 18 code length code lengths
	// order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18 gets 1 bit, 0 and 1 get 2
	const unsigned lens[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	for (unsigned l : lens)
		w.value(l, 3);
	// codes: 18 -> 0, 0 -> 10, 1 -> 11
	w.code(0, 1), w.value(97 - 11, 7);  // 97 zeros
	w.code(3, 2);                       // 'a' has length 1
	w.code(0, 1), w.value(138 - 11, 7); // 138 zeros
	w.code(0, 1), w.value(20 - 11, 7);  // 20 zeros
	w.code(3, 2);                       // end of block has length 1
	w.code(2, 2);                       // the one distance length is 0
	// 'a' is code 0, end of block code 1
	w.code(0, 1), w.code(0, 1), w.code(1, 1);
	Inflated r = inflate(member(w.bytes, "aa"));
	EXPECT_EQ(r.result, 0);
	EXPECT_EQ(r.out, "aa");
}

TEST_F(Inflate, TrailerMismatchKeepsTheData)
{
	std::string data = mixed_data(100000);
	std::string gz = shell_output("gzip -c", data);
	struct {
		size_t from_end;
		const char *message;
	} cases[] = {{8, "lib: crc error\n"}, {4, "lib: incorrect length\n"}};
	for (auto c : cases) {
		std::string bad = gz;
		bad[bad.size() - c.from_end] ^= 0x40;
		testing::internal::CaptureStderr();
		Inflated r = inflate(bad);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
		EXPECT_EQ(r.result, -1);
		EXPECT_TRUE(r.out == data);
	}
}

TEST_F(Inflate, BrokenStreamsEndWithTheirMessage)
{
	bit_writer too_far; // a match before any byte was produced
	too_far.value(1, 1), too_far.value(1, 2);
	too_far.code(1, 7), too_far.code(0, 5), too_far.code(0, 7);
	struct {
		const char *what;
		std::string gz;
		const char *message;
	} cases[] = {
		{"bad block type", plain_header + "\x07" + std::string(8, '\0'), "lib: bad block type 3\n"},
		{"stored length", plain_header + std::string("\x01\x05\x00\x00\x00", 5) + "hello",
		 "lib: inflate error 1\n"},
		{"distance too far", plain_header + too_far.bytes + std::string(8, '\0'), "lib: inflate_codes error 2\n"},
		{"method", "\x1f\x8b\x07" + std::string(20, '\0'), "lib: unknown compression method 7\n"},
		{"no deflate data", plain_header, "lib: unexpected end of file\n"},
		{"no trailer", plain_header + std::string("\x03\x00", 2), "lib: unexpected end of file\n"},
		{"half a trailer", plain_header + std::string("\x03\x00\x00\x00", 4), "lib: unexpected end of file\n"},
		{"short header", std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03name", 14),
		 "lib: unexpected end of file\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EXIT(inflate(c.gz), testing::ExitedWithCode(1), exact(c.message));
	}
}

// Cut anywhere, or overwritten with random bytes, a stream ends in bounded
// time with a failure; it never succeeds, crashes or hangs.
TEST_F(Inflate, TruncatedAndRandomInputFails)
{
	std::string gz = shell_output("gzip -6 -c", mixed_data(40000));
	std::vector<std::string> inputs;
	for (size_t cut = 1; cut < gz.size(); cut += gz.size() / 37 + 1)
		inputs.push_back(gz.substr(0, cut));
	inputs.push_back(gz.substr(0, gz.size() - 1));
	uint32_t seed = 1;
	for (int i = 0; i < 40; i++) {
		std::string bad = plain_header;
		for (int k = 0; k < 300 + i * 50; k++) {
			seed = seed * 1103515245 + 12345;
			bad += (char)(seed >> 23);
		}
		inputs.push_back(bad);
	}
	for (size_t i = 0; i < inputs.size(); i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			alarm(20);
			int devnull = open("/dev/null", O_WRONLY);
			dup2(devnull, 2);
			_exit(inflate_gunzip_mem((const unsigned char *)inputs[i].data(), inputs[i].size(), devnull) ? 3 : 0);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "input " << i << " status " << status;
	}
}

// Read one byte at a time (the writer waits until each byte has been taken),
// the bytes left in the bit buffer at the end of a block or member lie in
// the previous read: giving them back must reach into the kept bytes, also
// after a read that found the end of the input.
struct Trickled {
	int status;
	std::string out, err;
};

Trickled trickle(const std::string &gz)
{
	int p[2], e[2];
	EXPECT_EQ(pipe(p), 0);
	EXPECT_EQ(pipe(e), 0);
	char path[] = "/tmp/inflate-test-XXXXXX";
	int out = mkstemp(path);
	unlink(path);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[1]);
		dup2(e[1], 2);
		unsigned char magic[2];
		if (read(p[0], magic, 1) != 1 || read(p[0], magic + 1, 1) != 1)
			_exit(4);
		check_header_gzip_or_die(p[0]);
		_exit(inflate_gunzip(p[0], out) ? 3 : 0);
	}
	close(e[1]);
	signal(SIGPIPE, SIG_IGN);
	for (size_t i = 0; i < gz.size(); i++) {
		if (write(p[1], &gz[i], 1) != 1)
			break;
		int queued = 1;
		for (int wait = 0; wait < 20000 && queued > 0; wait++) {
			ioctl(p[0], FIONREAD, &queued);
			if (queued > 0)
				usleep(50);
		}
	}
	close(p[1]);
	close(p[0]);
	Trickled r;
	char buf[512];
	for (ssize_t n; (n = read(e[0], buf, sizeof(buf))) > 0;)
		r.err.append(buf, n);
	close(e[0]);
	EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
	signal(SIGPIPE, SIG_DFL);
	r.out.resize(lseek(out, 0, SEEK_END));
	pread(out, r.out.data(), r.out.size(), 0);
	close(out);
	return r;
}

TEST_F(Inflate, OneByteReads)
{
	std::string data = mixed_data(3000);
	std::string gz = shell_output("python3 -c \"import sys, zlib; c = zlib.compressobj(0, wbits=31); "
				      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()[:700]) + c.flush())\"", data) +
			 shell_output("gzip -c", data) + shell_output("gzip -c", "x");
	std::string want = data.substr(0, 700) + data + "x";
	Trickled r = trickle(gz);
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
	EXPECT_TRUE(r.out == want) << "sizes " << r.out.size() << " " << want.size();
	// An empty stored block, then a fixed block cut after one literal:
	// the stored block's length is given back from the kept bytes after
	// the end of the input has been seen.
	r = trickle(plain_header + std::string("\x00\x00\x00\xff\xff\x2a", 6));
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
	EXPECT_EQ(r.err, "lib: unexpected end of file\n");
	EXPECT_EQ(r.out, "p");
}
