// The line editor, driven as a person uses it: the probe runs in a tmux
// pane, the test types keys and reads back the lines the probe got, the
// screen and the cursor position.
#include "runner.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char *probe()
{
	return TC_LINEEDIT_PROBE;
}

// Bounded polling: qemu makes the probe slow, so every wait is generous but
// finite.
int wait_ms()
{
	return tc_run::binary_is_mips() ? 20000 : 8000;
}

template <class F> bool eventually(F pred)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms());
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

// One tmux server with one pane running the probe.
class Term {
public:
	Term(const std::string &args, int cols = 60, int rows = 20, const std::string &cwd = "",
	     const std::string &env = "")
	{
		sock_ = scratch_ / "tmux.sock";
		log_ = scratch_ / "log";
		std::string cmd = "cd " + tc_run::shell_quote(cwd.empty() ? scratch_.path() : cwd) + " && exec env PROBE_LOG="
				  + tc_run::shell_quote(log_) + " " + env + " " + probe() + " " + args;
		// Set before the pane exists, so that no late resize reaches it.
		std::string conf = scratch_.write("tmux.conf", "set -g status off\nset -g remain-on-exit on\n");
		tmux("-f " + tc_run::shell_quote(conf) + " new-session -d -x " + std::to_string(cols) + " -y "
		     + std::to_string(rows) + " " + tc_run::shell_quote(cmd));
	}
	~Term() { tmux("kill-server"); }

	std::string tmux(const std::string &args)
	{
		// A private server, whether or not the tests themselves run in tmux.
		return tc_run::shell_output("env -u TMUX tmux -S " + tc_run::shell_quote(sock_) + " " + args + " 2>/dev/null");
	}
	// Named keys (tmux names: Left, BSpace, C-w, ...).
	void keys(const std::string &names) { tmux("send-keys " + names); }
	// Literal text, escape bytes included.
	void type(const std::string &text) { tmux("send-keys -l " + tc_run::shell_quote(text)); }
	std::string screen() { return tmux("capture-pane -p"); }
	std::vector<std::string> screen_lines()
	{
		std::vector<std::string> lines;
		std::istringstream in(screen());
		for (std::string l; std::getline(in, l);)
			lines.push_back(l);
		return lines;
	}
	std::pair<int, int> cursor()
	{
		int x = -1, y = -1;
		sscanf(tmux("display -p '#{cursor_x} #{cursor_y}'").c_str(), "%d %d", &x, &y);
		return {x, y};
	}
	std::string log() { return tc_run::read_file(log_); }
	// The probe's reports, one per line.
	std::vector<std::string> reports()
	{
		std::vector<std::string> r;
		std::istringstream in(log());
		for (std::string l; std::getline(in, l);)
			if (l.rfind("hist:", 0) != 0)
				r.push_back(l);
		return r;
	}
	// Waits for the n-th report and returns it. Then, unless the input
	// ended, waits for the next prompt: keys typed before it would reach a
	// terminal still in its ordinary mode, which echoes them itself and
	// takes Ctrl-C as a signal.
	std::string report(size_t n)
	{
		std::vector<std::string> r;
		eventually([&] { return (r = reports()).size() >= n; });
		if (r.size() < n)
			return "(none)";
		if (!prompt.empty() && r[n - 1].rfind("eof:", 0) != 0)
			wait_prompt();
		return r[n - 1];
	}
	// The cursor just after a fresh prompt on an otherwise empty row.
	bool wait_prompt()
	{
		std::string bare = prompt;
		while (!bare.empty() && bare.back() == ' ')
			bare.pop_back();
		return eventually([&] {
			auto c = cursor();
			auto lines = screen_lines();
			return c.first == (int)prompt.size() && c.second >= 0 && c.second < (int)lines.size()
			       && lines[c.second] == bare;
		});
	}
	std::string prompt = "p> "; // as shown; empty: do not wait for it
	// The captured screen has no blanks at the ends of its lines.
	bool screen_has(std::string s)
	{
		for (size_t p; (p = s.find(" \n")) != std::string::npos;)
			s.erase(p, 1);
		while (!s.empty() && s.back() == ' ')
			s.pop_back();
		return eventually([&] { return screen().find(s) != std::string::npos; });
	}
	bool cursor_at(int x, int y)
	{
		return eventually([&] { return cursor() == std::make_pair(x, y); });
	}
	const tc_run::Scratch &dir() const { return scratch_; }

private:
	tc_run::Scratch scratch_;
	std::string sock_, log_;
};

