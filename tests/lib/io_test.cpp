// Reads, writes, whole-file and line readers, links and descriptor copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <string>
#include <vector>
#include "unit.h"
#include "runner.h"


using namespace tc_run;

namespace {

using Io = LibTest;


// A pipe whose writer has delivered the text and is closed.
int pipe_with(const std::string &text)
{
	// The whole text is written before anyone reads, so it must fit in the pipe's buffer or the
	// write would block for good. The caller owns the returned read end.
	int fds[2];
	if (pipe(fds))
		abort();
	if (write(fds[1], text.data(), text.size()) != (ssize_t)text.size())
		abort();
	// With the only write end closed, a reader gets the text and then end of file instead of
	// waiting for more.
	close(fds[1]);
	return fds[0];
}

TEST_F(Io, FullReadCollectsChunksUntilEndOfFile)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(fds[0]);
		if (write(fds[1], "abc", 3) != 3)
			_exit(1);
		// Two separate deliveries: the second once the reader has taken
		// the first out of the pipe.
		int queued = 1;
		// FIONREAD gives the bytes still unread in the pipe, so 0 means the parent has taken
		// "abc". The wait is bounded at 10000 naps of 1 ms, about ten seconds, after which the
		// child exits with 1 and the status check below fails.
		for (int i = 0; i < 10000 && queued; i++) {
			if (ioctl(fds[1], FIONREAD, &queued) != 0)
				_exit(1);
			if (queued)
				usleep(1000);
		}
		if (queued)
			_exit(1);
		if (write(fds[1], "defg", 4) != 4)
			_exit(1);
		// _exit skips the exit handlers and stdio buffers inherited from the test process.
		_exit(0);
	}
	// The parent's own copy of the write end has to go before full_read, or the end of file after
	// "defg" would never arrive.
	close(fds[1]);
	char buf[10];
	// Ten bytes are asked for and 3 + 4 come, so the call must go on after the first short read
	// and stop only at end of file.
	EXPECT_EQ(full_read(fds[0], buf, sizeof(buf)), 7);
	EXPECT_EQ(std::string(buf, 7), "abcdefg");
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(status, 0);
}

TEST_F(Io, FullReadAndWriteEdges)
{
	char buf[4];
	int fd = pipe_with("xy");
	// A count of 0 takes nothing out of the pipe: the next call still gets both bytes.
	EXPECT_EQ(full_read(fd, buf, 0), 0);
	EXPECT_EQ(full_read(fd, buf, 4), 2);
	EXPECT_EQ(full_read(fd, buf, 4), 0);
	close(fd);

	int wr = open("/dev/null", O_WRONLY);
	errno = 0;
	EXPECT_LT(full_read(wr, buf, 4), 0);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(full_write(wr, "abc", 3), 3);
	EXPECT_EQ(full_write(wr, "abc", 0), 0);
	close(wr);

	// Each write to /dev/full fails with ENOSPC.
	int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	EXPECT_LT(full_write(full, "abc", 3), 0);
	EXPECT_EQ(errno, ENOSPC);
	close(full);
}

TEST_F(Io, XreadDiesOnAShortRead)
{
	EXPECT_EXIT(
		{
			char buf[5];
			xread(pipe_with("ab"), buf, sizeof(buf));
		},
		::testing::ExitedWithCode(1), exact("lib: short read\n"));
	EXPECT_EXIT(xwrite(open("/dev/full", O_WRONLY), "abc", 3), ::testing::ExitedWithCode(1),
		    exact("lib: short write\n"));
	// The byte 0xff must come back as 255; sign-extended it would be -1.
	int fd = pipe_with("\xff!");
	EXPECT_EQ(xread_char(fd), 255);
	EXPECT_EQ(xread_char(fd), '!');
	EXPECT_EXIT(xread_char(fd), ::testing::ExitedWithCode(1), exact("lib: short read\n"));
	close(fd);
}

TEST_F(Io, XlseekNamesTheOffset)
{
	// A pipe cannot seek, so both calls fail with ESPIPE. The message carries the offset for
	// SEEK_SET but not for SEEK_CUR.
	int fd = pipe_with("");
	EXPECT_EXIT(xlseek(fd, 5, SEEK_SET), ::testing::ExitedWithCode(1),
		    exact("lib: lseek(5): " + sys(ESPIPE) + "\n"));
	EXPECT_EXIT(xlseek(fd, 5, SEEK_CUR), ::testing::ExitedWithCode(1),
		    exact("lib: lseek: " + sys(ESPIPE) + "\n"));
	close(fd);
}

