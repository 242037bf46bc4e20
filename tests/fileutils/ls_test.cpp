// ls, run as the built binary, against coreutils' ls on the same trees
// where the two agree, and against its own texts where they do not.
#include <gtest/gtest.h>
#include "runner.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

using namespace tc_run;

namespace {

Options in_dir(const Scratch &dir)
{
	Options opt;
	opt.cwd = dir.path();
	opt.set_env = {{"LC_ALL", "C"}, {"TZ", "UTC0"}};
	opt.unset_env = {"COLUMNS"};
	return opt;
}

// Makes a tree with a dash script run in the scratch directory.
void make(const Scratch &dir, const std::string &script)
{
	Result r = run({"/bin/sh", "-ec", script}, in_dir(dir));
	ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

Result ls(const Scratch &dir, const std::vector<std::string> &args)
{
	return run_applet("ls", args, in_dir(dir));
}

Result coreutils_ls(const Scratch &dir, const std::vector<std::string> &args)
{
	std::vector<std::string> argv{"/bin/ls"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, in_dir(dir));
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> v;
	size_t start = 0, end;
	while ((end = text.find('\n', start)) != std::string::npos) {
		v.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	if (start < text.size())
		v.push_back(text.substr(start));
	return v;
}

// The first word of every line.
std::vector<std::string> first_words(const std::string &text)
{
	std::vector<std::string> v;
	for (const auto &l : lines(text))
		v.push_back(l.substr(0, l.find(' ')));
	return v;
}

// A tree with every kind of file, distinct sizes and times, hidden names.
const char tree_script[] =
	"mkdir d e .hid; printf 1234567 > big; printf 12 > small; : > empty;"
	"printf x > 'with space'; printf 'yy' > .dot; ln -s big link; ln -s d dlink;"
	"ln -s missing dangling; mkfifo fifo; printf abc > d/inner; chmod 4755 big;"
	"chmod 1777 e; chmod 2710 small; mkdir d/sub; : > d/sub/deep;"
	"touch -d @1000000000 big; touch -d @1000000100 small; touch -d @1000000200 empty;"
	"touch -d @999999000 'with space'; touch -d @999000000 d; touch -d @998000000 e;"
	"touch -h -d @1000000300 link; touch -h -d @1000000400 dlink; touch -h -d @1000000500 dangling;"
	"touch -d @1000000600 fifo; touch -a -d @1200000000 empty; touch -a -d @1100000000 big";

} // namespace

TEST(Ls, NamesAndOrderAgreeWithCoreutils)
{
	Scratch dir;
	make(dir, tree_script);
	const std::vector<std::vector<std::string>> cases = {
		{"-1"}, {"-1a"}, {"-1A"}, {"-1r"}, {"-1S"}, {"-1t"}, {"-1tr"}, {"-1Sr"},
		{"-1R"}, {"-1d", "d", "e", "big"}, {"-1", "d", "big", "e"}, {"-1", "-R", "d"},
		{"-1F"}, {"-1p"}, {"-1L", "link", "dlink"}, {"-1u", "big", "empty"},
	};
	for (const auto &args : cases) {
		Result ours = ls(dir, args), theirs = coreutils_ls(dir, args);
		std::string what;
		for (const auto &a : args)
			what += a + " ";
		SCOPED_TRACE(what);
		EXPECT_EQ(ours.out, theirs.out);
		EXPECT_EQ(ours.status, 0);
		EXPECT_EQ(ours.err, "");
	}
}

TEST(Ls, LongFormatMatchesItsFieldsAndCoreutilsModeStrings)
{
	Scratch dir;
	make(dir, tree_script);
	Result ours = ls(dir, {"-l"});
	Result theirs = coreutils_ls(dir, {"-l"});
	ASSERT_EQ(ours.status, 0) << ours.err;
	std::vector<std::string> t = first_words(theirs.out);
	t.erase(t.begin()); // coreutils' "total" line
	EXPECT_EQ(first_words(ours.out), t);

	// every field, each as printf would write it
	struct stat st;
	ASSERT_EQ(lstat((dir / "small").c_str(), &st), 0);
	char expect[200];
	time_t t0 = 1000000100;
	char when[64];
	strftime(when, sizeof(when), "%b %e  %Y", gmtime(&t0));
	snprintf(expect, sizeof(expect), "%-10s %4ld %-8.8s %-8.8s%9ld %s small", "-rwx--s---", 1L,
		 "root", "root", 2L, when);
	if (getuid() == 0) {
		std::string small_line;
		for (const auto &l : lines(ours.out))
			if (l.size() > 6 && l.substr(l.size() - 6) == " small")
				small_line = l;
		EXPECT_EQ(small_line, expect);
	}
	EXPECT_NE(ours.out.find("dangling -> missing\n"), std::string::npos);
	EXPECT_NE(ours.out.find("dlink -> d\n"), std::string::npos);
	EXPECT_EQ(ours.out.find("-rwsr-xr-x "), 0u); // big, the first
	EXPECT_NE(ours.out.find("drwxrwxrwt "), std::string::npos);
	// no "total" line
	EXPECT_EQ(ours.out.find("total"), std::string::npos);
}

TEST(Ls, OptionCombinations)
{
	Scratch dir;
	make(dir, tree_script);
	auto out = [&](const std::vector<std::string> &args) { return ls(dir, args).out; };
	// -x cancels an earlier -a, but -A comes after it and stays
	EXPECT_EQ(out({"-ax"}), out({"-x"}));
	EXPECT_NE(out({"-Ax"}).find(".hid"), std::string::npos);
	EXPECT_EQ(out({"-x"}).find(".hid"), std::string::npos);
	// -n without -l: names only
	EXPECT_EQ(out({"-n"}), out({"-1"}));
	// -X and -v have no order of their own: by name
	EXPECT_EQ(out({"-X"}), out({"-1"}));
	EXPECT_EQ(out({"-v"}), out({"-1"}));
	// -g and -k are accepted and change nothing
	EXPECT_EQ(out({"-gk"}), out({"-1"}));
	// -tc: sorted by change time, and the long format shows it
	Result r = ls(dir, {"-ltc", "big", "small"});
	EXPECT_EQ(r.status, 0);
	ASSERT_EQ(lines(r.out).size(), 2u);
	// the change times are "now" (chmod and touch ran just now): hours and
	// minutes, not the year of the modification time
	EXPECT_EQ(r.out.find("2001"), std::string::npos) << r.out;
	// -lu shows the access time
	r = ls(dir, {"-lu", "empty"});
	EXPECT_NE(r.out.find("Jan 10  2008 empty"), std::string::npos) << r.out;
	// -e: the whole ctime text
	r = ls(dir, {"-le", "big"});
	EXPECT_NE(r.out.find(" Sun Sep  9 01:46:40 2001 big"), std::string::npos) << r.out;
	// -n: numbers in place of names
	r = ls(dir, {"-ln", "big"});
	char ids[64];
	snprintf(ids, sizeof(ids), " %-8u %-8u", getuid(), getgid());
	EXPECT_NE(r.out.find(ids), std::string::npos) << r.out;
	// -s and -i in front of the name
	r = ls(dir, {"-1si", "small"});
	struct stat st;
	ASSERT_EQ(stat((dir / "small").c_str(), &st), 0);
	char expect[64];
	snprintf(expect, sizeof(expect), "%7llu %4lld small\n", (unsigned long long)st.st_ino,
		 (long long)st.st_blocks / 2);
	EXPECT_EQ(r.out, expect);
	// -l1: one per line keeps the long fields but not the owners
	r = ls(dir, {"-l1", "small"});
	EXPECT_EQ(r.out.find("root"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("-rwx--s---"), std::string::npos) << r.out;
}

TEST(Ls, OperandsFilesFirstThenDirectoriesWithHeaders)
{
	Scratch dir;
	make(dir, tree_script);
	Result r = ls(dir, {"d", "big"});
	EXPECT_EQ(r.out, "big\n\nd:\ninner\nsub\n");
	r = ls(dir, {"d", "e"});
	EXPECT_EQ(r.out, "d:\ninner\nsub\n\ne:\n");
	r = ls(dir, {"d"});
	EXPECT_EQ(r.out, "inner\nsub\n");
	r = ls(dir, {"-R", "d"});
	EXPECT_EQ(r.out, "d:\ninner\nsub\n\nd/sub:\ndeep\n");
	r = ls(dir, {"-d", "d", "e"});
	EXPECT_EQ(r.out, "d\ne\n");
	EXPECT_EQ(r.status, 0);
}

TEST(Ls, ShortDateShowsTimeWhenRecentAndYearOtherwise)
{
	Scratch dir;
	time_t now = time(nullptr);
	struct Case {
		const char *name;
		long long offset;
		bool shows_time;
	} cases[] = {
		{"twenty_days_ago", -20LL * 86400, true},
		{"a_year_ago", -365LL * 86400, false},
		{"an_hour_ahead", 3600, false},
		{"ten_minutes_ahead", 600, true},
	};
	for (const auto &c : cases) {
		time_t t = now + c.offset;
		make(dir, "touch -d @" + std::to_string((long long)t) + " " + c.name);
		char expect[80];
		struct tm tm;
		gmtime_r(&t, &tm);
		strftime(expect, sizeof(expect), c.shows_time ? "%b %e %H:%M " : "%b %e  %Y ", &tm);
		Result r = ls(dir, {"-l", c.name});
		SCOPED_TRACE(c.name);
		EXPECT_NE(r.out.find(std::string(expect) + c.name + "\n"), std::string::npos) << r.out;
	}
}

TEST(Ls, SymbolicLinkOperandIsFollowedOnlyInColumns)
{
	Scratch dir;
	make(dir, tree_script);
	Result r = ls(dir, {"-l", "dlink"});
	EXPECT_EQ(r.out.substr(0, 1), "l");
	EXPECT_NE(r.out.find("dlink -> d\n"), std::string::npos);
	r = ls(dir, {"-C", "dlink"});
	EXPECT_EQ(r.out, "inner  sub\n");
	r = ls(dir, {"-1", "dlink"});
	EXPECT_EQ(r.out, "dlink\n");
	// -F marks the link itself; in the long format the target's type
	r = ls(dir, {"-1F", "dlink", "link"});
	EXPECT_EQ(r.out, "dlink@\nlink@\n");
	r = ls(dir, {"-lF", "dlink"});
	EXPECT_NE(r.out.find("dlink -> d/\n"), std::string::npos) << r.out;
}

// Columns fill the terminal's width; without a terminal COLUMNS gives
// it, else 80 characters are assumed.
TEST(Ls, ColumnsFollowTheTerminalWidthAndFillDownOrAcross)
{
	Scratch dir;
	std::string script;
	for (int i = 0; i < 10; i++)
		script += "touch name" + std::to_string(i) + "_padding_x;";
	make(dir, script);
	// 15-character names: width 17, 4 columns, 3 rows
	Result r = ls(dir, {"-C"});
	EXPECT_EQ(r.out,
		  "name0_padding_x  name3_padding_x  name6_padding_x  name9_padding_x\n"
		  "name1_padding_x  name4_padding_x  name7_padding_x\n"
		  "name2_padding_x  name5_padding_x  name8_padding_x\n");
	r = ls(dir, {"-x", "-C"});
	EXPECT_EQ(r.out,
		  "name0_padding_x  name1_padding_x  name2_padding_x  name3_padding_x\n"
		  "name4_padding_x  name5_padding_x  name6_padding_x  name7_padding_x\n"
		  "name8_padding_x  name9_padding_x\n");
	Options opt = in_dir(dir);
	opt.set_env.push_back({"COLUMNS", "40"});
	r = run_applet("ls", {"-x", "-C"}, opt);
	EXPECT_EQ(r.out,
		  "name0_padding_x  name1_padding_x\nname2_padding_x  name3_padding_x\n"
		  "name4_padding_x  name5_padding_x\nname6_padding_x  name7_padding_x\n"
		  "name8_padding_x  name9_padding_x\n");
	// a terminal's own width wins over COLUMNS
	opt.pty = true;
	r = run({"/bin/sh", "-c", "stty cols 200 rows 20; exec \"$0\"", applet_link("ls")}, opt);
	std::string out;
	for (char c : r.out)
		if (c != '\r')
			out += c;
	std::string row;
	for (int i = 0; i < 10; i++)
		row += (i ? "  name" : "name") + std::to_string(i) + "_padding_x";
	EXPECT_EQ(out, row + "\n");
}

// A plain listing needs the names only: no stat per entry, as coreutils.
TEST(Ls, PlainListingExaminesNoEntry)
{
	if (binary_is_mips() || !have_program("strace"))
		GTEST_SKIP() << "strace sees the emulator's calls, or is missing";
	Scratch dir;
	make(dir, "mkdir d; cd d; seq -f 'f%04g' 1000 | xargs touch");
	for (const char *opt : {"-1", "-C", "-x"}) {
		Result r = run({"strace", "-f", "-c", "-e", "trace=newfstatat,stat,lstat,statx", "-o", "trace", "--",
				applet_link("ls"), opt, "d"},
			       in_dir(dir));
		EXPECT_EQ(r.status, 0);
		std::string t = dir.read("trace");
		// the calls column of the total line
		size_t total = t.rfind("total");
		ASSERT_NE(total, std::string::npos) << t;
		size_t line = t.rfind('\n', total);
		std::vector<std::string> f;
		std::string w;
		for (char c : t.substr(line + 1, total - line - 1) + " ") {
			if (c == ' ') {
				if (!w.empty())
					f.push_back(w);
				w.clear();
			} else {
				w += c;
			}
		}
		// % time, seconds, usecs/call, calls
		ASSERT_GE(f.size(), 4u) << t;
		EXPECT_LT(std::stoi(f[3]), 20) << opt << "\n" << t;
	}
	// what needs the types still has them
	Result r = ls(dir, {"-p", "."});
	EXPECT_EQ(r.out, "d/\ntrace\n");
}

TEST(Ls, LongAndUnusualNamesKeepTheColumns)
{
	Scratch dir;
	std::string longname(120, 'n');
	make(dir, "touch a b '" + longname + "' \"$(printf 'ctl\\001x')\" \"$(printf 'nl\\nx')\" caf\303\251");
	// a name longer than the screen: one column
	Result r = ls(dir, {"-C"});
	EXPECT_EQ(r.out, "a\nb\ncaf\303\251\nctl\001x\nnl\nx\n" + longname + "\n");
	make(dir, "rm " + longname);
	// on a terminal control bytes show as '?', and a two-byte letter takes
	// one column
	Options opt = in_dir(dir);
	opt.pty = true;
	r = run({applet_link("ls")}, opt);
	std::string out;
	for (char c : r.out)
		if (c != '\r')
			out += c;
	EXPECT_EQ(out, "a      b      caf\303\251   ctl?x  nl?x\n");
}

TEST(Ls, OwnersWithoutNamesPrintNumbers)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to give files away";
	Scratch dir;
	make(dir, "touch f; chown 54321:54322 f");
	Result r = ls(dir, {"-l", "f"});
	EXPECT_NE(r.out.find(" 54321    54322           0 "), std::string::npos) << r.out;
	r = ls(dir, {"-ln", "f"});
	EXPECT_NE(r.out.find(" 54321    54322           0 "), std::string::npos) << r.out;
}

TEST(Ls, SortsValuesFarApartCorrectly)
{
	Scratch dir;
	// sizes 2^31 apart and times more than 2^31 seconds apart: a difference
	// in an int would change sign
	make(dir, "truncate -s 2147483649 huge; printf 1 > one; truncate -s 4294967297 huger;"
		  "touch -d @-2000000000 old; touch -d @200000000 new");
	EXPECT_EQ(ls(dir, {"-S", "one", "huge", "huger"}).out, "huger\nhuge\none\n");
	EXPECT_EQ(ls(dir, {"-t", "old", "new"}).out, "new\nold\n");
	EXPECT_EQ(ls(dir, {"-tr", "old", "new"}).out, "old\nnew\n");
	Result r = ls(dir, {"-l", "huger"});
	EXPECT_NE(r.out.find(" 4294967297 "), std::string::npos) << r.out;
}

TEST(Ls, TimeBeyondTheCalendarPrintsTheNumber)
{
	// ext4 clamps such a time; a tmpfs keeps it
	Result r = run({"unshare", "-m", "sh", "-c",
			"mount -t tmpfs t /mnt && touch -d @99999999999999999 /mnt/f && exec \"$0\" -l /mnt/f",
			applet_link("ls")});
	if (r.status != 0 && r.err.find("unshare") != std::string::npos)
		GTEST_SKIP() << r.err;
	EXPECT_NE(r.out.find(" 99999999999999999 /mnt/f\n"), std::string::npos) << r.out << r.err;
	EXPECT_EQ(r.status, 0);
}

TEST(Ls, ColoursByType)
{
	Scratch dir;
	make(dir, tree_script);
	Result r = ls(dir, {"--color=always", "-1", "big", "small", "d", "link", "fifo", "dangling"});
	EXPECT_EQ(r.out, "\33[1;32mbig\33[0m\n\33[1;36mdangling\33[0m\n\33[0;35mfifo\33[0m\n"
			 "\33[1;36mlink\33[0m\n\33[1;32msmall\33[0m\n\nd:\n\33[0;0minner\33[0m\n"
			 "\33[1;34msub\33[0m\n");
	r = ls(dir, {"--color", "-l", "link", "dangling"});
	EXPECT_NE(r.out.find("\33[1;36mlink\33[0m -> \33[1;32mbig\33[0m\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\33[1;36mdangling\33[0m -> \33[1;36mmissing\33[0m\n"), std::string::npos) << r.out;
	for (const char *off : {"--color=never", "--color=auto", "--color=sometimes"})
		EXPECT_EQ(ls(dir, {off, "big"}).out, "big\n") << off;
}

TEST(Ls, FailuresAreReportedAndTheRestIsListed)
{
	Scratch dir;
	make(dir, "mkdir locked; touch locked/x; chmod 0 locked; touch here");
	Result r = ls(dir, {"missing", "here"});
	EXPECT_EQ(r.out, "here\n");
	EXPECT_EQ(r.err, "ls: missing: " + std::string(strerror(ENOENT)) + "\n");
	EXPECT_EQ(r.status, 1);

	Options opt = in_dir(dir);
	r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", applet_link("ls"),
		 "locked", "here"}, opt);
	EXPECT_EQ(r.out, "here\n\nlocked:\n");
	EXPECT_EQ(r.err, "ls: can't open 'locked': " + std::string(strerror(EACCES)) + "\n");
	EXPECT_EQ(r.status, 1);

