// cp and mv, run as the built binary, with coreutils as the oracle where
// the two are meant to agree, and small tmpfs mounts (in a mount namespace
// of the test's own) for copies that cross file systems or run out of room.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace tc_run;

namespace {

std::string sys(int e) { return strerror(e); }

Options in(const Scratch &dir)
{
	Options o;
	o.cwd = dir.path();
	return o;
}

// Every name below top with its type, mode and (for files) contents or
// (for links) target: what a copy must reproduce.
std::string listing(const std::string &top)
{
	Result r = run({"/bin/sh", "-c",
			"cd \"$1\" && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do "
			"if [ -L \"$f\" ]; then echo \"$f -> $(readlink \"$f\")\"; "
			"elif [ -f \"$f\" ]; then echo \"$f $(stat -c %a \"$f\") $(cat \"$f\")\"; "
			"else echo \"$f $(stat -c '%F %a' \"$f\")\"; fi; done",
			"sh", top});
	struct stat st;
	if (lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		return "(a link)\n" + r.out;
	return r.out;
}

// Runs a dash script in a new mount namespace; $T is the applet's link,
// $M a directory on which the script may mount a small tmpfs.
Result in_namespace(const std::string &applet, const std::string &script, const Scratch &dir)
{
	return run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
		    "set -e; T='" + applet_link(applet) + "'; M='" + dir.path() + "/mnt'; mkdir -p \"$M\"; cd '" +
			    dir.path() + "'; " + script},
		   Options{});
}

bool can_mount_tmpfs()
{
	Scratch dir;
	Result r = in_namespace("cp", "mount -t tmpfs -o size=64k tmpfs \"$M\"", dir);
	return r.status == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// cp

TEST(Cp, OperandsBecomeDestinationNames)
{
	Scratch dir;
	dir.write("a", "A");
	dir.write("b", "B");
	mkdir((dir / "d").c_str(), 0755);
	mkdir((dir / "tree").c_str(), 0755);
	dir.write("tree/x", "X");
	Options o = in(dir);

	Result r = run_applet("cp", {"a", "d"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("d/a"), "A");
	r = run_applet("cp", {"a", "b", "d/"}, o); // several into a directory
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("d/b"), "B");
	r = run_applet("cp", {"-R", "tree/", "newtree"}, o); // missing: the tree becomes it
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("newtree/x"), "X");
	r = run_applet("cp", {"-R", "tree", "d"}, o); // existing: it goes inside
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("d/tree/x"), "X");
}