TEST_F(Io, OpenReadClose)
{
	Scratch dir;
	std::string path = dir.write("f", "hello");
	char buf[16];
	EXPECT_EQ(open_read_close(path.c_str(), buf, sizeof(buf)), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	EXPECT_LT(open_read_close((dir / "missing").c_str(), buf, sizeof(buf)), 0);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	// The read fails on a write-only descriptor while the close after it succeeds.
	EXPECT_LT(read_close(open("/dev/null", O_WRONLY), buf, 1), 0);
	EXPECT_EQ(errno, EBADF) << "close keeps the read's errno";
}

TEST_F(Io, XmallocGetline)
{
	// A NUL ends a line just as a newline does, so "ab", NUL, "cd", newline gives two lines. That
	// string needs its explicit length of 6, since a plain literal would stop at the NUL.
	struct Case {
		std::string content;
		std::vector<std::string> lines;
	} const cases[] = {
		{"one\ntwo\n", {"one", "two"}},
		{"one\nlast", {"one", "last"}},
		{"", {}},
		{"\n\n", {"", ""}},
		{std::string("ab\0cd\n", 6), {"ab", "cd"}},
		{std::string(1000, 'x') + "\ny", {std::string(1000, 'x'), "y"}},
	};
	Scratch dir;
	for (const Case &c : cases) {
		FILE *f = fopen(dir.write("f", c.content).c_str(), "r");
		ASSERT_TRUE(f);
		std::vector<std::string> lines;
		while (char *line = xmalloc_getline(f)) {
			lines.push_back(line);
			free(line);
		}
		fclose(f);
		EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.content);
	}
}

TEST_F(Io, GetChunkWithoutLengthStopsOnlyAtNul)
{
	Scratch dir;
	FILE *f = fopen(dir.write("f", std::string("a\nb\0c", 5)).c_str(), "r");
	ASSERT_TRUE(f);
	char *chunk = tc_get_chunk_from_file(f, nullptr);
	// The newline did not end this chunk. Comparing four bytes by count takes in the NUL, where a
	// C string comparison would stop before it.
	EXPECT_EQ(std::string(chunk, 4), std::string("a\nb\0", 4));
	free(chunk);
	// Starting from -1 shows that the call itself stores the length, 1 here and 0 at end of file.
	int len = -1;
	chunk = tc_get_chunk_from_file(f, &len);
	EXPECT_STREQ(chunk, "c");
	EXPECT_EQ(len, 1);
	free(chunk);
	EXPECT_EQ(tc_get_chunk_from_file(f, &len), nullptr);
	EXPECT_EQ(len, 0);
	fclose(f);
}

TEST_F(Io, XmallocOpenReadClose)
{
	Scratch dir;
	std::string big(5000, 'z');
	std::string path = dir.write("f", big);
	// The size is a limit on the way in and the length read on the way out: 100000 becomes 5000.
	size_t size = 100000;
	char *buf = xmalloc_open_read_close(path.c_str(), &size);
	EXPECT_EQ(size, big.size());
	EXPECT_EQ(std::string(buf), big);
	free(buf);

	buf = xmalloc_open_read_close(path.c_str(), nullptr);
	EXPECT_EQ(std::string(buf), big);
	free(buf);

	// The limit must be greater than the file's length: 5000 for a file of 5000 bytes is already
	// too big.
	size = 5000;
	EXPECT_EXIT(xmalloc_open_read_close(path.c_str(), &size), ::testing::ExitedWithCode(1),
		    exact("lib: file '" + path + "' is too big\n"));
	EXPECT_EXIT(xmalloc_open_read_close((dir / "none").c_str(), nullptr), ::testing::ExitedWithCode(1),
		    exact("lib: can't open '" + dir / "none" + "': " + sys(ENOENT) + "\n"));
}

// /proc files report size 0 or refuse SEEK_END; their whole text still
// comes back, also when it is longer than 256 bytes.
TEST_F(Io, XmallocOpenReadCloseOnProcFiles)
{
	size_t size = 0x7fffffff;
	char *buf = xmalloc_open_read_close("/proc/self/status", &size);
	std::string text(buf);
	free(buf);
	EXPECT_EQ(text.size(), size);
	EXPECT_GT(text.size(), 256u);
	EXPECT_EQ(text.rfind("Name:", 0), 0u);
	EXPECT_NE(text.find("\nPid:"), std::string::npos);
	EXPECT_EQ(text.back(), '\n');

	// The arguments in cmdline are separated by NULs, so the string built here holds only the
	// first one, the program's path.
	buf = xmalloc_open_read_close("/proc/self/cmdline", nullptr);
	EXPECT_NE(std::string(buf).find("lib_tests"), std::string::npos) << buf;
	free(buf);
}

