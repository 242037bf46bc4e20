// Paths, modes, directory creation, tree walks, copies and removals,
// called in-process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <algorithm>
#include <string>
#include <vector>
#include "unit.h"
#include "runner.h"

using namespace tc_run;

namespace {

using FileTree = LibTest;

// Takes over a string the library allocated with malloc: copies it, then frees it, so the checks
// below can compare results without leaking. A null result becomes "(null)", because building a
// std::string from a null pointer is undefined.
std::string owned(char *s)
{
	std::string r = s ? s : "(null)";
	free(s);
	return r;
}

TEST_F(FileTree, PathHelpers)
{
	EXPECT_EQ(owned(concat_path_file("dir/", "/x")), "dir/x");
	EXPECT_EQ(owned(concat_path_file("", "x")), "/x");
	EXPECT_EQ(owned(concat_path_file(nullptr, "x")), "/x");
	EXPECT_EQ(owned(concat_path_file("a", "b")), "a/b");
	// Null here means the entry is to be skipped. Only the exact names "." and ".." count, so
	// "..." is joined like an ordinary name. The pointers are compared directly since there is
	// nothing to free.
	EXPECT_EQ(concat_subpath_file("a", "."), nullptr);
	EXPECT_EQ(concat_subpath_file("a", ".."), nullptr);
	EXPECT_EQ(owned(concat_subpath_file("a", "...")), "a/...");

	struct {
		const char *in, *last, *left;
	} cases[] = {
		{"a/b//", "b", "a/b"}, {"///", "/", "/"}, {"", "", ""},   {"x", "x", "x"},
		{"/x", "x", "/x"},     {"a/", "a", "a"},  {"/a/b", "b", "/a/b"},
	};
	// The function cuts trailing slashes in place, so each case needs a writable, terminated copy.
	// Both the returned component and what is left in the buffer are checked: "a/b//" gives "b"
	// and leaves "a/b", while "///" keeps one slash for both.
	for (const auto &c : cases) {
		std::string buf = c.in;
		std::vector<char> v(buf.begin(), buf.end());
		v.push_back('\0');
		EXPECT_STREQ(tc_get_last_path_component(v.data()), c.last) << c.in;
		EXPECT_STREQ(v.data(), c.left) << c.in;
	}

	struct {
		const char *in, *out;
	} simple[] = {
		{"/a/./b/../c/", "/a/c"}, {"/..", "/"}, {"/", "/"}, {"//a//b", "/a/b"},
		{"/a/b/../../..", "/"},   {"/a/..b", "/a/..b"},
	};
	for (const auto &c : simple)
		EXPECT_EQ(owned(tc_simplify_path(c.in)), c.out) << c.in;
	char *cwd = getcwd(nullptr, 0);
	// A relative path is taken from the current directory: "x/./y/.." drops the ".", then ".."
	// removes "y", which leaves the directory plus "/x".
	EXPECT_EQ(owned(tc_simplify_path("x/./y/..")), std::string(cwd) + "/x");
	free(cwd);
}

TEST_F(FileTree, ParseMode)
{
	// A clause without u, g, o or a leaves alone the bits set in the umask, so the mask is fixed
	// for the table. With 022, "-w" takes only the owner's write bit (0666 to 0466), and "+x" sets
	// all three execute bits (0600 to 0711).
	mode_t mask = umask(022);
	// Clauses apply from left to right, each to the result of the one before. "o=u,g-r" on 0640
	// first gives 0646, then 0606; "u+x+w-r" on 0400 goes through 0500 and 0700 to 0300. "X" acts
	// only on a directory or where an execute bit is already set.
	struct {
		const char *text;
		mode_t before;
		int ok;
		mode_t after;
	} cases[] = {
		{"u+x,go=r", 0644, 1, 0744}, {"=", 0755, 1, 0},          {"u", 0644, 0, 0644},
		{"g=u", 0750, 1, 0770},      {"8", 0644, 0, 0644},       {"0755x", 0644, 0, 0644},
		{"0755", 0, 1, 0755},        {"7777", 0, 1, 07777},      {"17777", 0, 0, 0},
		{"", 0640, 0, 0640},         {"a-w", 0666, 1, 0444},     {"-w", 0666, 1, 0466},
		{"+x", 0600, 1, 0711},       {"u+s,g+s", 0755, 1, 06755}, {"+t", 0755, 1, 01755},
		{"a+X", 0644, 1, 0644},      {"a+X", 0744, 1, 0755},     {"a+X", S_IFDIR | 0600, 1, S_IFDIR | 0711},
		{"u+x+w-r", 0400, 1, 0300},  {"u+x,", 0600, 0, 0600},    {"u+q", 0600, 0, 0600},
		{"o=u,g-r", 0640, 1, 0606},  {"ug=rw,o=", 0777, 1, 0660}, {"x", 0600, 0, 0600},
		{"o+t", 0755, 1, 01755},     {"o=", 01777, 1, 0770},     {"o-t", 01777, 1, 0777},
		{"a+X", S_IFBLK | 0600, 1, S_IFBLK | 0600}, {"a+X", S_IFSOCK | 0600, 1, S_IFSOCK | 0600},
		{"u+x,,g+x", 0600, 0, 0600}, {",u+x", 0600, 0, 0600},
	};
	for (const auto &c : cases) {
		mode_t m = c.before;
		EXPECT_EQ(tc_parse_mode(c.text, &m), c.ok) << c.text;
		// Checked for failures too: a rejected text must leave the mode as it was, even when an
		// earlier clause was valid, as in "u+x," on 0600.
		EXPECT_EQ(m, c.after) << c.text << std::oct << " got " << m;
	}
	// The umask belongs to the whole process, which later tests share.
	umask(mask);
}

// The ls form of a mode agrees with coreutils' stat on real files.
TEST_F(FileTree, ModeStringAgreesWithCoreutils)
{
	Scratch dir;
	std::string f = dir.write("f", "");
	mkdir((dir / "d").c_str(), 0755);
	mkfifo((dir / "p").c_str(), 0644);
	symlink("f", (dir / "l").c_str());
	struct {
		std::string path;
		mode_t mode;
	} cases[] = {
		{f, 0644}, {f, 04755}, {f, 04644}, {f, 02750}, {f, 02740}, {f, 07777}, {f, 07000},
		{f, 0},    {dir / "d", 01777}, {dir / "d", 01776}, {dir / "p", 0600}, {dir / "l", 0},
	};
	for (const auto &c : cases) {
		// chmod follows symbolic links and would change "f" instead, so the link keeps its own
		// mode and the 0 in its row only labels a failure.
		if (c.path != dir / "l") {
			ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
		}
		struct stat st;
		// lstat looks at the link itself, as stat does without -L.
		ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
		Result r = run({"stat", "-c", "%A", c.path});
		EXPECT_EQ(std::string(tc_mode_string(st.st_mode)) + "\n", r.out) << std::oct << c.mode;
	}
	EXPECT_STREQ(tc_mode_string(S_IFSOCK | 0755), "srwxr-xr-x");
	EXPECT_STREQ(tc_mode_string(S_IFBLK | 0660), "brw-rw----");
	EXPECT_STREQ(tc_mode_string(S_IFCHR | 0620), "crw--w----");
	// Without file type bits the first character is "?".
	EXPECT_STREQ(tc_mode_string(0755), "?rwxr-xr-x");
}

TEST_F(FileTree, MakedevMatchesTheCLibrary)
{
	// Linux has 12 bits for the major and 20 for the minor number: 4095 and 1048575 are their
	// largest values. The minors 255 and 256 lie on either side of the point where the low eight
	// bits run out.
	unsigned pairs[][2] = {{0, 0}, {8, 1}, {4095, 1048575}, {259, 65536}, {1, 255}, {1, 256}};
	for (auto &p : pairs)
		EXPECT_EQ(tc_makedev(p[0], p[1]), (unsigned long long)makedev(p[0], p[1])) << p[0] << "," << p[1];
}

TEST_F(FileTree, MakeDirectory)
{
	Scratch dir;
	mode_t mask = umask(022);
	std::string p = dir / "a/b/c";
	std::vector<char> v(p.begin(), p.end());
	v.push_back('\0');
	EXPECT_EQ(tc_make_directory(v.data(), -1, FT_RECURSE), 0);
	EXPECT_EQ(std::string(v.data()), p); // restored
	EXPECT_TRUE(is_directory(p.c_str(), 1, nullptr));
	// With FT_RECURSE a directory that already exists is a success.
	EXPECT_EQ(tc_make_directory(v.data(), -1, FT_RECURSE), 0);

	// parents get the umask's mode, the last the mode asked for
	std::string q = dir / "x//y/";
	std::vector<char> w(q.begin(), q.end());
	w.push_back('\0');
	EXPECT_EQ(tc_make_directory(w.data(), 0700, FT_RECURSE), 0);
	struct stat st;
	ASSERT_EQ(stat((dir / "x").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	ASSERT_EQ(stat((dir / "x/y").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	// umask returns the mask it replaces, so this shows that the calls above left it at 022.
	EXPECT_EQ(umask(022), 022u);

	// without parents: an existing directory is an error
	testing::internal::CaptureStderr();
	EXPECT_EQ(tc_make_directory(v.data(), -1, 0), -1);
	std::string f = dir.write("file", "");
	std::string under = f + "/sub";
	std::vector<char> u(under.begin(), under.end());
	u.push_back('\0');
	// A parent that is a regular file stops the recursion. The message names that parent with its
	// slash, not the whole path.
	EXPECT_EQ(tc_make_directory(u.data(), -1, FT_RECURSE), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "lib: cannot create directory '" + p + "': " + sys(EEXIST) + "\n" +
		  "lib: cannot create directory '" + f + "/': " + sys(EEXIST) + "\n");
	umask(mask);
}

struct Visit {
	std::vector<std::string> seen;
	// Number of leading characters cut from each path, so that the entries do not depend on the
	// scratch directory's name.
	size_t prefix;
};

int visit_file(const char *path, struct stat *, void *data, int depth)
{
	auto *v = (Visit *)data;
	v->seen.push_back("f" + std::to_string(depth) + ":" + std::string(path + v->prefix));
	return 1;
}

int visit_dir(const char *path, struct stat *, void *data, int depth)
{
	auto *v = (Visit *)data;
	v->seen.push_back("d" + std::to_string(depth) + ":" + std::string(path + v->prefix));
	// A result of 2 asks the walk not to enter this directory, and 1 lets it go on.
	return strstr(path, "skip") ? 2 : 1;
}

TEST_F(FileTree, RecursiveActionOrderAndSkips)
{
	Scratch dir;
	mkdir((dir / "t").c_str(), 0755);
	mkdir((dir / "t/sub").c_str(), 0755);
	mkdir((dir / "t/skip").c_str(), 0755);
	dir.write("t/sub/x", "");
	dir.write("t/skip/y", "");
	// A link to its own parent's parent: followed, it would lead the walk round in circles. It has
	// to show up as a plain file at depth 2.
	symlink("..", (dir / "t/sub/up").c_str());
	std::string top = dir / "t";
	auto walk = [&](unsigned flags) {
		Visit v{{}, dir.path().size() + 1};
		int r = recursive_action(top.c_str(), flags, visit_file, visit_dir, &v, 0);
		EXPECT_EQ(r, 1);
		// Directory entries come in no fixed order, so the lists are compared sorted.
		std::sort(v.seen.begin(), v.seen.end());
		return v.seen;
	};
	std::vector<std::string> want = {"d0:t", "d1:t/skip", "d1:t/sub", "f2:t/sub/up", "f2:t/sub/x"};
	EXPECT_EQ(walk(WALK_RECURSE), want);
	// after the contents, the directory action cannot skip them
	want.push_back("f2:t/skip/y");
	std::sort(want.begin(), want.end());
	EXPECT_EQ(walk(WALK_RECURSE | WALK_DIRS_LAST), want);
	EXPECT_EQ(walk(0), std::vector<std::string>{"d0:t"});

	// with DIRS_LAST the directory comes after everything in it
	Visit v{{}, dir.path().size() + 1};
	// Left unsorted this time, because the position of the top directory is what counts.
	recursive_action(top.c_str(), WALK_RECURSE | WALK_DIRS_LAST, visit_file, visit_dir, &v, 0);
	EXPECT_EQ(v.seen.back(), "d0:t");

	testing::internal::CaptureStderr();
	EXPECT_EQ(recursive_action((dir / "none").c_str(), 0, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "lib: " + (dir / "none") + ": " + sys(ENOENT) + "\n");
}

TEST_F(FileTree, RemoveFile)
{
	Scratch dir;
	testing::internal::CaptureStderr();
	EXPECT_EQ(remove_file((dir / "none").c_str(), FT_FORCE), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	testing::internal::CaptureStderr();
	EXPECT_EQ(remove_file((dir / "none").c_str(), 0), -1);
	mkdir((dir / "d").c_str(), 0755);
	// FT_FORCE silences a missing file but does not stand in for FT_RECURSE.
	EXPECT_EQ(remove_file((dir / "d").c_str(), FT_FORCE), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "lib: cannot remove '" + (dir / "none") + "': " + sys(ENOENT) + "\n" + "lib: " + (dir / "d") +
			  ": is a directory\n");

	// a link inside the tree is removed, not followed
	Scratch outside;
	outside.write("keep", "data");
	dir.write("d/f", "");
	mkdir((dir / "d/e").c_str(), 0755);
	symlink(outside.path().c_str(), (dir / "d/e/link").c_str());
	EXPECT_EQ(remove_file((dir / "d").c_str(), FT_RECURSE), 0);
	EXPECT_FALSE(is_directory((dir / "d").c_str(), 0, nullptr));
	EXPECT_EQ(outside.read("keep"), "data");
}

TEST_F(FileTree, CopyFileRefusesTheSameFile)
{
	Scratch dir;
	std::string a = dir.write("a", "text");
	// A second name for the same inode: comparing paths would not notice it, and FT_FORCE must not
	// get past the check.
	ASSERT_EQ(link(a.c_str(), (dir / "b").c_str()), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(copy_file(a.c_str(), a.c_str(), 0), -1);
	EXPECT_EQ(copy_file(a.c_str(), (dir / "b").c_str(), FT_FORCE), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "lib: '" + a + "' and '" + a + "' are the same file\n" + "lib: '" + a + "' and '" + (dir / "b") +
			  "' are the same file\n");
	// Truncating the target before the check would have emptied the source as well.
	EXPECT_EQ(dir.read("a"), "text");
}

TEST_F(FileTree, CopyFileKindsAndPreserve)
{
	Scratch dir;
	std::string src = dir / "src";
	mkdir(src.c_str(), 0750);
	dir.write("src/f", "payload", 0640);
	symlink("f", (dir / "src/l").c_str());
	mkfifo((dir / "src/p").c_str(), 0600);
	// Access time first, then modification time. Both lie in the past, so a copy that merely got
	// the current time would not match, and the 7 nanoseconds show that fractions of a second are
	// kept.
	struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
	utimensat(AT_FDCWD, (dir / "src/f").c_str(), times, AT_SYMLINK_NOFOLLOW);

	EXPECT_EQ(copy_file(src.c_str(), (dir / "dst").c_str(), FT_RECURSE | FT_PRESERVE), 0);
	struct stat st;
	ASSERT_EQ(stat((dir / "dst/f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
	EXPECT_EQ(st.st_mtim.tv_nsec, 7);
	EXPECT_EQ(dir.read("dst/f"), "payload");
	ASSERT_EQ(lstat((dir / "dst/l").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(lstat((dir / "dst/p").c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0750u);

	// hard and symbolic links instead of copies
	EXPECT_EQ(copy_file((dir / "src/f").c_str(), (dir / "hard").c_str(), FT_HARDLINK), 0);
	struct stat a, b;
	stat((dir / "src/f").c_str(), &a);
	stat((dir / "hard").c_str(), &b);
	EXPECT_EQ(a.st_ino, b.st_ino);
	EXPECT_EQ(copy_file("missing-target", (dir / "soft").c_str(), FT_SOFTLINK), 0);
	char buf[64] = {};
	// The target does not exist, yet the link is made; 14 is the length of "missing-target".
	EXPECT_EQ(readlink((dir / "soft").c_str(), buf, sizeof buf - 1), 14);

	testing::internal::CaptureStderr();
	EXPECT_EQ(copy_file(src.c_str(), (dir / "x").c_str(), 0), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "lib: omitting directory '" + src + "'\n");
}

TEST_F(FileTree, CopyFileIntoItselfIsRefused)
{
	Scratch dir;
	std::string a = dir / "a";
	mkdir(a.c_str(), 0755);
	mkdir((dir / "a/b").c_str(), 0755);
	dir.write("a/f", "x");
	testing::internal::CaptureStderr();
	EXPECT_EQ(copy_file(a.c_str(), (dir / "a/b/c").c_str(), FT_RECURSE), -1);
	// Here the target is an existing directory within the source, where the line above names one
	// still to be made. Both have to be refused before anything is created, hence the checks for
	// "a/b/c" and "a/b/b" below.
	EXPECT_EQ(copy_file(a.c_str(), (dir / "a/b").c_str(), FT_RECURSE), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "lib: cannot copy a directory, '" + a + "', into itself, '" + (dir / "a/b/c") + "'\n" +
			  "lib: cannot copy a directory, '" + a + "', into itself, '" + (dir / "a/b") + "'\n");
	EXPECT_FALSE(is_directory((dir / "a/b/c").c_str(), 0, nullptr));
	EXPECT_FALSE(is_directory((dir / "a/b/b").c_str(), 0, nullptr));
}

} // namespace
