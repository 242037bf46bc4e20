// The shell as a person uses it at a terminal: completion from the
// shell's own PATH, editing keys on a command line, the interrupt key at
// the prompts, ignoreeof, a trap on SIGINT, SIGINT from elsewhere while a
// line is edited; and interrupts sent at random moments while the shell
// changes its variables, functions and aliases.
#include <gtest/gtest.h>
#include "runner.h"
#include "shell_term.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tc_run;

namespace {

#define NEED_TMUX()                                              \
	do {                                                     \
		if (!have_program("tmux"))                       \
			GTEST_SKIP() << "tmux is not installed"; \
	} while (0)

// Tab completes a command from the directories of the shell's PATH (a
// plain assignment, not exported) and a file name from the working
// directory; a second Tab lists the candidates of an ambiguous word.
TEST(ShellInteractive, TabCompletesCommandsFromPathAndFileNames)
{
	NEED_TMUX();
	Scratch s;
	mkdir((s / "bin").c_str(), 0755);
	s.write("bin/zqxprobe", "#!/bin/sh\necho probe-ran\n", 0755);
	s.write("alpha-one.txt", "first file\n");
	s.write("alpha-two.txt", "second file\n");
	ShellTerm t(s.path());
	ASSERT_TRUE(t.prompts(1)) << t.screen();
	t.type("PATH=" + s / "bin" + ":$PATH");
	t.keys("Enter");
	ASSERT_TRUE(t.prompts(2)) << t.screen();

	t.type("zqxp");
	t.keys("Tab");
	EXPECT_TRUE(t.shows("p> zqxprobe")) << t.screen();
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nprobe-ran\n")) << t.screen();
	ASSERT_TRUE(t.prompts(3)) << t.screen();

	// Ambiguous: the common prefix, then the list, then the line again.
	t.type("cat al");
	t.keys("Tab");
	EXPECT_TRUE(t.shows("p> cat alpha-")) << t.screen();
	t.keys("Tab");
	EXPECT_TRUE(t.shows("p> cat alpha-\nalpha-one.txt  alpha-two.txt\np> cat alpha-")) << t.screen();
	t.type("t");
	t.keys("Tab Enter");
	EXPECT_TRUE(t.shows("p> cat alpha-two.txt\nsecond file\n")) << t.screen();
	ASSERT_TRUE(t.prompts(5)) << t.screen();
}

// A new prompt on the last line, with the cursor after it: the editor
// holds the terminal and the command before it has ended.
bool fresh_prompt(ShellTerm &t, const std::string &prompt = "p>")
{
	return eventually([&] {
		std::string s = t.screen();
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		size_t nl = s.rfind('\n');
		std::string last = s.substr(nl == std::string::npos ? 0 : nl + 1);
		return last == prompt && t.tmux("display -p '#{cursor_x}'") == std::to_string(prompt.size() + 1) + "\n";
	});
}

// Types a line, Enter, and waits for the fresh prompt that follows it.
bool typed_line(ShellTerm &t, const std::string &text)
{
	t.type(text);
	t.keys("Enter");
	return fresh_prompt(t);
}

// Ctrl-L, and the screen holds the prompt alone.
bool cleared(ShellTerm &t)
{
	t.keys("C-l");
	return eventually([&] { return t.screen().find_first_not_of("p> \n") == std::string::npos; });
}

// Types the lines of one command, each after its continuation prompt.
bool typed_lines(ShellTerm &t, const std::vector<const char *> &lines)
{
	for (size_t i = 0; i < lines.size(); i++) {
		if (i && !fresh_prompt(t, ">"))
			return false;
		t.type(lines[i]);
		t.keys("Enter");
	}
	return true;
}

// What the keys make of a command line is what the shell runs. There are
// no word motions and no Ctrl-K: ESC b and ESC f beep, Ctrl-K is ignored.
TEST(ShellInteractive, EditingKeysChangeTheCommandThatRuns)
{
	NEED_TMUX();
	struct Case {
		const char *text;
		const char *keys; // tmux key names
		const char *tail; // typed after the keys
		const char *out;  // what the command printed, unique among the cases
	};
	const Case cases[] = {
		{"echo wrld", "Left Left Left", "o", "world"},
		{"cho edited", "Home", "e", "edited"},
		{"echo x", "Home End", "yz", "xyz"},
		{"echo abzc", "Left Left DC", "", "abc"},
		{"echo abzd", "Left BSpace", "", "abd"},
		{"echo one two", "C-w", "three", "one three"},
		{"echo cut here", "Left Left Left Left C-k", "", "cut"},
		{"echo a b", "C-u", "echo ctrl-u", "ctrl-u"},
		{"echo ab cd", "C-Left C-Left C-Right", "X", "abX cd"},
		{"echo words", "M-b M-f", "!", "words!"},
		{"echo mid", "Left Left Right", "+", "mi+d"},
	};
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	for (const Case &c : cases) {
		t.type(c.text);
		t.keys(c.keys);
		if (*c.tail)
			t.type(c.tail);
		t.keys("Enter");
		EXPECT_TRUE(t.shows(std::string("\n") + c.out + "\n")) << c.text << " + " << c.keys << "\n" << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	}
}

// A command typed over several lines comes back from the history as one
// line, joined as bash joins it, and runs again as it did.
TEST(ShellInteractive, CommandOfSeveralLinesIsOneHistoryEntry)
{
	NEED_TMUX();
	struct Case {
		std::vector<const char *> lines;
		const char *entry; // what bash --norc -i shows on Up
		const char *out;   // what the command prints, unique among the cases
	};
	const Case cases[] = {
		{{"for i in 1 2", "do echo loop$i", "done"}, "for i in 1 2; do echo loop$i; done", "loop1\nloop2"},
		{{"if true", "then echo yes", "fi"}, "if true; then echo yes; fi", "yes"},
		{{"echo a &&", "echo and"}, "echo a && echo and", "a\nand"},
		{{"f() {", "echo func", "}"}, "f() { echo func; }", ""},
		{{"while ! test -e m", "do", "echo do >m", "done; cat m"}, "while ! test -e m; do echo do >m; done; cat m", "do"},
	};
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	for (const Case &c : cases) {
		ASSERT_TRUE(typed_lines(t, c.lines)) << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		ASSERT_TRUE(cleared(t)) << t.screen();
		t.keys("Up");
		EXPECT_TRUE(t.shows(std::string("p> ") + c.entry + "\n")) << c.entry << "\n" << t.screen();
		t.keys("Enter");
		if (*c.out) {
			EXPECT_TRUE(t.shows(std::string(c.entry) + "\n" + c.out + "\np>")) << t.screen();
		}
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		t.type("rm -f m");
		t.keys("Enter");
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	}
}

// Where joining the lines with "; " or a blank could change what runs (in
// a quoted word, a here-document, after a comment, a backslash or a ')')
// the entry keeps the line break: Up shows it on several rows, and Enter
// runs it again as the lines ran. The outputs are bash's too.
TEST(ShellInteractive, CommandWithLineBreaksKeptRunsAgainFromHistory)
{
	NEED_TMUX();
	struct Case {
		std::vector<const char *> lines;
		const char *entry; // as Up shows it
		const char *out;   // unique among the cases
	};
	const Case cases[] = {
		{{"echo 'one", "two'"}, "echo 'one\ntwo'", "one\ntwo"},
		{{"printf '[%s]\\n' \"a", "", "b\""}, "printf '[%s]\\n' \"a\n\nb\"", "[a\n\nb]"},
		{{"cat <<E", "here", "", "doc", "E"}, "cat <<E\nhere\n\ndoc\nE", "here\n\ndoc"},
		{{"for i in 1 2; do", "echo c$i # note", "echo d$i", "done"},
		 "for i in 1 2; do echo c$i # note\necho d$i; done", "c1\nd1\nc2\nd2"},
		{{"case b in", "a) echo no;; ", "b)", "echo yes-b;; ", "esac"},
		 "case b in a) echo no;;  b)\necho yes-b;;  esac", "yes-b"},
		{{"for i in 1; do", "(echo sub", "echo shell)", "echo after", "done"},
		 "for i in 1; do (echo sub; echo shell)\necho after; done", "sub\nshell\nafter"},
		{{"for i in 1; do", "cat <<E | tr a-z A-Z", "x'$i", "E", "echo \"q", "r\" # c", "done"},
		 "for i in 1; do cat <<E | tr a-z A-Z\nx'$i\nE\necho \"q\nr\" # c\ndone", "X'1\nq\nr"},
		{{"echo back\\", "slash"}, "echo back\\\nslash", "backslash"},
	};
	bool bash = have_program("bash");
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	for (const Case &c : cases) {
		std::string script;
		for (const char *l : c.lines)
			script += std::string(l) + "\n";
		if (bash) {
			Result r = run({"bash", "--norc", "--noprofile"}, {.input = script});
			EXPECT_EQ(r.out, std::string(c.out) + "\n") << script;
		}
		ASSERT_TRUE(cleared(t)) << t.screen();
		ASSERT_TRUE(typed_lines(t, c.lines)) << t.screen();
		EXPECT_TRUE(t.shows(std::string("\n> ") + c.lines.back() + "\n" + c.out + "\np>")) << script << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		ASSERT_TRUE(cleared(t)) << t.screen();
		t.keys("Up");
		EXPECT_TRUE(t.shows(std::string("p> ") + c.entry + "\n")) << c.entry << "\n" << t.screen();
		t.keys("Enter");
		EXPECT_TRUE(t.shows(std::string("p> ") + c.entry + "\n" + c.out + "\np>")) << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	}
	// An error drops the whole entry, not only its first line: "slash"
	// is no command of its own.
	t.keys("Up C-a");
	t.type("fi ");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("syntax error")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	EXPECT_EQ(t.screen().find("not found"), std::string::npos) << t.screen();
}

// A recalled entry of two rows looks and edits as in bash: Ctrl-A goes to
// its start, Left from the second row's start onto the line break at the
// end of the first, Backspace there joins the rows; Enter runs the text.
TEST(ShellInteractive, EntryOfTwoRowsEditsAsInBash)
{
	NEED_TMUX();
	struct Step {
		const char *keys;
		const char *screen; // the screen's text, without blank rows at the end
		int x, y;           // the cursor
	};
	const Step steps[] = {
		{"Up", "p> for i in 1 2; do echo 'a\nb'; echo c$i; done", 18, 1},
		{"C-a", "p> for i in 1 2; do echo 'a\nb'; echo c$i; done", 3, 0},
		{"C-e Left", "p> for i in 1 2; do echo 'a\nb'; echo c$i; done", 17, 1},
		{"Home Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right "
		 "Right Right Right Right Right Right Right Right Right",
		 "p> for i in 1 2; do echo 'a\nb'; echo c$i; done", 0, 1},
		{"Left", "p> for i in 1 2; do echo 'a\nb'; echo c$i; done", 27, 0},
		{"Right BSpace", "p> for i in 1 2; do echo 'ab'; echo c$i; done", 27, 0},
		{"Enter", "p> for i in 1 2; do echo 'ab'; echo c$i; done\nab\nc1\nab\nc2\np>", 3, 5},
	};
	auto play = [&](ShellTerm &t, const char *who) {
		ASSERT_TRUE(fresh_prompt(t)) << who << "\n" << t.screen();
		ASSERT_TRUE(typed_lines(t, {"for i in 1 2; do", "echo 'a", "b'", "echo c$i", "done"}))
			<< who << "\n" << t.screen();
		ASSERT_TRUE(t.shows("\nc2\np>")) << who << "\n" << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << who << "\n" << t.screen();
		ASSERT_TRUE(cleared(t)) << who << "\n" << t.screen();
		for (const Step &st : steps) {
			t.keys(st.keys);
			std::string want = std::string(st.screen) + "\n";
			std::string pos = std::to_string(st.x) + " " + std::to_string(st.y) + "\n";
			EXPECT_TRUE(eventually([&] {
				std::string sc = t.screen();
				sc.erase(sc.find_last_not_of('\n') + 1);
				return sc + "\n" == want && t.tmux("display -p '#{cursor_x} #{cursor_y}'") == pos;
			})) << who << " after " << st.keys << ":\n" << t.screen() << t.tmux("display -p '#{cursor_x} #{cursor_y}'");
		}
	};
	Scratch s;
	if (have_program("bash")) {
		ShellTerm b(s.path(), "HISTFILE=/dev/null INPUTRC=/dev/null bash --norc --noprofile -i");
		play(b, "bash");
	}
	ShellTerm t(s.path());
	play(t, "sh");
}

// The interrupt key at the continuation prompt drops the whole unfinished
// command, not only the line typed there, and the next command starts
// afresh with PS1; $? is then 130.
TEST(ShellInteractive, InterruptKeyAtTheContinuationPromptDropsTheCommand)
{
	NEED_TMUX();
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo \"unfinished");
	t.keys("Enter");
	ASSERT_TRUE(t.shows("p> echo \"unfinished\n>")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t, ">")) << t.screen();
	t.type("more");
	t.keys("C-c");
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("for i in 1 2; do");
	t.keys("Enter");
	ASSERT_TRUE(t.shows("p> for i in 1 2; do\n>")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t, ">")) << t.screen();
	t.keys("C-c");
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo after-$?");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nafter-130\n")) << t.screen(); // as in dash and bash
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	// at the first prompt too, on a line begun or empty
	t.type("true");
	t.keys("C-c");
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo prompt-$?");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nprompt-130\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	std::string screen = t.screen();
	EXPECT_EQ(screen.find("unfinished\n\n"), std::string::npos) << screen; // one new line, not two
	EXPECT_EQ(screen.find("more\""), std::string::npos) << screen;
	EXPECT_EQ(screen.find("\nunfinished"), std::string::npos) << screen;
}

