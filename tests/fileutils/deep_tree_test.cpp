// Trees far deeper than the descriptors a process may hold, and whose full
// names are far longer than the system calls take: rm -r, chmod -R, cp -R
// and tar -c go through them whole.
#include <gtest/gtest.h>
#include "runner.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

constexpr int DEPTH = 5000;

// top/d/d/.../d (depth levels below top), a file f beside every 1000th d
// and one at the bottom.
void make_deep(const std::string &top, bool files = true)
{
	ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
	int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	for (int i = 0; i < DEPTH; i++) {
		if (files && (i % 1000 == 0 || i == DEPTH - 1)) {
			int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
			ASSERT_GE(f, 0);
			ASSERT_EQ(write(f, "x", 1), 1);
			close(f);
		}
		ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
		int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
		ASSERT_GE(next, 0);
		close(fd);
		fd = next;
	}
	close(fd);
}

// How many levels of d are below top, and the mode and contents of the
// deepest f.
struct depth_info {
	int levels = 0;
	unsigned f_mode = 0;
	std::string f_data;
};

depth_info measure(const std::string &top)
{
	depth_info info;
	int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return info;
	for (;;) {
		struct stat st;
		if (fstatat(fd, "f", &st, 0) == 0) {
			info.f_mode = st.st_mode & 07777;
			char buf[8] = {};
			int f = openat(fd, "f", O_RDONLY);
			if (f >= 0) {
				ssize_t n = read(f, buf, sizeof buf);
				info.f_data.assign(buf, n > 0 ? n : 0);
				close(f);
			}
		}
		int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
		close(fd);
		if (next < 0)
			break;
		fd = next;
		info.levels++;
	}
	return info;
}

Result limited(const std::string &limit, const std::vector<std::string> &args, const Scratch &dir)
{
	std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -n " + limit + " && exec \"$@\"", "sh"};
	argv.insert(argv.end(), args.begin(), args.end());
	Options o;
	o.cwd = dir.path();
	o.timeout_ms = 60000;
	return run(argv, o);
}

} // namespace

TEST(DeepTree, CopyChangeModeArchiveAndRemoveUnderAThousandDescriptors)
{
	Scratch dir;
	make_deep(dir / "top");
	Result r = limited("1024", {applet_link("cp"), "-R", "top", "copy"}, dir);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	depth_info c = measure(dir / "copy");
	EXPECT_EQ(c.levels, DEPTH);
	EXPECT_EQ(c.f_data, "x");

	r = limited("1024", {applet_link("chmod"), "-R", "600", "copy/d"}, dir);
	EXPECT_EQ(r.err.substr(0, 200), ""); // 600 takes the search right: only the operand changes
	r = limited("1024", {applet_link("chmod"), "-R", "go-rwx", "copy"}, dir);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(measure(dir / "copy").f_mode, 0600u);

	// directories only: every member is written without opening a file
	make_deep(dir / "dirs", false);
	r = limited("1024", {applet_link("tar"), "-cf", "dirs.tar", "dirs"}, dir);
	EXPECT_EQ(r.err.substr(0, 300), "");
	EXPECT_EQ(r.status, 0);
	r = run({"/bin/sh", "-c", "tar -tf dirs.tar | wc -l"}, Options{.cwd = dir.path()});
	EXPECT_EQ(r.out, std::to_string(DEPTH + 1) + "\n");

	for (const char *t : {"top", "copy", "dirs"}) {
		r = limited("1024", {applet_link("rm"), "-r", t}, dir);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		struct stat st;
		EXPECT_NE(lstat((dir / t).c_str(), &st), 0) << t;
	}
}

// A limit too small for even two directories at once is named once, and
// the walk stops there instead of failing on every level above.
TEST(DeepTree, TooFewDescriptorsAreNamedOnce)
{
	if (binary_is_mips())
		GTEST_SKIP() << "the emulator needs descriptors of its own";
	Scratch dir;
	make_deep(dir / "top");
	// a handful is enough at any depth
	Result r = limited("8", {applet_link("cp"), "-R", "top", "copy"}, dir);
	EXPECT_EQ(r.err.substr(0, 300), "");
	EXPECT_EQ(measure(dir / "copy").levels, DEPTH);
	r = limited("6", {applet_link("rm"), "-r", "copy"}, dir);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	r = limited("4", {applet_link("rm"), "-r", "top"}, dir);
	EXPECT_EQ(r.err, "rm: cannot remove 'top/d': " + std::string(strerror(EMFILE)) + "\n");
	EXPECT_EQ(r.status, 1);
	r = limited("4", {applet_link("chmod"), "-R", "700", "top"}, dir);
	EXPECT_EQ(r.err, "chmod: top/d: " + std::string(strerror(EMFILE)) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(measure(dir / "top").levels, DEPTH);
}