// An existing destination is written through, as POSIX cp does: its other
// names, its mode and owner stay, and a link at the destination is
// followed, so that a link from a read-only directory into a writable one
// takes the copy. -f removes only a destination that cannot be opened.
TEST(Cp, WritesThroughAnExistingDestination)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	mkdir((dir / "etc").c_str(), 0755);
	mkdir((dir / "tmp").c_str(), 0777);
	chmod((dir / "tmp").c_str(), 0777);
	dir.write("new", "NEW", 0644);
	dir.write("tmp/resolv.conf", "old", 0666);
	symlink("../tmp/resolv.conf", (dir / "etc/resolv.conf").c_str());
	dir.write("b", "B", 0600);
	link((dir / "b").c_str(), (dir / "b2").c_str());
	dir.write("tmp/ro", "RO", 0444);
	chown((dir / "tmp/ro").c_str(), 65534, 65534);
	Options o = in(dir);
	auto as_nobody = [&](std::vector<std::string> args) {
		std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
						  "--", binary(), "cp"};
		argv.insert(argv.end(), args.begin(), args.end());
		return run(argv, o);
	};
	// etc belongs to root and is not writable for nobody
	Result r = as_nobody({"new", "etc/resolv.conf"});
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("tmp/resolv.conf"), "NEW");
	struct stat st;
	ASSERT_EQ(lstat((dir / "etc/resolv.conf").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));

	r = run_applet("cp", {"new", "b"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("b2"), "NEW");
	ASSERT_EQ(stat((dir / "b").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_nlink, 2u);

	// writing through a link to the source itself would empty it
	symlink("new", (dir / "tonew").c_str());
	r = run_applet("cp", {"new", "tonew"}, o);
	EXPECT_EQ(r.err, "cp: 'new' and 'tonew' are the same file\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(dir.read("new"), "NEW");

	// a file that cannot be opened for writing: refused, or with -f replaced
	r = as_nobody({"new", "tmp/ro"});
	EXPECT_EQ(r.err, "cp: can't open 'tmp/ro': " + sys(EACCES) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(dir.read("tmp/ro"), "RO");
	r = as_nobody({"-f", "new", "tmp/ro"});
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("tmp/ro"), "NEW");
	EXPECT_EQ(listing(dir.path()).find("~"), std::string::npos); // nothing left beside them
}

TEST(Cp, MessagesAndStatuses)
{
	Scratch dir;
	dir.write("f", "F");
	mkdir((dir / "d").c_str(), 0755);
	struct Case {
		std::vector<std::string> args;
		std::string err;
		int status;
	} cases[] = {
		{{"f"}, "", 1}, // usage
		{{"none", "x"}, "cp: cannot stat 'none': " + sys(ENOENT) + "\n", 1},
		{{"d", "x"}, "cp: omitting directory 'd'\n", 1},
		{{"f", "f"}, "cp: 'f' and 'f' are the same file\n", 1},
		{{"-R", "d", "d"}, "cp: cannot copy a directory, 'd', into itself, 'd/d'\n", 1},
		{{"-R", "d", "d/sub"}, "cp: cannot copy a directory, 'd', into itself, 'd/sub'\n", 1},
		{{"none", "f", "d"}, "cp: cannot stat 'none': " + sys(ENOENT) + "\n", 1},
		{{"-l", "-s", "f", "g"}, "", 1},
	};
	for (const auto &c : cases) {
		Result r = run_applet("cp", c.args, in(dir));
		SCOPED_TRACE(c.args[0] + " " + c.args.back());
		if (c.err.empty())
			EXPECT_NE(r.err.find("Usage: cp [OPTION]... SOURCE DEST"), std::string::npos) << r.err;
		else
			EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
	// the next operand was still copied; nothing was made inside d but f
	EXPECT_EQ(dir.read("d/f"), "F");
	EXPECT_EQ(listing(dir / "d"), "./f 644 F\n");
	EXPECT_EQ(dir.read("f"), "F");
}

// A file that cannot be read is reported and the next one still copied.
TEST(Cp, UnreadableSourceIsReportedAndTheRestCopied)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	dir.write("secret", "S", 0600);
	dir.write("open", "O", 0644);
	mkdir((dir / "d").c_str(), 0755);
	Options o = in(dir);
	// and a destination that cannot be created says why
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "cp",
			"open", "d"},
		       o);
	EXPECT_EQ(r.err, "cp: can't open 'd/open': " + sys(EACCES) + "\n");
	EXPECT_EQ(r.status, 1);
	chmod((dir / "d").c_str(), 0777);
	r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "cp",
			"secret", "open", "d"},
		       o);
	EXPECT_EQ(r.err, "cp: can't open 'secret': " + sys(EACCES) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(dir.read("d/open"), "O");
	struct stat st;
	EXPECT_NE(lstat((dir / "d/secret").c_str(), &st), 0);
}

// A link whose target cannot be read is not copied, and the copy fails, as
// in coreutils: mv would otherwise go on to remove it. The links under
// /proc/1 are such links for anyone but root.
TEST(Cp, UnreadableLinkFailsTheCopy)
{
	struct stat st;
	if (lstat("/proc/1/cwd", &st) != 0)
		GTEST_SKIP() << "no /proc/1/cwd here";
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "cp", "-P",
			"/proc/1/cwd", "link"},
		       in(dir));
	EXPECT_EQ(r.err, "cp: /proc/1/cwd: " + sys(EACCES) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(lstat((dir / "link").c_str(), &st), 0);
}

