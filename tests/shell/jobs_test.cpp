// Job control at an interactive shell, typed like a person at a terminal:
// background and stopped jobs, the job list, fg and bg, the interrupt key,
// the stopped-jobs warning and the job specifications.
#include "shell_term.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <fstream>
#include <sstream>

using namespace tc_run;

namespace {

// A line of the job list: number and mark, the state, blanks up to column
// 33 (at least one), the command.
std::string job_line(int n, char mark, const std::string &state, const std::string &cmd)
{
	std::string s = "[" + std::to_string(n) + "] " + mark + " " + state;
	s += std::string(s.size() < 33 ? 33 - s.size() : 1, ' ');
	return s + cmd;
}

// The shell in a pane, with the sleeps it starts put on record (their
// numbers in the file "pids") so that the test ends every one of them.
class JobTerm {
public:
	JobTerm() : t(s.path()) {}
	~JobTerm()
	{
		std::istringstream in(read_file(s / "pids"));
		for (long pid; in >> pid && session_ > 1;) {
			// Only what we started, in the pane's session: a job's
			// group leader (its whole group goes), or a sleep.
			long pgrp = 0, session = 0;
			if (!proc_stat(pid, &pgrp, &session, nullptr) || session != session_ || pid <= 1)
				continue;
			std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
			if (pgrp == pid && pgrp != session_)
				kill((pid_t)-pid, SIGKILL);
			else if (cmd.rfind(std::string("sleep\0", 6), 0) == 0)
				kill((pid_t)pid, SIGKILL);
		}
	}
	// Group, session and the terminal's foreground group of a process.
	static bool proc_stat(long pid, long *pgrp, long *session, long *tpgid)
	{
		std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
		size_t p = stat.rfind(')');
		if (p == std::string::npos)
			return false;
		std::istringstream f(stat.substr(p + 1));
		std::string state;
		long ppid, g = 0, sid = 0, tty, tp = 0;
		f >> state >> ppid >> g >> sid >> tty >> tp;
		*pgrp = g;
		*session = sid;
		if (tpgid)
			*tpgid = tp;
		return true;
	}
	// The screen with wrapped lines joined.
	std::string screen() { return t.tmux("capture-pane -pJ"); }
	bool shows(const std::string &text)
	{
		return eventually([&] { return screen().find(text) != std::string::npos; });
	}
	// Types a line and waits for the prompt that follows it.
	bool line(const std::string &text, int prompt)
	{
		shell();
		t.type(text);
		t.keys("Enter");
		return t.prompts(prompt);
	}
	// True once a job, not the shell, is the terminal's foreground group:
	// keys sent from then on reach the job.
	bool job_has_terminal()
	{
		return eventually([&] {
			long pgrp, session, tpgid = 0;
			return proc_stat(shell(), &pgrp, &session, &tpgid) && tpgid > 0 && tpgid != shell();
		});
	}
	// The shell's process number, which is also its session's.
	long shell()
	{
		if (!session_)
			session_ = atol(t.tmux("display -p '#{pane_pid}'").c_str());
		return session_;
	}
	// Types a command that runs in the foreground; true once it runs.
	bool foreground(const std::string &text)
	{
		t.type(text);
		t.keys("Enter");
		return job_has_terminal();
	}
	// Starts "sleep SECS &" and records it.
	bool background(const std::string &secs, int prompt)
	{
		return line("sleep " + secs + " & echo $! >> pids", prompt);
	}
	Scratch s;
	ShellTerm t;

private:
	long session_ = 0;
};

#define NEED_TMUX()                                                                                                    \
	if (!have_program("tmux"))                                                                                     \
	GTEST_SKIP() << "tmux is not installed"

TEST(Jobs, BackgroundJobIsListedAndKilled)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.background("100", 2)) << j.screen();
	ASSERT_TRUE(j.line("jobs", 3)) << j.screen();
	EXPECT_TRUE(j.shows(job_line(1, '+', "Running", "sleep 100") + "\n")) << j.screen();
	// kill %1 signals the job; wait says how it ended, and so does the
	// report before the next prompt.
	ASSERT_TRUE(j.line("kill %1; wait %1", 4)) << j.screen();
	EXPECT_TRUE(j.shows("p> kill %1; wait %1\n" + std::string(strsignal(SIGTERM)) + "\n" + job_line(1, '+', strsignal(SIGTERM), "sleep 100") + "\np>"))
		<< j.screen();
	ASSERT_TRUE(j.line("jobs; echo none", 5)) << j.screen();
	EXPECT_TRUE(j.shows("p> jobs; echo none\nnone\n")) << j.screen();
}

