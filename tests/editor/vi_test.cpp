// vi, driven as a person uses it: in a real terminal (tmux), typing keys
// and reading the screen, then checking the file written. Key sequences
// where vi and vim agree are also run through vim on the same file.
#include <gtest/gtest.h>
#include "runner.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace tc_run;

namespace {

// Milliseconds on the monotonic clock, so a change of the system's date cannot shorten or stretch
// a wait. The value means something only as a difference between two calls. The factor 1000LL
// makes the product 64-bit even where time_t is 32 bits: 5 s and 250000000 ns give 5250.
long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Every wait is bounded; qemu is slower.
int wait_limit_ms()
{
	// This limit applies to one call of Terminal::wait, not to a whole test. A table test that
	// checks many broken cases with EXPECT can therefore use it up once per case.
	return binary_is_mips() ? 60000 : 15000;
}

void pause_ms(int ms)
{
	// nanosleep rejects a tv_nsec of a second or more, so whole seconds are split off first: 1500
	// ms becomes 1 s and 500000000 ns. A signal may end the sleep early, which the polling loop in
	// wait tolerates because it looks at the clock again.
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// A private tmux server; each session runs one script and stays open after
// it, printing "EXITED:status".
class Terminal {
public:
	// The socket lies in the scratch directory, so each Terminal talks to a server of its own and
	// never to sessions the user has open. The first new-session starts that server. The tests
	// hold the directory in the fixture and the Terminal as a local, so the server is killed while
	// its socket's directory object still exists.
	explicit Terminal(const Scratch &dir) : dir_(dir.path()), sock_(dir / "tmux.sock") {}
	// Needed because every script ends in a ten-minute sleep; without this the panes and the
	// server would outlive the test, including one that left early through a fatal assertion.
	~Terminal() { tmux({"kill-server"}); }

	// "=name:" names exactly that session (a bare name also matches
	// window names by prefix).
	static std::string target(const std::string &name) { return "=" + name + ":"; }

	// Runs one tmux client command against the private server. "-f /dev/null" keeps a user's
	// configuration from changing sizes, keys or the status line. A failed command is only
	// reported in the Result: start checks the status, while the other helpers work with whatever
	// output came back.
	Result tmux(std::vector<std::string> args) const
	{
		std::vector<std::string> argv{"tmux", "-f", "/dev/null", "-S", sock_};
		argv.insert(argv.end(), args.begin(), args.end());
		Options opt;
		opt.timeout_ms = 20000;
		return run(argv, opt);
	}

	// Starts `command` (a shell command line) in a new session of the size.
	void start(const std::string &name, const std::string &command, int cols = 80, int rows = 24,
		   const std::string &pre = "")
	{
		// The name serves as script file name, as tmux session name and as part of the command
		// line given to new-session. Keep it to letters, digits, "_" and "-": blanks would split
		// the command, and tmux treats "." and ":" in a target as separators.
		std::string script = dir_ + "/" + name + ".sh";
		// Ctrl-C and Ctrl-Z are ignored by the shell, so they cannot end or stop the script under
		// the editor; the command inherits this until it sets handlers of its own. The echo must
		// follow directly, as $? holds only the last status. The final sleep keeps the pane alive,
		// so that the last screen and the EXITED line can still be captured.
		write_script(script, "trap '' INT TSTP\n" + pre + command + "\necho EXITED:$?\nexec sleep 600\n");
		Result r = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s",
				 name, "sh " + script});
		// A fatal assertion leaves only this function. The caller carries on and notices the
		// missing session when its next wait runs out.
		ASSERT_EQ(r.status, 0) << r.err;
	}

	void keys(const std::string &name, const std::string &bytes) const
	{
		// With -H every argument is one byte in hexadecimal, so nothing is looked up as a key name
		// and control bytes pass unchanged: "x" and Enter become 78 0d. An empty string adds no
		// arguments and types nothing, which callers use when they only want to wait.
		std::vector<std::string> args{"send-keys", "-t", target(name), "-H"};
		// The unsigned type matters for bytes above 0x7f. A negative char would be widened to
		// eight hex digits and cut by the four-byte buffer.
		for (unsigned char c : bytes) {
			char hex[4];
			snprintf(hex, sizeof hex, "%02x", c);
			args.push_back(hex);
		}
		tmux(args);
	}

	std::string screen(const std::string &name) const
	{
		// Captures the visible rows as plain text, without colours or the cursor. A row that runs
		// on is not joined to the next, so text that wraps at the right edge cannot be found in
		// one piece.
		return tmux({"capture-pane", "-p", "-t", target(name)}).out;
	}

	std::vector<std::string> lines(const std::string &name) const
	{
		std::vector<std::string> v;
		std::string s = screen(name);
		// Empty rows are kept, so an index into the result is a screen row counted from 0 at the
		// top. The newline that ends the last row adds no extra element: "a\n\nb\n" gives "a", ""
		// and "b". An empty capture gives an empty vector, so callers index it only once the
		// editor is known to have drawn.
		for (size_t start = 0, end; start < s.size(); start = end + 1) {
			end = s.find('\n', start);
			if (end == std::string::npos)
				end = s.size();
			v.push_back(s.substr(start, end - start));
		}
		return v;
	}

	// The last row that has any text, which is the editor's status or message row while that row
	// is filled. If it is blank, the result is the text row above it, so compare the content and
	// don't assume a position.
	std::string bottom(const std::string &name) const
	{
		auto v = lines(name);
		while (!v.empty() && v.back().empty())
			v.pop_back();
		return v.empty() ? "" : v.back();
	}

	// Polls the captured screen every 20 ms until the condition holds or the limit is over. It
	// reports a timeout only through its result, so the caller must assert on it. The condition
	// sees single snapshots: text that appears and vanishes between two polls is missed, and text
	// that was there before the keys were handled counts at once.
	bool wait(const std::string &name, const std::function<bool(const std::string &)> &ok) const
	{
		long long end = now_ms() + wait_limit_ms();
		while (now_ms() < end) {
			if (ok(screen(name)))
				return true;
			pause_ms(20);
		}
		return false;
	}

	bool wait_text(const std::string &name, const std::string &text) const
	{
		// Finds the text in any row, including the edited file's own lines. "EXITED:0" still
		// stands for success alone, since the shell prints other statuses without a leading zero.
		return wait(name, [&](const std::string &s) { return s.find(text) != std::string::npos; });
	}

	// vi has drawn its first screen: the bottom row is written.
	bool wait_ready(const std::string &name) const
	{
		// The scripts print nothing before the editor starts, so the first text is the editor's
		// own or an error message. An editor that failed at once also ends this wait, because its
		// EXITED line is text too; the check that follows then shows the failure.
		return wait(name, [&](const std::string &) { return !bottom(name).empty(); });
	}

	int pane_pid(const std::string &name) const
	{
		// tmux expands the format to the process id of the pane's first process, which is the
		// shell and not the editor. Output without a number gives 0.
		return atoi(tmux({"display-message", "-p", "-t", target(name), "#{pane_pid}"}).out.c_str());
	}

	void resize(const std::string &name, int cols, int rows) const
	{
		// Changes the window although no client is attached. The program in the pane learns of it
		// through SIGWINCH and redraws in its own time, so callers must wait for the new screen.
		tmux({"resize-window", "-t", target(name), "-x", std::to_string(cols), "-y", std::to_string(rows)});
	}

private:
	static void write_script(const std::string &path, const std::string &text)
	{
		FILE *f = fopen(path.c_str(), "w");
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	}
	std::string dir_, sock_;
};

bool have_tmux()
{
	return have_program("tmux");
}