// What cannot be kept is named: the directory for the directory, after the
// files in it.
TEST(Cp, KeepingWhatCannotBeKeptNamesTheFile)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	mkdir((dir / "d").c_str(), 0755);
	dir.write("d/f", "F");
	// nobody may not give its copies root's group
	chown((dir / "d").c_str(), 65534, 0);
	chown((dir / "d/f").c_str(), 65534, 0);
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "cp", "-pR",
			"d", "x"},
		       in(dir));
	EXPECT_EQ(r.err, "cp: cannot preserve ownership of 'x/f': " + sys(EPERM) +
				 "\ncp: cannot preserve ownership of 'x': " + sys(EPERM) + "\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("x/f"), "F");
}

// An empty destination name is refused as coreutils refuses it, and a
// directory that cannot be read is named with the reason.
TEST(Cp, EmptyNamesAndUnreadableDirectoriesAreReported)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	mkdir((dir / "d").c_str(), 0755);
	mkdir((dir / "d/sub").c_str(), 0755);
	dir.write("d/sub/f", "F");
	dir.write("d/g", "G");
	Result r = run_applet("cp", {"-R", "d", ""}, in(dir));
	EXPECT_EQ(r.err, "cp: cannot create directory '': " + sys(ENOENT) + "\n");
	EXPECT_EQ(r.status, 1);
	chmod((dir / "d/sub").c_str(), 0);
	r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary(), "cp", "-R", "d",
		 "e"},
		in(dir));
	EXPECT_EQ(r.err, "cp: cannot access 'd/sub': " + sys(EACCES) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(dir.read("e/g"), "G");
}