bool have_tmux()
{
	return tc_run::have_program("tmux");
}

#define NEED_TMUX()                                        \
	do {                                               \
		if (!have_tmux())                          \
			GTEST_SKIP() << "tmux is not installed"; \
	} while (0)

TEST(LineEdit, TypedLineComesBackWithItsNewlineAndGoesToHistory)
{
	NEED_TMUX();
	Term t("1 'p> '");
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("ls");
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:3:[ls]");
	EXPECT_TRUE(eventually([&] { return t.log().find("hist:1:[ls]\n") != std::string::npos; })) << t.log();
	// Ctrl-C with text typed gives 0 and stores nothing; the empty line
	// is not stored either.
	t.type("junk");
	t.keys("C-c");
	EXPECT_EQ(t.report(2), "got:0");
	t.keys("Enter");
	EXPECT_EQ(t.report(3), "got:1:[]");
	// Ctrl-D on an empty line: end of input with errno 0.
	t.keys("C-d");
	EXPECT_EQ(t.report(4), "eof:0");
	EXPECT_EQ(t.log().find("junk"), std::string::npos);
	// The probe ends cleanly (under the sanitizers: no error, no leak).
	// tmux now and then marks the pane dead without a status, or leaves the
	// child an unreaped zombie for a while; then the end is all that can be
	// seen, and the status is checked whenever tmux has one.
	std::string status;
	std::string pid = t.tmux("display -p '#{pane_pid}'");
	auto zombie = [&] {
		std::string stat = tc_run::read_file("/proc/" + std::to_string(atoi(pid.c_str())) + "/stat");
		size_t close = stat.rfind(')');
		return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
	};
	EXPECT_TRUE(eventually([&] {
		status = t.tmux("display -p '#{pane_dead}:#{pane_dead_status}'");
		return status.rfind("1:", 0) == 0 || zombie();
	})) << status;
	if (status.size() > 3 && status.rfind("1:", 0) == 0) {
		EXPECT_EQ(status, "1:0\n");
	}
}

TEST(LineEdit, EditingKeys)
{
	NEED_TMUX();
	struct Case {
		const char *text;
		const char *keys; // tmux key names, or "" for none
		const char *tail; // literal text typed after the keys
		const char *want;
	};
	const Case cases[] = {
		{"abc", "Left Left", "X", "aXbc"},
		{"abc", "Home", "X", "Xabc"},
		{"abc", "Home End", "Y", "abcY"},
		{"abc", "Left BSpace", "", "ac"},
		{"abc", "Home BSpace", "", "abc"},
		{"abc", "Home DC", "", "bc"},
		{"abc", "Home C-d", "", "bc"},
		{"abc", "C-d", "", "abc"},          // Ctrl-D at the end does nothing
		{"abc", "Home Right Right", "X", "abXc"},
		{"abc", "Right", "X", "abcX"},       // right at the end does nothing
		{"one two  ", "C-w", "", "one "},   // word erase takes blanks, then the word
		{"one two", "C-w C-w", "x", "x"},
		{"one two", "Left Left C-w", "", "one wo"},
		{"abc", "C-h", "", "ab"},
		{"abc", "C-a", "X", "Xabc"},
		{"abc", "C-a C-e", "X", "abcX"},
		{"abc", "C-b C-b", "X", "aXbc"},
		{"abc", "C-a C-f", "X", "aXbc"},
		{"abcd", "C-b C-b C-k", "X", "abX"},
		{"abcd", "C-b C-u", "X", "Xd"},
		{"abc", "C-a C-d", "", "bc"},
		{"abc", "C-g C-o", "", "abc"}, // other control bytes are ignored
		{"one two.three", "M-b", "X", "one two.Xthree"},
		{"one two.three", "M-b M-b", "X", "one Xtwo.three"},
		{"one two.three", "C-a M-f", "X", "oneX two.three"},
		{"one two.three", "C-a M-f M-f", "X", "one twoX.three"},
		{"one two.three", "M-BSpace", "", "one two."},
		{"one two.three", "M-BSpace M-BSpace", "X", "one X"},
		{"one two", "", "\033[1;5DX", "one Xtwo"},          // Ctrl-Left: a word back
		{"one two", "", "\033[1;5D\033[1;5DX\033[1;5CY", "XoneY two"},
		{"one two", "C-Left C-Left C-Right", "X", "oneX two"},
		{"ab", "", "\033[1;2D\033[200~\033[?1hX", "aXb"}, // other sequences: read to their end, ignored
		{"\303\251", "BSpace", "", ""},                      // UTF-8: whole characters
		{"a\303\251b", "Left Left BSpace", "", "\303\251b"},
		{"a\303\251b", "Left Left", "X", "aX\303\251b"},
		{"a\303\251b", "Home Right DC", "", "ab"},
		{"\342\202\254\303\251", "C-b", "X", "\342\202\254X\303\251"},
		{"ab", "", "\033[1~X\033[4~Y", "XabY"}, // ESC [ 1 ~ and ESC [ 4 ~
		{"ab", "", "\033OHX\033OFY", "XabY"},   // ESC O H and ESC O F
		{"ab", "", "\033DX\033CY", "aXbY"},     // ESC D and ESC C without '['
		{"ab", "", "\033[2~\033[Z\033[5XY", "abY"}, // unknown sequences do nothing; 5X is one
		{"ab", "", "\033[3~", "ab"},            // delete at the end
	};
	Term t("0 'p> '");
	ASSERT_TRUE(t.screen_has("p> "));
	size_t n = 0;
	for (const Case &c : cases) {
		t.type(c.text);
		if (*c.keys)
			t.keys(c.keys);
		if (*c.tail)
			t.type(c.tail);
		t.keys("Enter");
		std::string want = "got:" + std::to_string(strlen(c.want) + 1) + ":[" + c.want + "]";
		EXPECT_EQ(t.report(++n), want) << c.text << " + " << c.keys;
	}
	// A character of several bytes takes one cell.
	t.type("\303\251\303\251x");
	t.keys("Left");
	EXPECT_TRUE(t.cursor_at(5, t.cursor().second)) << t.cursor().first;
	t.keys("Enter");
	EXPECT_EQ(t.report(++n), "got:6:[\303\251\303\251x]");
	// The screen shows the edited line as it was accepted.
	EXPECT_TRUE(t.screen_has("p> \342\202\254X\303\251\n")) << t.screen();
}

