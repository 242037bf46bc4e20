// ln, run as the built binary.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

std::string sys(int e) { return strerror(e); }

std::string link_of(const std::string &path)
{
	char buf[256];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	return n < 0 ? "(none)" : std::string(buf, n);
}

ino_t inode(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) ? 0 : st.st_ino;
}

} // namespace

TEST(Ln, MakesLinks)
{
	Scratch dir;
	dir.write("f", "F");
	mkdir((dir / "d").c_str(), 0755);
	mkdir((dir / "sub").c_str(), 0755);
	symlink("d", (dir / "dl").c_str());
	Options o;
	o.cwd = dir.path();
	EXPECT_EQ(run_applet("ln", {"f", "h"}, o).status, 0);
	EXPECT_EQ(inode(dir / "h"), inode(dir / "f"));
	EXPECT_EQ(run_applet("ln", {"-s", "f", "s"}, o).status, 0);
	EXPECT_EQ(link_of(dir / "s"), "f");
	EXPECT_EQ(run_applet("ln", {"f", "s", "d"}, o).status, 0); // into a directory
	EXPECT_EQ(inode(dir / "d/f"), inode(dir / "f"));
	EXPECT_EQ(link_of(dir / "d/s"), "f"); // a hard link of the link itself

	// one operand: the last component, here
	o.cwd = dir / "sub";
	EXPECT_EQ(run_applet("ln", {"-s", dir / "d/f/"}, o).status, 0);
	EXPECT_EQ(link_of(dir / "sub/f"), dir / "d/f/");
	o.cwd = dir.path();

	// -n: a link to a directory is the name itself, replaced with -f
	EXPECT_EQ(run_applet("ln", {"-sfn", "f", "dl"}, o).status, 0);
	EXPECT_EQ(link_of(dir / "dl"), "f");

	// -b keeps what was there under the suffix
	dir.write("g", "G");
	EXPECT_EQ(run_applet("ln", {"-sb", "f", "g"}, o).status, 0);
	EXPECT_EQ(dir.read("g~"), "G");
	EXPECT_EQ(link_of(dir / "g"), "f");
	EXPECT_EQ(run_applet("ln", {"-sb", "-S", ".old", "h", "g"}, o).status, 0);
	EXPECT_EQ(link_of(dir / "g.old"), "f");
	EXPECT_EQ(link_of(dir / "g"), "h");
}

TEST(Ln, MessagesAndStatuses)
{
	Scratch dir;
	dir.write("f", "F");
	dir.write("taken", "T");
	symlink("nowhere", (dir / "dangling").c_str());
	Options o;
	o.cwd = dir.path();
	struct Case {
		std::vector<std::string> args;
		std::string err;
		int status;
	} cases[] = {
		{{}, "usage", 1},
		{{"none", "x"}, "ln: none: " + sys(ENOENT) + "\n", 1},
		{{"f", "taken"}, "ln: taken: " + sys(EEXIST) + "\n", 1},
		{{"dangling", "hd"}, "", 0}, // a link may be linked to
		{{"-s", "none", "sn"}, "", 0},
	};
	for (const auto &c : cases) {
		Result r = run_applet("ln", c.args, o);
		SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
		if (c.err == "usage")
			EXPECT_NE(r.err.find("Usage: ln [OPTION] TARGET... LINK_NAME|DIRECTORY"), std::string::npos);
		else
			EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
	EXPECT_EQ(dir.read("taken"), "T");
}

// A name replaced by a link to itself would lose the file: refused as
// coreutils refuses it, however the two names are spelled.
TEST(Ln, ForcedLinkOfAFileToItselfIsRefused)
{
	Scratch dir;
	mkdir((dir / "d").c_str(), 0755);
	symlink("f", (dir / "lf").c_str());
	// coreutils makes f a hard link of the link lf, which leads to itself
	// then, and the data is gone: refused here as well
	struct Case {
		std::vector<std::string> args;
		bool coreutils_refuses = true;
	} cases[] = {
		{{"-f", "f", "f"}},         {{"-sf", "f", "f"}},   {{"-f", "f", "./f"}},
		{{"-f", "./f", "d/../f"}},  {{"-sf", "d/../f", "f"}}, {{"-b", "f", "f"}},
		{{"-f", "lf", "f"}, false},
	};
	for (const auto &c : cases) {
		dir.write("f", "keep");
		Options o;
		o.cwd = dir.path();
		Result r = run_applet("ln", c.args, o);
		Result g = run({"/bin/ln", c.args[0], c.args[1], c.args[2]}, o);
		SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
		EXPECT_EQ(r.err, "ln: '" + c.args[1] + "' and '" + c.args[2] + "' are the same file\n");
		EXPECT_EQ(r.status, 1);
		if (c.coreutils_refuses) {
			EXPECT_EQ(g.status, 1);
		}
		unlink((dir / "f").c_str());
		dir.write("f", "keep");
		r = run_applet("ln", c.args, o);
		EXPECT_EQ(dir.read("f"), "keep");
		EXPECT_EQ(link_of(dir / "f"), "(none)");
	}
	// a link to the file is not the file: it is replaced
	Options o;
	o.cwd = dir.path();
	EXPECT_EQ(run_applet("ln", {"-f", "f", "lf"}, o).status, 0);
	EXPECT_EQ(inode(dir / "lf"), inode(dir / "f"));
}