// Each kind of file that cannot be made says which and why: a link that
// cannot be made is not reported as a failed removal of a name that was
// never there.
TEST(Cp, EachKindThatCannotBeMadeSaysWhy)
{
	Scratch dir;
	chmod(dir.path().c_str(), 0777);
	dir.write("f", "F");
	dir.write("old", "O");
	dir.write("mine", "M");
	// nobody's own file: a hard link to someone else's may be refused first
	chown((dir / "mine").c_str(), 65534, 65534);
	mkfifo((dir / "fifo").c_str(), 0644);
	symlink("f", (dir / "sl").c_str());
	mkdir((dir / "d").c_str(), 0755);
	mkdir((dir / "d2").c_str(), 0755);
	dir.write("d2/d", "in the way");
	mkdir((dir / "ro").c_str(), 0555);
	struct Case {
		bool nobody;
		std::vector<std::string> args;
		std::string err;
		int status;
	} cases[] = {
		{true, {"-l", "mine", "ro/x"}, "cp: cannot create link 'ro/x': " + sys(EACCES) + "\n", 1},
		{true, {"-s", "f", "ro/x"}, "cp: cannot create link 'ro/x': " + sys(EACCES) + "\n", 1},
		{true, {"-l", "none", "ro/x"}, "cp: cannot create link 'ro/x': " + sys(ENOENT) + "\n", 1},
		{true, {"fifo", "ro/x"}, "cp: cannot create fifo 'ro/x': " + sys(EACCES) + "\n", 1},
		{true, {"-d", "sl", "ro/x"}, "cp: cannot create symlink 'ro/x': " + sys(EACCES) + "\n", 1},
		{true, {"-R", "d", "ro/x"}, "cp: cannot create directory 'ro/x': " + sys(EACCES) + "\n", 1},
		{true, {"/dev/null", "nn"}, "cp: cannot create 'nn': " + sys(EPERM) + "\n", 1},
		{true, {"-p", "f", "pf"}, "cp: cannot preserve ownership of 'pf': " + sys(EPERM) + "\n", 0},
		{false, {"-R", "d", "d2"}, "cp: target 'd2/d' is not a directory\n", 1},
		{false, {"-l", "f", "old"}, "", 0}, // a name in the way is replaced
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv;
		if (c.nobody)
			argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
		argv.push_back(binary());
		argv.push_back("cp");
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Result r = run(argv, in(dir));
		SCOPED_TRACE(c.args[0] + " " + c.args.back());
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
	struct stat st;
	EXPECT_NE(lstat((dir / "ro/x").c_str(), &st), 0);
	EXPECT_EQ(dir.read("pf"), "F");
	EXPECT_EQ(dir.read("d2/d"), "in the way");
	EXPECT_EQ(dir.read("old"), "F");
}

// The trees cp -R, -a and -d make are those coreutils' cp makes.
TEST(Cp, TreesAgreeWithCoreutils)
{
	Scratch dir;
	mkdir((dir / "t").c_str(), 0750);
	mkdir((dir / "t/sub").c_str(), 0700);
	dir.write("t/f", "one", 0640);
	dir.write("t/sub/g", "two", 0600);
	dir.write("t/sub/x", "exe", 0755);
	symlink("../f", (dir / "t/sub/link").c_str());
	symlink("..", (dir / "t/sub/up").c_str()); // a loop: must not be followed
	mkfifo((dir / "t/fifo").c_str(), 0644);
	symlink("t", (dir / "tl").c_str());
	run({"touch", "-d", "@1000000000", dir / "t/f", dir / "t/sub"});
	struct Case {
		std::vector<std::string> args;
	} cases[] = {
		{{"-R", "t"}}, {{"-a", "t"}}, {{"-R", "-d", "t"}}, {{"-r", "-P", "tl"}},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string ours = "ours" + std::to_string(n), theirs = "theirs" + std::to_string(n);
		n++;
		std::vector<std::string> a = c.args, b = c.args;
		a.push_back(ours);
		b.insert(b.begin(), "/bin/cp");
		b.push_back(theirs);
		Options o = in(dir);
		o.timeout_ms = 20000;
		Result r = run_applet("cp", a, o);
		Result g = run(b, o);
		SCOPED_TRACE(a[0] + " " + a[1]);
		EXPECT_EQ(r.status, g.status);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(listing(dir / ours), listing(dir / theirs));
	}
	// without -d a link given as operand is followed (coreutils' -R would
	// copy the link), and only the operand
	Result f = run_applet("cp", {"-R", "tl", "followed"}, in(dir));
	EXPECT_EQ(f.status, 0);
	EXPECT_EQ(listing(dir / "followed"), listing(dir / "ours0"));
	EXPECT_EQ(listing(dir / "ours3").substr(0, 9), "(a link)\n");
	// -L is accepted and changes nothing: the loop in the tree stays a link
	f = run_applet("cp", {"-R", "-L", "t", "withL"}, in(dir));
	EXPECT_EQ(f.status, 0);
	EXPECT_EQ(listing(dir / "withL"), listing(dir / "ours0"));

	// -a keeps the modification times
	Result t = run({"stat", "-c", "%Y", "ours1/f", "ours1/sub", "theirs1/sub"}, in(dir));
	EXPECT_EQ(t.out, "1000000000\n1000000000\n1000000000\n");
}

TEST(Cp, InteractiveAsksAndSkipsOnNo)
{
	Scratch dir;
	dir.write("a", "new");
	dir.write("b", "old");
	Options o = in(dir);
	o.input = "n\n";
	Result r = run_applet("cp", {"-i", "a", "b"}, o);
	EXPECT_EQ(r.err, "cp: overwrite 'b'? ");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("b"), "old");
	o.input = "y\n";
	r = run_applet("cp", {"-i", "a", "b"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("b"), "new");
}

TEST(Cp, LinksInsteadOfCopies)
{
	Scratch dir;
	dir.write("a", "A");
	mkdir((dir / "d").c_str(), 0755);
	dir.write("d/f", "F");
	Options o = in(dir);
	EXPECT_EQ(run_applet("cp", {"-l", "a", "h"}, o).status, 0);
	EXPECT_EQ(run_applet("cp", {"-s", "a", "s"}, o).status, 0);
	EXPECT_EQ(run_applet("cp", {"-Rl", "d", "dl"}, o).status, 0);
	struct stat x, y;
	stat((dir / "a").c_str(), &x);
	stat((dir / "h").c_str(), &y);
	EXPECT_EQ(x.st_ino, y.st_ino);
	EXPECT_EQ(listing(dir.path()).find("./s -> a\n") != std::string::npos, true);
	stat((dir / "d/f").c_str(), &x);
	stat((dir / "dl/f").c_str(), &y);
	EXPECT_EQ(x.st_ino, y.st_ino);
}

// A copy that runs out of room says so, fails, and does not look like a
// finished copy: its time is not the source's even with -p.
TEST(Cp, FullDestinationIsReportedAndNotPassedOffAsComplete)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"cp",
		"head -c 300000 /dev/urandom > big; touch -d @1000000000 big; "
		"mount -t tmpfs -o size=128k tmpfs \"$M\"; "
		"set +e; \"$T\" -p big \"$M/big\"; echo \"status=$?\"; "
		"[ \"$(stat -c %Y \"$M/big\")\" != 1000000000 ] && echo fresh; "
		"[ \"$(stat -c %s \"$M/big\")\" -lt 300000 ] && echo short; "
		// a file that was there stays whole when its replacement fails
		"rm \"$M/big\"; echo old > \"$M/old\"; ln \"$M/old\" \"$M/hard\"; "
		"\"$T\" big \"$M/old\"; echo \"status=$?\"; cat \"$M/old\"; ls \"$M\"",
		dir);
	EXPECT_EQ(r.out, "status=1\nfresh\nshort\nstatus=1\nold\nhard\nold\n");
	EXPECT_EQ(r.err, "cp: write error: " + sys(ENOSPC) + "\ncp: write error: " + sys(ENOSPC) + "\n");
}

