// The shell's own behaviour where it is not dash's: message texts with the
// script name and line, the mended faults (<> keeps the file, arithmetic
// that wraps and short-circuits), start-up options, hostile input, and
// memory that stays flat across failing commands.
#include <gtest/gtest.h>
#include "runner.h"
#include "shell_term.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tc_run;

namespace {

Result sh_c(const std::string &script, const std::vector<std::string> &args = {}, const Options &opt = {})
{
	std::vector<std::string> a{"-c", script};
	a.insert(a.end(), args.begin(), args.end());
	return run_applet("sh", a, opt);
}

struct Case {
	const char *script;
	const char *out;
	const char *err;
	int status;
};

void check_cases(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		Result r = sh_c(c.script);
		EXPECT_EQ(r.out, c.out) << c.script;
		EXPECT_EQ(r.err, c.err) << c.script;
		EXPECT_EQ(r.status, c.status) << c.script;
	}
}

TEST(ShellErrors, MessagesOfCommandStrings)
{
	check_cases({
		{"fi", "", "sh: syntax error: \"fi\" unexpected\n", 2},
		{"echo \"x", "", "sh: syntax error: Unterminated quoted string\n", 2},
		{"echo $((1", "", "sh: syntax error: Missing '))'\n", 2},
		{"echo ${x", "", "sh: syntax error: Bad substitution\n", 2},
		{"echo `echo", "", "sh: syntax error: EOF in backquote substitution\n", 2},
		{"break() { :; }", "", "sh: syntax error: Bad function name\n", 2},
		{"for 1 in a; do :; done", "", "sh: syntax error: Bad for loop variable\n", 2},
		{"cat <<$x\n$x\n", "", "sh: syntax error: Illegal eof marker for << redirection\n", 2},
		{"if true; then :; else", "", "sh: syntax error: end of file unexpected (expecting \"fi\")\n", 2},
		{"cd /nonexistent; echo $?", "2\n", "sh: cd: line 1: can't cd to /nonexistent\n", 0},
		{"break 0", "", "sh: break: line 1: Illegal number: 0\n", 2},
		{"shift 5", "", "sh: shift: line 1: can't shift that many\n", 2},
		{"readonly r=1; r=2; echo no", "", "sh: r: is read only\n", 2},
		{"echo $((r=1)); readonly r; echo $((r=2))", "1\n", "sh: r: is read only\n", 2},
		{"unset x; echo ${x?}", "", "sh: x: parameter not set\n", 2},
		{"x=; echo ${x:?}", "", "sh: x: parameter not set or null\n", 2},
		{"set -u; echo $nope", "", "sh: nope: parameter not set\n", 2},
		{"echo > /nonexistent/f; echo $?", "2\n", "sh: cannot create /nonexistent/f: nonexistent directory\n", 0},
		{"cat < /nonexistent/f; echo $?", "2\n", "sh: cannot open /nonexistent/f: no such file\n", 0},
		{"no_such_command_x; echo $?", "127\n", "sh: no_such_command_x: not found\n", 0},
		{"echo $((1/0))", "", "sh: divide by zero\n", 2},
		{"echo $((2**-1))", "", "sh: exponent less than 0\n", 2},
		{"echo $((1+))", "", "sh: syntax error: 1+\n", 2},
		{"a=b b=a; echo $((a))", "", "sh: expression recursion loop detected\n", 2},
		{"set -o nosuch", "", "sh: set: line 1: illegal option -o nosuch\n", 2},
		{"set -Q", "", "sh: set: line 1: illegal option -Q\n", 2},
	});
}

TEST(ShellErrors, ScriptNameAndLine)
{
	Scratch s;
	std::string path = s.write("script.sh", "echo one\n\necho two >/nonexistent/x\nif true; then\n:\nfi\nfi\necho never\n");
	Result r = run_applet("sh", {path});
	EXPECT_EQ(r.out, "one\n");
	EXPECT_EQ(r.err, path + ": line 3: cannot create /nonexistent/x: nonexistent directory\n" + path +
				 ": line 7: syntax error: \"fi\" unexpected\n");
	EXPECT_EQ(r.status, 2);

	r = run_applet("sh", {s / "missing.sh"});
	EXPECT_EQ(r.err, "sh: can't open " + s / "missing.sh" + "\n");
	EXPECT_EQ(r.status, 2);

	r = run_applet("sh", {"-c"});
	EXPECT_EQ(r.err, "sh: -c requires an argument\n");
	EXPECT_EQ(r.status, 2);
}

