// chmod, run as the built binary, against coreutils' chmod on the same
// files.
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

Result in_dir(const std::string &prog, const std::vector<std::string> &args, const Scratch &dir,
	      const std::string &mask = "000")
{
	std::vector<std::string> argv{"/bin/sh", "-c", "umask " + mask + "; exec \"$@\"", "sh", prog};
	argv.insert(argv.end(), args.begin(), args.end());
	Options o;
	o.cwd = dir.path();
	return run(argv, o);
}

unsigned mode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) ? ~0u : st.st_mode & 07777;
}

} // namespace

TEST(Chmod, ModesAgreeWithCoreutils)
{
	struct Case {
		const char *mode;
		unsigned before;
		bool dir;
	} cases[] = {
		{"755", 0, false},        {"0", 0777, false},         {"u+x,go=r", 0644, false},
		{"g=u", 0750, false},     {"=", 0755, false},         {"a-w", 0666, false},
		{"-w", 0666, false},      {"+x", 0600, false},        {"u+s,g+s", 0755, false},
		{"+t", 0755, true},       {"a+X", 0644, false},       {"a+X", 0744, false},
		{"a+X", 0600, true},      {"o=u,g-r", 0640, false},   {"ug=rw,o=", 0777, false},
		{"u=rwx,g=rx,o=", 0, false}, {"go-rwx", 0777, true},  {"u-x+w", 0500, false},
		{"4755", 0, false},       {"a=r,u+w", 07777, false},
	};
	for (const auto &c : cases) {
		Scratch dir;
		for (const char *name : {"ours", "theirs"}) {
			std::string p = dir / name;
			if (c.dir)
				mkdir(p.c_str(), 0700);
			else
				dir.write(name, "");
			chmod(p.c_str(), c.before);
		}
		Result r = in_dir(applet_link("chmod"), {c.mode, "ours"}, dir);
		Result g = in_dir("/bin/chmod", {c.mode, "theirs"}, dir);
		SCOPED_TRACE(std::string(c.mode) + (c.dir ? " dir" : " file"));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, g.status);
		EXPECT_EQ(mode_of(dir / "ours"), mode_of(dir / "theirs"));
	}
}

// Without who letters the permissions are limited by the umask.
TEST(Chmod, MinusWriteKeepsToTheUmask)
{
	Scratch dir;
	dir.write("f", "", 0666);
	Result r = in_dir(applet_link("chmod"), {"-w", "f"}, dir, "022");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(mode_of(dir / "f"), 0466u);
	r = in_dir(applet_link("chmod"), {"-R", "-x", "f"}, dir, "022");
	EXPECT_EQ(r.status, 0);
}

TEST(Chmod, RecursionLeavesLinksAlone)
{
	Scratch dir, outside;
	chmod(outside.path().c_str(), 0700);
	outside.write("o", "", 0600);
	mkdir((dir / "t").c_str(), 0700);
	mkdir((dir / "t/s").c_str(), 0700);
	dir.write("t/s/f", "", 0600);
	symlink((outside / "o").c_str(), (dir / "t/s/link").c_str());
	symlink(outside.path().c_str(), (dir / "t/dirlink").c_str());
	symlink("t/s/f", (dir / "top").c_str());
	Result r = in_dir(applet_link("chmod"), {"-R", "go+r", "t", "top"}, dir);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(mode_of(dir / "t"), 0744u);
	EXPECT_EQ(mode_of(dir / "t/s"), 0744u);
	EXPECT_EQ(mode_of(dir / "t/s/f"), 0644u); // also through the operand link
	EXPECT_EQ(mode_of(outside / "o"), 0600u);
	EXPECT_EQ(mode_of(outside.path()), 0700u);
}

