// Dispatch by name, the multi-call name, the help list and the usage texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner.h"

using namespace tc_run;

namespace {

struct Row {
	std::string name;
	std::string usage;
	bool no_help;
};

// Decodes the C escapes the applet list uses in its usage texts.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\' || i + 1 == s.size()) {
			out += s[i];
			continue;
		}
		char c = s[++i];
		out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'b' ? '\b' : c;
	}
	return out;
}

// The rows of core/applets.def, read the way the build reads them.
const std::vector<Row> &applet_rows()
{
	static const std::vector<Row> rows = [] {
		std::vector<Row> rows;
		std::string def = read_file(TC_TESTS_SOURCE_DIR "/../core/applets.def");
		size_t pos = 0;
		while ((pos = def.find("\nAPPLET(\"", pos)) != std::string::npos) {
			pos += 9;
			Row r;
			size_t end = def.find('"', pos);
			r.name = def.substr(pos, end - pos);
			size_t line_end = def.find('\n', end);
			std::string rest = def.substr(end, line_end - end);
			r.no_help = rest.find("TC_NO_HELP") != std::string::npos;
			if (!r.no_help) {
				size_t q1 = rest.rfind(", \"");
				r.usage = unescape(rest.substr(q1 + 3, rest.size() - q1 - 3 - 2));
			}
			rows.push_back(r);
		}
		return rows;
	}();
	return rows;
}

std::string banner()
{
	Result r = run_toolcase();
	return r.out.substr(0, r.out.find('\n'));
}

bool has_applet(const std::string &name)
{
	for (const Row &r : applet_rows())
		if (r.name == name)
			return true;
	return false;
}

} // namespace

TEST(Dispatch, ListIsReadable)
{
	ASSERT_GE(applet_rows().size(), 11u);
	EXPECT_EQ(applet_rows()[0].name, "[");
	EXPECT_EQ(applet_rows()[0].usage, "EXPRESSION\n  or   [ EXPRESSION ]");
}

TEST(Dispatch, HelpTextAndList)
{
	for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
		Result r = run_toolcase(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		ASSERT_EQ(r.out.rfind("Toolcase v", 0), 0u) << r.out;
		EXPECT_NE(r.out.find(" multi-call binary\n"), std::string::npos);
		EXPECT_NE(r.out.find("\n\nUsage: toolcase [function] [arguments]...\n"
				     "   or: [function] [arguments]...\n\n"
				     "\tToolcase is a multi-call binary that combines many common Unix\n"),
			  std::string::npos);

		const std::string head = "\nCurrently defined functions:\n";
		size_t start = r.out.find(head);
		ASSERT_NE(start, std::string::npos);
		std::string list = r.out.substr(start + head.size());
		ASSERT_GE(list.size(), 2u);
		EXPECT_EQ(list.substr(list.size() - 2), "\n\n");
		list.resize(list.size() - 2);

		std::vector<std::string> lines;
		for (size_t pos = 0; pos <= list.size();) {
			size_t nl = list.find('\n', pos);
			if (nl == std::string::npos)
				nl = list.size();
			lines.push_back(list.substr(pos, nl - pos));
			pos = nl + 1;
		}
		std::vector<std::string> names;
		for (size_t i = 0; i < lines.size(); i++) {
			std::string line = lines[i];
			ASSERT_EQ(line[0], '\t') << line;
			bool last = i + 1 == lines.size();
			EXPECT_EQ(line.back() == ',', !last) << line;
			if (!last) {
				line.pop_back();
				// a line is broken once it has passed 52 characters
				EXPECT_GT(line.size(), 52u) << line;
			}
			for (size_t pos = 1; pos <= line.size();) {
				size_t sep = line.find(", ", pos);
				if (sep == std::string::npos)
					sep = line.size();
				names.push_back(line.substr(pos, sep - pos));
				pos = sep + 2;
			}
		}
		std::vector<std::string> expected;
		for (const Row &row : applet_rows())
			expected.push_back(row.name);
		EXPECT_EQ(names, expected);
	}
}