// A CJK character takes two cells: the cursor moves over both, Backspace
// frees both, and what follows is drawn where bash draws it.
TEST(LineEdit, WideCharactersTakeTwoCells)
{
	NEED_TMUX();
	Term t("0 'p> '");
	ASSERT_TRUE(t.screen_has("p> "));
	const std::string ri = "\346\227\245", ben = "\346\234\254", go = "\350\252\236"; // 日本語
	t.type(ri + ben + go + "x");
	EXPECT_TRUE(t.cursor_at(10, 0)) << t.cursor().first;
	t.keys("Left Left");
	EXPECT_TRUE(t.cursor_at(7, 0)) << t.cursor().first;
	t.keys("BSpace");
	EXPECT_TRUE(t.cursor_at(5, 0)) << t.cursor().first;
	EXPECT_TRUE(t.screen_has("p> " + ri + go + "x\n")) << t.screen();
	t.type("Z");
	EXPECT_TRUE(t.screen_has("p> " + ri + "Z" + go + "x\n")) << t.screen();
	t.keys("Home DC Enter");
	EXPECT_EQ(t.report(1), "got:6:[Z" + go + "x]");
	EXPECT_TRUE(t.screen_has("p> Z" + go + "x\ngot:")) << t.screen();

	// One that would start in the last column goes to the next row, the
	// last cell left blank, and the line still edits right across it.
	Term n("0 'p> '", 10);
	ASSERT_TRUE(n.screen_has("p> "));
	const std::string one = "\344\270\200", two = "\344\272\214", three = "\344\270\211",
			  four = "\345\233\233", five = "\344\272\224"; // 一二三四五
	n.type(one + two + three + four + five);
	EXPECT_TRUE(n.cursor_at(4, 1)) << n.cursor().first << " " << n.cursor().second;
	EXPECT_TRUE(n.screen_has("p> " + one + two + three + "\n" + four + five + "\n")) << n.screen();
	n.keys("Left Left BSpace");
	EXPECT_TRUE(n.screen_has("p> " + one + two + four + "\n" + five + "\n")) << n.screen();
	n.keys("Enter");
	EXPECT_EQ(n.report(1), "got:13:[" + one + two + four + five + "]");
}

TEST(LineEdit, LineIsBoundedBySizeLessTwo)
{
	NEED_TMUX();
	Term t("0 'p> ' 8");
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("abcdefghij");
	t.keys("Home");
	t.type("Z");
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:7:[abcdef]");
}

