// The shell conformance corpus: every case under corpus/ is run by dash and
// by our sh with the same script, arguments, input and environment, and the
// two must agree on standard output, standard error and status, except where
// the case writes out another expectation (see corpus/README). The real-world
// scripts under scripts/ are compared the same way, whole.
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Case {
	std::string name;         // file stem + "_" + case name
	std::string where;        // file:line, for failure messages
	std::string script;
	std::string input;
	bool has_argv = false;
	std::vector<std::string> argv; // shell arguments; default {"script"}
	std::vector<std::string> args; // appended after the script
	std::vector<std::pair<std::string, std::string>> env;
	bool has_stdout = false, has_stderr = false, has_status = false;
	std::string out, err;
	int status = 0;
	std::vector<std::string> err_has; // substrings stderr must contain
	bool err_any = false;             // stderr must merely be non-empty
	std::string deviation;            // why dash is not the oracle here
	std::string error;                // a fault in the case file itself
};

std::vector<std::string> split_words(const std::string &line)
{
	std::vector<std::string> v;
	std::istringstream in(line);
	std::string w;
	while (in >> w)
		v.push_back(w);
	return v;
}

void finish(Case &c, const std::string &section, std::string &text)
{
	if (section == "script") {
		c.script = text;
	} else if (section == "stdin") {
		c.input = text;
	} else if (section == "args") {
		c.args = split_words(text);
	} else if (section == "argv") {
		c.has_argv = true;
		c.argv = split_words(text);
	} else if (section == "env") {
		std::istringstream in(text);
		std::string l;
		while (std::getline(in, l))
			if (auto eq = l.find('='); eq != std::string::npos)
				c.env.push_back({l.substr(0, eq), l.substr(eq + 1)});
	} else if (section == "stdout") {
		c.has_stdout = true;
		c.out = text;
	} else if (section == "stderr") {
		c.has_stderr = true;
		c.err = text;
	} else if (section == "stderr-has") {
		std::istringstream in(text);
		std::string l;
		while (std::getline(in, l))
			if (!l.empty())
				c.err_has.push_back(l);
	} else if (section == "stderr-any") {
		c.err_any = true;
	} else if (section == "status") {
		c.has_status = true;
		c.status = atoi(text.c_str());
	} else if (section == "deviation") {
		c.deviation = text.empty() ? "deviation" : text;
	} else {
		c.error = c.where + ": unknown section \"" + section + "\"";
	}
	text.clear();
}

// A .cases file: "=== name" starts a case whose script follows; "--- section"
// lines start the other parts. Lines before the first case are comments.
void load_file(const std::string &path, const std::string &stem, std::vector<Case> &cases)
{
	std::ifstream in(path);
	std::string line, text, section;
	Case *c = nullptr;
	int lineno = 0;
	while (std::getline(in, line)) {
		lineno++;
		if (line.rfind("=== ", 0) == 0) {
			if (c)
				finish(*c, section, text);
			cases.push_back({});
			c = &cases.back();
			c->name = stem + "_" + line.substr(4);
			c->where = path + ":" + std::to_string(lineno);
			section = "script";
			continue;
		}
		if (!c)
			continue;
		if (line.rfind("--- ", 0) == 0) {
			finish(*c, section, text);
			section = line.substr(4);
			// "--- status 2" and "--- args a b" may carry their value inline
			if (auto sp = section.find(' '); sp != std::string::npos) {
				text = section.substr(sp + 1);
				section.resize(sp);
			}
			continue;
		}
		text += line;
		text += '\n';
	}
	if (c)
		finish(*c, section, text);
}

std::vector<Case> load_cases()
{
	std::vector<Case> cases;
	std::string dir = std::string(TC_TESTS_SOURCE_DIR) + "/shell/corpus";
	std::vector<std::string> files;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n.size() > 6 && n.compare(n.size() - 6, 6, ".cases") == 0)
				files.push_back(n);
		}
		closedir(d);
	}
	std::sort(files.begin(), files.end());
	for (auto &f : files)
		load_file(dir + "/" + f, f.substr(0, f.size() - 6), cases);
	return cases;
}

const std::vector<Case> &all_cases()
{
	static const std::vector<Case> cases = load_cases();
	return cases;
}