// With ignoreeof, Ctrl-D on an empty line reminds and the shell goes on;
// exit leaves. Without it, Ctrl-D leaves.
TEST(ShellInteractive, IgnoreeofKeepsTheShellUntilExit)
{
	NEED_TMUX();
	Scratch s;
	{
		ShellTerm t(s.path());
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		ASSERT_TRUE(typed_line(t, "set -o ignoreeof")) << t.screen();
		t.keys("C-d");
		EXPECT_TRUE(t.shows("\nUse \"exit\" to leave shell.\np>")) << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		t.type("echo still-here");
		t.keys("Enter");
		EXPECT_TRUE(t.shows("\nstill-here\n")) << t.screen();
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		t.type("exit");
		t.keys("Enter");
		EXPECT_TRUE(t.ended()) << t.screen();
	}
	{
		ShellTerm t(s.path());
		ASSERT_TRUE(fresh_prompt(t)) << t.screen();
		ASSERT_TRUE(typed_line(t, "set -o ignoreeof; set +o ignoreeof")) << t.screen();
		t.keys("C-d");
		EXPECT_TRUE(t.ended()) << t.screen();
		EXPECT_EQ(t.screen().find("Use \"exit\""), std::string::npos);
	}
	// From a pipe every read is an end of input: 50 reminders in a row,
	// then the shell gives up.
	Result r = run_applet("sh", {"-i", "+m"}, {.input = "set -o ignoreeof\n", .unset_env = {"ENV"}});
	int reminders = 0;
	for (size_t p = 0; (p = r.err.find("\nUse \"exit\" to leave shell.\n", p)) != std::string::npos; p++)
		reminders++;
	EXPECT_EQ(reminders, 50) << r.err;
	EXPECT_EQ(r.status, 0);
}