TEST(LineEdit, HistoryBrowsing)
{
	NEED_TMUX();
	Term t("1 'p> '");
	ASSERT_TRUE(t.screen_has("p> "));
	for (int i = 1; i <= 16; i++) {
		t.type("line" + std::to_string(i));
		t.keys("Enter");
		ASSERT_EQ(t.report(i), "got:" + std::to_string(i < 10 ? 6 : 7) + ":[line" + std::to_string(i) + "]");
	}
	EXPECT_TRUE(eventually([&] { return t.log().find("hist:15:[line16]") != std::string::npos; }));
	// Up 15 times reaches the oldest kept line (line1 was dropped); one
	// more up stays there.
	std::string ups;
	for (int i = 0; i < 16; i++)
		ups += " Up";
	t.keys(ups);
	t.keys("Enter");
	EXPECT_EQ(t.report(17), "got:6:[line2]");
	// Up, Down and Ctrl-P, Ctrl-N.
	t.keys("Up Up Down");
	t.keys("Enter");
	EXPECT_EQ(t.report(18), "got:6:[line2]");
	t.keys("C-p C-p C-n");
	t.keys("Enter");
	EXPECT_EQ(t.report(19), "got:6:[line2]");
	// The line being edited survives a trip into the history.
	t.type("draft");
	t.keys("Up Up Down Down");
	t.type("!");
	t.keys("Enter");
	EXPECT_EQ(t.report(20), "got:7:[draft!]");
	// Down on the new line beeps and changes nothing.
	t.type("x");
	t.keys("Down Enter");
	EXPECT_EQ(t.report(21), "got:2:[x]");
	// ESC A and ESC B without '[' browse too.
	t.type("\033A\033A\033B");
	t.keys("Enter");
	EXPECT_EQ(t.report(22), "got:2:[x]");
}

TEST(LineEdit, HistoryLineIsCutToASmallerBuffer)
{
	NEED_TMUX();
	Term t("1 'p> ' 4096", 60, 20, "", "PROBE_SIZE2=8");
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("abcdefghijkl");
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:13:[abcdefghijkl]");
	t.keys("Up");
	t.type("Z");
	t.keys("Enter");
	EXPECT_EQ(t.report(2), "got:7:[abcdef]");
}

TEST(LineEdit, NullStateHasNoHistoryAndNoCompletion)
{
	NEED_TMUX();
	Term t("none 'p> '");
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("first");
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:6:[first]");
	t.keys("Up");
	t.type("ca");
	t.keys("Tab Enter");
	EXPECT_EQ(t.report(2), "got:3:[ca]");
}

// A completion fixture: a command directory and files in the working
// directory.
struct CompletionDir {
	tc_run::Scratch d;
	CompletionDir()
	{
		mkdir((d / "bin").c_str(), 0755);
		for (const char *name : {"uniqcmd", "multa", "multb"})
			d.write(std::string("bin/") + name, "", 0755);
		mkdir((d / "work").c_str(), 0755);
		mkdir((d / "work/subdir").c_str(), 0755);
		mkdir((d / "work/docs").c_str(), 0755);
		d.write("work/subdir/inner", "");
		d.write("work/file one", "");
		d.write("work/dfile", "");
		d.write("work/abc1", "");
		d.write("work/abc2", "");
		d.write("work/.hidden", "");
	}
	std::string args() { return "0x2D 'p> ' 4096 " + tc_run::shell_quote(d / "bin"); }
	std::string work() { return d / "work"; }
};