// Whenever the signal lands, the copy is either complete or gone. It may
// land after the copy is done, while cp is on its way out, and then the
// file is whole even though the status says the signal ended cp.
TEST(Cp, InterruptedCopyLeavesNoHalfFile)
{
	Scratch dir;
	Options o;
	o.cwd = dir.path();
	Result r = run({"/bin/sh", "-c",
			"T='" + applet_link("cp") +
				"'; head -c 67108864 /dev/zero > big; "
				"for d in 0 0.001 0.003 0.01 0.03; do rm -f copy; \"$T\" big copy & pid=$!; "
				"sleep $d; kill -TERM $pid 2>/dev/null; wait $pid; st=$?; "
				"if [ $st = 0 ]; then cmp -s big copy || echo \"broken after $d\"; "
				"elif [ -e copy ] && ! cmp -s big copy; then echo \"left after $d: $st\"; fi; done; "
				"echo done"},
		       o);
	EXPECT_EQ(r.out, "done\n");
}

// ---------------------------------------------------------------------------
// mv

TEST(Mv, RenamesAndMovesIntoDirectories)
{
	Scratch dir;
	dir.write("a", "A");
	dir.write("b", "B");
	dir.write("c", "C");
	mkdir((dir / "d").c_str(), 0755);
	Options o = in(dir);
	EXPECT_EQ(run_applet("mv", {"a", "a2"}, o).status, 0);
	EXPECT_EQ(dir.read("a2"), "A");
	EXPECT_EQ(run_applet("mv", {"a2", "b", "d"}, o).status, 0);
	EXPECT_EQ(listing(dir / "d"), "./a2 644 A\n./b 644 B\n");

	Result r = run_applet("mv", {"none", "c", "d"}, o);
	EXPECT_EQ(r.err, "mv: cannot rename 'none': " + sys(ENOENT) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(dir.read("d/c"), "C");

	r = run_applet("mv", {"x"}, o);
	EXPECT_NE(r.err.find("Usage: mv [OPTION]... SOURCE DEST\nor: mv [OPTION]... SOURCE... DIRECTORY"),
		  std::string::npos);
	EXPECT_EQ(r.status, 1);

	dir.write("e", "E");
	dir.write("f", "F");
	o.input = "n\n";
	r = run_applet("mv", {"-i", "e", "f"}, o);
	EXPECT_EQ(r.err, "mv: overwrite 'f'? ");
	EXPECT_EQ(dir.read("f"), "F");
	r = run_applet("mv", {"-i", "-f", "e", "f"}, o); // the later wins
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.read("f"), "E");
}