// CORPUS_SHELL=dash checks the corpus itself: dash plays our part, cases
// marked as deviations are skipped and worded messages are not compared.
bool dash_is_ours()
{
	const char *s = getenv("CORPUS_SHELL");
	return s && std::string(s) == "dash";
}

bool have_sh_applet()
{
	static const int have = [] {
		tc_run::Result r = tc_run::run_toolcase({});
		auto pos = r.out.find("Currently defined functions:");
		if (pos == std::string::npos)
			return 0;
		std::string list = " " + r.out.substr(pos) + " ";
		for (char &ch : list)
			if (ch == ',' || ch == '\n' || ch == '\t')
				ch = ' ';
		return list.find(" sh ") != std::string::npos ? 1 : 0;
	}();
	return have;
}

tc_run::Result run_shell(bool dash, const std::vector<std::string> &argv, const tc_run::Options &opt)
{
	// both shells see the name "sh" in argv[0], so that their messages agree
	if (dash) {
		std::vector<std::string> full{"sh"};
		full.insert(full.end(), argv.begin(), argv.end());
		return tc_run::run_file("/usr/bin/dash", full, opt);
	}
	return tc_run::run_applet("sh", argv, opt);
}

// Runs a case in a fresh directory "w" of the scratch, the same path for
// both shells, so that anything printing $PWD agrees.
tc_run::Result run_case(const Case &c, bool dash, const tc_run::Scratch &s)
{
	std::string dir = s / "w";
	tc_run::run({"/bin/rm", "-rf", dir});
	mkdir(dir.c_str(), 0755);
	s.write("w/script", c.script);
	std::vector<std::string> argv;
	if (!c.has_argv) {
		argv.push_back("script");
	} else {
		for (auto &a : c.argv)
			argv.push_back(a == "@script" ? "script" : a == "@text" ? c.script : a);
	}
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	tc_run::Options opt;
	opt.input = c.input;
	opt.cwd = dir;
	opt.clear_env = true;
	opt.set_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"LC_ALL", "C"}};
	for (auto &e : c.env)
		opt.set_env.push_back(e);
	opt.timeout_ms = tc_run::binary_is_mips() ? 60000 : 20000;
	return run_shell(dash, argv, opt);
}

bool has_dash_message(const std::string &err);

class CorpusTest : public testing::TestWithParam<Case> {};

TEST_P(CorpusTest, Run)
{
	const Case &c = GetParam();
	ASSERT_TRUE(c.error.empty()) << c.error;
	bool self_check = dash_is_ours();
	if (self_check && !c.deviation.empty())
		GTEST_SKIP() << "dash deviates here: " << c.deviation;
	if (!self_check && !have_sh_applet())
		GTEST_SKIP() << "the binary has no sh applet yet";
	tc_run::Scratch s;
	bool need_oracle = !c.has_stdout || !c.has_status ||
			   (!c.has_stderr && c.err_has.empty() && !c.err_any);
	tc_run::Result want;
	if (need_oracle)
		want = run_case(c, true, s);
	tc_run::Result got = run_case(c, self_check, s);
	std::string context = c.where + "\n--- script\n" + c.script + "--- stderr got\n" + got.err;
	ASSERT_FALSE(got.timed_out) << context;
	EXPECT_EQ(got.out, c.has_stdout ? c.out : want.out) << "stdout\n" << context;
	EXPECT_EQ(got.status, c.has_status ? c.status : want.status) << "status\n" << context;
	if (c.has_stderr) {
		if (!self_check) {
			EXPECT_EQ(got.err, c.err) << "stderr\n" << context;
		}
	} else if (!c.err_has.empty()) {
		EXPECT_FALSE(got.err.empty()) << "stderr\n" << context;
		if (!self_check) {
			for (auto &h : c.err_has) {
				EXPECT_NE(got.err.find(h), std::string::npos)
					<< "stderr lacks \"" << h << "\"\n" << context;
			}
		}
	} else if (c.err_any) {
		EXPECT_FALSE(got.err.empty()) << "stderr\n" << context;
	} else {
		EXPECT_EQ(got.err, want.err) << "stderr\n" << context;
		if (self_check) {
			EXPECT_FALSE(has_dash_message(want.err))
				<< "dash words this message its own way: say what is expected\n" << context;
		}
	}
}

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// True when the text holds a message in dash's own shape ("name: 3: ..."),
// which our shell words differently: such a case must say what it expects.
bool has_dash_message(const std::string &err)
{
	size_t pos = 0;
	while (pos < err.size()) {
		size_t end = err.find('\n', pos);
		if (end == std::string::npos)
			end = err.size();
		std::string line = err.substr(pos, end - pos);
		size_t colon = line.find(": ");
		if (colon != std::string::npos && colon + 2 < line.size() &&
		    isdigit((unsigned char)line[colon + 2])) {
			size_t i = colon + 2;
			while (i < line.size() && isdigit((unsigned char)line[i]))
				i++;
			if (line.compare(i, 2, ": ") == 0)
				return true;
		}
		pos = end + 1;
	}
	return false;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(all_cases()), case_name);