TEST(LineEdit, CompletionOfCommandsAndFiles)
{
	NEED_TMUX();
	CompletionDir f;
	struct Case {
		const char *text;
		const char *keys;
		const char *want;
	};
	const Case cases[] = {
		{"uniq", "Tab", "uniqcmd "},              // unique command from the path list
		{"mul", "Tab", "mult"},                   // common prefix only
		{"echo x; uni", "Tab", "echo x; uniqcmd "}, // after a separator: a command again
		{"(uni", "Tab", "(uniqcmd "},
		{"cat fi", "Tab", "cat file\\ one "},     // blanks get a backslash
		{"cat sub", "Tab", "cat subdir/"},        // a directory: '/' and no blank
		{"cat sub", "Tab Tab", "cat subdir/inner "}, // after a unique hit TAB completes again
		{"cd d", "Tab", "cd docs/"},              // cd offers directories only
		{"cat d", "Tab", "cat d"},                // two candidates, no common prefix past "d"
		{"cat ab", "Tab", "cat abc"},
		{"cat .h", "Tab", "cat .hidden "},        // hidden names need a typed '.'
		{"cat x >fi", "Tab", "cat x >file\\ one "},
		{"cat file\\ o", "Tab", "cat file\\ one "}, // a quoted word is matched unquoted
		{"cat \"fi", "Tab", "cat file\\ one "},
		{"cat nothing", "Tab", "cat nothing"},
		{"cat fi", "Left Left Tab", "cat fi"},    // completion sees the text before the cursor
		{"cat fi x", "Left Left Tab Q", "cat file\\ one Q x"}, // the rest of the line stays
	};
	Term t(f.args(), 60, 30, f.work());
	ASSERT_TRUE(t.screen_has("p> "));
	size_t n = 0;
	for (const Case &c : cases) {
		t.type(c.text);
		t.keys(c.keys);
		t.keys("Enter");
		std::string want = "got:" + std::to_string(strlen(c.want) + 1) + ":[" + c.want + "]";
		EXPECT_EQ(t.report(++n), want) << c.text << " + " << c.keys;
	}
}

TEST(LineEdit, CompletionOfAbsolutePathsAndUsers)
{
	NEED_TMUX();
	CompletionDir f;
	Term t(f.args(), 60, 30, f.work());
	ASSERT_TRUE(t.screen_has("p> "));
	// cd and a path: only directories, so docs/ and not dfile. (Not
	// "/us": qemu's library prefix stands in for "/" under emulation.)
	t.type("cd " + f.work() + "/d");
	t.keys("Tab Enter");
	std::string want = "cd " + f.work() + "/docs/";
	EXPECT_EQ(t.report(1), "got:" + std::to_string(want.size() + 1) + ":[" + want + "]");
	// A file under a directory keeps the directory in front.
	t.type("cat " + f.work() + "/subdir/in");
	t.keys("Tab Enter");
	want = "cat " + f.work() + "/subdir/inner ";
	EXPECT_EQ(t.report(2), "got:" + std::to_string(want.size() + 1) + ":[" + want + "]");
	// ~name from the password database; the root account exists here.
	struct passwd *pw = getpwuid(0);
	ASSERT_NE(pw, nullptr);
	std::string name = pw->pw_name;
	int same_prefix = 0;
	setpwent();
	while (struct passwd *p = getpwent())
		same_prefix += strncmp(p->pw_name, name.c_str(), name.size()) == 0;
	endpwent();
	if (same_prefix == 1) {
		t.type("ls ~" + name.substr(0, name.size() - 1));
		t.keys("Tab Enter");
		want = "ls ~" + name + "/";
		EXPECT_EQ(t.report(3), "got:" + std::to_string(want.size() + 1) + ":[" + want + "]");
	}
}

TEST(LineEdit, TabTwiceListsCandidatesInColumns)
{
	NEED_TMUX();
	tc_run::Scratch d;
	for (int i = 1; i <= 12; i++) {
		char name[8];
		snprintf(name, sizeof(name), "c%02d", i);
		d.write(name, "", 0755);
	}
	// 3 + 2 = 5 cells a column: 40 / 5 = 8 columns, so 2 rows.
	Term t("0x2D 'p> ' 4096 " + tc_run::shell_quote(d.path()), 40, 20);
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("c");
	t.keys("Tab Tab");
	EXPECT_TRUE(t.screen_has("p> c\nc01  c03  c05  c07  c09  c11\nc02  c04  c06  c08  c10  c12\np> c\n"))
		<< t.screen();
	// The line is redrawn after the listing with the cursor where it was.
	t.type("05");
	t.keys("Tab Enter");
	EXPECT_EQ(t.report(1), "got:5:[c05 ]");
}

TEST(LineEdit, CompletionNeverOutgrowsTheBuffer)
{
	NEED_TMUX();
	tc_run::Scratch d;
	// Buffer 40: a line holds at most 38 characters.  "cat " + 33 + blank
	// is 38 and fits; one more character would not.
	std::string fits(33, 'f'), too_long(34, 'g');
	d.write(fits, "");
	d.write(too_long, "");
	Term t("0x2D 'p> ' 40", 60, 20, d.path());
	ASSERT_TRUE(t.screen_has("p> "));
	t.type("cat f");
	t.keys("Tab Enter");
	EXPECT_EQ(t.report(1), "got:39:[cat " + fits + " ]");
	t.type("cat g");
	t.keys("Tab Enter");
	EXPECT_EQ(t.report(2), "got:6:[cat g]");
}