TEST(Mv, AcrossFileSystemsCopiesKeepingTimesAndModesThenRemoves)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"mkdir -p t/sub; echo one > t/f; echo two > t/sub/g; ln -s f t/l; chmod 750 t/sub; chmod 600 t/f; "
		"touch -d @1100000000 t/f t/sub/g t/sub; touch -h -d @1200000000 t/l; "
		"mount -t tmpfs -o size=1m tmpfs \"$M\"; "
		"\"$T\" t \"$M/t\"; echo \"status=$?\"; [ -e t ] || echo gone; "
		"cd \"$M/t\"; stat -c '%n %a %Y' f sub sub/g; readlink l; cat f sub/g",
		dir);
	EXPECT_EQ(r.out, "status=0\ngone\nf 600 1100000000\nsub 750 1100000000\nsub/g 644 1100000000\n"
			 "f\none\ntwo\n");
	EXPECT_EQ(r.err, "");
}

TEST(Mv, AcrossFileSystemsRefusesDirectoryMismatches)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"mkdir d; echo x > f; mount -t tmpfs -o size=1m tmpfs \"$M\"; mkdir \"$M/f\"; echo y > \"$M/d\"; "
		"set +e; \"$T\" f d \"$M\"; echo \"status=$?\"; cat f; [ -d d ] && echo d; cat \"$M/d\"",
		dir);
	EXPECT_EQ(r.out, "status=1\nx\nd\ny\n");
	EXPECT_EQ(r.err, "mv: cannot overwrite directory with non-directory\n"
			 "mv: cannot overwrite non-directory with directory\n");
}

// When the copy fails because the destination is full, the source stays
// whole, the half copy goes, and the status is 1.
TEST(Mv, AcrossFileSystemsKeepsTheSourceWhenTheCopyFails)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"head -c 300000 /dev/urandom > big; cp big big.orig; mkdir t; cp big t/a; echo small > t/b; "
		"cp -R t t.orig; mount -t tmpfs -o size=128k tmpfs \"$M\"; set +e; "
		"\"$T\" big \"$M/big\"; echo \"status=$?\"; cmp big big.orig && echo whole; [ -e \"$M/big\" ] || echo "
		"nohalf; "
		"\"$T\" t \"$M\"; echo \"status=$?\"; diff -r t t.orig && echo whole; [ -e \"$M/t\" ] || echo nohalf",
		dir);
	EXPECT_EQ(r.out, "status=1\nwhole\nnohalf\nstatus=1\nwhole\nnohalf\n");
	EXPECT_NE(r.err.find("mv: write error: " + sys(ENOSPC)), std::string::npos) << r.err;
}

// A file already at the target across file systems is replaced only by a
// complete copy: when the copy fails it is still there, whole, beside the
// whole source, and nothing half-made is left.
TEST(Mv, AcrossFileSystemsKeepsTheOldTargetWhenTheCopyFails)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"head -c 300000 /dev/urandom > big; cp big big.orig; echo small > small; "
		"mount -t tmpfs -o size=128k tmpfs \"$M\"; echo old > \"$M/old\"; echo old2 > \"$M/old2\"; "
		"set +e; \"$T\" big \"$M/old\"; echo \"status=$?\"; cmp big big.orig && echo whole; cat \"$M/old\"; "
		"\"$T\" small \"$M/old2\"; echo \"status=$?\"; [ -e small ] || echo gone; cat \"$M/old2\"; ls \"$M\"",
		dir);
	EXPECT_EQ(r.out, "status=1\nwhole\nold\nstatus=0\ngone\nsmall\nold\nold2\n");
	EXPECT_EQ(r.err, "mv: write error: " + sys(ENOSPC) + "\n");
}

