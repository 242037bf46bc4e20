// test, [ and [[: expressions checked against dash's built-in test, and the
// texts and statuses of our own where the two are meant to differ.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "runner.h"

#include "libtc.h"

using namespace tc_run;

namespace {

using Args = std::vector<std::string>;

std::string show(const Args &args)
{
	std::string s;
	for (const auto &a : args)
		s += (s.empty() ? "'" : " '") + a + "'";
	return s.empty() ? "(none)" : s;
}

// The files every file test looks at, made in a scratch directory that is
// then the working directory of both tools.
void make_fixture(const Scratch &dir)
{
	dir.write("file", "x");
	dir.write("empty", "");
	dir.write("exec", "#!/bin/sh\n", 0755);
	dir.write("secret", "s", 0600);
	dir.write("none", "n", 0);
	ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0755), 0);
	ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", (dir / "dangle").c_str()), 0);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
	ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
	for (auto [name, mode] : {std::pair{"suid", 04755}, {"sgid", 02755}}) {
		dir.write(name, "");
		ASSERT_EQ(chmod((dir / name).c_str(), mode), 0);
	}
	ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);

	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	std::string sock = dir / "sock";
	ASSERT_LT(sock.size(), sizeof sa.sun_path);
	strcpy(sa.sun_path, sock.c_str());
	ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
	close(fd);

	// Old, new, and a pair within one second.
	for (auto [name, sec, nsec] : {std::tuple{"old", 1000000000L, 0L}, {"new", 1500000000L, 0L},
				       {"early", 1600000000L, 100000000L}, {"late", 1600000000L, 500000000L}}) {
		dir.write(name, "");
		timespec ts[2] = {{sec, nsec}, {sec, nsec}};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), ts, 0), 0);
	}
	if (geteuid() == 0) {
		ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
	}
}