TEST(LineEdit, PromptEscapes)
{
	NEED_TMUX();
	struct passwd *pw = getpwuid(geteuid());
	ASSERT_NE(pw, nullptr);
	char host[256] = "";
	gethostname(host, sizeof(host));
	host[255] = 0;
	std::string shorthost(host, strcspn(host, "."));
	std::string mark = geteuid() == 0 ? "#" : "$";
	{
		Term t("1 " + tc_run::shell_quote("\\u@\\h:\\w \\$ "), 80, 10, pw->pw_dir);
		EXPECT_TRUE(t.screen_has(std::string(pw->pw_name) + "@" + shorthost + ":~ " + mark + " ")) << t.screen();
	}
	tc_run::Scratch d;
	mkdir((d / "sub dir").c_str(), 0755);
	{
		// $HOME, not the account's directory, is what \w abbreviates
		Term t("1 '[\\w]'", 80, 10, d / "sub dir", "HOME=" + tc_run::shell_quote(d.path()));
		EXPECT_TRUE(t.screen_has("[~/sub dir]")) << t.screen();
	}
	struct Case {
		const char *prompt;
		std::string cwd;
		std::string shown;
	};
	const Case cases[] = {
		{"[\\W]", d / "sub dir", "[sub dir]"},
		{"[\\W]", "/", "[/]"},
		{"[\\W]", "/usr", "[/usr]"},
		{"[\\w]", "/usr/bin", "[/usr/bin]"},
		{"<\\x41\\X42\\x\\101\\e[0m\\q>", "/", "<AB?A" "\x1b[0m" "q>"},
		{"<\\!>", "/", "<1>"},
	};
	for (const Case &c : cases) {
		Term t("1 " + tc_run::shell_quote(c.prompt), 80, 10, c.cwd);
		ASSERT_TRUE(eventually([&] { return !t.screen().empty() && t.screen()[0] != '\n'; }));
		// Colours are not in the captured text: compare the plain text.
		std::string plain = c.shown;
		size_t esc = plain.find('\x1b');
		if (esc != std::string::npos)
			plain.erase(esc, 4);
		EXPECT_TRUE(t.screen_has(plain + "\n")) << c.prompt << " in " << c.cwd << ":\n" << t.screen();
	}
	// The history number grows with each stored line; non-printing parts do
	// not count towards the width, so the cursor sits after the visible
	// text.
	Term t("1 " + tc_run::shell_quote("\\[\\e[1m\\]\\!>\\[\\e[0m\\] "), 80, 10, "/");
	ASSERT_TRUE(t.screen_has("1> "));
	EXPECT_TRUE(t.cursor_at(3, 0));
	t.type("x");
	t.keys("Enter");
	EXPECT_TRUE(t.screen_has("\n2> "));
}

TEST(LineEdit, LinesThatWrapAtExactlyTheWidth)
{
	NEED_TMUX();
	// Width 20, prompt of 2: 18 characters fill the first row exactly.
	Term t("0 '> '", 20, 10);
	t.prompt = "> ";
	ASSERT_TRUE(t.screen_has("> "));
	t.type(std::string(18, 'a'));
	EXPECT_TRUE(t.cursor_at(0, 1)); // the editor forced the wrap
	t.keys("BSpace");               // back across the wrap, up a row
	EXPECT_TRUE(t.cursor_at(19, 0));
	t.type("b");
	EXPECT_TRUE(t.cursor_at(0, 1));
	t.keys("Left");
	EXPECT_TRUE(t.cursor_at(19, 0));
	t.keys("Right");
	EXPECT_TRUE(t.cursor_at(0, 1));
	// 37 characters, then an insertion at index 17 makes 38 = two full
	// rows; the cursor goes back from column 0 of the third row exactly one
	// width, to column 0 of the second row.
	t.type(std::string(19, 'c'));
	EXPECT_TRUE(t.cursor_at(19, 1));
	t.keys("Home");
	EXPECT_TRUE(t.cursor_at(2, 0));
	std::string right;
	for (int i = 0; i < 17; i++)
		right += " Right";
	t.keys(right);
	EXPECT_TRUE(t.cursor_at(19, 0));
	t.type("X");
	EXPECT_TRUE(t.cursor_at(0, 1));
	t.type("Y");
	EXPECT_TRUE(t.cursor_at(1, 1));
	auto lines = t.screen_lines();
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines[0], "> " + std::string(17, 'a') + "X");
	EXPECT_EQ(lines[1], "Yb" + std::string(18, 'c'));
	EXPECT_EQ(lines[2], "c");
	// Home from the third row goes up two rows.
	t.keys("End");
	EXPECT_TRUE(t.cursor_at(1, 2));
	t.keys("Home");
	EXPECT_TRUE(t.cursor_at(2, 0));
	t.keys("End Enter");
	EXPECT_EQ(t.report(1), "got:40:[" + std::string(17, 'a') + "XYb" + std::string(19, 'c') + "]");
}