TEST(Chmod, MessagesAndStatuses)
{
	Scratch dir;
	dir.write("f", "", 0600);
	dir.write("g", "", 0600);
	Result r = in_dir(applet_link("chmod"), {"644", "none", "f"}, dir);
	EXPECT_EQ(r.err, "chmod: none: " + sys(ENOENT) + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(mode_of(dir / "f"), 0644u);

	r = in_dir(applet_link("chmod"), {"99x", "g"}, dir);
	EXPECT_EQ(r.err, "chmod: invalid mode: 99x\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(mode_of(dir / "g"), 0600u);
	r = in_dir(applet_link("chmod"), {"u+", "g"}, dir); // '+' with nothing is accepted and does nothing
	EXPECT_EQ(r.status, 0);
	r = in_dir(applet_link("chmod"), {"10000", "g"}, dir);
	EXPECT_EQ(r.err, "chmod: invalid mode: 10000\n");

	r = in_dir(applet_link("chmod"), {"644"}, dir);
	EXPECT_NE(r.err.find("Usage: chmod [-R] MODE[,MODE]... FILE..."), std::string::npos);
	EXPECT_EQ(r.status, 1);
}

// The whole table: every start mode, on a file and on a directory, with
// every mode text, against GNU chmod under a umask that matters. One
// difference is left on purpose: a numeric mode is the mode, exactly,
// where GNU keeps a directory's set-id bits unless five digits are given;
// and GNU's notice of bits kept by the umask has no counterpart here.
TEST(Chmod, WholeTableAgreesWithCoreutils)
{
	const unsigned starts[] = {0, 0644, 0755, 0610, 04755, 02750, 01777, 07777};
	const char *modes[] = {
		"755", "0", "644", "4755", "2755", "1777", "00755", "7777",
		"u+x", "g+x", "o+x", "a+x", "+x", "-x", "=x", "a=", "=", "u=", "g=", "o=",
		"u+s", "g+s", "o+s", "+s", "u-s", "g-s", "-s", "=s",
		"+t", "o+t", "o-t", "a+t", "-t", "u+t", "o=t", "a=t",
		"a+X", "+X", "u+X", "g-X", "o=X", "a=rX",
		"u=g", "g=u", "o=u", "u+g", "g-o", "go=u",
		"u+rw,g-w,o=", "ug=rwx,o=rx", "a-rwx,u+r", "u=rwx,g=rx,o=", "+rwxst", "-rwxst", "u+x-w+r",
	};
	static_assert(sizeof(modes) / sizeof(modes[0]) == 55);
	Scratch dir;
	int differences = 0;
	for (const char *mode : modes) {
		std::vector<std::string> ours{mode}, theirs{mode};
		for (int side = 0; side < 2; side++) {
			for (unsigned i = 0; i < 16; i++) {
				std::string name = (side ? "t" : "o") + std::to_string(i);
				std::string p = dir / name;
				if (i % 2)
					mkdir(p.c_str(), 0700);
				else
					dir.write(name, "");
				chmod(p.c_str(), starts[i / 2]);
				(side ? theirs : ours).push_back(name);
			}
		}
		Result r = in_dir(applet_link("chmod"), ours, dir, "022");
		Result g = in_dir("/bin/chmod", theirs, dir, "022");
		EXPECT_EQ(r.err, "") << mode;
		// GNU also says where the umask kept bits a mode without who
		// letters would have changed, and exits 1; the modes agree
		if (g.err.find("new permissions are") == std::string::npos) {
			EXPECT_EQ(r.status, g.status) << mode;
		}
		bool numeric = mode[0] >= '0' && mode[0] <= '7';
		for (unsigned i = 0; i < 16; i++) {
			unsigned o = mode_of(dir / ("o" + std::to_string(i)));
			unsigned t = mode_of(dir / ("t" + std::to_string(i)));
			SCOPED_TRACE(std::string(mode) + (i % 2 ? " dir " : " file ") + std::to_string(starts[i / 2]));
			if (numeric && (i % 2) && o != t) {
				EXPECT_EQ(o, strtoul(mode, nullptr, 8));
				EXPECT_EQ(o | (starts[i / 2] & 06000), t);
				differences++;
			} else {
				EXPECT_EQ(o, t);
			}
			rmdir((dir / ("o" + std::to_string(i))).c_str());
			rmdir((dir / ("t" + std::to_string(i))).c_str());
			unlink((dir / ("o" + std::to_string(i))).c_str());
			unlink((dir / ("t" + std::to_string(i))).c_str());
		}
	}
	EXPECT_GT(differences, 0);
}

// An empty mode, and one with an empty clause, is refused as GNU refuses it.
TEST(Chmod, EmptyModesAreRefused)
{
	Scratch dir;
	dir.write("f", "", 0600);
	for (const char *mode : {"", "+r,", ",+r", "u+r,,g+r", "u", "a"}) {
		Result r = in_dir(applet_link("chmod"), {mode, "f"}, dir);
		Result g = in_dir("/bin/chmod", {mode, "f"}, dir);
		EXPECT_EQ(r.err, std::string("chmod: invalid mode: ") + mode + "\n");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(g.status, 1) << mode;
		EXPECT_EQ(mode_of(dir / "f"), 0600u);
	}
}