// A job signalled the moment it starts: the signal waits for the child's
// own dispositions, so a TERM the interactive shell ignores still ends it
// (before, the child lost it and wait never returned).
TEST(Jobs, JobSignalledAtOnceIsEnded)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(j.line("sleep 100 & kill $!; wait $!; echo status=$?", 2 + i)) << j.screen();
		EXPECT_TRUE(j.shows("status=" + std::to_string(128 + SIGTERM) + "\n")) << j.screen();
	}
}

TEST(Jobs, StoppedJobGoesOnInTheBackgroundThenInTheForeground)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.foreground("sleep 100")) << j.screen();
	j.t.keys("C-z");
	ASSERT_TRUE(j.t.prompts(2)) << j.screen();
	const std::string stopped = job_line(1, '+', strsignal(SIGTSTP), "sleep 100");
	EXPECT_TRUE(j.shows(stopped + "\np>")) << j.screen();
	ASSERT_TRUE(j.line("echo $?; jobs -p >> pids; jobs", 3)) << j.screen();
	EXPECT_TRUE(j.shows(std::to_string(128 + SIGTSTP) + "\n" + stopped + "\n")) << j.screen();
	ASSERT_TRUE(j.line("bg", 4)) << j.screen();
	EXPECT_TRUE(j.shows("p> bg\n[1] sleep 100\n")) << j.screen();
	ASSERT_TRUE(j.line("jobs", 5)) << j.screen();
	EXPECT_TRUE(j.shows(job_line(1, '+', "Running", "sleep 100"))) << j.screen();
	// fg brings it back; the interrupt key ends it and the shell prompts
	// again, dropping the rest of the line.
	ASSERT_TRUE(j.foreground("fg; echo not reached")) << j.screen();
	EXPECT_TRUE(j.shows("p> fg; echo not reached\nsleep 100\n")) << j.screen();
	j.t.keys("C-c");
	ASSERT_TRUE(j.t.prompts(6)) << j.screen();
	ASSERT_TRUE(j.line("echo st=$?; jobs", 7)) << j.screen();
	EXPECT_TRUE(j.shows("\nst=" + std::to_string(128 + SIGINT) + "\np>")) << j.screen();
	EXPECT_EQ(j.screen().find("\nnot reached\n"), std::string::npos) << j.screen();
}

TEST(Jobs, InterruptKeyEndsTheForegroundCommand)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.foreground("sleep 100; echo after")) << j.screen();
	j.t.keys("C-c");
	ASSERT_TRUE(j.t.prompts(2)) << j.screen();
	ASSERT_TRUE(j.line("echo st=$?", 3)) << j.screen();
	EXPECT_TRUE(j.shows("st=" + std::to_string(128 + SIGINT) + "\n")) << j.screen();
	EXPECT_EQ(j.t.screen().find("\nafter\n"), std::string::npos) << j.screen();
}

TEST(Jobs, ExitWithStoppedJobsWarnsOnce)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.foreground("sleep 100")) << j.screen();
	j.t.keys("C-z");
	ASSERT_TRUE(j.t.prompts(2)) << j.screen();
	ASSERT_TRUE(j.line("jobs -p >> pids", 3)) << j.screen();
	// End of input does not end the shell while a job is stopped.
	j.t.keys("C-d");
	ASSERT_TRUE(j.t.prompts(4)) << j.screen();
	EXPECT_TRUE(j.shows("You have stopped jobs.\np>")) << j.screen();
	// exit warns the same way once a command came between...
	ASSERT_TRUE(j.line(":", 5)) << j.screen();
	ASSERT_TRUE(j.line("exit", 6)) << j.screen();
	EXPECT_TRUE(j.shows("p> exit\nYou have stopped jobs.\np>")) << j.screen();
	EXPECT_EQ(j.t.count("You have stopped jobs."), 2) << j.screen();
	// ...and a second exit in a row leaves.
	j.t.type("exit");
	j.t.keys("Enter");
	EXPECT_TRUE(eventually([&] { return j.t.tmux("display -p '#{pane_dead}'") == "1\n"; })) << j.screen();
	EXPECT_EQ(j.t.count("You have stopped jobs."), 2) << j.screen();
}