TEST(LineEdit, HistoryRedrawsWrappedLines)
{
	NEED_TMUX();
	Term t("1 '> '", 20, 12);
	t.prompt = "> ";
	ASSERT_TRUE(t.screen_has("> "));
	t.type(std::string(30, 'a'));
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:31:[" + std::string(30, 'a') + "]");
	int row = t.cursor().second;
	// 25 characters on two rows; up replaces them by the 30 of the
	// history, from the prompt's row, and erases what is left over.
	t.type(std::string(25, 'b'));
	EXPECT_TRUE(t.cursor_at(7, row + 1));
	t.keys("Up");
	EXPECT_TRUE(t.cursor_at(12, row + 1));
	auto lines = t.screen_lines();
	ASSERT_GT(lines.size(), (size_t)row + 1);
	EXPECT_EQ(lines[row], "> " + std::string(18, 'a'));
	EXPECT_EQ(lines[row + 1], std::string(12, 'a'));
	EXPECT_EQ(t.screen().find('b'), std::string::npos);
	t.keys("Down");
	EXPECT_TRUE(t.cursor_at(7, row + 1));
	t.keys("C-w Enter");
	EXPECT_EQ(t.report(2), "got:1:[]");
}

// An entry of several lines (two calls joined with a newline) is drawn a
// row for each line, with no prompt before the second; the cursor moves
// and Backspace deletes across the line break as in bash, and Enter
// returns the whole text.
TEST(LineEdit, EntryWithANewlineIsDrawnOnRowsOfItsOwn)
{
	NEED_TMUX();
	const std::string join = "PROBE_JOIN=" + tc_run::shell_quote("\n");
	{
		Term t("1 'p> '", 20, 30, "", join);
		ASSERT_TRUE(t.screen_has("p> "));
		t.type("abc");
		t.keys("Enter");
		EXPECT_EQ(t.report(1), "got:4:[abc]");
		t.type("de");
		t.keys("Enter");
		EXPECT_EQ(t.report(2), "got:3:[de]");
		EXPECT_TRUE(eventually([&] { return t.log().find("hist:1:[abc\\nde]\n") != std::string::npos; }))
			<< t.log();
		t.keys("Up Enter");
		EXPECT_EQ(t.report(3), "got:7:[abc\\nde]");
		int row = t.cursor().second;
		t.keys("Up");
		EXPECT_TRUE(t.cursor_at(2, row + 1));
		auto lines = t.screen_lines();
		ASSERT_GT(lines.size(), (size_t)row + 1);
		EXPECT_EQ(lines[row], "p> abc");
		EXPECT_EQ(lines[row + 1], "de");
		t.keys("Home");
		EXPECT_TRUE(t.cursor_at(3, row));
		t.keys("End Left Left");
		EXPECT_TRUE(t.cursor_at(0, row + 1));
		t.keys("Left"); // on the line break, after the end of the row
		EXPECT_TRUE(t.cursor_at(6, row));
		t.keys("BSpace");
		EXPECT_TRUE(t.cursor_at(5, row));
		EXPECT_TRUE(t.screen_has("p> ab\nde\n")) << t.screen();
		t.keys("Right BSpace"); // the line break itself: one row again
		EXPECT_TRUE(t.cursor_at(5, row));
		EXPECT_TRUE(t.screen_has("p> abde\n\n")) << t.screen();
		t.type("X");
		t.keys("Enter");
		EXPECT_EQ(t.report(4), "got:6:[abXde]");
	}
	{
		// 20 characters on rows of 20 after a prompt of 3: the first
		// line takes two rows until four go, and the rows after it move
		// up, the last one cleared.
		Term t("1 'p> '", 20, 30, "", join);
		ASSERT_TRUE(t.screen_has("p> "));
		t.type(std::string(20, 'a'));
		t.keys("Enter");
		EXPECT_EQ(t.report(1), "got:21:[" + std::string(20, 'a') + "]");
		t.type("XY");
		t.keys("Enter");
		EXPECT_EQ(t.report(2), "got:3:[XY]");
		int row = t.cursor().second;
		t.keys("Up");
		EXPECT_TRUE(t.cursor_at(2, row + 2));
		EXPECT_TRUE(t.screen_has("p> " + std::string(17, 'a') + "\naaa\nXY\n")) << t.screen();
		t.keys("Home DC DC DC DC");
		EXPECT_TRUE(t.cursor_at(3, row));
		EXPECT_TRUE(t.screen_has("p> " + std::string(16, 'a') + "\nXY\n\n")) << t.screen();
		t.keys("End");
		EXPECT_TRUE(t.cursor_at(2, row + 1));
		t.keys("Enter");
		EXPECT_EQ(t.report(3), "got:20:[" + std::string(16, 'a') + "\\nXY]");
	}
}