// Where both are meant to agree. Run as root here, so the access tests
// show root's rules (see AccessAsRoot for the fixed expectations).
const std::vector<Args> agreeing = {
	// 0 to 4 words
	{}, {""}, {"x"}, {"-n"}, {"-z"}, {"!"}, {"("}, {"-a"},
	{"!", ""}, {"!", "x"}, {"!", "-n"}, {"-z", ""}, {"-z", "x"}, {"-n", ""}, {"-n", "x"},
	{"a", "=", "a"}, {"a", "=", "b"}, {"!", "-z", ""}, {"!", "-n", ""},
	{"(", "x", ")"}, {"(", "", ")"}, {"(", "=", ")"}, {"!", "=", "!"}, {"!", "=", "a"},
	{"-n", "=", "-n"}, {"=", "=", "="},
	{"!", "a", "=", "a"}, {"!", "a", "=", "b"}, {"!", "-z", "x", "-a", "y"}, {"!", "(", "x", ")"},
	// !, -a, -o, parentheses
	{"!", "!", "x"}, {"!", "", "-a", "x"}, {"!", "a", "-o", ""},
	{"a", "-o", "b", "-a", ""}, {"", "-a", "b", "-o", "c"}, {"", "-o", "", "-a", "x"},
	{"", "-o", "x", "-a", "x"}, {"x", "-a", "", "-o", ""},
	{"(", "a", "-o", "", ")", "-a", ""}, {"!", "(", "a", "-a", "", ")"},
	{"(", "(", "x", ")", ")"}, {"(", "!", "", ")", "-a", "(", "a", "=", "a", ")"},
	{"1", "-eq", "1", "-a", "2", "-gt", "1"}, {"-z", "", "-o", "-n", ""},
	// strings
	{"a", "!=", "b"}, {"a", "!=", "a"}, {"", "=", ""}, {"abc", "<", "abd"}, {"b", "<", "a"},
	{"b", ">", "a"}, {"a", ">", "a"}, {"-z", "=", "-z"}, {"x", "=", "x", "-a", "y", "!=", "z"},
	// integers
	{"1", "-eq", "1"}, {"1", "-eq", "2"}, {"1", "-ne", "2"}, {"3", "-ne", "3"},
	{"3", "-ge", "3"}, {"2", "-ge", "3"}, {"4", "-gt", "3"}, {"3", "-gt", "3"},
	{"3", "-le", "3"}, {"4", "-le", "3"}, {"-5", "-lt", "3"}, {"3", "-lt", "-5"},
	{"010", "-eq", "10"}, {"+3", "-eq", "3"}, {" 7", "-eq", "7"},
	{"2147483647", "-eq", "2147483647"}, {"-2147483648", "-lt", "0"},
	// files
	{"-e", "file"}, {"-e", "dir"}, {"-e", "missing"}, {"-e", "dangle"},
	{"-f", "file"}, {"-f", "dir"}, {"-f", "link"}, {"-f", "fifo"}, {"-f", "missing"},
	{"-d", "dir"}, {"-d", "file"}, {"-d", "sticky"},
	{"-h", "link"}, {"-L", "link"}, {"-h", "dangle"}, {"-L", "file"}, {"-h", "missing"},
	{"-p", "fifo"}, {"-p", "file"}, {"-S", "sock"}, {"-S", "file"},
	{"-c", "/dev/null"}, {"-c", "file"}, {"-b", "/dev/null"},
	{"-s", "file"}, {"-s", "empty"}, {"-s", "dir"}, {"-s", "missing"},
	{"-u", "suid"}, {"-u", "sgid"}, {"-u", "file"}, {"-g", "sgid"}, {"-g", "suid"},
	{"-k", "sticky"}, {"-k", "dir"}, {"-k", "suid"},
	{"-O", "file"}, {"-G", "file"}, {"-O", "missing"}, {"-G", "missing"},
	{"-r", "file"}, {"-r", "none"}, {"-w", "none"}, {"-x", "none"}, {"-x", "file"},
	{"-x", "exec"}, {"-x", "dir"}, {"-r", "missing"}, {"-w", "missing"}, {"-x", "missing"},
	{"new", "-nt", "old"}, {"old", "-nt", "new"}, {"old", "-ot", "new"}, {"new", "-ot", "old"},
	{"late", "-nt", "early"}, {"early", "-nt", "late"}, {"early", "-ot", "late"},
	{"old", "-nt", "old"}, {"new", "-nt", "missing"}, {"missing", "-ot", "new"},
	{"file", "-ef", "hard"}, {"file", "-ef", "link"}, {"file", "-ef", "empty"},
	{"file", "-ef", "missing"}, {"-f", "file", "-a", "-d", "dir"}, {"!", "-e", "missing"},
	// descriptors: the runner's standard streams are pipes, 9 is closed
	{"-t", "0"}, {"-t", "1"}, {"-t", "9"},
};

TEST(Test, AgreesWithDash)
{
	Scratch dir;
	ASSERT_NO_FATAL_FAILURE(make_fixture(dir));
	Options opt;
	opt.cwd = dir.path();
	if (geteuid() == 0) {
		Args blk[] = {{"-b", "blk"}, {"-c", "blk"}};
		for (const auto &a : blk) {
			Result d = run({"dash", "-c", "test \"$@\"", "sh", a[0], a[1]}, opt);
			EXPECT_EQ(run_applet("test", a, opt).status, d.status) << show(a);
		}
	}
	for (size_t i = 0; i < agreeing.size(); i++) {
		const Args &args = agreeing[i];
		Args dash = {"dash", "-c", "test \"$@\"", "sh"};
		dash.insert(dash.end(), args.begin(), args.end());
		Result want = run(dash, opt);
		ASSERT_TRUE(want.status == 0 || want.status == 1) << "dash: " << show(args) << ": " << want.err;

		Args bracket = args, bracket2 = args;
		bracket.push_back("]");
		bracket2.push_back("]]");
		struct {
			const char *name;
			const Args &args;
		} forms[] = {{"test", args}, {"[", bracket}, {"[[", bracket2}};
		// [[ is the same evaluation; every third case is enough for it.
		for (const auto &f : forms) {
			if (f.name[1] == '[' && i % 3)
				continue;
			Result r = run_applet(f.name, f.args, opt);
			EXPECT_EQ(r.status, want.status) << f.name << " " << show(args) << " disagrees with dash";
			EXPECT_EQ(r.err, "") << f.name << " " << show(args);
			EXPECT_EQ(r.out, "") << f.name << " " << show(args);
		}
	}
}

