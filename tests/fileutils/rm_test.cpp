// rm, run as the built binary.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

std::string sys(int e) { return strerror(e); }

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Rm, MessagesAndStatuses)
{
	Scratch dir;
	mkdir((dir / "d").c_str(), 0755);
	struct Case {
		std::vector<std::string> args;
		std::string err;
		int status;
	} cases[] = {
		{{}, "usage", 1},
		{{"-f"}, "", 0},
		{{"-f", "none"}, "", 0},
		{{"none", "f1"}, "rm: cannot remove 'none': " + sys(ENOENT) + "\n", 1},
		{{"d", "f2"}, "rm: d: is a directory\n", 1},
		{{".", "f3"}, "rm: cannot remove '.' or '..'\n", 1},
		{{"-r", "d/..", "f4"}, "rm: cannot remove '.' or '..'\n", 1},
		{{"-rf", "d/../", "f5"}, "rm: cannot remove '.' or '..'\n", 1},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string f = c.args.size() > 1 ? c.args.back() : "";
		if (!f.empty() && f[0] == 'f' && f != "-f")
			dir.write(f, "x");
		Options o;
		o.cwd = dir.path();
		Result r = run_applet("rm", c.args, o);
		SCOPED_TRACE(n++);
		if (c.err == "usage")
			EXPECT_NE(r.err.find("Usage: rm [OPTION]... FILE..."), std::string::npos) << r.err;
		else
			EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
		if (!f.empty() && f[0] == 'f' && f != "-f") {
			EXPECT_FALSE(exists(dir / f)); // the next operand was still removed
		}
	}
	EXPECT_TRUE(exists(dir / "d"));
}