TEST(LineEdit, PromptWiderThanTheTerminal)
{
	NEED_TMUX();
	// 25 columns of prompt on 20: the line starts in column 5 of row 1.
	Term t("0 " + tc_run::shell_quote(std::string(24, 'P') + ">"), 20, 10);
	t.prompt = "";
	ASSERT_TRUE(t.screen_has(">"));
	t.type("ab");
	EXPECT_TRUE(t.cursor_at(7, 1));
	t.keys("Home");
	EXPECT_TRUE(t.cursor_at(5, 1));
	t.type(std::string(15, 'c'));
	EXPECT_TRUE(t.cursor_at(0, 2));
	t.keys("Home");
	EXPECT_TRUE(t.cursor_at(5, 1));
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:18:[" + std::string(15, 'c') + "ab]");
}

TEST(LineEdit, WindowChangeRedrawsWithoutAKey)
{
	NEED_TMUX();
	Term t("0 '> '", 40, 10);
	t.prompt = "> ";
	ASSERT_TRUE(t.screen_has("> "));
	std::string raw = t.dir() / "raw";
	t.tmux("pipe-pane -o " + tc_run::shell_quote("cat >> " + tc_run::shell_quote(raw)));
	t.type(std::string(50, 'w'));
	EXPECT_TRUE(t.cursor_at(12, 1));
	t.keys("Left Left");
	EXPECT_TRUE(t.cursor_at(10, 1));
	t.tmux("resize-window -x 30");
	// The redraw: back to the prompt's row, the prompt, the line, erase to
	// the end of the screen, the cursor kept two from the end.
	EXPECT_TRUE(eventually([&] {
		return tc_run::read_file(raw).find("\r> " + std::string(28, 'w')) != std::string::npos
		       && tc_run::read_file(raw).find("\033[J") != std::string::npos;
	})) << tc_run::read_file(raw);
	EXPECT_TRUE(t.cursor_at(20, 1));
	// The new width is in use: 8 more characters end the second row.
	t.keys("End");
	t.type(std::string(8, 'z'));
	EXPECT_TRUE(t.cursor_at(0, 2));
	t.keys("BSpace");
	EXPECT_TRUE(t.cursor_at(29, 1));
	t.keys("Enter");
	EXPECT_EQ(t.report(1), "got:58:[" + std::string(50, 'w') + std::string(7, 'z') + "]");
}

TEST(LineEdit, PlainReadsWhenStandardInputIsNoTerminal)
{
	tc_run::Options o;
	o.input = "one\ntwo\nlast";
	auto r = tc_run::run({probe(), "0x2D", "p> "}, o);
	EXPECT_EQ(r.out, "p> got:4:[one]\np> got:4:[two]\np> got:4:[last]\np> eof:0\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	// size - 2 characters a call.
	o.input = "abcdefg\n";
	r = tc_run::run({probe(), "0", "", "5"}, o);
	EXPECT_EQ(r.out, "got:3:[abc]\ngot:3:[def]\ngot:2:[g]\neof:0\n");
	// Nothing after the line is taken from the next reader.
	o.input = "first\nsecond\nthird\n";
	r = tc_run::run({"sh", "-c", "PROBE_COUNT=1 \"$0\" 0 '' && cat", probe()}, o);
	EXPECT_EQ(r.out, "got:6:[first]\nsecond\nthird\n");
}

} // namespace