// Real-world scripts: each runs in a scratch directory with the arguments
// listed on its "# args:" line and must give the same output as under dash.
struct Script {
	std::string name;
	std::string path;
	std::vector<std::string> args;
};

std::vector<Script> load_scripts()
{
	std::vector<Script> v;
	std::string dir = std::string(TC_TESTS_SOURCE_DIR) + "/shell/scripts";
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".sh") != 0)
				continue;
			Script s{n.substr(0, n.size() - 3), dir + "/" + n, {}};
			for (char &ch : s.name)
				if (!isalnum((unsigned char)ch))
					ch = '_';
			std::ifstream in(s.path);
			std::string line;
			while (std::getline(in, line))
				if (line.rfind("# args:", 0) == 0)
					s.args = split_words(line.substr(7));
			v.push_back(s);
		}
		closedir(d);
	}
	std::sort(v.begin(), v.end(), [](const Script &a, const Script &b) { return a.name < b.name; });
	return v;
}

class ScriptTest : public testing::TestWithParam<Script> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ScriptTest);

void PrintTo(const Script &s, std::ostream *os) { *os << s.name; }

TEST_P(ScriptTest, SameAsDash)
{
	const Script &sc = GetParam();
	bool self_check = dash_is_ours();
	if (!self_check && !have_sh_applet())
		GTEST_SKIP() << "the binary has no sh applet yet";
	tc_run::Scratch s;
	auto run = [&](bool dash) {
		std::string dir = s / "w";
		tc_run::run({"/bin/rm", "-rf", dir});
		mkdir(dir.c_str(), 0755);
		std::vector<std::string> argv{sc.path};
		argv.insert(argv.end(), sc.args.begin(), sc.args.end());
		tc_run::Options opt;
		opt.cwd = dir;
		opt.clear_env = true;
		opt.set_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"LC_ALL", "C"}};
		opt.timeout_ms = tc_run::binary_is_mips() ? 100000 : 30000;
		return run_shell(dash, argv, opt);
	};
	tc_run::Result want = run(true);
	tc_run::Result got = run(self_check);
	ASSERT_EQ(want.status, 0) << want.err;
	EXPECT_FALSE(want.out.empty());
	EXPECT_EQ(got.out, want.out);
	EXPECT_EQ(got.err, want.err);
	EXPECT_EQ(got.status, want.status);
}

std::string script_name(const testing::TestParamInfo<Script> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(RealScripts, ScriptTest, testing::ValuesIn(load_scripts()), script_name);

// The start-up scripts that the installation lays into the root filesystem
// change the machine when they run (mounts), so here both shells only read
// them with -n: ours must accept what dash accepts.
TEST(RealScripts, RootfsScriptsParse)
{
	if (!dash_is_ours() && !have_sh_applet())
		GTEST_SKIP() << "the binary has no sh applet yet";
	std::string dir = std::string(TC_TESTS_SOURCE_DIR) + "/../system/rootfs/etc/init.d";
	std::vector<std::string> files;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				files.push_back(dir + "/" + e->d_name);
		closedir(d);
	}
	if (files.empty())
		GTEST_SKIP() << "no start-up scripts in " << dir;
	tc_run::Options opt;
	opt.clear_env = true;
	opt.set_env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
	for (auto &f : files) {
		tc_run::Result want = run_shell(true, {"-n", f}, opt);
		tc_run::Result got = run_shell(dash_is_ours(), {"-n", f}, opt);
		EXPECT_EQ(want.status, 0) << f << "\n" << want.err;
		EXPECT_EQ(got.status, want.status) << f << "\n" << got.err;
		EXPECT_EQ(got.out, want.out) << f;
	}
}

} // namespace