TEST_F(Io, Readlink)
{
	Scratch dir;
	std::string target(200, 't');
	ASSERT_EQ(symlink(target.c_str(), (dir / "l").c_str()), 0);
	ASSERT_EQ(symlink("x", (dir / "s").c_str()), 0);
	char *text = xmalloc_readlink_or_warn((dir / "l").c_str());
	EXPECT_EQ(std::string(text), target);
	free(text);
	text = xmalloc_readlink_or_warn((dir / "s").c_str());
	EXPECT_STREQ(text, "x");
	free(text);
	// exactly one buffer step long: the first read fills the buffer
	ASSERT_EQ(symlink(std::string(80, 'e').c_str(), (dir / "e").c_str()), 0);
	text = xmalloc_readlink_or_warn((dir / "e").c_str());
	EXPECT_EQ(std::string(text), std::string(80, 'e'));
	free(text);

	std::string missing = dir / "missing";
	// The exit status carries the result out of the child: 3 stands for a null return, which must
	// come with the warning but without ending the process.
	EXPECT_EXIT(_exit(xmalloc_readlink_or_warn(missing.c_str()) ? 0 : 3), ::testing::ExitedWithCode(3),
		    exact("lib: " + missing + ": " + sys(ENOENT) + "\n"));
}

TEST_F(Io, GetcwdGrowsPastPathMax)
{
	char *cwd = xrealloc_getcwd_or_warn(nullptr);
	char here[4096];
	ASSERT_TRUE(getcwd(here, sizeof(here)));
	EXPECT_STREQ(cwd, here);
	// The earlier buffer is handed back for reuse and the returned pointer replaces it, so one
	// free is enough.
	cwd = xrealloc_getcwd_or_warn(cwd);
	EXPECT_STREQ(cwd, here);
	free(cwd);

	Scratch dir;
	// 25 levels of 201 characters with the slash make 5025, past the 4096 of PATH_MAX. The tree is
	// entered one level at a time because no single call would take so long a path, and in a child
	// so that the test's own working directory stays put.
	std::string component(200, 'd');
	EXPECT_EXIT(
		{
			if (chdir(dir.path().c_str()))
				_exit(2);
			for (int i = 0; i < 25; i++)
				if (mkdir(component.c_str(), 0700) || chdir(component.c_str()))
					_exit(2);
			char *deep = xrealloc_getcwd_or_warn(nullptr);
			std::string expect = dir.path();
			for (int i = 0; i < 25; i++)
				expect += "/" + component;
			_exit(deep && deep == expect ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "^$");
	tc_run::run({"rm", "-rf", dir / component});
}

TEST_F(Io, CopyfdWithASize)
{
	Scratch dir;
	// The letters repeat every 26 bytes, so most skipped or repeated stretches show up in the
	// comparison.
	std::string data;
	for (int i = 0; i < 200000; i++)
		data += char('a' + i % 26);
	std::string src = dir.write("src", data);
	// Asking for 300000 of a 200000 byte file copies what there is and is no error.
	struct Case {
		off_t size;
		off_t copied;
	} const cases[] = {{70000, 70000}, {0, 0}, {200000, 200000}, {300000, 200000}};
	for (const Case &c : cases) {
		int in = open(src.c_str(), O_RDONLY);
		// O_TRUNC matters because the cases share one file: the 0 byte case follows the one of
		// 70000.
		int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		EXPECT_EQ(tc_copyfd_size(in, out, c.size), c.copied) << c.size;
		close(in);
		close(out);
		EXPECT_EQ(dir.read("dst"), data.substr(0, c.copied)) << c.size;
	}

	int in = open(src.c_str(), O_RDONLY);
	EXPECT_EQ(tc_copyfd_eof(in, -1), (off_t)data.size()) << "a negative destination discards";
	close(in);
	EXPECT_EQ(tc_copyfd_eof(-1, 1), -1);

	in = open(src.c_str(), O_RDONLY);
	tc_copyfd_exact_size(in, -1, 150000);
	EXPECT_EQ(lseek(in, 0, SEEK_CUR), 150000);
	// Only 200000 - 150000 = 50000 bytes are left, so 60000 cannot be met and the exact copy dies.
	EXPECT_EXIT(tc_copyfd_exact_size(in, -1, 60000), ::testing::ExitedWithCode(1),
		    exact("lib: short read\n"));
	close(in);
}

TEST_F(Io, CopyfdReportsReadAndWriteErrors)
{
	Scratch dir;
	std::string src = dir.write("src", "some data");
	int in = open(src.c_str(), O_RDONLY);
	int full = open("/dev/full", O_WRONLY);
	EXPECT_EXIT(_exit(tc_copyfd_eof(in, full) == -1 ? 3 : 0), ::testing::ExitedWithCode(3),
		    exact("lib: write error: " + sys(ENOSPC) + "\n"));
	lseek(in, 0, SEEK_SET); // the child above shares the offset
	// Were the offset still at the end of the file, this would stop at a short read before any
	// write.
	EXPECT_EXIT(tc_copyfd_exact_size(in, full, 9), ::testing::ExitedWithCode(1),
		    exact("lib: write error: " + sys(ENOSPC) + "\n"));
	// The descriptor is open for writing only, so as a source it fails with EBADF.
	EXPECT_EXIT(_exit(tc_copyfd_eof(full, -1) == -1 ? 3 : 0), ::testing::ExitedWithCode(3),
		    exact("lib: read error: " + sys(EBADF) + "\n"));
	close(in);
	close(full);
}

} // namespace