TEST(Jobs, CurrentAndPreviousJobs)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.background("100", 2)) << j.screen();
	ASSERT_TRUE(j.background("200", 3)) << j.screen();
	ASSERT_TRUE(j.line("jobs", 4)) << j.screen();
	EXPECT_TRUE(j.shows(job_line(2, '+', "Running", "sleep 200") + "\n" + job_line(1, '-', "Running", "sleep 100")
			    + "\n"))
		<< j.screen();
	// %- is job 1, %+ job 2; wait reports how each ended.
	ASSERT_TRUE(j.line("kill %-; wait %1; echo one=$?", 5)) << j.screen();
	EXPECT_TRUE(j.shows("one=" + std::to_string(128 + SIGTERM) + "\n")) << j.screen();
	ASSERT_TRUE(j.line("kill -KILL %+; wait %2; echo two=$?", 6)) << j.screen();
	EXPECT_TRUE(j.shows("two=" + std::to_string(128 + SIGKILL) + "\n")) << j.screen();
	// A stopped job comes before running ones: it is current.
	ASSERT_TRUE(j.background("300", 7)) << j.screen();
	ASSERT_TRUE(j.foreground("sleep 400")) << j.screen();
	j.t.keys("C-z");
	ASSERT_TRUE(j.t.prompts(8)) << j.screen();
	ASSERT_TRUE(j.line("jobs -p >> pids; sleep 500 &", 9)) << j.screen();
	ASSERT_TRUE(j.line("echo $! >> pids; jobs %+ %- %?500", 10)) << j.screen();
	EXPECT_TRUE(j.shows("\n" + job_line(2, '+', strsignal(SIGTSTP), "sleep 400") + "\n"
			    + job_line(3, '-', "Running", "sleep 500") + "\n" + job_line(3, '-', "Running", "sleep 500")
			    + "\n"))
		<< j.screen();
}

TEST(Jobs, JobSpecificationErrors)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.line("fg; echo st=$?", 2)) << j.screen();
	EXPECT_TRUE(j.shows("fg: No current job\nst=2\n")) << j.screen();
	ASSERT_TRUE(j.background("100", 3)) << j.screen();
	ASSERT_TRUE(j.background("101", 4)) << j.screen();
	ASSERT_TRUE(j.line("fg %9", 5)) << j.screen();
	EXPECT_TRUE(j.shows("fg: No such job: %9\n")) << j.screen();
	ASSERT_TRUE(j.line("fg %sl", 6)) << j.screen();
	EXPECT_TRUE(j.shows("fg: %sl: ambiguous\n")) << j.screen();
	ASSERT_TRUE(j.line("bg %?x; kill %x", 7)) << j.screen();
	EXPECT_TRUE(j.shows("bg: No such job: %?x\n")) << j.screen();
	EXPECT_TRUE(j.shows("kill: No such job: %x\n")) << j.screen();
	// Without job control, a job cannot be brought back.
	ASSERT_TRUE(j.line("set +m; sleep 102 & echo $! >> pids; set -m; fg %3", 8)) << j.screen();
	EXPECT_TRUE(j.shows("fg: job %3 not created under job control\n")) << j.screen();
}