// Where this system has its own texts, or is meant to differ from dash.
struct Own {
	std::string applet;
	Args args;
	int status;
	std::string err;
};

const std::vector<Own> own = {
	{"test", {"1", "-eq", "1x"}, 2, "test: 1x: bad number\n"},
	{"test", {"x1", "-lt", "1"}, 2, "test: x1: bad number\n"},
	{"test", {"", "-eq", "0"}, 2, "test: : bad number\n"},
	{"test", {"3", "-gt", " "}, 2, "test:  : bad number\n"},
	{"test", {"7 ", "-eq", "7"}, 0, ""},
	{"test", {"-t", "x"}, 2, "test: x: bad number\n"},
	// numbers have 64 bits on the device too, as in dash and coreutils
	{"test", {"2147483648", "-gt", "1"}, 0, ""},
	{"test", {"1", "-gt", "-2147483649"}, 0, ""},
	{"test", {"4294967296", "-eq", "0"}, 1, ""},
	{"test", {"9223372036854775807", "-gt", "9223372036854775806"}, 0, ""},
	{"test", {"9223372036854775808", "-eq", "1"}, 2, "test: 9223372036854775808: out of range\n"},
	{"test", {"99999999999999999999", "-ne", "x"}, 2, "test: 99999999999999999999: out of range\n"},
	{"test", {"99999999999999999999x", "-eq", "0"}, 2, "test: 99999999999999999999x: out of range\n"},
	{"test", {"-9223372036854775808", "-lt", "-9223372036854775807"}, 0, ""},
	{"test", {"-9223372036854775809", "-lt", "0"}, 2, "test: -9223372036854775809: out of range\n"},
	{"test", {" +7", "-eq", "007"}, 0, ""},
	{"test", {"-0", "-eq", "+0"}, 0, ""},
	{"test", {"-", "-eq", "0"}, 2, "test: -: bad number\n"},
	{"test", {"0", "-eq", "+"}, 2, "test: +: bad number\n"},
	{"test", {"0x10", "-eq", "16"}, 2, "test: 0x10: bad number\n"},
	{"test", {"a", "-a", "b", "c"}, 2, "test: c: unknown operand\n"},
	{"test", {"a", "b"}, 2, "test: b: unknown operand\n"},
	{"test", {"(", "a"}, 2, "test: closing paren expected\n"},
	{"test", {"(", "a", "-a", "b", "c", ")"}, 2, "test: closing paren expected\n"},
	{"test", {"x", "-a"}, 2, "test: argument expected\n"},
	{"test", {"x", "-a", "-f"}, 2, "test: -f: argument expected\n"},
	{"test", {"x", "-o", "y", "="}, 2, "test: =: argument expected\n"},
	{"test", {"a", "==", "a"}, 0, ""},
	{"test", {"a", "==", "b"}, 1, ""},
	{"test", {"!", "a", "==", "a"}, 1, ""},
	// ! binds tighter than -a and -o, also with four words
	{"test", {"!", "a", "-o", "b"}, 0, ""},
	{"test", {"!", "!", "-z", "x"}, 1, ""}, // as bash; dash says 0
	{"test", {"!", "!", "!"}, 2, "test: argument expected\n"},
	// both sides of -a and -o are evaluated, so a bad number on the
	// right still counts
	{"test", {"", "-a", "1", "-eq", "z"}, 2, "test: z: bad number\n"},
	{"test", {"x", "-o", "1", "-eq", "z"}, 2, "test: z: bad number\n"},
	{"[", {"a", "=", "a"}, 2, "[: missing ]\n"},
	{"[", {"a", "=", "a", "]]"}, 2, "[: missing ]\n"},
	{"[", {}, 2, "[: missing ]\n"},
	{"[", {"]"}, 1, ""},
	{"[[", {"a", "=", "a", "]"}, 2, "[[: missing ]]\n"},
	{"[[", {}, 2, "[[: missing ]]\n"},
	{"[", {"1", "-eq", "1x", "]"}, 2, "[: 1x: bad number\n"},
	{"test", {"a", "=", "a", "]"}, 2, "test: ]: unknown operand\n"},
};