// A trap on SIGINT runs for the interrupt key at the prompt (the typed
// text is dropped) and in a loop of built-ins, which the trap ends here;
// the shell goes on.
TEST(ShellInteractive, TrapOnSigintRunsForTheInterruptKey)
{
	NEED_TMUX();
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	ASSERT_TRUE(typed_line(t, "trap 'echo caught-$((n=n+1))' INT")) << t.screen();
	t.keys("C-c");
	EXPECT_TRUE(t.shows("\ncaught-1\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo dropped");
	t.keys("C-c");
	EXPECT_TRUE(t.shows("\ncaught-2\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	// The loop says it runs before the key is pressed: a key pressed while
	// the editor still reads would be a byte, not a signal.
	t.type("trap 'echo caught-in-loop; x=1' INT; x=; echo looping; while [ -z \"$x\" ]; do :; done; echo after-loop");
	t.keys("Enter");
	ASSERT_TRUE(t.shows("\nlooping\n")) << t.screen();
	t.keys("C-c");
	EXPECT_TRUE(t.shows("caught-in-loop\nafter-loop\n")) << t.screen(); // after the terminal's ^C
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo alive");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nalive\n")) << t.screen();
	EXPECT_EQ(t.screen().find("\ndropped"), std::string::npos) << t.screen();
}

// SIGINT from elsewhere while the line editor reads: it never jumps out of
// the editor, which would leave the terminal without echo and line mode
// for the commands after it. It acts when the line is done; the line
// typed is kept and runs after the interrupt's new line.
TEST(ShellInteractive, SigintWhileEditingLeavesTheTerminalSane)
{
	NEED_TMUX();
	if (!have_program("stty"))
		GTEST_SKIP() << "no stty";
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	pid_t pid = atoi(t.tmux("display -p '#{pane_pid}'").c_str());
	ASSERT_GT(pid, 1);
	t.type("echo kept");
	ASSERT_TRUE(t.shows("p> echo kept")) << t.screen();
	ASSERT_EQ(kill(pid, SIGINT), 0);
	t.type("_line");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nkept_line\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("stty -a | tr ' ;' '\\n\\n' | grep -x -e -icanon -e -echo -e -isig -e icanon -e echo -e isig | tr '\\n' ,; echo");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\nisig,icanon,echo,\n")) << t.screen();
}

// An error drops the rest of its line also where the line is longer than
// one read of the input: the part read later is no new command.
TEST(ShellInteractive, ErrorDropsTheRestOfALineLongerThanOneRead)
{
	std::string input = "echo ) " + std::string(6000, 'a') + "; echo tail-ran\necho next-line\n";
	Result r = run_applet("sh", {"-i", "+m"}, {.input = input, .unset_env = {"ENV"}});
	EXPECT_EQ(r.out, "next-line\n");
	EXPECT_NE(r.err.find("syntax error"), std::string::npos) << r.err.substr(0, 300);
	EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err.substr(0, 300);
	EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// Interrupts at random moments

constexpr int kStressSeconds = 10;

// Each line restarts the loop that the last interrupt ended; b starts
// equal to a, so an interrupt between the two increments leaves them one
// apart at most. Besides variables, functions and aliases the loop lists
// with redirected output and forks for a command substitution (the job
// table). It ends when the file stop exists.
const char kLoopLine[] =
	"b=$a; while [ ! -e stop ]; do f() { c=$((c+1)); }; f; a=$((a+1)); b=$((b+1)); "
	"unset -f g; g() { :; }; alias x$((a%5))='echo $a'; unalias x$(((a+2)%5)) 2>/dev/null; "
	"h() { local l=$a v; l=$((l+1)); v=x; }; h; export e$((a%3))=$a; unset e$(((a+1)%3)); "
	"set >/dev/null; alias >/dev/null; y=$(echo $a); done\n";

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The text between the lines "<tag>-begin" and "<tag>-end" of out.
std::string section(const std::string &out, const std::string &tag)
{
	size_t b = out.find(tag + "-begin\n");
	size_t e = out.find(tag + "-end\n");
	if (b == std::string::npos || e == std::string::npos || e < b)
		return "(missing)";
	b += tag.size() + 7;
	return out.substr(b, e - b);
}

// The shell reads from a pipe (-i keeps it interactive), runs the loop
// and takes SIGINT at random moments for kStressSeconds; then it must
// still answer, with a and b at most one apart, its functions callable,
// no local variable left over and sane listings.
TEST(ShellInterrupts, RandomSigintsLeaveTheShellWhole)
{
	Scratch s;
	int in[2];
	ASSERT_EQ(pipe(in), 0);
	std::string out_path = s / "out", err_path = s / "err";
	std::string sh = applet_link("sh");
	std::string path = "PATH=" + links_dir() + ":/usr/bin:/bin";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (o < 0 || e < 0 || chdir(s.path().c_str()) < 0)
			_exit(127);
		dup2(in[0], 0);
		dup2(o, 1);
		dup2(e, 2);
		close(in[0]);
		close(in[1]);
		signal(SIGPIPE, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		// +m: no job control, which would take the terminal of whoever
		// runs the test.
		char *argv[] = {(char *)"sh", (char *)"-i", (char *)"+m", nullptr};
		char *envp[] = {(char *)path.c_str(), (char *)"PS1=", (char *)"PS2=", nullptr};
		execve(sh.c_str(), argv, envp);
		_exit(127);
	}
	close(in[0]);
	// A shell that dies makes writes fail, not end the test.
	void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
	auto write_all = [&](const std::string &text) {
		for (size_t off = 0; off < text.size();) {
			ssize_t n = write(in[1], text.data() + off, text.size() - off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			off += (size_t)n;
		}
		return true;
	};
	auto out_has = [&](const std::string &text, int ms) {
		return eventually([&] { return read_file(out_path).find(text) != std::string::npos; }, ms);
	};
	auto finish = [&](bool kill_it) {
		if (kill_it)
			kill(pid, SIGKILL);
		close(in[1]);
		int status = -1;
		auto start = std::chrono::steady_clock::now();
		while (waitpid(pid, &status, WNOHANG) == 0) {
			if (elapsed_ms(start) > 20000) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				status = -1;
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		signal(SIGPIPE, old_pipe);
		return status;
	};

	// The handler must be in place before the first signal.
	ASSERT_TRUE(write_all("a=0 b=0 c=0; echo ready\n"));
	if (!out_has("ready\n", 20000)) {
		finish(true);
		FAIL() << "the shell did not start";
	}
	int fl = fcntl(in[1], F_GETFL);
	fcntl(in[1], F_SETFL, fl | O_NONBLOCK);
	auto top_up = [&](int lines) {
		for (int i = 0; i < lines; i++)
			if (write(in[1], kLoopLine, sizeof kLoopLine - 1) != (ssize_t)(sizeof kLoopLine - 1))
				return; // the pipe is full: lines enough
	};
	top_up(20);
	std::random_device rd;
	unsigned seed = rd();
	std::mt19937 rng(seed);
	std::uniform_int_distribution<int> pause_us(0, 20000);
	int sent = 0;
	bool died = false;
	auto start = std::chrono::steady_clock::now();
	while (elapsed_ms(start) < kStressSeconds * 1000) {
		std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
		if (waitpid(pid, nullptr, WNOHANG) != 0) {
			died = true;
			break;
		}
		kill(pid, SIGINT);
		sent++;
		top_up(1);
	}
	fcntl(in[1], F_SETFL, fl);
	if (died) {
		finish(false);
		FAIL() << "the shell ended after " << sent << " interrupts (seed " << seed << ")\n"
		       << read_file(err_path).substr(0, 4000);
	}

	// The loops still queued end at once. A line echoed back proves that
	// every interrupt sent has arrived: the shell read it after the last
	// kill. An interrupt may drop a line, so it is sent until one shows.
	s.write("stop", "");
	bool synced = false;
	for (int k = 0; k < 10 && !synced; k++)
		synced = write_all("echo sync-" + std::to_string(k) + "\n") && out_has("sync-" + std::to_string(k) + "\n", 3000);
	if (!synced) {
		finish(true);
		FAIL() << "the shell does not answer after " << sent << " interrupts (seed " << seed << ")\n"
		       << read_file(err_path).substr(0, 4000);
	}
	write_all("echo ab-begin; echo \"$a $b\"; echo ab-end\n"
		  "c=0; f; f; echo fn-begin; echo \"c=$c\"; g && echo g-ran; h && echo h-ran; "
		  "echo \"l=${l-unset} v=${v-unset}\"; echo fn-end\n"
		  "echo alias-begin; alias; echo alias-end\n"
		  "echo set-begin; set; echo set-end\n"
		  "echo done\n");
	int status = finish(false);
	std::string out = read_file(out_path);
	// Nothing but the first answer came before the sync line: no output of
	// an interrupted "set >/dev/null" or "alias >/dev/null" went to
	// standard output afterwards.
	std::string before = out.substr(0, out.find("sync-"));
	EXPECT_EQ(before, "ready\n") << before.substr(0, 2000);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(err_path).substr(0, 4000);
	ASSERT_NE(out.find("\ndone\n"), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
	SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(sent) + " interrupts");

	long long a = -1, b = -1;
	ASSERT_EQ(sscanf(section(out, "ab").c_str(), "%lld %lld", &a, &b), 2) << section(out, "ab");
	EXPECT_GT(a, 0);
	EXPECT_TRUE(a == b || a == b + 1) << a << " " << b;
	EXPECT_EQ(section(out, "fn"), "c=2\ng-ran\nh-ran\nl=unset v=unset\n");
	// Each alias is one of x0..x4 with the text the loop gave it.
	std::string aliases = section(out, "alias");
	size_t lines = 0;
	for (size_t p = 0; p < aliases.size(); lines++) {
		size_t nl = aliases.find('\n', p);
		ASSERT_NE(nl, std::string::npos) << aliases;
		std::string line = aliases.substr(p, nl - p);
		EXPECT_TRUE(line.size() == 12 && line[0] == 'x' && line[1] >= '0' && line[1] <= '4'
			    && line.compare(2, 10, "='echo $a'") == 0)
			<< line;
		p = nl + 1;
	}
	EXPECT_LE(lines, 5u) << aliases;
	// The variable listing holds a and b as echoed, and every line starts
	// a name=value pair or continues a quoted value (IFS holds a newline).
	std::string vars = section(out, "set");
	EXPECT_NE(vars.find("\na='" + std::to_string(a) + "'\n"), std::string::npos) << vars;
	EXPECT_NE(vars.find("\nb='" + std::to_string(b) + "'\n"), std::string::npos) << vars;
	EXPECT_EQ(vars.find("\nl="), std::string::npos) << vars;
	EXPECT_NE(vars.find("\nPATH='"), std::string::npos) << vars;
}

} // namespace

// PS1's backslash escapes reach the line editor whole: the expansion of the
// prompt as a word keeps them.
TEST(ShellInteractive, PromptEscapesSurviveTheExpansion)
{
	NEED_TMUX();
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("x=val; PS1='[\\w] \\$ $x> '");
	t.keys("Enter");
	std::string mark = geteuid() == 0 ? "#" : "$";
	EXPECT_TRUE(t.shows("\n[" + s.path() + "] " + mark + " val>")) << t.screen();
}

// Tab completes $NAME and ${NAME from the shell's variables, and ~/ paths
// from $HOME.
TEST(ShellInteractive, TabCompletesVariablesAndHomePaths)
{
	NEED_TMUX();
	Scratch s;
	s.write("tc_home_file", "from home\n");
	ShellTerm t(s.path());
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	ASSERT_TRUE(typed_line(t, "tc_varname_x=value1; HOME=$PWD")) << t.screen();
	t.type("echo [$tc_varname_");
	t.keys("Tab");
	t.type("]");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("\n[value1 ]\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("echo ${tc_varn");
	t.keys("Tab");
	t.type("-");
	t.keys("Enter");
	EXPECT_TRUE(t.shows("echo ${tc_varname_x}-\nvalue1-\n")) << t.screen();
	ASSERT_TRUE(fresh_prompt(t)) << t.screen();
	t.type("cat ~/tc_home_f");
	t.keys("Tab Enter");
	EXPECT_TRUE(t.shows("\nfrom home\n")) << t.screen();
}