// Commands come back as text in the list, expansions in their source form.
TEST(Jobs, CommandTextsInTheList)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	// as dash prints them: no assignments, every redirection with its
	// descriptor, none of a compound command's, "!" joined to its
	// command, each case item with its first pattern, and no limit
	const std::string cases[][2] = {
		{"sleep 100 >/dev/null 2>&1", "sleep 100 1>/dev/null 2>&1"},
		{"(sleep 100; echo \"$x\" 'a b' ${#x} ${x%%a})", "(sleep 100; echo \"${x}\" \"a b\" ${#x} ${x%%a})"},
		{"sleep 100 && echo `date` || ! echo $(($x+1))", "sleep 100 && echo $(...) || !echo $((${x}+1))"},
		{"if true; then sleep 100; fi 2>&-", "if true; then sleep 100; fi"},
		{"x=1 sleep 100 </dev/null 3>&-", "sleep 100 0</dev/null 3>&-"},
		{"case a in a|b) sleep 100;; c) :;; esac", "case a in a) sleep 100;; c) :;; esac"},
	};
	const int count = sizeof cases / sizeof cases[0];
	int n = 1;
	std::string want;
	for (auto &c : cases) {
		ASSERT_TRUE(j.line(c[0] + " & echo $! >> pids", ++n)) << j.screen();
		want = job_line(n - 1, n == count + 1 ? '-' : ' ', "Running", c[1]) + "\n" + want;
	}
	// a text of 300 characters and more, made where no one types it
	ASSERT_TRUE(j.line("l=$(printf %0300d 0)", ++n)) << j.screen();
	ASSERT_TRUE(j.line("eval \"(sleep 100; echo $l) & echo \\$! >> pids\"", ++n)) << j.screen();
	want = job_line(count + 1, '+', "Running", "(sleep 100; echo " + std::string(300, '0') + ")") + "\n" + want;
	j.t.type("jobs");
	j.t.keys("Enter");
	EXPECT_TRUE(j.shows("p> jobs\n" + want)) << j.screen();
	// The long lines have scrolled the prompts away: no more counting.
	j.t.type("kill %1 %2 %3 %4 %5 %6 %7; wait; jobs; echo end");
	j.t.keys("Enter");
	EXPECT_TRUE(j.shows("\nend\n")) << j.screen();
}

TEST(Jobs, PipelinesInTheList)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.line("sleep 100 | sleep 101 & jobs -l > list; jobs", 2)) << j.screen();
	EXPECT_TRUE(j.shows(job_line(1, '+', "Running", "sleep 100 | sleep 101") + "\n")) << j.screen();
	std::string list = read_file(j.s / "list");
	// The -l form: a line per process, each with its number.
	std::istringstream in(list);
	std::string first, second;
	std::getline(in, first);
	std::getline(in, second);
	long pid1 = 0, pid2 = 0;
	ASSERT_EQ(sscanf(first.c_str(), "[1] + %ld Running", &pid1), 1) << list;
	ASSERT_EQ(sscanf(second.c_str(), "%ld", &pid2), 1) << list;
	{
		std::ofstream pids(j.s / "pids", std::ios::app);
		pids << pid1 << "\n" << pid2 << "\n";
	}
	std::string head = "[1] + " + std::to_string(pid1) + " Running";
	EXPECT_EQ(first, head + std::string(33 - head.size(), ' ') + "sleep 100 |") << list;
	std::string tail = "      " + std::to_string(pid2) + " ";
	EXPECT_EQ(second, tail + std::string(33 - tail.size(), ' ') + "sleep 101") << list;
	ASSERT_TRUE(j.line("kill %1; wait; jobs; echo end", 3)) << j.screen();
	EXPECT_TRUE(j.shows("\nend\n")) << j.screen();
}