TEST(ShellMended, ReadWriteRedirectionKeepsTheFile)
{
	Scratch s;
	s.write("f", "contents\n");
	Result r = sh_c("exec 3<>f; read x <&3; echo \"$x\"; : <> f; cat f; : <> new; ls new", {}, {.cwd = s.path()});
	EXPECT_EQ(r.out, "contents\ncontents\nnew\n");
	EXPECT_EQ(r.status, 0);
}

TEST(ShellMended, ArithmeticWrapsAndShortCircuits)
{
	check_cases({
		{"echo $(( (-9223372036854775807 - 1) / -1 )) $(( (-9223372036854775807 - 1) % -1 ))",
		 "-9223372036854775808 0\n", "", 0},
		{"echo $((9223372036854775807 + 1)) $((-9223372036854775807 - 2)) $((4611686018427387904 * 4))",
		 "-9223372036854775808 9223372036854775807 0\n", "", 0},
		{"echo $((1 << 63)) $((1 << 64)) $((-8 >> 1))", "-9223372036854775808 1 -4\n", "", 0},
		{"d=0 n=5; echo $((d && n/d)) $((d == 0 || n/d)) $((d ? n/d : 7)) $((1 ? 2 : n/d))", "0 1 7 2\n", "", 0},
		{"y=1; echo $((0 && (y=5))) $((1 || (y=6))) $((0 ? y=7 : 3)) $y", "0 1 3 1\n", "", 0},
		{"i=5; echo $((i++)) $i $((--i)) $((i+=10)) $((i*=2)) $((i%=7))", "5 6 5 15 30 2\n", "", 0},
		{"a=3+4; echo $((a*2)) $((2**10)) $((010 + 0x10)) $((~0)) $((!3))", "14 1024 24 -1 0\n", "", 0},
		{"echo $((1,2)) $(( (1+2) * 3 )) $((1+(2*3))) $((1+$((2))))", "2 9 7 3\n", "", 0},
	});
}