// On one file system rename refuses to put a directory over a non-empty
// one; across file systems the move refuses it too, before anything is
// copied, and both sides stay as they were. An empty one is taken over.
TEST(Mv, AcrossFileSystemsRefusesANonEmptyDirectory)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"mkdir -p s/a s/e; echo new > s/a/f; echo new > s/e/g; mount -t tmpfs -o size=1m tmpfs \"$M\"; "
		"mkdir -p \"$M/a\" \"$M/e\"; echo old > \"$M/a/f\"; set +e; "
		"\"$T\" s/a \"$M/\"; echo \"status=$?\"; cat s/a/f \"$M/a/f\"; "
		"\"$T\" s/e \"$M\"; echo \"status=$?\"; [ -e s/e ] || echo gone; cat \"$M/e/g\"",
		dir);
	EXPECT_EQ(r.out, "status=1\nnew\nold\nstatus=0\ngone\nnew\n");
	EXPECT_EQ(r.err, "mv: cannot rename 's/a': " + sys(ENOTEMPTY) + "\n");
}

// Onto an empty directory the tree takes its place as rename would put it
// there: the target gets the source's mode, owner and time, and nothing is
// left beside it.
TEST(Mv, AcrossFileSystemsOntoAnEmptyDirectoryTakesItsPlace)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	Scratch dir;
	Result r = in_namespace(
		"mv",
		"mkdir -p t/sub; echo one > t/f; echo two > t/sub/g; ln -s f t/l; mkfifo t/p; chmod 750 t/sub; "
		"chmod 600 t/f; chmod 705 t; chown -R 5:6 t; touch -d @1100000000 t/f t/sub/g t/sub t; "
		"mount -t tmpfs -o size=1m tmpfs \"$M\"; mkdir \"$M/t\"; chmod 700 \"$M/t\"; chown 7:7 \"$M/t\"; "
		"\"$T\" t \"$M\"; echo \"status=$?\"; [ -e t ] || echo gone; ls -A \"$M\"; "
		"cd \"$M/t\"; stat -c '%n %F %a %u %g %Y' . f sub sub/g; stat -c '%n %F %a %u %g' p; readlink l; "
		"cat f sub/g",
		dir);
	EXPECT_EQ(r.out, "status=0\ngone\nt\n. directory 705 5 6 1100000000\nf regular file 600 5 6 1100000000\n"
			 "sub directory 750 5 6 1100000000\nsub/g regular file 644 5 6 1100000000\n"
			 "p fifo 644 5 6\nf\none\ntwo\n");
	EXPECT_EQ(r.err, "");
}