TEST(Dispatch, EveryAppletShowsItsUsage)
{
	const std::string b = banner();
	for (const Row &row : applet_rows()) {
		std::string expected = row.no_help ? b + "\n\nNo help available.\n\n"
						   : b + "\n\nUsage: " + row.name + " " + row.usage + "\n\n";
		Result direct = run_applet(row.name, {"--help"});
		EXPECT_EQ(direct.err, expected) << row.name;
		EXPECT_EQ(direct.out, "") << row.name;
		EXPECT_EQ(direct.status, 1) << row.name;

		Result multi = run_toolcase({"--help", row.name});
		EXPECT_EQ(multi.err, expected) << row.name;
		EXPECT_EQ(multi.status, 1) << row.name;
	}
}

TEST(Dispatch, UsageOfCat)
{
	Result r = run_toolcase({"--help", "cat"});
	EXPECT_EQ(r.err, banner() + "\n\nUsage: cat [-u] [FILE]...\n\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Dispatch, UnknownNames)
{
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"nosuch"}, "nosuch: applet not found\n"},
		{{"--help", "nosuch"}, "nosuch: applet not found\n"},
		{{"toolcase", "nosuch", "x"}, "nosuch: applet not found\n"},
	};
	for (const Case &c : cases) {
		Result r = run_toolcase(c.args);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
	}
	Result r = run_applet("nosuchapplet");
	EXPECT_EQ(r.err, "nosuchapplet: applet not found\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Dispatch, NamesTheApplet)
{
	// by link, by first argument, twice the multi-call name, a login-shell
	// dash, a full path, and a link that merely begins with the multi-call name
	std::string link = applet_link("echo");
	struct Case {
		std::string file;
		std::vector<std::string> argv;
	} cases[] = {
		{link, {"echo", "x"}},
		{applet_link("toolcase"), {"toolcase", "echo", "x"}},
		{applet_link("toolcase"), {"toolcase", "toolcase", "echo", "x"}},
		{link, {"-echo", "x"}},
		{link, {"/no/such/dir/echo", "x"}},
		{link, {"-/bin/echo", "x"}},
		{applet_link("toolcase-x"), {"toolcase-x", "echo", "x"}},
	};
	for (const Case &c : cases) {
		Result r = run_file(c.file, c.argv);
		EXPECT_EQ(r.out, "x\n") << c.argv[0] << " " << r.err;
		EXPECT_EQ(r.status, 0) << c.argv[0];
	}
	Result help = run_file(applet_link("toolcase-x"), {"toolcase-x"});
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("Currently defined functions:"), std::string::npos);
}

TEST(Dispatch, HelpWithMoreArgumentsGoesToTheApplet)
{
	Result r = run_applet("echo", {"--help", "x"});
	EXPECT_EQ(r.out, "--help x\n");
	EXPECT_EQ(r.status, 0);
}

TEST(Dispatch, EmptyArgumentVector)
{
	// The kernel may put an empty argv[0] in place of an empty vector;
	// either way nothing is named and the status is 1.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		char *argv[] = {nullptr};
		char *envp[] = {nullptr};
		execve(binary().c_str(), argv, envp);
		_exit(99);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Dispatch, ShellNamesWhenThereIsAShell)
{
	if (!has_applet("sh"))
		GTEST_SKIP() << "no sh applet yet";
	Result r = run_file(applet_link("sh"), {"-sh", "-c", "echo ok"});
	EXPECT_EQ(r.out, "ok\n");
}

TEST(Dispatch, AppletsRunEachOther)
{
	// as on the device: an applet execs another applet's link found in PATH
	// (under qemu this takes the emulator's binfmt_misc registration)
	Result r = run_applet("env", {"nohup", "echo", "through", "links"});
	EXPECT_EQ(r.out, "");
	Scratch s;
	Options opt;
	opt.cwd = s.path();
	r = run_applet("env", {"A=1", "env", "-u", "B", "echo", "through", "links"}, opt);
	EXPECT_EQ(r.out, "through links\n") << r.err;
	EXPECT_EQ(r.status, 0);
}

TEST(Dispatch, OutputThatFailsAtTheEndFailsTheRun)
{
	// ifconfig leaves its listing in the buffer for the exit to write out;
	// that write failing is still a write error, and not a success
	Result r = run({"sh", "-c", "exec \"$0\" lo > /dev/full", applet_link("ifconfig")});
	EXPECT_EQ(r.err, "ifconfig: write error: " + std::string(strerror(ENOSPC)) + "\n");
	EXPECT_EQ(r.status, 1);
	// with standard output closed and nothing written there is nothing to fail
	r = run({"sh", "-c", "exec \"$0\" >&-", applet_link("true")});
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}