TEST(Test, OwnTextsAndStatuses)
{
	for (const auto &c : own) {
		Result r = run_applet(c.applet, c.args);
		EXPECT_EQ(r.status, c.status) << c.applet << " " << show(c.args);
		EXPECT_EQ(r.err, c.err) << c.applet << " " << show(c.args);
		EXPECT_EQ(r.out, "") << c.applet << " " << show(c.args);
	}
}

// The toolcase name dispatches too, and the bracket rule looks only at
// the last path component of the name it was called under.
TEST(Test, NamesAndPaths)
{
	EXPECT_EQ(run_toolcase({"test", "a", "=", "a"}).status, 0);
	EXPECT_EQ(run_toolcase({"[", "a", "=", "b", "]"}).status, 1);
	Result r = run_file(applet_link("["), {links_dir() + "/[", "x"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "[: missing ]\n");
}

TEST(Test, AccessAsRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	Scratch dir;
	dir.write("plain", "x", 0644);
	dir.write("none", "x", 0);
	dir.write("gx", "x", 0010);
	Options opt;
	opt.cwd = dir.path();
	struct {
		Args args;
		int status;
	} cases[] = {
		{{"-x", "plain"}, 1}, {{"-w", "plain"}, 0}, {{"-r", "plain"}, 0},
		{{"-r", "none"}, 0}, {{"-w", "none"}, 0}, {{"-x", "none"}, 1}, {{"-x", "gx"}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run_applet("test", c.args, opt).status, c.status) << show(c.args);
}

// As nobody: the owner's bits, else the group's (real, effective or
// supplementary), else the others'. Checked against dash under the same ids.
TEST(Test, AccessAsOtherUser)
{
	if (geteuid() != 0 || !have_program("setpriv"))
		GTEST_SKIP() << "needs root and setpriv";
	Scratch dir;
	struct {
		const char *name;
		unsigned mode;
		uid_t uid;
		gid_t gid;
	} files[] = {
		{"secret", 0600, 0, 0},       {"public", 0644, 0, 0},     {"runs", 0755, 0, 0},
		{"mine", 0400, 65534, 0},     {"notmine", 0077, 65534, 0}, {"ours", 0040, 0, 65534},
		{"supp", 0060, 0, 4321},      {"others", 0704, 0, 65534},
	};
	for (const auto &f : files) {
		std::string p = dir.write(f.name, "x");
		ASSERT_EQ(chown(p.c_str(), f.uid, f.gid), 0);
		ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
	}
	struct {
		Args args;
		int status;
	} cases[] = {
		{{"-r", "secret"}, 1}, {{"-w", "secret"}, 1}, {{"-r", "public"}, 0},
		{{"-w", "public"}, 1}, {{"-x", "runs"}, 0}, {{"-x", "public"}, 1},
		{{"-r", "mine"}, 0}, {{"-w", "mine"}, 1}, {{"-r", "notmine"}, 1},
		{{"-r", "ours"}, 0}, {{"-w", "ours"}, 1}, {{"-r", "supp"}, 0}, {{"-w", "supp"}, 0},
		{{"-r", "others"}, 1}, {{"-O", "mine"}, 0}, {{"-O", "secret"}, 1},
		{{"-G", "ours"}, 0}, {{"-G", "secret"}, 1},
	};
	Args setpriv = {"setpriv", "--reuid=65534", "--regid=65534", "--groups=4321"};
	Options opt;
	opt.cwd = dir.path();
	for (const auto &c : cases) {
		Args ours = setpriv, dash = setpriv;
		ours.push_back(applet_link("test"));
		ours.insert(ours.end(), c.args.begin(), c.args.end());
		dash.insert(dash.end(), {"dash", "-c", "test \"$@\"", "sh"});
		dash.insert(dash.end(), c.args.begin(), c.args.end());
		Result r = run(ours, opt);
		EXPECT_EQ(r.status, c.status) << show(c.args) << ": " << r.err;
		EXPECT_EQ(run(dash, opt).status, c.status) << "dash " << show(c.args);
	}
	// Without any supplementary group the group bits do not apply.
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", applet_link("test"),
			"-r", "supp"}, opt);
	EXPECT_EQ(r.status, 1) << r.err;
}