// A directory moved across file systems, onto an empty one or to a new
// name: when the copy fails part-way, for whatever reason, the source stays
// whole, the empty directory is left as it was (mode, owner, time, no
// contents) and nothing half-copied is left, also where the copy holds
// directories its owner may not write.
TEST(Mv, AcrossFileSystemsFailedDirectoryCopyLeavesNothing)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
	struct Case {
		const char *name;
		std::string mount_options, setup, as, err;
	} cases[] = {
		{"file system full", "size=128k", "head -c 300000 /dev/urandom > s/a/big", "",
		 "mv: write error: " + sys(ENOSPC) + "\n"},
		{"out of inodes", "nr_inodes=6", "touch s/a/x1 s/a/x2 s/a/x3 s/a/x4 s/a/x5", "",
		 ": " + sys(ENOSPC) + "\n"},
		{"unreadable file", "size=1m", "echo s > s/a/secret; chmod 0 s/a/secret", nobody,
		 "mv: can't open 's/a/secret': " + sys(EACCES) + "\n"},
		{"unreadable directory", "size=1m", "chmod 0 s/a/sub", nobody,
		 "mv: cannot access 's/a/sub': " + sys(EACCES) + "\n"},
		{"read-only directory", "size=1m", "chmod 555 s/a/sub; echo s > s/a/secret; chmod 0 s/a/secret",
		 nobody, "mv: can't open 's/a/secret': " + sys(EACCES) + "\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		Result r = in_namespace(
			"mv",
			"mkdir -p s/a/sub; echo one > s/a/f; echo two > s/a/sub/g; ln -s f s/a/l; " + c.setup +
				"; cp -a s s.orig; chown -R 65534:65534 s; "
				"mount -t tmpfs -o " +
				c.mount_options +
				" tmpfs \"$M\"; mkdir \"$M/a\"; chmod 751 \"$M/a\"; chown 65534:65534 \"$M/a\"; "
				"touch -d @1300000000 \"$M/a\"; set +e; " +
				c.as + "\"$T\" s/a \"$M\"; echo \"status=$?\"; " + c.as +
				"\"$T\" s/a \"$M/new\"; echo \"status=$?\"; chmod -R u+rwx s s.orig; "
				"diff -r s.orig s && echo whole; stat -c '%a %u %g %Y' \"$M/a\"; ls -A \"$M\"; "
				"ls -A \"$M/a\"",
			dir);
		EXPECT_EQ(r.out, "status=1\nstatus=1\nwhole\n751 65534 65534 1300000000\na\n");
		size_t first = r.err.find(c.err);
		EXPECT_NE(first, std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.err, first + 1), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("cannot remove"), std::string::npos) << r.err;
	}
}

// The file in the way stays whole however its replacement fails: also
// when its name is too long to take a suffix for the replacement's, when
// the file system has no inode left for a file beside it, and when the
// replacement is a link that finds no room (a long target needs a block of
// its own, and the empty file in the way frees none).
TEST(Mv, AcrossFileSystemsKeepsTheOldTargetWhateverItsName)
{
	if (!can_mount_tmpfs())
		GTEST_SKIP() << "no mount namespace with tmpfs here";
	const std::string big = "head -c 300000 /dev/urandom > \"$N\"; cp \"$N\" orig",
			  same = "cmp \"$N\" orig";
	struct Case {
		const char *name;
		std::string file, source, same, mount_options, err;
	} cases[] = {
		{"long name, file system full", std::string(250, 'n'), big, same, "size=128k",
		 "mv: write error: " + sys(ENOSPC)},
		{"no inode left", "old", big, same, "nr_inodes=3,size=1m", "mv: can't open '$M/old': " + sys(ENOSPC)},
		{"link, file system full", "old", "ln -s " + std::string(200, 't') + " \"$N\"",
		 "[ \"$(readlink \"$N\")\" = " + std::string(200, 't') + " ]", "size=64k",
		 "mv: cannot create symlink '$M/old': " + sys(ENOSPC)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		Result r = in_namespace("mv",
					"N=" + c.file + "; " + c.source + "; mount -t tmpfs -o " + c.mount_options +
						" tmpfs \"$M\"; : > \"$M/$N\"; chmod 640 \"$M/$N\"; "
						"head -c 1000000 /dev/zero > \"$M/fill\" 2>/dev/null || true; set +e; "
						"\"$T\" \"$N\" \"$M\"; echo \"status=$?\"; " + c.same +
						" && echo whole; stat -c '%F %a' \"$M/$N\"; ls \"$M\" | wc -l",
					dir);
		std::string err = c.err + "\n";
		if (err.find("$M") != std::string::npos)
			err.replace(err.find("$M"), 2, dir / "mnt");
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(r.out, "status=1\nwhole\nregular empty file 640\n2\n");
	}
}
