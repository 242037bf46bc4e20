// mkdir, mkfifo and mknod, run as the built binary; modes are compared
// with coreutils' mkdir.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

// The expected texts are built from errno values at run time, so no system message is spelled out
// here.
std::string sys(int e) { return strerror(e); }

// Runs the applet (or any program) under the umask 022.
Result with_umask(const std::string &prog, const std::vector<std::string> &args, const Scratch &dir,
		  const std::string &mask = "022")
{
	// The shell takes the word after the script as $0, so "$@" starts at prog and its arguments
	// pass through unsplit. The umask changes in that shell alone, and exec makes the status
	// returned the program's own.
	std::vector<std::string> argv{"/bin/sh", "-c", "umask " + mask + "; exec \"$@\"", "sh", prog};
	argv.insert(argv.end(), args.begin(), args.end());
	Options o;
	o.cwd = dir.path();
	return run(argv, o);
}

// Gives one line per name, in the order asked for, such as "x drwx------". The status of stat is
// dropped, so a missing file shows only as a missing line in the comparison.
std::string modes(const Scratch &dir, const std::vector<std::string> &names)
{
	std::vector<std::string> argv{"stat", "-c", "%n %A"};
	argv.insert(argv.end(), names.begin(), names.end());
	Options o;
	o.cwd = dir.path();
	return run(argv, o).out;
}

} // namespace

TEST(Mkdir, ModesAgreeWithCoreutils)
{
	struct Case {
		std::vector<std::string> args;
		std::vector<std::string> made;
	} cases[] = {
		{{"d"}, {"d"}},
		{{"-m", "u=rwx,go="}, {"d"}},
		{{"-m", "0750", "-p"}, {"a/b/c", "a/b", "a"}},
		{{"-p", "-m", "g+w"}, {"a/b", "a"}},
	};
	for (const auto &c : cases) {
		// Separate directories let both programs create the same relative names, so the two stat
		// outputs can be compared as whole strings.
		Scratch ours, theirs;
		std::vector<std::string> args = c.args;
		// The first case already carries its operand. The others get made[0], the deepest
		// directory, so the third runs as -m 0750 -p a/b/c and the parents listed after it are
		// checked too.
		if (c.args[0] != "d")
			args.push_back(c.made[0]);
		Result r = with_umask(applet_link("mkdir"), args, ours);
		Result g = with_umask("/bin/mkdir", args, theirs);
		SCOPED_TRACE(args[0]);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.status, g.status);
		EXPECT_EQ(modes(ours, c.made), modes(theirs, c.made));
	}
	Scratch dir;
	with_umask(applet_link("mkdir"), {"-m", "u=rwx,go=", "x"}, dir);
	// This pins the result without coreutils: 0777 with group and others cleared is 0700.
	EXPECT_EQ(modes(dir, {"x"}), "x drwx------\n");
	// -m changes 0777 itself: the umask has no say in the bits it leaves
	with_umask(applet_link("mkdir"), {"-m", "+t", "y"}, dir);
	// Adding the sticky bit to 0777 gives 01777. Had the umask 022 been applied, group and others
	// would have lost their write bits.
	EXPECT_EQ(modes(dir, {"y"}), "y drwxrwxrwt\n");
}