// Without job control the list has no command texts; a finished job is
// listed once, with how it ended, and then forgotten.
TEST(Jobs, ListingWithoutJobControl)
{
	Result r = run_applet("sh", {"-c", "(exit 3) & wait; jobs; sh -c 'kill -TERM $$' & wait; jobs; jobs; echo end"});
	EXPECT_EQ(r.out, job_line(1, '+', "Done(3)", "") + "\n" + job_line(1, '+', strsignal(SIGTERM), "") + "\nend\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// A command killed by a signal in the foreground: the signal's description,
// with " (core dumped)" when a core was written.
TEST(Jobs, SignalOfAForegroundCommandIsReported)
{
	// The victim is not ours: a sanitizer build would catch the signal.
	if (!have_program("dash"))
		GTEST_SKIP() << "dash is not installed";
	Scratch s;
	Result r = run_applet("sh", {"-c", "ulimit -c unlimited 2>/dev/null || ulimit -c 0; dash -c 'kill -SEGV $$'; echo $?"},
			      {.cwd = s.path()});
	// Where the core goes is the machine's choice: look for one here.
	bool core = shell_output("ls " + shell_quote(s.path())).find("core") != std::string::npos;
	EXPECT_EQ(r.out, std::to_string(128 + SIGSEGV) + "\n");
	EXPECT_EQ(r.err, std::string(strsignal(SIGSEGV)) + (core ? " (core dumped)" : "") + "\n");
}

// An interactive shell ignores SIGQUIT and SIGTERM for itself only: a
// program it runs (by vfork, by fork, or in its place as the last command
// of -c) gets them back at their default, unless a trap ignores them.
TEST(Jobs, ProgramsGetTheSignalsTheShellIgnoresForItself)
{
	if (!have_program("dash"))
		GTEST_SKIP() << "dash is not installed";
	const std::string victim = "dash -c 'kill -TERM $$; kill -QUIT $$; echo survived'";
	struct {
		std::vector<std::string> args;
		std::string input;
		bool survives;
	} cases[] = {
		{{"-i"}, victim + "\n", false},
		{{"-i"}, "trap '' TERM QUIT; " + victim + "\n", true},
		{{"-i"}, "trap '' TERM QUIT; x=1 " + victim + "\n", true},
		{{"-i", "-c", victim}, "", false},
	};
	for (auto &c : cases) {
		Result r = run_applet("sh", c.args, {.input = c.input, .unset_env = {"ENV"}});
		EXPECT_EQ(r.out.find("survived") != std::string::npos, c.survives) << c.input << c.args.back() << r.out;
	}
}

// A pipeline that cannot get its first pipe leaves no job behind (one
// without a process would stand for our own process group).
TEST(Jobs, FailedPipelineLeavesNoJob)
{
	Result r = run_applet("sh", {"-i"}, {.input = "ulimit -n 3\necho a | cat\njobs -p; jobs; echo end\n", .unset_env = {"ENV"}});
	EXPECT_EQ(r.out, "end\n");
	EXPECT_NE(r.err.find("pipe call failed"), std::string::npos) << r.err;
}

// The terminal is the shell's again whatever ends a foreground job: an
// interrupt sent to the shell itself while fg waits is held until the job
// is over, and a shell that hands its place to a program gives the
// terminal back first.
TEST(Jobs, TerminalComesBackToTheShell)
{
	NEED_TMUX();
	JobTerm j;
	ASSERT_TRUE(j.t.prompts(1)) << j.screen();
	ASSERT_TRUE(j.foreground("sleep 100")) << j.screen();
	j.t.keys("C-z");
	ASSERT_TRUE(j.t.prompts(2)) << j.screen();
	ASSERT_TRUE(j.line("jobs -p >> pids; jobs -p > job", 3)) << j.screen();
	long job = atol(read_file(j.s / "job").c_str());
	ASSERT_GT(job, 1);
	ASSERT_TRUE(j.foreground("fg")) << j.screen();
	kill((pid_t)j.shell(), SIGINT);
	// The job keeps the terminal: no prompt while it runs (a shell that
	// unwound at once would prompt within moments).
	EXPECT_FALSE(eventually([&] { return j.t.count("p>") >= 4; }, 1000)) << j.screen();
	kill((pid_t)-job, SIGTERM);
	ASSERT_TRUE(j.t.prompts(4)) << j.screen();
	ASSERT_TRUE(j.line("echo alive $?", 5)) << j.screen();
	EXPECT_TRUE(j.shows("\nalive " + std::to_string(128 + SIGINT) + "\n")) << j.screen();
	// Without job control here, the inner shell's terminal must come back.
	ASSERT_TRUE(j.line("set +m; sh -i -c /bin/true; echo back", 6)) << j.screen();
	ASSERT_TRUE(j.line("echo still here", 7)) << j.screen();
	EXPECT_TRUE(j.shows("\nstill here\n")) << j.screen();
}

// Without a terminal there is no job control: a warning, and monitor off.
TEST(Jobs, NoTerminalNoJobControl)
{
	Result r = run_applet("sh", {"-i"}, {.input = "set -o | grep monitor\n", .unset_env = {"ENV"}});
	EXPECT_EQ(r.out, "monitor         off\n");
	EXPECT_NE(r.err.find("sh: can't access tty; job control turned off\n"), std::string::npos) << r.err;
	r = run_applet("sh", {"-c", "set -m; set -o | grep monitor; sleep 0 & fg"});
	EXPECT_EQ(r.out, "monitor         off\n");
	EXPECT_NE(r.err.find("set: line 1: can't access tty; job control turned off\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("fg: line 1: job %% not created under job control\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.status, 2);
}

} // namespace