TEST(ShellStart, ArgumentsAndOptions)
{
	Result r = sh_c("echo \"$0|$1|$#\"", {"zero", "one", "two"});
	EXPECT_EQ(r.out, "zero|one|2\n");

	Scratch s;
	std::string path = s.write("p.sh", "echo \"$#:$1:$2\"\n");
	r = run_applet("sh", {path, "a", "b"});
	EXPECT_EQ(r.out, "2:a:b\n");

	r = run_applet("sh", {"-s", "x", "y"}, {.input = "echo \"$1$2\"\n"});
	EXPECT_EQ(r.out, "xy\n");

	r = sh_c("set -o | wc -l; set -o vi; set -o | grep '^vi'; set -eu; echo $-");
	EXPECT_EQ(r.out, "15\nvi              off\nue\n");

	r = run_applet("sh", {"-ec", "false; echo no"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);

	r = run_applet("sh", {"-n", "-c", "echo no"});
	EXPECT_EQ(r.out, "");

	r = run_applet("sh", {"-x", "-c", "x=1 true a"});
	EXPECT_EQ(r.err, "+ x=1 true a\n");

	r = run_applet("sh", {"-v", "-c", "echo v"});
	EXPECT_EQ(r.out, "v\n");
}

TEST(ShellStart, ExitTrapRunsOnceAndKeepsTheStatus)
{
	check_cases({
		{"trap 'echo t' EXIT; exit 3", "t\n", "", 3},
		{"trap 'echo t; exit 4' EXIT; exit 3", "t\n", "", 4},
		{"trap 'echo t' EXIT; false", "t\n", "", 1},
		{"trap 'echo t' EXIT; (exit 5); echo $?", "5\nt\n", "", 0},
	});
}

TEST(ShellStart, InteractiveShellsCheckMail)
{
	Scratch s;
	s.write("mbox", "x\n");
	std::string input = "echo a\ntouch -d 2020-01-01 mbox\necho b\nMAILPATH=mbox%new-post\ntouch -d 2021-01-01 mbox\n"
			    "echo c\n:\nexit 0\n";
	Result r = run_applet("sh", {"-i"}, {.input = input, .set_env = {{"MAIL", s / "mbox"}}, .cwd = s.path()});
	EXPECT_EQ(r.out, "a\nb\nc\n");
	EXPECT_NE(r.err.find("you have mail\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("new-post\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.status, 0);
}

TEST(ShellStart, LastCommandOfCommandStringReplacesTheShell)
{
	// Without a fork, dash's parent is our own parent, not our shell.
	if (!have_program("dash"))
		GTEST_SKIP();
	Result r = sh_c("echo $$; dash -c 'echo $PPID'");
	size_t nl = r.out.find('\n');
	ASSERT_NE(nl, std::string::npos);
	EXPECT_NE(r.out.substr(0, nl), r.out.substr(nl + 1, r.out.size() - nl - 2));
	// An EXIT trap keeps the shell alive to run it.
	r = sh_c("trap 'echo bye' EXIT; true");
	EXPECT_EQ(r.out, "bye\n");
}

TEST(ShellInput, HostileInputEndsInErrorsNotCrashes)
{
	std::string nested;
	for (int i = 0; i < 10000; i++)
		nested += "$(";
	std::string garbage;
	for (int i = 0; i < 4096; i++)
		garbage += (char)(i * 7919 % 251 + 1);
	std::string big(1 << 20, 'a');
	std::vector<std::string> inputs = {
		nested, garbage, "echo " + big + "\n", "echo 'abc", "cat <<EOF\nbody", "echo \"${x", "((((((((",
		"$((" + std::string(20000, '(') + "1" + "))", "case x in", "f() {", "for",
		std::string("echo a\0b\n", 9),
		// a marker byte from a value inside an arithmetic expansion
		"y=$(printf '\\206'); cat <<E\n$((1$y)) $((y))\nE\necho \"$((1$y))\"\n",
	};
	// Garbage may hold redirections: it runs where its files do no harm.
	Scratch s;
	for (const std::string &in : inputs) {
		Result r = run_applet("sh", {}, {.input = in, .cwd = s.path()});
		EXPECT_FALSE(r.signaled) << in.substr(0, 40);
		EXPECT_LT(r.status, 128) << in.substr(0, 40);
	}
	// Runaway nesting is an error; long flat lists are no nesting at all.
	std::string deep_param = "echo ";
	for (int i = 0; i < 100000; i++)
		deep_param += "${x-";
	deep_param += "a" + std::string(100000, '}') + "\n";
	std::string long_body = "f() { ";
	for (int i = 0; i < 50000; i++)
		long_body += "x=1; ";
	long_body += "echo done; }; f\n";
	std::vector<Case> nesting = {
		{"f() { f; }; f", "", "sh: nesting too deep\n", 2},
		// an error in the body ends only the child that writes it
		{"cat <<E\n${x?boom}\nE\necho next", "next\n", "sh: x: boom\n", 0},
	};
	check_cases(nesting);
	Result r = run_applet("sh", {}, {.input = deep_param});
	EXPECT_EQ(r.err, "sh: nesting too deep\n");
	r = run_applet("sh", {}, {.input = long_body});
	EXPECT_EQ(r.out, "done\n");
	r = run_applet("sh", {}, {.input = "echo " + big + "\n"});
	EXPECT_EQ(r.out.size(), big.size() + 1);
	r = run_applet("sh", {}, {.input = std::string("echo a\0b\n", 9)});
	EXPECT_EQ(r.out, "ab\n");
}

// The recovery from errors frees what it must: a long run of failing
// built-ins inside a function keeps the resident size flat.
TEST(ShellMemory, FailingCommandsRunInFlatMemory)
{
	int rounds = binary_is_mips() ? 20000 : 100000;
	std::string script =
		"rss() { while read k v u; do [ \"$k\" = VmRSS: ] && echo $v; done < /proc/$$/status; }\n"
		"f() { cd /nonexistent 2>/dev/null; }\n"
		"set +e; i=0; while [ $i -lt 1000 ]; do f; i=$((i+1)); done; a=$(rss)\n"
		"while [ $i -lt " + std::to_string(rounds) + " ]; do f; i=$((i+1)); done; b=$(rss)\n"
		"echo $i $((b - a))\n";
	Result r = sh_c(script, {}, {.timeout_ms = 120000});
	ASSERT_EQ(r.status, 0) << r.err;
	size_t sp = r.out.find(' ');
	ASSERT_NE(sp, std::string::npos) << r.out;
	EXPECT_EQ(r.out.substr(0, sp), std::to_string(rounds));
#ifndef TC_SANITIZE // the sanitizer's quarantine holds freed memory back
	EXPECT_LT(std::stol(r.out.substr(sp + 1)), 256) << r.out; // kB
#endif
}

TEST(ShellBuiltins, GetoptsAsDash)
{
	if (!have_program("dash"))
		GTEST_SKIP();
	const char *scripts[] = {
		"while getopts ab: o -a -b x -c; do echo \"$o ${OPTARG-unset} $OPTIND\"; done; echo $?",
		"set -- -ab x y; while getopts :ab:c o; do echo \"$o $OPTARG\"; done; shift $((OPTIND-1)); echo \"$@\"",
		"getopts :a: o -a; echo \"$o $OPTARG\"",
		"getopts a: o -a; echo \"$o ${OPTARG-unset}\"",
		"set -- -x -- -y; while getopts xy o; do echo $o; done; echo $OPTIND",
		"f() { while getopts v o; do echo \"f $o\"; done; }; f -v; OPTIND=1; f -vv",
	};
	for (const char *script : scripts) {
		Result ours = sh_c(script);
		Result dash = run({"dash", "-c", script});
		EXPECT_EQ(ours.out, dash.out) << script;
		EXPECT_EQ(ours.err, dash.err) << script;
		EXPECT_EQ(ours.status, dash.status) << script;
	}
}

TEST(ShellExec, StatusesOfCommandsThatCannotRun)
{
	Scratch s;
	s.write("noexec", "echo x\n", 0644);
	s.write("script", "echo from sh \"$1\"\n", 0755);
	Result r = sh_c("./noexec; echo $?; ./script arg; PATH=/nonexistent; ls; echo $?", {}, {.cwd = s.path()});
	EXPECT_EQ(r.out, "126\nfrom sh arg\n127\n");
	EXPECT_EQ(r.err, "sh: ./noexec: Permission denied\nsh: ls: not found\n");
}

TEST(ShellInteractive, EditedLineRunsAndComesBackFromHistory)
{
	if (!have_program("tmux"))
		GTEST_SKIP() << "tmux is not installed";
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(t.prompts(1)) << t.screen();
	t.type("echo abx");
	t.keys("BSpace");
	t.type("c > out");
	t.keys("Enter");
	ASSERT_TRUE(t.prompts(2)) << t.screen();
	EXPECT_TRUE(eventually([&] { return read_file(s / "out") == "abc\n"; }));
	// The up arrow brings the line back from the history; run it again
	// with a change at its end.
	t.keys("Up");
	EXPECT_TRUE(eventually([&] { return t.count("p> echo abc > out") == 2; })) << t.screen();
	t.keys("BSpace BSpace BSpace BSpace BSpace");
	t.type(">> out");
	t.keys("Enter");
	ASSERT_TRUE(t.prompts(3)) << t.screen();
	EXPECT_TRUE(eventually([&] { return read_file(s / "out") == "abc\nabc\n"; }));
	// A continuation line shows PS2.
	t.type("echo \"x");
	t.keys("Enter");
	EXPECT_TRUE(eventually([&] { return t.screen().find("\n>") != std::string::npos; })) << t.screen();
	t.type("y\"");
	t.keys("Enter");
	EXPECT_TRUE(eventually([&] { return t.screen().find("\nx\ny\n") != std::string::npos; })) << t.screen();
	ASSERT_TRUE(t.prompts(4)) << t.screen();
	// Ctrl-C drops the typed text and prompts again; Ctrl-D on an empty
	// line ends the shell.
	t.type("echo junk");
	t.keys("C-c");
	ASSERT_TRUE(t.prompts(5)) << t.screen();
	t.keys("C-d");
	// The pane dies with the shell; tmux does not always learn the exit
	// status of a process that ends this quickly, but when it does, it is
	// that of the interrupt, 130.
	EXPECT_TRUE(eventually([&] { return t.tmux("display -p '#{pane_dead}'") == "1\n"; })) << t.screen();
	std::string status = t.tmux("display -p '#{pane_dead_status}'");
	EXPECT_TRUE(status == "130\n" || status == "\n") << status;
	EXPECT_EQ(t.screen().find("\njunk\n"), std::string::npos);
}

// Input given to "sh -i" through a pipe: words that go on over several
// lines survive the continuation prompt, and an error drops only the rest
// of its own line.
TEST(ShellInteractive, PipedInputToAnInteractiveShell)
{
	Result r = run_applet("sh", {"-i"}, {.input = "echo \"x\ny\"\ncat <<E\na\nb\nE\necho > >> f; echo no\necho yes\n",
					     .unset_env = {"ENV"}});
	EXPECT_EQ(r.out, "x\ny\na\nb\nyes\n");
	EXPECT_NE(r.err.find("sh: syntax error: redirection unexpected\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.status, 0);
}

} // namespace

// A command substitution in PS4 is expanded untraced: traced, it would trace
// its own trace and fork without end, so the case runs in a PID namespace
// of its own, under a small init, whatever happens.
TEST(ShellMended, TracePromptWithCommandSubstitution)
{
	if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
		GTEST_SKIP() << "needs root and unshare";
	const std::string script = "PS4='+$(echo in) '; set -x; : a; x=$(echo b); PS4='+${u?oops} '; : c; echo $?";
	Options opt;
	opt.timeout_ms = 20000;
	Result r = run({"unshare", "--pid", "--fork", "--kill-child", "/bin/dash", "-c", "\"$0\" \"$@\"; exit $?",
			applet_link("sh"), "-c", script},
		       opt);
	EXPECT_EQ(r.out, "0\n");
	std::string oops = applet_link("sh") + ": u: oops\n";
	EXPECT_EQ(r.err, "+in : a\n+in echo b\n+in x=b\n" + oops + "+${u?oops} PS4=+${u?oops} \n" + oops +
				 "+${u?oops} : c\n" + oops + "+${u?oops} echo 0\n");
	EXPECT_EQ(r.status, 0);
}

// A login shell (-l, or a name starting with "-") reads $HOME/.profile, the
// current directory's only without a HOME.
TEST(ShellStart, LoginShellReadsTheHomeProfile)
{
	Scratch s;
	mkdir((s / "home").c_str(), 0755);
	mkdir((s / "cwd").c_str(), 0755);
	s.write("home/.profile", "echo home\n");
	s.write("cwd/.profile", "echo cwd\n");
	Options opt;
	opt.cwd = s / "cwd";
	opt.set_env = {{"HOME", s / "home"}};
	opt.timeout_ms = 10000;
	EXPECT_EQ(sh_c("echo c", {}, opt).out, "c\n");
	std::vector<std::string> login{"-l", "-c", "echo c"};
	Result r = run_applet("sh", login, opt);
	EXPECT_EQ(r.out.substr(r.out.size() < 7 ? 0 : r.out.size() - 7), "home\nc\n");
	opt.input = "echo in\n";
	r = run_applet("sh", {"-l"}, opt);
	EXPECT_EQ(r.out.substr(r.out.size() < 8 ? 0 : r.out.size() - 8), "home\nin\n");
	opt.input.clear();
	opt.set_env.clear();
	opt.unset_env = {"HOME"};
	r = run_applet("sh", login, opt);
	EXPECT_EQ(r.out.substr(r.out.size() < 6 ? 0 : r.out.size() - 6), "cwd\nc\n");
	EXPECT_EQ(r.status, 0);
}

// The arguments of "." are the positional parameters for the file's run
// only, also when an error ends it (found by the fuzzer's run mode: they
// were left pointing into a finished command).
TEST(ShellMended, DotArgumentsGoAfterAnError)
{
	Scratch s;
	s.write("f", "echo \"in $*\"\nfi\n");
	Options opt;
	opt.cwd = s.path();
	Result r = sh_c("set -- x y; command . ./f a b; echo \"after $*\"", {}, opt);
	EXPECT_EQ(r.out, "in a b\nafter x y\n");
	EXPECT_EQ(r.err, "sh: ./f: line 2: syntax error: \"fi\" unexpected\n");
	opt.input = "set -- x y\n. ./f a b\necho \"after $*\"\n. ./missing c d\necho \"then $*\"\n";
	r = run_applet("sh", {"-i"}, opt);
	EXPECT_NE(r.out.find("after x y\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("then x y\n"), std::string::npos) << r.out;
}