TEST(Mkdir, MessagesAndStatuses)
{
	Scratch dir;
	mkdir((dir / "a").c_str(), 0755);
	dir.write("f", "");
	Options o;
	o.cwd = dir.path();
	// Two operands fail here, a because it exists and f/x because f is a regular file. The good
	// ones stand after each failure, so finding both b and c proves that the loop carries on.
	Result r = run_applet("mkdir", {"a", "b", "f/x", "c"}, o);
	EXPECT_EQ(r.err, "mkdir: cannot create directory 'a': " + sys(EEXIST) +
				 "\nmkdir: cannot create directory 'f/x': " + sys(ENOTDIR) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(run({"test", "-d", dir / "b", "-a", "-d", dir / "c"}).status, 0);

	// With -p a directory that already exists is no error, unlike the plain run above.
	r = run_applet("mkdir", {"-p", "a/x/y", "a"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	r = run_applet("mkdir", {"-m", "bad", "n"}, o);
	EXPECT_EQ(r.err, "mkdir: invalid mode 'bad'\n");
	EXPECT_EQ(r.status, 1);
	r = run_applet("mkdir", {}, o);
	EXPECT_NE(r.err.find("Usage: mkdir [OPTION] DIRECTORY..."), std::string::npos);
	EXPECT_EQ(r.status, 1);
}

TEST(Mkfifo, ModesAndMessages)
{
	Scratch dir;
	// The -m stands between the operands yet holds for both: p1 comes out as 0600 too, so it
	// cannot have been made before the option was read.
	Result r = with_umask(applet_link("mkfifo"), {"p1", "-m", "600", "p2"}, dir);
	EXPECT_EQ(r.status, 0);
	r = with_umask(applet_link("mkfifo"), {"-m", "a=rw", "p3"}, dir);
	r = with_umask(applet_link("mkfifo"), {"-m", "nonsense", "p4"}, dir); // ignored: 0666 less the umask
	EXPECT_EQ(r.status, 0);
	// For p3 a=rw gives the full 0666 in spite of the umask, while p4 shows 0666 less 022, which
	// is 0644.
	EXPECT_EQ(modes(dir, {"p1", "p2", "p3", "p4"}), "p1 prw-------\np2 prw-------\np3 prw-rw-rw-\np4 prw-r--r--\n");

	r = with_umask(applet_link("mkfifo"), {"p1", "p5"}, dir);
	EXPECT_EQ(r.err, "mkfifo: p1: " + sys(EEXIST) + "\n");
	EXPECT_EQ(r.status, 1);
	// The failure on p1 does not keep p5 from being made.
	EXPECT_EQ(modes(dir, {"p5"}), "p5 prw-r--r--\n");
	r = with_umask(applet_link("mkfifo"), {}, dir);
	EXPECT_NE(r.err.find("Usage: mkfifo [OPTIONS] name"), std::string::npos);
}

TEST(Mknod, FifosAndDevices)
{
	Scratch dir;
	Options o;
	o.cwd = dir.path();
	EXPECT_EQ(run_applet("mknod", {"p", "p"}, o).status, 0);
	// Only the name, the space and the type letter are compared, because the permission bits
	// depend on the umask the test inherited.
	EXPECT_EQ(modes(dir, {"p"}).substr(0, 3), "p p");

	// The two numbers are one past the largest major and minor accepted. The last row relies on
	// the fifo p made above, so it must run after that.
	struct Case {
		std::vector<std::string> args;
		std::string err; // "usage" for the usage text
	} bad[] = {
		{{"n", "c", "4096", "0"}, "mknod: number 4096 is not in 0..4095 range\n"},
		{{"n", "b", "1", "1048576"}, "mknod: number 1048576 is not in 0..1048575 range\n"},
		{{"n", "p", "1", "2"}, "usage"},
		{{"n", "c", "1"}, "usage"},
		{{"n", "x", "1", "2"}, "usage"},
		{{"n"}, "usage"},
		{{"p", "p"}, "mknod: p: " + sys(EEXIST) + "\n"},
	};
	for (const auto &c : bad) {
		Result r = run_applet("mknod", c.args, o);
		SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
		if (c.err == "usage")
			EXPECT_NE(r.err.find("Usage: mknod [OPTIONS] NAME TYPE MAJOR MINOR"), std::string::npos) << r.err;
		else
			EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, 1);
	}

	// The checks above need no privilege, so they come before the skip and run for every user.
	if (geteuid() != 0)
		GTEST_SKIP() << "devices need root";
	// (qemu-user refuses minors from 2^19 up, which the native kernel takes)
	Result r = run_applet("mknod", {"-m", "600", "c", "c", "4095", "524287"}, o);
	EXPECT_EQ(r.err, "");
	r = run_applet("mknod", {"b", "b", "8", "1"}, o);
	r = run_applet("mknod", {"u", "u", "1", "3"}, o);
	struct stat st;
	ASSERT_EQ(lstat((dir / "c").c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	// The mask drops the file type bits, leaving 0600 exactly as -m asked.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(major(st.st_rdev), 4095u);
	EXPECT_EQ(minor(st.st_rdev), 524287u);
	ASSERT_EQ(lstat((dir / "b").c_str(), &st), 0);
	EXPECT_TRUE(S_ISBLK(st.st_mode));
	EXPECT_EQ(st.st_rdev, makedev(8, 1));
	ASSERT_EQ(lstat((dir / "u").c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	// The type u yields a character device, just as c does.
	EXPECT_EQ(st.st_rdev, makedev(1, 3));
}