	r = ls(dir, {"-Z"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage: ls [-1AacCdeFilnpLRrSstuvxXk] [filenames...]"), std::string::npos);
}

TEST(Ls, RecursiveFollowingStopsAtLoops)
{
	Scratch dir;
	make(dir, "mkdir -p a/b; ln -s .. a/b/up; touch a/b/f");
	Result r = ls(dir, {"-RL", "a"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "a:\nb\n\na/b:\nf\nup\n");
	EXPECT_EQ(r.err, "ls: a/b/up: directory loop\n");
}

TEST(Ls, HundredThousandEntriesListInLinearTime)
{
	// on a tmpfs of the test's own, where making the files is quick
	Result r = run({"unshare", "-m", "sh", "-ec",
			"mount -t tmpfs t /mnt; cd /mnt; seq -f f%06g 100000 | xargs touch;"
			"a=$(date +%s%N); \"$0\" -1 > /tmp/.ls-out-$$ || exit 9; b=$(date +%s%N);"
			"wc -c < /tmp/.ls-out-$$; head -2 /tmp/.ls-out-$$; rm /tmp/.ls-out-$$;"
			"echo $(( (b - a) / 1000000 ))",
			applet_link("ls")});
	if (r.status != 0 && r.err.find("unshare") != std::string::npos)
		GTEST_SKIP() << r.err;
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> v = lines(r.out);
	ASSERT_EQ(v.size(), 4u) << r.out;
	EXPECT_EQ(v[0], std::to_string(100000 * 8));
	EXPECT_EQ(v[1], "f000001");
	EXPECT_EQ(v[2], "f000002");
	// a quadratic sort or layout would take minutes; a linear one takes
	// a second or two, under the sanitizers on a loaded machine too
	EXPECT_LT(std::stol(v[3]), binary_is_mips() ? 30000 : 10000);
}