TEST(Test, TerminalDescriptors)
{
	Options opt;
	opt.pty = true;
	EXPECT_EQ(run_applet("test", {"-t", "0"}, opt).status, 0);
	EXPECT_EQ(run_applet("test", {"-t", "1", "-a", "-t", "2"}, opt).status, 0);
	EXPECT_EQ(run_applet("test", {"-t", "5"}, opt).status, 1);
}

// The shell calls tc_test over and over in one process: an error must not
// leave anything behind for the next call.
TEST(Test, RepeatedCallsInOneProcess)
{
	struct {
		Args argv;
		int status;
	} calls[] = {
		{{"test", "1", "-eq", "x"}, 2}, {{"test", "a", "=", "a"}, 0}, {{"[", "(", "a"}, 2},
		{{"/bin/[", "-r", "/", "-a", "-x", "/", "]"}, 0}, {{"[", "b", "<", "a", "]"}, 1},
		{{"test", "x", "-o", "(", ")"}, 2}, {{"[[", "-n", "x", "]]"}, 0},
	};
	for (int round = 0; round < 3; round++) {
		for (const auto &c : calls) {
			std::vector<char *> argv;
			for (const auto &a : c.argv)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			testing::internal::CaptureStderr();
			int st = tc_test((int)c.argv.size(), argv.data());
			testing::internal::GetCapturedStderr();
			EXPECT_EQ(st, c.status) << show(c.argv);
		}
	}
}

} // namespace

// Long chains of "!", "-a" and "-o" are loops, and parentheses nest only
// so deep: no expression runs the stack out, in the applet or in the
// shell whose built-in it is.
TEST(Test, LongChainsAndDeepNesting)
{
	std::string bangs, ands, open, close;
	for (int i = 0; i < 40000; i++)
		bangs += "! ";
	for (int i = 0; i < 20000; i++) {
		ands += "x -a ";
		open += "( ";
		close += ") ";
	}
	auto words = [](const std::string &text) {
		Args a;
		for (size_t p = 0; p < text.size();) {
			size_t q = text.find(' ', p);
			if (q == std::string::npos)
				q = text.size();
			a.push_back(text.substr(p, q - p));
			p = q + 1;
		}
		return a;
	};
	Args a = words(bangs + "x");
	Result r = run_applet("test", a);
	EXPECT_EQ(r.status, 0);
	a = words(ands + "y");
	a.back() = "";
	EXPECT_EQ(run_applet("test", a).status, 1);
	a = words(open + "x " + close);
	r = run_applet("test", a);
	EXPECT_EQ(r.err, "test: expression nested too deeply\n");
	EXPECT_EQ(r.status, 2);
	a = words("( ( ( x ) ) )");
	EXPECT_EQ(run_applet("test", a).status, 0);

	Scratch dir;
	std::string qopen, qclose; // quoted for the shell
	for (int i = 0; i < 20000; i++) {
		qopen += "'(' ";
		qclose += "')' ";
	}
	dir.write("script", "[ " + bangs + "x ]; echo \"bangs $?\"\n[ " + qopen + "x " + qclose +
				    "]; echo \"nested $?\"\n");
	Options o;
	o.cwd = dir.path();
	o.timeout_ms = 60000;
	r = run_applet("sh", {"script"}, o);
	EXPECT_EQ(r.out, "bangs 0\nnested 2\n");
	EXPECT_NE(r.err.find("expression nested too deeply"), std::string::npos) << r.err.substr(0, 200);
	EXPECT_FALSE(r.signaled);
}