// Looks at two fixed places rather than along PATH, and takes the small build first if both are
// there. Callers skip their test when neither can be executed.
std::string vim_path()
{
	for (const char *p : {"/usr/bin/vim.tiny", "/usr/bin/vim"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

// The peers' option defaults: vim -u NONE has none of these on.
const char peer_defaults[] = "set noai noshowmatch noic noflash";

std::string vi_command_line(const std::string &args, const std::string &exinit = peer_defaults)
{
	// EXINIT is set for this one command only. The arguments are appended as they are, so the
	// caller quotes them: "-c '1d' f" reaches the shell as two arguments to -c and a file. By
	// default the options are switched off, so that the editor starts as the vim runs do.
	return "EXINIT=" + shell_quote(exinit) + " " + shell_quote(applet_link("vi")) + " " + args;
}

const char text4[] = "one two three\nfour five six\nseven eight nine\nten eleven twelve\n";

// One row: start with the content, type the keys, compare the file. The members are plain
// pointers, so built texts must be objects that outlive the table, and neither keys nor content
// can hold a NUL byte.
struct KeyCase {
	const char *name;
	const char *content;
	const char *keys;     // then ":wq" and Enter
	const char *expected; // the file afterwards
	bool vim;             // vim gives the same file
	// Reaches only the editor under test; the vim run ignores it. A row that needs other options
	// therefore has its vim flag off.
	const char *exinit = peer_defaults;
	// A path relative to the case's own directory. Null means no second file; when it is set,
	// written_text must be set too, as the two are compared.
	const char *written = nullptr; // another file the keys write, and its text
	const char *written_text = nullptr;
};

// Each case's directory also holds this file, for :r.
const char other_text[] = "R1\nR2\n";

// Sixty lines "x": the substitution below needs more than the smallest
// buffer holds, so the buffer must grow under it.
const std::string sixty_x = [] { std::string s; for (int i = 0; i < 60; i++) s += "x\n"; return s; }();
const std::string long_repl(300, 'R');
// Each of the sixty lines grows from 2 to 301 bytes, so the text goes from 120 to 18060 bytes
// within one command. The length of 300 appears again in the expected text below and must stay the
// same.
const std::string grow_keys = ":%s/x/" + long_repl + "/\r";
const std::string grown = [] { std::string s; for (int i = 0; i < 60; i++) s += std::string(300, 'R') + "\n"; return s; }();

// A hundred numbered lines, and the same with the first letter of line n
// deleted.
std::string hundred(int cut = 0, int col = 0)
{
	std::string s;
	for (int i = 1; i <= 100; i++) {
		std::string l = "line " + std::to_string(i);
		if (i == cut)
			l.erase(col, 1);
		s += l + "\n";
	}
	return s;
}
const std::string lines100 = hundred();
const std::string cut12 = hundred(12), cut23 = hundred(23), cut89 = hundred(89), cut1_4 = hundred(1, 4);

// A 4000-byte line: two puts of it outgrow the smallest buffer.
const std::string line4000 = [] { std::string s; for (int i = 0; i < 400; i++) s += "0123456789"; return s + "\n"; }();

// Eight doublings of a 41-byte line, then back to one line.
const std::string double_keys = [] { std::string s; for (int i = 0; i < 8; i++) s += ":%y\rP"; return s + ":2,$d\r"; }();

// Names must be unique, since they name both the directory and the session. The table takes
// c_str() of the strings above, so those must stay defined before it. After "\x1b" a following hex
// digit would join the escape; split the literal there. For a worked row, put_grows_buffer yanks
// everything and puts it back eight times: 1 line becomes 256, 41 bytes become 10496, and ":2,$d"
// leaves the first.
const KeyCase key_cases[] = {
	{"ctrl_f", lines100.c_str(), "\x06x", cut23.c_str(), false},
	{"ctrl_d", lines100.c_str(), "\x04x", cut12.c_str(), true},
	{"ctrl_b", lines100.c_str(), "\x06\x02x", cut23.c_str(), true},
	{"H", lines100.c_str(), "GHx", cut89.c_str(), false},
	{"L", lines100.c_str(), "Lx", cut23.c_str(), true},
	{"M", lines100.c_str(), "Mx", cut12.c_str(), true},
	{"bar", lines100.c_str(), "5|x", cut1_4.c_str(), true},
	{"s_grows_buffer", sixty_x.c_str(), grow_keys.c_str(), grown.c_str(), true},
	{"put_grows_buffer", "0123456789012345678901234567890123456789\n", double_keys.c_str(),
	 "0123456789012345678901234567890123456789\n", true},
	// deletes, changes, yanks and puts with counts
	{"x", text4, "3x", " two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"dd", text4, "dd", "four five six\nseven eight nine\nten eleven twelve\n", true},
	{"count_dd", text4, "3dd", "ten eleven twelve\n", true},
	{"dd_last", text4, "Gdd", "one two three\nfour five six\nseven eight nine\n", true},
	{"dw", text4, "dw", "two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"count_dw", text4, "2dw", "three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"dj", text4, "jdj", "one two three\nten eleven twelve\n", true},
	{"dk", text4, "jdk", "seven eight nine\nten eleven twelve\n", true},
	{"d_dollar", text4, "wd$", "one \nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"D", text4, "wD", "one \nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"d0", text4, "wd0", "two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"db", text4, "wdb", "two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"de", text4, "de", " two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"dfw", text4, "dfw", "o three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	// a motion that fails or cannot move takes nothing
	{"dfz_not_found", text4, "dfz", text4, true},
	{"dtz_not_found", text4, "dtz", text4, true},
	{"d_percent_none", text4, "d%", text4, true},
	{"d0_at_start", text4, "d0", text4, true},
	{"d_caret_at_start", text4, "d^x", "ne two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"db_at_start", text4, "db", text4, true},
	{"c0_at_start", text4, "c0", text4, true},
	{"dtw", text4, "dtw", "wo three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"cw", text4, "cwXX\x1b", "XX two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"cw_blanks", "foo  bar\n", "cwX\x1b", "X  bar\n", true},
	{"cc", text4, "jccnew\x1b", "one two three\nnew\nseven eight nine\nten eleven twelve\n", true},
	{"C", text4, "wCX\x1b", "one X\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"s", text4, "sX\x1b", "Xne two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"X", text4, "$X", "one two thre\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"x_empty_line", "a\n\nb\n", "jx", "a\n\nb\n", true},
	{"X_line_start", text4, "jX", text4, true},
	{"r", text4, "rX", "Xne two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"yyp", text4, "yyp", "one two three\none two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"yyP", text4, "jyyP", "one two three\nfour five six\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"2yyGp", text4, "2yyGp", "one two three\nfour five six\nseven eight nine\nten eleven twelve\none two three\nfour five six\n", true},
	{"Yp_last", text4, "GYp", "one two three\nfour five six\nseven eight nine\nten eleven twelve\nten eleven twelve\n", true},
	{"ywP", text4, "ywP", "one one two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"xp", text4, "xp", "noe two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"register", text4, "\"ayyj\"bdd\"ap", "one two three\nseven eight nine\none two three\nten eleven twelve\n", true},
	// inserts
	{"i", text4, "wiNEW \x1b", "one NEW two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"a", text4, "aX\x1b", "oXne two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"A", text4, "A!\x1bjA?\x1b", "one two three!\nfour five six?\nseven eight nine\nten eleven twelve\n", true},
	{"I", "  indented\n", "I>\x1b", "  >indented\n", true},
	{"o", text4, "oNEW\x1b", "one two three\nNEW\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"O", text4, "jONEW\x1b", "one two three\nNEW\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"O_first", text4, "ONEW\x1b", "NEW\none two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"insert_newline", "abcdef\n", "3li\r\x1b", "abc\ndef\n", true},
	{"insert_backspace", "abc\n", "A12\x7f\x1b", "abc1\n", true},
	{"R", text4, "Rxy\x1b", "xye two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"R_past_end", "abc\n", "$Rxyz\x1b", "abxyz\n", true},
	{"tilde", text4, "~~~", "ONE two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"count_tilde", text4, "5~", "ONE Two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	// motions
	{"G", text4, "Gx", "one two three\nfour five six\nseven eight nine\nen eleven twelve\n", true},
	{"count_G", text4, "3Gx", "one two three\nfour five six\neven eight nine\nten eleven twelve\n", true},
	{"f", text4, "fwx", "one to three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"f_count", text4, "2fex", "one two thre\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"f_semicolon", text4, "fe;x", "one two thre\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"t", text4, "twx", "one wo three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"w", text4, "wx", "one wo three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"e", text4, "ex", "on two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"b", text4, "$bx", "one two hree\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"W_E_B", "a.b c.d e.f\n", "WEx0WWBx", "a.b . e.f\n", true},
	{"word_punct", "foo.bar baz\n", "wx", "foobar baz\n", true},
	{"j_k_column", text4, "lllljjkx", "one two three\nfourfive six\nseven eight nine\nten eleven twelve\n", true},
	{"dollar_zero", text4, "$x0x", "ne two thre\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"caret", "   abc\n", "$^x", "   bc\n", true},
	{"percent", "a (b [c] d) e\n", "%x", "a (b [c] d e\n", true},
	{"percent_back", "a (b [c] d) e\n", "f]%x", "a (b c] d) e\n", true},
	{"marks", text4, "jlmaGx'ax", "one two three\nour five six\nseven eight nine\nen eleven twelve\n", true},
	{"brace", "a\nb\n\nc\nd\n", "}dd", "a\nb\nc\nd\n", true},
	{"plus_minus", text4, "++-x", "one two three\nour five six\nseven eight nine\nten eleven twelve\n", true},
	// repeat and line undo
	{"repeat_dd", text4, "dd.", "seven eight nine\nten eleven twelve\n", true},
	{"repeat_count_x", text4, "2x.", "two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"repeat_cw", text4, "cwXX\x1bw.", "XX XX three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"repeat_insert", text4, "A!\x1bj.", "one two three!\nfour five six!\nseven eight nine\nten eleven twelve\n", true},
	{"U", text4, "xxxwxU", text4, true},
	{"U_after_growth", line4000.c_str(), "y$PPU", line4000.c_str(), true},
	// searches, literal
	{"search", text4, "/five\rx", "one two three\nfour ive six\nseven eight nine\nten eleven twelve\n", true},
	{"search_n", text4, "/e\rnx", "one two thre\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"search_back_wraps", text4, "?two\rx", "one wo three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"search_N", text4, "G/e\rNNx", "one two three\nfour five six\nseven ight nine\nten eleven twelve\n", true},
	{"search_dot_any", "axb a.b\n", "w/a.b\rx", "xb a.b\n", true},
	{"search_escaped_dot", "axb a.b\n", "/a\\.b\rx", "axb .b\n", true},
	// colon commands
	{"colon_1_3d", text4, ":1,3d\r", "ten eleven twelve\n", true},
	{"colon_d_cursor", text4, "j:d\r", "one two three\nseven eight nine\nten eleven twelve\n", true},
	{"colon_dollar", text4, ":$d\r", "one two three\nfour five six\nseven eight nine\n", true},
	{"colon_dot_dollar", text4, "jj:.,$d\r", "one two three\nfour five six\n", true},
	{"colon_mark_range", text4, "jmaj:'a,.d\r", "one two three\nten eleven twelve\n", true},
	{"colon_search_addr", text4, ":/seven/d\r", "one two three\nfour five six\nten eleven twelve\n", true},
	{"colon_goto", text4, ":3\rx", "one two three\nfour five six\neven eight nine\nten eleven twelve\n", true},
	{"colon_yank_put", text4, ":2,3y\rGp", "one two three\nfour five six\nseven eight nine\nten eleven twelve\nfour five six\nseven eight nine\n", true},
	{"s_first", text4, ":s/o/0/\r", "0ne two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"s_global", text4, ":s/o/0/g\r", "0ne tw0 three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"s_all", text4, ":%s/e/E/g\r", "onE two thrEE\nfour fivE six\nsEvEn Eight ninE\ntEn ElEvEn twElvE\n", true},
	{"s_range", text4, ":2,3s/e/EE/\r", "one two three\nfour fivEE six\nsEEven eight nine\nten eleven twelve\n", true},
	{"s_longer_g", "aaa\n", ":s/a/xyz/g\r", "xyzxyzxyz\n", true},
	{"s_delete", "a-b-c\n", ":s/-//g\r", "abc\n", true},
	{"s_regex_dot", "a.b axb\n", ":s/x/./\r:s/a.b/Q/g\r", "Q Q\n", true},
	{"s_ignorecase", "One one\n", ":s/one/2/g\r", "2 2\n", false, "set noai"},
	{"shift_right", text4, "2>>", "\tone two three\n\tfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"shift_left", "\tone\n        two\n", "<<j<<", "one\ntwo\n", true},
	// where the editor differs from vim
	{"join", "a\n   b\nc\n", "J", "a b\nc\n", false},
	{"join_count", text4, "3J", "one two three four five six seven eight nine\nten eleven twelve\n", false},
	{"shift_empty_line", "a\n\nb\n", "3>>", "\ta\n\t\n\tb\n", false},
	{"d3w", text4, "d3w", "\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"d_percent_chars", "a(\nb)\nc\n", "f(d%", "a\nc\n", true},
	{"autoindent", "\t  x\n", "A\ry\x1b", "\t  x\n\t  y\n", false, "set noshowmatch noflash"},
	{"o_autoindent", "  x\n", "oy\x1b", "  x\n  y\n", false, "set ai"},
	{"set_noai_ic", "  x\n", ":set ai\r:set noai ic\roy\x1b/X\rrZ", "  Z\ny\n", false, "set noflash"},
	{"ctrl_v", "x\n", "i\x16\x01\x1b", "\x01x\n", true},
	{"colon_r", text4, ":r other\r", "one two three\nR1\nR2\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"colon_0r", text4, ":0r other\r", "R1\nR2\none two three\nfour five six\nseven eight nine\nten eleven twelve\n", true},
	{"colon_r_noeol", "one\ntwo", "j:r other\r", "one\ntwo\nR1\nR2\n", true},
	{"colon_r_noeol_missing", "one\ntwo", "j:r nowhere\r", "one\ntwo", false},
	{"colon_3r", text4, ":3r other\r", "one two three\nfour five six\nseven eight nine\nR1\nR2\nten eleven twelve\n", true},
	{"colon_w_name", text4, "x:w name\r", "ne two three\nfour five six\nseven eight nine\nten eleven twelve\n"
	 , true, peer_defaults, "name", "ne two three\nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"colon_w_range", text4, ":2,3w part\r", text4, true, peer_defaults, "part", "four five six\nseven eight nine\n"},
	{"colon_x", text4, "dd:x\r", "four five six\nseven eight nine\nten eleven twelve\n", true},
	{"insert_key", "abc\n", "\x1b[2~X\x1b", "Xabc\n", false},
	{"cursor_key_in_insert", "abc\n", "iX\x1b[CY\x1b", "XaYbc\n", false},
	{"insert_key_replace", "abcd\n", "i\x1b[2~XY\x1b", "XYcd\n", false},
};

// Replaces any file already there and writes by length, so NUL bytes in the text survive. The
// assertion ends only this helper, not the test that called it.
void write_text(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_TRUE(f);
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
}

// googletest builds a new fixture object for each test, so each has an empty directory and the
// same short file names can be used again. A skip in SetUp keeps the test body from running at
// all.
class Vi : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!have_tmux())
			GTEST_SKIP() << "tmux is not installed";
	}
	Scratch dir;
};

TEST_F(Vi, KeySequencesGiveTheFile)
{
	Terminal t(dir);
	const size_t n = sizeof key_cases / sizeof key_cases[0];
	// All editors are started before the first key is typed, and all keys are typed before the
	// first result is read. The sessions thus work side by side, and the test takes far less time
	// than the sum of its cases.
	for (size_t i = 0; i < n; i++) {
		const KeyCase &k = key_cases[i];
		std::string d = dir / k.name;
		mkdir(d.c_str(), 0755);
		write_text(d + "/f", k.content);
		write_text(d + "/other", other_text);
		// The editor starts inside the case's directory, so names within the keys, as in ":r
		// other" or ":w name", stay apart from those of other cases.
		t.start(k.name, "cd " + shell_quote(d) + " && " + vi_command_line("f", k.exinit));
	}
	for (size_t i = 0; i < n; i++) {
		const KeyCase &k = key_cases[i];
		ASSERT_TRUE(t.wait_ready(k.name)) << k.name << "\n" << t.screen(k.name);
		// No Escape goes before ":wq" here, so the keys must end in command mode. This is part of
		// the check: in c0_at_start the change has nothing to take and must not start an insert,
		// or ":wq" would become text and the editor would never exit.
		t.keys(k.name, std::string(k.keys) + ":wq\r");
	}
	for (size_t i = 0; i < n; i++) {
		const KeyCase &k = key_cases[i];
		// Waiting for the exit comes first, as the file is complete only after the write; a status
		// other than 0 makes this wait run out.
		EXPECT_TRUE(t.wait_text(k.name, "EXITED:0")) << k.name << "\n" << t.screen(k.name);
		EXPECT_EQ(read_file(dir / k.name + "/f"), k.expected) << k.name;
		if (k.written) {
			EXPECT_EQ(read_file(dir / k.name + "/" + k.written), k.written_text) << k.name;
		}
	}
}

// The same sequences through vim, as the oracle of the cases meant to agree.
TEST_F(Vi, VimAgreesWithTheTable)
{
	std::string vim = vim_path();
	if (vim.empty())
		GTEST_SKIP() << "vim is not installed";
	Terminal t(dir);
	std::vector<const KeyCase *> cases;
	for (const KeyCase &k : key_cases)
		if (k.vim)
			cases.push_back(&k);
	for (const KeyCase *k : cases) {
		std::string d = dir / k->name;
		mkdir(d.c_str(), 0755);
		write_text(d + "/f", k->content);
		write_text(d + "/other", other_text);
		// These keys come from a script file, with an Escape ahead of ":wq" to end an insert or a
		// half-typed command.
		write_text(d + "/keys", std::string(k->keys) + "\x1b:wq\r");
		// "-u NONE" and "-i NONE" keep startup files and saved registers or marks out of the
		// result. The short ttimeoutlen makes vim take an Escape byte as the key itself soon,
		// instead of waiting for the rest of a cursor-key sequence. Nothing has to wait for the
		// first screen, since vim reads the script when it is ready.
		t.start(k->name, "cd " + shell_quote(d) + " && " + vim + " -u NONE -i NONE -c 'set ttimeoutlen=50' -s keys f");
	}
	for (const KeyCase *k : cases) {
		// Any exit status will do for vim; the file decides.
		EXPECT_TRUE(t.wait_text(k->name, "EXITED:")) << k->name << "\n" << t.screen(k->name);
		EXPECT_EQ(read_file(dir / k->name + "/f"), k->expected) << k->name << " (vim)";
		if (k->written) {
			EXPECT_EQ(read_file(dir / k->name + "/" + k->written), k->written_text) << k->name << " (vim)";
		}
	}
}


// Key sequences typed at vi and at vim in a terminal, as a person types
// them (vim takes the keys of a script as one change for undo, typed keys
// as one per command). 'n': vim runs with nocompatible, for vim's undo.
struct TypedCase {
	const char *name;
	const char *content;
	const char *keys; // then ":wq" and Enter
	const char *expected;
	// Used only to build the vim command; the editor under test runs every row alike. In vim's
	// compatible mode a second u undoes the first, so rows that step back through several changes
	// need 'n'.
	char mode = 'c';
};

// The braces nest over three lines. "f{;" goes to the second opening brace and "d%" removes from
// there through its partner on the third line, so the blanks on both sides meet and two remain
// before "z;".
const char brace_text[] = "int f() { if (x) {\ny;\n} z; }\nafter\n";
// The sentences are parted by two blanks. "d)" from the start takes the ten bytes "one two." and
// both blanks, and stops before "Three".
const char sentences[] = "one two.  Three four.  Five\n";

// Expected texts come from counting by hand: "2d3w" takes 2 times 3 words and leaves "g h" of
// eight. In count_dot, "x" removes "a", then "3." removes three more characters, " b ", leaving "c
// d e f". Names must be unique here as well.
const TypedCase typed_cases[] = {
	// operators over every motion
	{"d_percent", brace_text, "f{;d%", "int f() { if (x)  z; }\nafter\n"},
	{"c_percent", "a (b\nc) d\n", "f(c%X\x1b", "a X d\n"},
	{"y_percent", "a (b) c\n", "f(y%P", "a (b)(b) c\n"},
	{"d_quote_mark", text4, "jmajd'a", "one two three\nten eleven twelve\n"},
	{"d_backtick_mark", text4, "wmawwd`a", "one \nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"d_search", text4, "d/fi\r", "five six\nseven eight nine\nten eleven twelve\n"},
	{"d_search_line_start", text4, "d/seven\r", "seven eight nine\nten eleven twelve\n"},
	{"d_search_back", text4, "jwd?two\r", "one five six\nseven eight nine\nten eleven twelve\n"},
	{"d_n", text4, "/o\rggdn", "o three\nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"d_N", text4, "/t\rGdN", "one two three\nfour five six\nseven eigh\nten eleven twelve\n"},
	{"d_h", "abcdef\n", "3ldh", "abdef\n"},
	{"d_l_count", "abcdef\n", "3l2dl", "abcf\n"},
	{"d_l_line_end", "abc\n", "$dl", "ab\n"},
	{"d_G", text4, "jdG", "one two three\n"},
	{"d_gg", text4, "jjdgg", "ten eleven twelve\n"},
	{"d_3G", text4, "d3G", "ten eleven twelve\n"},
	{"d_F", "a (b) c\n", "$dF(", "a c\n"},
	{"d_T", "a (b) c\n", "$dT(", "a (c\n"},
	{"d_semicolon", "a b a b a\n", "fad;", "a b \n"},
	{"d_comma", "a b a b a\n", "fa;d,", "a b a\n"},
	{"d_bar", "abcdefgh\n", "5|d|", "efgh\n"},
	{"d_count_bar", "abcdefgh\n", "d5|", "efgh\n"},
	{"d_sentence", sentences, "d)", "Three four.  Five\n"},
	{"d_sentence_back", sentences, "$d(", "one two.  Three four.  e\n"},
	{"counts_both_sides", "a b c d e f g h\n", "2d3w", "g h\n"},
	{"not_a_motion", text4, "dqx", "ne two three\nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"d_search_p_characters", text4, "wd/fi\rp", "one ftwo three\nfour ive six\nseven eight nine\nten eleven twelve\n"},
	{"y_search_P", text4, "y/thr\rP", "one two one two three\nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"dw_over_empty_line", "one two\n\nthree four\n", "w2dw", "one \nthree four\n"},
	{"dw_lines_from_start", "a\n\nb\n", "2dw", "b\n"},
	{"cw_on_blanks", "one   two\n", "lllcwX\x1b", "oneX  two\n"},
	{"cw_count_line_end", "one two\nthree four\n", "w2cwX\x1b", "one X four\n"},
	{"b_over_line_end", "one\n  two\n", "jwbx", "ne\n  two\n"},
	{"d_b_over_line_end", "one\n  two\n", "jwdb", "two\n"},
	{"e_over_empty_line", "one\n\n  two\n", "eex", "one\n\n  tw\n"},
	// r
	{"r_escape", "abc\n", "r\x1blx", "ac\n"},
	{"r_enter", "abcd\n", "lr\r", "a\ncd\n"},
	{"count_r_enter", "abcdef\n", "l3r\r", "a\nef\n"},
	{"count_r", "abcdef\n", "3rx", "xxxdef\n"},
	{"count_r_too_many", "abc\n", "5rx", "abc\n"},
	// t that finds nothing stays
	{"t_fails_mid_file", "xy\nab\n", "jtaD", "xy\n\n"},
	{"t_fails_at_start", "abc\n", "tax", "bc\n"},
	{"t_next_to_it", "abcd\n", "tbx", "bcd\n"},
	// counts on inserts, puts and .
	{"count_i", "a\n", "3ix\x1b", "xxxa\n"},
	{"count_a", "a\n", "3ax\x1b", "axxx\n"},
	{"count_A", "ab\n", "2Axy\x1b", "abxyxy\n"},
	{"count_o", "a\n", "2ox\x1b", "a\nx\nx\n"},
	{"count_O", "a\n", "2Ox\x1b", "x\nx\na\n"},
	{"count_p", "a b\n", "yl3p", "aaaa b\n"},
	{"count_P_lines", "a\nb\n", "yy2P", "a\na\na\nb\n"},
	{"count_dot", "a b c d e f\n", "x3.", "c d e f\n"},
	{"count_dot_dw", text4, "dw2.", "\nfour five six\nseven eight nine\nten eleven twelve\n"},
	// undo, redo
	{"undo_three", text4, "xjddGxuuu", text4, 'n'},
	{"undo_redo", text4, "xxuu\x12", "ne two three\nfour five six\nseven eight nine\nten eleven twelve\n", 'n'},
	{"undo_insert", text4, "ihello\x1b" "Aworld\x1bu", "helloone two three\nfour five six\nseven eight nine\nten eleven twelve\n", 'n'},
	{"undo_change_drops_redo", text4, "xudd\x12", "four five six\nseven eight nine\nten eleven twelve\n", 'n'},
	{"undo_s", text4, ":%s/e/E/g\ru", text4, 'n'},
	{"undo_dot", text4, "dd..uu", "four five six\nseven eight nine\nten eleven twelve\n", 'n'},
	{"undo_count_insert", text4, "3ix\x1bu", text4, 'n'},
	{"undo_r_enter", "abcd\n", "lr\ru", "abcd\n", 'n'},
	{"undo_o", text4, "ox\x1bu", text4, 'n'},
	{"undo_cw", text4, "cwXY\x1bwcwZ\x1buu", text4, 'n'},
	{"undo_g", text4, ":g/e$/d\ru", text4, 'n'},
	{"undo_all_redo_all", text4, "xddpJuuuu\x12\x12", "four five six\nseven eight nine\nten eleven twelve\n", 'n'},
	// regular expressions and addresses
	{"search_regex", text4, "/f.v\rx", "one two three\nfour ive six\nseven eight nine\nten eleven twelve\n"},
	{"search_anchor", text4, "/^s\rx", "one two three\nfour five six\neven eight nine\nten eleven twelve\n"},
	{"search_back_regex", text4, "G?^f\rx", "one two three\nour five six\nseven eight nine\nten eleven twelve\n"},
	{"s_group", text4, ":%s/\\(t\\)\\(w\\)/\\2\\1/\r", "one wto three\nfour five six\nseven eight nine\nten eleven wtelve\n"},
	{"s_ampersand", text4, ":s/t.o/[&]/\r", "one [two] three\nfour five six\nseven eight nine\nten eleven twelve\n"},
	{"s_class_range", text4, ":2,3s/[aeiou]//g\r", "one two three\nfr fv sx\nsvn ght nn\nten eleven twelve\n"},
	{"g_delete", text4, ":g/e$/d\r", "four five six\n"},
	{"v_delete", text4, ":v/e$/d\r", "one two three\nseven eight nine\nten eleven twelve\n"},
	{"g_substitute", text4, ":g/o/s/o/0/g\r", "0ne tw0 three\nf0ur five six\nseven eight nine\nten eleven twelve\n"},
	{"range_dot_plus", text4, ":.,+2d\r", "ten eleven twelve\n"},
	{"range_minus", text4, "G:-2,.d\r", "one two three\n"},
	{"addr_search_to_end", text4, ":/seven/,$d\r", "one two three\nfour five six\n"},
	{"addr_dollar_minus", text4, ":$-1d\r", "one two three\nfour five six\nten eleven twelve\n"},
	{"addr_mark_plus", text4, "ma:'a+1,'a+2d\r", "one two three\nten eleven twelve\n"},
};

// Starts every case in a terminal of its own, types its keys once the
// editor is up, then checks each file.
void run_typed(Terminal &t, const Scratch &dir, const std::string &tag,
	       const std::function<std::string(const TypedCase &)> &command)
{
	// A case for which the command function returns nothing is left out. Both callers below return
	// a command for every case.
	std::vector<const TypedCase *> cases;
	for (const TypedCase &k : typed_cases)
		if (!command(k).empty())
			cases.push_back(&k);
	for (const TypedCase *k : cases) {
		// The tag goes into the directory, session and script names, so a failure message also
		// tells which editor it came from.
		std::string d = dir / (tag + k->name);
		mkdir(d.c_str(), 0755);
		write_text(d + "/f", k->content);
		t.start(tag + k->name, "cd " + shell_quote(d) + " && " + command(*k));
	}
	for (const TypedCase *k : cases) {
		ASSERT_TRUE(t.wait_ready(tag + k->name)) << k->name << "\n" << t.screen(tag + k->name);
		// An Escape is typed before ":wq", unlike in the table of KeyCase. A row whose keys end in
		// insert mode would therefore still be saved, and its expected text alone has to reveal
		// the wrong mode.
		t.keys(tag + k->name, std::string(k->keys) + "\x1b:wq\r");
	}
	for (const TypedCase *k : cases) {
		EXPECT_TRUE(t.wait_text(tag + k->name, "EXITED:")) << k->name << "\n" << t.screen(tag + k->name);
		EXPECT_EQ(read_file(dir / (tag + k->name) + "/f"), k->expected) << k->name << " (" << tag << ")";
	}
}

TEST_F(Vi, TypedKeysGiveTheFile)
{
	Terminal t(dir);
	run_typed(t, dir, "vi-", [](const TypedCase &) { return vi_command_line("f"); });
}

TEST_F(Vi, VimAgreesWhenTyped)
{
	std::string vim = vim_path();
	if (vim.empty())
		GTEST_SKIP() << "vim is not installed";
	Terminal t(dir);
	run_typed(t, dir, "vim-", [&](const TypedCase &k) {
		// No script file is given, so vim gets its keys from the terminal and makes each command a
		// separate undo step. "-n" stops it from leaving a swap file beside the text.
		return vim + " -u NONE -i NONE -n -c 'set ttimeoutlen=50'" + (k.mode == 'n' ? " -c 'set nocompatible'" : "") + " f";
	});
}

// One vi in one terminal, step by step: type, then wait for what the
// screen must show.
class Session {
public:
	// Keeps a reference to the Terminal, which must outlive the Session. A constructor cannot use
	// googletest's fatal assertions, so the outcome of the start is stored and the test has to
	// assert on ready() before it types.
	Session(Terminal &t, const std::string &name, const std::string &cwd, const std::string &args,
		int cols = 80, int rows = 24, const std::string &exinit = peer_defaults)
		: t_(t), name_(name)
	{
		t_.start(name, "cd " + shell_quote(cwd) + " && " + vi_command_line(args, exinit), cols, rows);
		ready_ = t_.wait_ready(name);
	}
	bool ready() const { return ready_; }
	void type(const std::string &k) const { t_.keys(name_, k); }
	bool shows(const std::string &text) const { return t_.wait_text(name_, text); }
	// Types, then waits for the bottom line to hold the text.
	bool says(const std::string &k, const std::string &text) const
	{
		// Keys are sent without waiting for the earlier ones to be handled; the terminal queues
		// them in order. The wait accepts a bottom line that already held the text, so it proves
		// progress only if the keys change that line.
		type(k);
		return t_.wait(name_, [&](const std::string &) { return t_.bottom(name_).find(text) != std::string::npos; });
	}
	// Demands status 0. A crash or an error exit prints another number, and this then runs into
	// the time limit.
	bool exited() const { return shows("EXITED:0"); }
	std::vector<std::string> lines() const { return t_.lines(name_); }
	std::string bottom() const { return t_.bottom(name_); }
	std::string screen() const { return t_.screen(name_); }

private:
	Terminal &t_;
	std::string name_;
	bool ready_ = false;
};

std::string numbered_lines(int n)
{
	std::string s;
	for (int i = 1; i <= n; i++)
		s += "line " + std::to_string(i) + "\n";
	return s;
}

// Thirty changes of every kind, then thirty u: the file as it was loaded,
// byte for byte; thirty Ctrl-R: the file after the changes again. The line
// count kept through all of them is the file's.
TEST_F(Vi, UndoEveryChangeBackToTheFile)
{
	// Twenty lines with a tab in each, so that shifts, searches and column changes have something
	// to work on. There is no bracket in them, which matters for "d%" below.
	std::string orig;
	for (int i = 1; i <= 20; i++)
		orig += "line " + std::to_string(i) + " alpha beta\tgamma\n";
	write_text(dir / "f", orig);
	// The edits may make at most thirty undo steps, as thirty u must reach the loaded file. "xp"
	// makes two, while "d%" finds no bracket and makes none. Keep the array size equal to the
	// number of entries: an unfilled slot is a null pointer, from which no string can be built.
	const char *edits[30] = {
		"x", "dd", "oNEW\x1b", "cwCH\x1b", "J", "rZ", "~", ">>", "p", "P",
		"A!\x1b", "I>\x1b", "3x", "dw", "D", ":s/a/A/g\r", ":1,2d\r", "yyp", "Gdd", "ggOtop\x1b",
		"jde", "R12\x1b", "xp", "2dd", "5~", "3rq", "d%", "jd/gamma\r", ":g/beta/s/l/L/\r", "3ix\x1b",
	};
	Terminal t(dir);
	Session s(t, "undo", dir.path(), "f");
	ASSERT_TRUE(s.ready());
	for (const char *e : edits)
		s.type(e);
	EXPECT_TRUE(s.says(":w after\r", "\"after\""));
	std::string after = read_file(dir / "after");
	ASSERT_NE(after, orig);
	// Each line of the written file ends in a newline, so their number is the line count the
	// status line must show. It is taken from the file, not from the editor, and so checks the
	// editor's own count.
	int lines = 0;
	for (char c : after)
		lines += c == '\n';
	EXPECT_TRUE(s.says("G\x07", std::to_string(lines) + "/" + std::to_string(lines) + " 100%")) << s.bottom();
	// After these the next u must find nothing left to undo. Waiting for its message also shows
	// that the whole queue of keys has been worked off before ":w back" is typed.
	s.type(std::string(30, 'u'));
	EXPECT_TRUE(s.says("u", "Already at oldest change")) << s.bottom();
	EXPECT_TRUE(s.says(":w back\r", "\"back\""));
	// back as loaded is unmodified
	EXPECT_TRUE(s.says("G\x07", "- f 20/20 100%")) << s.bottom();
	// The redo steps must lead to the same bytes as the first pass, which the comparison of "redo"
	// with "after" checks at the end.
	s.type(std::string(30, '\x12'));
	EXPECT_TRUE(s.says("\x12", "Already at newest change")) << s.bottom();
	EXPECT_TRUE(s.says(":w redo\r", "\"redo\""));
	EXPECT_TRUE(s.says(":q\r", "No write since last change"));
	// written, then undone and redone to the written text: unmodified
	EXPECT_TRUE(s.says(":w\r", "\"f\""));
	// A change and its undo return to the text just written, so the modified mark must be gone.
	// Only the total is matched, as the cursor's line is not fixed here.
	EXPECT_TRUE(s.says("xu\x07", "/" + std::to_string(lines) + " ")) << s.bottom();
	EXPECT_EQ(s.bottom().find("[modified]"), std::string::npos) << s.bottom();
	EXPECT_TRUE(s.says("x\x07", "[modified]")) << s.bottom();
	// The last x is still pending, so the forced quit must drop it; that is why "f" is expected to
	// equal "after" and not a text one character shorter.
	s.type(":q!\r");
	EXPECT_TRUE(s.exited());
	EXPECT_TRUE(read_file(dir / "back") == orig) << read_file(dir / "back");
	EXPECT_EQ(read_file(dir / "redo"), after);
	EXPECT_EQ(read_file(dir / "f"), after);
}

TEST_F(Vi, ScreenFollowsTheCursor)
{
	Terminal t(dir);
	write_text(dir / "f", numbered_lines(100));
	Session s(t, "scroll", dir.path(), "f");
	ASSERT_TRUE(s.ready()) << s.screen();
	// The percentage is the cursor's line over the total. With 24 rows and one for the status, 23
	// are left for text, so "22j" reaches the last visible line without scrolling.
	EXPECT_EQ(s.bottom(), "- f 1/100 1%");
	// the last text row is line 23; one more line scrolls by one
	ASSERT_TRUE(s.says("22j", "- f 23/100 23%"));
	EXPECT_EQ(s.lines()[0], "line 1");
	ASSERT_TRUE(s.says("j", "- f 24/100 24%"));
	EXPECT_TRUE(t.wait("scroll", [&](const std::string &) { return s.lines()[0] == "line 2"; })) << s.screen();
	EXPECT_EQ(s.lines()[22], "line 24");
	// a far jump centres the line
	ASSERT_TRUE(s.says("G", "- f 100/100 100%"));
	auto v = s.lines();
	EXPECT_EQ(v[0], "line 89");
	EXPECT_EQ(v[11], "line 100");
	EXPECT_EQ(v[12], "~");
	s.type(":q\r");
	EXPECT_TRUE(s.exited());
}

TEST_F(Vi, LongLinesScrollSideways)
{
	Terminal t(dir);
	std::string line;
	for (int i = 0; i < 20; i++)
		line += "abcdefghi" + std::string(1, 'A' + i);
	std::string huge(5000, '-');
	huge += "END";
	write_text(dir / "f", line + "\nshort\n" + huge + "\n");
	Session s(t, "hscroll", dir.path(), "f");
	ASSERT_TRUE(s.ready());
	EXPECT_EQ(s.lines()[0], line.substr(0, 80));
	s.type("$");
	// The line is 20 times 10 = 200 characters long. With the cursor on its end, an 80-column view
	// starts at column 120.
	EXPECT_TRUE(t.wait("hscroll", [&](const std::string &) { return s.lines()[0] == line.substr(120); }))
		<< s.screen();
	// All rows share one sideways offset, so a line of five characters has nothing to show from
	// column 120 on.
	EXPECT_EQ(s.lines()[1], ""); // "short" is left of the view
	s.type("0");
	EXPECT_TRUE(t.wait("hscroll", [&](const std::string &) { return s.lines()[0] == line.substr(0, 80); }));
	// typing past the right edge follows the cursor
	s.type("jA" + std::string(100, 'x') + "\x1b");
	// "short" with its hundred x is 105 columns long. A view that follows the cursor to the end
	// starts well past column 5, so the row holds nothing but x.
	EXPECT_TRUE(t.wait("hscroll", [&](const std::string &) { return s.lines()[1] == std::string(80, 'x'); }))
		<< s.screen();
	// far beyond 4096 columns
	s.type("j$");
	// The third line has 5003 columns; its last 80 are 77 dashes and "END".
	EXPECT_TRUE(t.wait("hscroll", [&](const std::string &) { return s.lines()[2] == huge.substr(huge.size() - 80); }))
		<< s.screen();
	s.type(":wq\r");
	EXPECT_TRUE(s.exited());
	EXPECT_EQ(read_file(dir / "f"), line + "\nshort" + std::string(100, 'x') + "\n" + huge + "\n");
}

TEST_F(Vi, WindowResizeRedraws)
{
	Terminal t(dir);
	std::string wide(250, 'w');
	write_text(dir / "f", "0123456789abcdef\n" + wide + "\n");
	Session s(t, "resize", dir.path(), "f");
	ASSERT_TRUE(s.ready());
	t.resize("resize", 10, 12);
	// Long lines are cut at the edge, not wrapped: 250 w fill one row of 10, and the next row is
	// already past the end of the file. The size is tested before the rows are indexed, since a
	// capture taken in between may be shorter.
	EXPECT_TRUE(t.wait("resize", [&](const std::string &) {
		auto v = s.lines();
		return v.size() >= 12 && v[0] == "0123456789" && v[1] == "wwwwwwwwww" && v[2] == "~";
	})) << s.screen();
	// Types nothing and only waits. The text is kept short because the status line has just ten
	// columns here and its end is cut off.
	EXPECT_TRUE(s.says("", "- f 1/2"));
	t.resize("resize", 300, 30);
	// Makes the window wider than the longest line, so the text that was cut off before must come
	// back from the buffer.
	EXPECT_TRUE(t.wait("resize", [&](const std::string &) {
		auto v = s.lines();
		return v.size() >= 30 && v[1] == wide && v[0] == "0123456789abcdef";
	})) << s.screen();
	s.type("jx:wq\r");
	EXPECT_TRUE(s.exited());
	EXPECT_EQ(read_file(dir / "f"), "0123456789abcdef\n" + wide.substr(1) + "\n");
}

struct MessageCase {
	const char *keys;
	const char *message; // on the bottom line
};

// Bad keys and bad commands: the message, and the buffer as it was.
TEST_F(Vi, MessagesLeaveTheBufferAlone)
{
	// The position of a row is part of its directory and session name, and one row is looked up by
	// its number after the loop. Each row gets a new editor, so registers, marks and the last
	// pattern start out unset; "n" and "p" depend on that.
	const MessageCase cases[] = {
		{"K", "'K' is not implemented"},
		{"\x01", "'^A' is not implemented"},
		{":frob\r", "'frob' is not implemented"},
		{":1f\r", "'No address allowed on this command' is not implemented"},
		{":s/x\r", ":s expression missing delimiters"},
		{"/zzz\r", "Pattern not found"},
		{"n", "No previous regular expression"},
		{"p", "Nothing in register D"},
		{":r\r", "No filename given"},
		{":e nowhere/x\r", "\"nowhere/x\" [New file]"},
		{":=\r", "1"},
		{":$=\r", "4"},
		{"/four\rn", "search hit BOTTOM, continuing at TOP"},
		{"?four\r", "search hit TOP, continuing at BOTTOM"},
		{":3,4y\r", "Yank 2 lines (35 chars) into [D]"},
		{"yy", "Yank 1 lines (14 chars) using [D]"},
		{":w\r", "\"f\" 4L, 63C"},
		{":2,3w part\r", "\"part\" 2L, 31C"},
		{":version\r", "0."},
		{"\x07", "- f 1/4 25%"},
		// an address that names no line refuses the command
		{":/zzz/d\r", "Invalid address"},
		{":'b,.d\r", "Invalid address"},
		{":1,/zzz/s/o/0/\r", "Invalid address"},
		{"u", "Already at oldest change"},
		{"\x12", "Already at newest change"},
		{"/\\(\r", "Bad regular expression"},
		{":s/\\(//\r", "Bad regular expression"},
		{"d'b", "- f 1/4 25%"},
	};
	Terminal t(dir);
	int i = 0;
	for (const MessageCase &c : cases) {
		std::string d = dir / ("m" + std::to_string(i));
		mkdir(d.c_str(), 0755);
		write_text(d + "/f", text4);
		Session s(t, "m" + std::to_string(i++), d, "f");
		ASSERT_TRUE(s.ready());
		EXPECT_TRUE(s.says(c.keys, c.message)) << c.keys << ": " << s.bottom();
		// A plain ":q" is refused while changes are pending, so leaving with status 0 also proves
		// that the keys did not mark the buffer as modified.
		s.type(":q\r");
		EXPECT_TRUE(s.exited()) << c.keys;
		EXPECT_EQ(read_file(d + "/f"), text4) << c.keys;
	}
	// Index 17, counted from 0, is the row with ":2,3w part". Adding or removing a row above it
	// changes this name.
	EXPECT_EQ(read_file(dir / "m17/part"), "four five six\nseven eight nine\n");
}

TEST_F(Vi, StartupMessagesAndOptions)
{
	Terminal t(dir);
	Session missing(t, "missing", dir.path(), "new");
	EXPECT_TRUE(missing.shows("Trying to insert a negative number (-1) of characters")) << missing.screen();
	// a message wider than the screen waits for return
	EXPECT_TRUE(missing.says(":" + std::string(100, 'q') + "x\r", "[Hit return to continue]"));
	// The first Enter only answers the prompt; without it, it would be the next command that does
	// so.
	missing.type("\r");
	missing.type(":set\r");
	EXPECT_TRUE(missing.shows("noautoindent noflash noignorecase noshowmatch tabstop=8"));
	missing.type("\r:set ai ic tabstop=4\r:s\r"); // s alone is set
	EXPECT_TRUE(missing.shows("autoindent noflash ignorecase noshowmatch tabstop=4"));
	missing.type("\r:q\r");
	EXPECT_TRUE(missing.exited());
	// Quitting an unwritten new file must not create it.
	EXPECT_NE(access((dir / "new").c_str(), F_OK), 0);

	// a file that reads shorter than its size (sysfs says 4096) is not
	// taken for the whole file: the buffer is read-only
	if (access("/sys/devices/system/cpu/online", R_OK) == 0) {
		Session sys(t, "sys", dir.path(), "/sys/devices/system/cpu/online");
		EXPECT_TRUE(sys.shows("cannot read all of file \"/sys/devices/system/cpu/online\"")) << sys.screen();
		EXPECT_TRUE(sys.says("\x07", "[Read-only]"));
		EXPECT_TRUE(sys.says(":w\r", "File is read only"));
		sys.type(":q\r");
		EXPECT_TRUE(sys.exited());
	}

	// EXINIT and -c both run, EXINIT first
	write_text(dir / "f", text4);
	// EXINIT holds two commands parted by a newline, and here it replaces the usual option
	// settings. They delete the first and the last of four lines; "-c" then deletes the new first
	// line, which leaves "seven eight nine". The read-only session below starts from this file.
	Session init(t, "init", dir.path(), "-c '1d' f", 80, 24, "1d\n$d");
	ASSERT_TRUE(init.ready());
	init.type(":wq\r");
	EXPECT_TRUE(init.exited());
	EXPECT_EQ(read_file(dir / "f"), "seven eight nine\n");

	// read-only: refused unless forced
	Session ro(t, "ro", dir.path(), "-R f");
	ASSERT_TRUE(ro.ready());
	EXPECT_NE(ro.bottom().find("[Read-only]"), std::string::npos) << ro.bottom();
	EXPECT_TRUE(ro.says("x:w\r", "\"f\" File is read only"));
	// ZZ writes and quits, so a refused write must also keep the editor open; otherwise the change
	// would be gone and the forced quit below would have nobody to talk to.
	EXPECT_TRUE(ro.says("ZZ", "\"f\" File is read only"));
	ro.type(":q!\r");
	EXPECT_TRUE(ro.exited());
	EXPECT_EQ(read_file(dir / "f"), "seven eight nine\n");

	// the file list
	write_text(dir / "a", "A\n");
	write_text(dir / "b", "B\n");
	Session files(t, "files", dir.path(), "a b");
	ASSERT_TRUE(files.ready());
	EXPECT_TRUE(files.says(":q\r", "1 more file to edit"));
	EXPECT_TRUE(files.says("x:n\r", "No write since last change (:next! overrides)"));
	// Moves on and throws away the pending x. The final check that "a" still holds "A" depends on
	// it, as does ":rew", which would be refused with changes pending.
	EXPECT_TRUE(files.says(":n!\r", "- b 1/1"));
	EXPECT_TRUE(files.says(":n\r", "No more files to edit"));
	EXPECT_TRUE(files.says(":rew\r", "- a 1/1"));
	EXPECT_TRUE(files.says("Q", "'Q' is not implemented"));
	files.type(":Q\r"); // capital: next
	// Waits without typing for the effect of the previous command, which was sent on its own.
	EXPECT_TRUE(files.says("", "- b 1/1"));
	files.type(":q\r");
	EXPECT_TRUE(files.exited());
	EXPECT_EQ(read_file(dir / "a"), "A\n");

	EXPECT_EQ(run_applet("vi", {"-h"}).out.substr(0, 29), "These features are available:");
}

// The file is never lost: large files, empty files, no final newline, NUL
// bytes, many changes, writes elsewhere.
TEST_F(Vi, NoByteIsLost)
{
	std::string big;
	big.reserve(10 << 20);
	// A fixed seed and unsigned arithmetic, which wraps by definition, give the same ten megabytes
	// on every run.
	unsigned x = 12345;
	while (big.size() < (10u << 20)) {
		x = x * 1103515245u + 12345u;
		// Takes the top byte, because the low bits of such a generator repeat after a short
		// period. Multiples of 61 (0, 61, 122, 183 and 244) become newlines, 5 values of 256, so
		// lines average about 51 bytes and no NUL occurs in this file.
		unsigned char c = x >> 24;
		big += (c % 61 == 0) ? '\n' : (char)c;
	}
	big += "no newline at the end";
	write_text(dir / "big", big);
	write_text(dir / "empty", "");
	// The length must be given, since a string built from the literal alone would end at the first
	// NUL.
	std::string nul("a\0b\nc\0\0d\n", 9);
	write_text(dir / "nul", nul);
	write_text(dir / "noeol", "one\ntwo");
	// Long enough for 256 deletions to leave 144 characters, so every one of them really changes
	// the text.
	std::string long_line(400, 'z');
	write_text(dir / "many", long_line + "\n");
	write_text(dir / "other", text4);

	Terminal t(dir);
	Session b(t, "big", dir.path(), "big");
	Session e(t, "empty", dir.path(), "empty");
	Session n(t, "nul", dir.path(), "nul");
	Session ne(t, "noeol", dir.path(), "noeol");
	Session m(t, "many", dir.path(), "many");
	Session o(t, "other", dir.path(), "other");
	ASSERT_TRUE(b.ready() && e.ready() && n.ready() && ne.ready() && m.ready() && o.ready());

	b.type("Gi>\x1b:wq\r");
	e.type("ZZ");
	EXPECT_TRUE(n.shows("a^@b"));
	// Yanks the 4-byte first line and puts it after the second. The file grows from 9 to 13 bytes
	// with all its NULs in place, which fails if any step measures text as a C string.
	n.type("yyjp:wq\r");
	ne.type("jAx\x1b:wq\r");
	// 256 changes are still changes
	EXPECT_TRUE(m.says("256x:q\r", "No write since last change (:quit! overrides)"));
	// a write under another name keeps this file's changes pending
	EXPECT_TRUE(o.says("x:w copy\r", "\"copy\" 4L, 62C"));
	// Must come before the forced quit: the copy already has the 62 bytes, but the file being
	// edited still has 63.
	EXPECT_TRUE(o.says(":q\r", "No write since last change (:quit! overrides)"));
	m.type(":q!\r");
	o.type(":q!\r");

	EXPECT_TRUE(b.exited());
	EXPECT_TRUE(e.exited());
	EXPECT_TRUE(n.exited());
	EXPECT_TRUE(ne.exited());
	EXPECT_TRUE(m.exited());
	EXPECT_TRUE(o.exited());
	// The last line is the rest of the generated bytes plus the closing phrase. Only ">" may be
	// added at its start, and no newline may appear at the end of the file.
	size_t last = big.rfind('\n') + 1;
	EXPECT_TRUE(read_file(dir / "big") == big.substr(0, last) + ">" + big.substr(last)) << "10 MB file changed";
	EXPECT_EQ(read_file(dir / "empty"), "");
	EXPECT_EQ(read_file(dir / "nul"), std::string("a\0b\nc\0\0d\na\0b\n", 13));
	EXPECT_EQ(read_file(dir / "noeol"), "one\ntwox");
	EXPECT_EQ(read_file(dir / "many"), long_line + "\n");
	EXPECT_EQ(read_file(dir / "other"), text4);
	EXPECT_EQ(read_file(dir / "copy"), std::string(text4).substr(1));
}

// A file that cannot be loaded at all (here: larger than any buffer, a
// sparse 3 GB file) is not replaced by the empty buffer: it is read-only.
TEST_F(Vi, UnloadableFileIsReadOnly)
{
	std::string big = dir / "big";
	// Setting the length alone allocates no data, so the test needs hardly any disk space.
	ASSERT_EQ(run({"truncate", "-s", "3G", big}).status, 0);
	Terminal t(dir);
	Session s(t, "huge", dir.path(), "big");
	ASSERT_TRUE(s.ready()) << s.screen();
	EXPECT_TRUE(s.shows("can't create room for new characters")) << s.screen();
	EXPECT_TRUE(s.says("\x07", "- big [Read-only] 1/1 100%")) << s.bottom();
	// Typing into the buffer changes nothing about the refusal: it would otherwise replace 3 GB by
	// a single character.
	EXPECT_TRUE(s.says("ix\x1b:w\r", "\"big\" File is read only")) << s.bottom();
	EXPECT_TRUE(s.says("ZZ", "\"big\" File is read only")) << s.bottom();
	s.type(":q!\r");
	EXPECT_TRUE(s.exited()) << s.screen();
	struct stat st;
	ASSERT_EQ(stat(big.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 3LL << 30);
}

// A write that does not fit leaves the old file whole and the buffer
// modified; once there is room, it goes through.
TEST_F(Vi, DiskFullKeepsTheOldFile)
{
	// Mounting needs root and a mount namespace of its own; a trial run shows whether the system
	// grants one.
	if (geteuid() != 0 || run({"unshare", "-m", "true"}).status != 0)
		GTEST_SKIP() << "no mount namespaces here";
	std::string text;
	for (int i = 0; i < 1000; i++)
		text += "0123456789abcdefghi\n";
	std::string d = dir / "disk";
	mkdir(d.c_str(), 0755);
	write_text(dir / "orig", text);
	Terminal t(dir);
	// The mount exists only inside this shell's namespace, so the result has to be copied out
	// before the shell ends. The editor's status is saved across that copy for the EXITED line.
	// Sizes: the file takes 20000 bytes and the filler 40 KiB of 64 KiB. The doubled text of 40000
	// bytes does not fit in the rest, but without the filler it fits even beside the old file.
	std::string script = "unshare -m sh -c " +
		shell_quote("mount -t tmpfs -o size=64k tmpfs " + shell_quote(d) + " && cp " + shell_quote(dir / "orig") + " " +
		      shell_quote(d + "/f") + " && dd if=/dev/zero of=" + shell_quote(d + "/filler") +
		      " bs=1k count=40 2>/dev/null && cd " + shell_quote(d) + " && " + vi_command_line("f") +
		      "; s=$?; cp f " + shell_quote(dir / "after") + "; exit $s");
	t.start("disk", script);
	ASSERT_TRUE(t.wait_ready("disk")) << t.screen("disk");
	// Does what Session::says does; a Session cannot be used because it builds its own command
	// line.
	auto says = [&](const std::string &k, const std::string &text) {
		t.keys("disk", k);
		return t.wait("disk", [&](const std::string &) { return t.bottom("disk").find(text) != std::string::npos; });
	};
	std::string nospace = std::string("Write error: ") + strerror(ENOSPC);
	EXPECT_TRUE(says(":%y\rP", "Put 1000 lines (20000 chars) from [D]"));
	EXPECT_TRUE(says(":w\r", nospace)) << t.bottom("disk");
	EXPECT_TRUE(says("\x07", "[modified]"));
	// ZZ must not quit after a failed write, or the doubled text would be lost; the refused ":q"
	// after it shows that the changes are still pending.
	EXPECT_TRUE(says("ZZ", nospace));
	EXPECT_TRUE(says(":q\r", "No write since last change (:quit! overrides)"));
	// Frees the 40 KiB from within the editor, as the mount cannot be seen from outside its
	// namespace.
	t.keys("disk", ":!rm filler\r");
	EXPECT_TRUE(t.wait_text("disk", "[Hit return to continue]"));
	EXPECT_TRUE(says("\r:w\r", "\"f\" 2000L, 40000C"));
	t.keys("disk", ":q\r");
	EXPECT_TRUE(t.wait_text("disk", "EXITED:0")) << t.screen("disk");
	EXPECT_TRUE(read_file(dir / "after") == text + text);
}

// Handlers only note signals; the key loop acts on them.
TEST_F(Vi, SignalsAndLostInput)
{
	write_text(dir / "f", text4);
	Terminal t(dir);
	Session s(t, "sig", dir.path(), "f");
	ASSERT_TRUE(s.ready());
	// the vi process is the only child of the pane's shell
	int shell = t.pane_pid("sig");
	// The kernel lists child process ids here, separated by blanks, and atoi takes the first. An
	// empty list gives 0, which the assertion stops before kill: a process id of 0 would signal
	// the test's whole process group.
	std::string children = read_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
	int vi = atoi(children.c_str());
	ASSERT_GT(vi, 0);
	// The default action of SIGALRM ends a process, so the steps that follow also show that the
	// editor handles it.
	EXPECT_EQ(kill(vi, SIGALRM), 0);
	// Ctrl-C in the middle of a command returns to the keys, buffer kept
	EXPECT_TRUE(s.says("lx\x07", "[modified]"));
	EXPECT_TRUE(s.says("jj\x07", "3/4 75%"));
	EXPECT_TRUE(s.says("3\x03", "1/4 25%"));
	s.type("jx");
	s.type(":wq\r");
	EXPECT_TRUE(s.exited()) << s.screen();
	EXPECT_EQ(read_file(dir / "f"), "oe two three\nour five six\nseven eight nine\nten eleven twelve\n");

	// end of input ends the edit instead of reading nothing for ever
	Options opt;
	// Without a limit, an editor that keeps reading at the end of its input would hang the test;
	// timed_out tells that case apart.
	opt.timeout_ms = 20000;
	Result r = run_applet("vi", {dir / "f"}, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	// Keys come from the input stream instead of a terminal, so the command line ends in a
	// newline. The expected text also relies on the run before it having left the file alone.
	opt.input = "ihello \x1b:wq\n";
	r = run_applet("vi", {dir / "f"}, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(read_file(dir / "f"), "hello oe two three\nour five six\nseven eight nine\nten eleven twelve\n");
}
}  // namespace