// Links in the tree, and a link given with a trailing slash, are removed
// as links: nothing outside the tree is touched.
TEST(Rm, RecursionNeverLeavesTheTree)
{
	Scratch dir, outside;
	outside.write("keep", "data");
	mkdir((outside / "sub").c_str(), 0755);
	outside.write("sub/keep2", "more");
	mkdir((dir / "t").c_str(), 0755);
	mkdir((dir / "t/a").c_str(), 0700);
	dir.write("t/a/f", "");
	dir.write("t/ro", "", 0444);
	symlink(outside.path().c_str(), (dir / "t/a/out").c_str());
	symlink((outside / "sub").c_str(), (dir / "t/sub").c_str());
	symlink(outside.path().c_str(), (dir / "link").c_str());
	Options o;
	o.cwd = dir.path();
	Result r = run_applet("rm", {"-r", "t", "link/"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(exists(dir / "t"));
	EXPECT_FALSE(exists(dir / "link"));
	EXPECT_EQ(outside.read("keep"), "data");
	EXPECT_EQ(outside.read("sub/keep2"), "more");
}

TEST(Rm, InteractiveAsksForEachStep)
{
	Scratch dir;
	mkdir((dir / "d").c_str(), 0755);
	dir.write("d/f", "");
	dir.write("d/g", "");
	dir.write("h", "");
	Options o;
	o.cwd = dir.path();
	o.input = "n\n";
	Result r = run_applet("rm", {"-i", "h"}, o);
	EXPECT_EQ(r.err, "rm: remove 'h'? ");
	EXPECT_TRUE(exists(dir / "h"));

	// yes to the directory and to f, no to g: the directory stays
	o.input = "y\ny\nn\ny\n";
	r = run_applet("rm", {"-ri", "d"}, o);
	EXPECT_EQ(r.status, 1);
	std::string first = r.err.find("'d/f'") < r.err.find("'d/g'") ? "f" : "g";
	EXPECT_EQ(r.err.substr(0, 37), "rm: descend into directory 'd'? rm: r");
	EXPECT_NE(r.err.find("rm: remove directory 'd'? rm: cannot remove 'd': " + sys(ENOTEMPTY) + "\n"),
		  std::string::npos)
		<< r.err;
	EXPECT_EQ(exists(dir / "d/f") + exists(dir / "d/g"), 1);

	// -f after -i wins: no questions
	o.input = "";
	r = run_applet("rm", {"-i", "-rf", "d"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(exists(dir / "d"));
}

// Without -f, a file that is not writable is asked about only when the
// answer can come from a terminal (as a user to whom write permission
// means something).
TEST(Rm, AsksAboutReadOnlyFilesOnlyOnATerminal)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	dir.write("ro", "", 0444);
	dir.write("ro2", "", 0444);
	Options o;
	o.cwd = dir.path();
	o.pty = true;
	o.input = "n\n";
	auto as_nobody = [&](const std::string &file, const Options &opt) {
		return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "rm",
			    file},
			   opt);
	};
	Result r = as_nobody("ro", o);
	EXPECT_NE(r.out.find("rm: remove 'ro'? "), std::string::npos) << r.out;
	EXPECT_TRUE(exists(dir / "ro"));
	o.pty = false;
	r = as_nobody("ro2", o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(exists(dir / "ro2"));
}

// A directory in the tree swapped for a link to the outside while rm runs:
// whenever the swap lands, nothing outside is removed.
TEST(Rm, ALinkSwappedInDuringTheWalkIsNotFollowed)
{
	Scratch dir, outside;
	for (int i = 0; i < 20; i++)
		outside.write("o" + std::to_string(i), "keep");
	std::string t = dir / "t", d = dir / "t/d", held = dir / "t/held";
	for (int round = 0; round < 6; round++) {
		mkdir(t.c_str(), 0755);
		mkdir(d.c_str(), 0755);
		for (int i = 0; i < 200; i++)
			dir.write("t/d/f" + std::to_string(i), "");
		pid_t swapper = fork();
		ASSERT_GE(swapper, 0);
		if (swapper == 0) {
			alarm(30); // bounded even if nobody stops it
			for (;;) {
				if (rename(d.c_str(), held.c_str()) == 0) {
					symlink(outside.path().c_str(), d.c_str());
					unlink(d.c_str());
					rename(held.c_str(), d.c_str());
				}
			}
		}
		Options o;
		o.cwd = dir.path();
		run_applet("rm", {"-rf", "t"}, o);
		kill(swapper, SIGKILL);
		waitpid(swapper, nullptr, 0);
		run({"/bin/rm", "-rf", t});
		for (int i = 0; i < 20; i++)
			ASSERT_EQ(outside.read("o" + std::to_string(i)), "keep") << "round " << round;
	}
}

// A recursive removal of the root is refused however it is spelled; an
// empty variable in "rm -rf $DIR/" must not take the writable file system.
// The root here is a tmpfs of the test's own, entered with chroot in a
// mount namespace: whatever rm does, it cannot reach the machine's files.
TEST(Rm, RefusesToRemoveTheRoot)
{
	Scratch dir;
	std::string libs = binary_is_mips() ? "/usr/mips-linux-gnu/lib/ld.so.1 /usr/mips-linux-gnu/lib/libc.so.6"
					    : "$(ldd \"$B\" | grep -o '/[^ ]*')";
	std::string dest = binary_is_mips() ? "\"$R/lib/\"" : "\"$R$l\"";
	Result r = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
			"set -e; B='" + binary() + "'; R='" + dir.path() +
				"/root'; mkdir \"$R\"; mount -t tmpfs -o size=64m tmpfs \"$R\"; "
				"mkdir -p \"$R/bin\" \"$R/lib\" \"$R/d\"; cp \"$B\" \"$R/bin/rm\"; "
				"for l in " + libs + "; do mkdir -p \"$R$(dirname \"$l\")\"; cp \"$l\" " + dest + "; done; "
				"echo keep > \"$R/victim\"; echo keep > \"$R/d/f\"; set +e; "
				"for a in / // /./ /d/.. /d/../; do chroot \"$R\" /bin/rm -rf \"$a\"; echo \"status=$?\"; done; "
				"cat \"$R/victim\" \"$R/d/f\""},
		       Options{});
	EXPECT_EQ(r.out, "status=1\nstatus=1\nstatus=1\nstatus=1\nstatus=1\nkeep\nkeep\n");
	// rm's own lines: a sanitizer's notices of the missing /proc aside
	std::string err;
	for (size_t p = 0, q; p < r.err.size(); p = q + 1) {
		q = r.err.find('\n', p);
		if (q == std::string::npos)
			q = r.err.size();
		if (r.err.compare(p, 3, "rm:") == 0)
			err += r.err.substr(p, q - p) + "\n";
	}
	EXPECT_EQ(err, "rm: it is dangerous to operate recursively on '/'\n"
			 "rm: it is dangerous to operate recursively on '//' (same as '/')\n"
			 "rm: cannot remove '.' or '..'\n"
			 "rm: cannot remove '.' or '..'\n"
			 "rm: cannot remove '.' or '..'\n");
}
