// read on a terminal: -s reads without echo, -n returns after its count
// without a newline, and the terminal gets its settings back on every way
// out: after the line, on a timeout and on an interrupt (in an interactive
// shell, which goes on, and in a script, which the interrupt ends).
#include "shell_term.h"

#include <gtest/gtest.h>

namespace {

using namespace tc_run;

// The echo and canonical-mode settings of the terminal, as "state:echo"
// and "state:icanon" (or with a minus sign when they are off).
const char probe[] = "stty -a | tr ' ' '\\n' | grep -x -- '-*echo\\|-*icanon' | sed 's/^/state:/'";

bool settings_restored(ShellTerm &t)
{
	return eventually([&] {
		std::string s = t.screen();
		return s.find("state:echo\n") != std::string::npos && s.find("state:icanon\n") != std::string::npos;
	});
}

TEST(ShellRead, SilentCountAndTimeoutOnATerminal)
{
	if (!have_program("tmux"))
		GTEST_SKIP() << "tmux is not installed";
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(t.prompts(1)) << t.screen();
	// The prompt shows once the echo is off, so what is typed then is not
	// shown; the Enter that ends the line is not echoed either.
	t.type("read -s -p 'pw: ' x; echo \"[$x]\"");
	t.keys("Enter");
	ASSERT_TRUE(eventually([&] { return t.screen().find("\npw:") != std::string::npos; })) << t.screen();
	t.type("secret");
	t.keys("Enter");
	EXPECT_TRUE(eventually([&] { return t.screen().find("\npw: [secret]\n") != std::string::npos; })) << t.screen();
	ASSERT_TRUE(t.prompts(2)) << t.screen();
	// Three characters end the read without a newline.
	t.type("read -n 3 -p 'n: ' y; echo \"[$y]\"");
	t.keys("Enter");
	ASSERT_TRUE(eventually([&] { return t.screen().find("\nn:") != std::string::npos; })) << t.screen();
	t.type("abc");
	EXPECT_TRUE(eventually([&] { return t.screen().find("\nn: abc[abc]\n") != std::string::npos; })) << t.screen();
	ASSERT_TRUE(t.prompts(3)) << t.screen();
	// A timeout: status 1, the variable untouched.
	t.type("q=old; read -s -n 2 -t 0.2 q; echo \"st=$? $q\"");
	t.keys("Enter");
	EXPECT_TRUE(eventually([&] { return t.screen().find("\nst=1 old\n") != std::string::npos; })) << t.screen();
	ASSERT_TRUE(t.prompts(4)) << t.screen();
	t.type(probe);
	t.keys("Enter");
	EXPECT_TRUE(settings_restored(t)) << t.screen();
}

TEST(ShellRead, InterruptGivesTheTerminalBack)
{
	if (!have_program("tmux"))
		GTEST_SKIP() << "tmux is not installed";
	Scratch s;
	ShellTerm t(s.path());
	ASSERT_TRUE(t.prompts(1)) << t.screen();
	// In the interactive shell: the interrupt ends the read, the shell
	// prompts again.
	t.type("read -s -n 5 -p 'int: ' z");
	t.keys("Enter");
	ASSERT_TRUE(eventually([&] { return t.screen().find("\nint:") != std::string::npos; })) << t.screen();
	t.keys("C-c");
	ASSERT_TRUE(t.prompts(2)) << t.screen();
	// In a script, which the interrupt ends.
	t.type("sh -c \"read -s -n 5 -p 'scr: ' z\"");
	t.keys("Enter");
	ASSERT_TRUE(eventually([&] { return t.screen().find("\nscr:") != std::string::npos; })) << t.screen();
	t.keys("C-c");
	ASSERT_TRUE(t.prompts(3)) << t.screen();
	t.type(probe);
	t.keys("Enter");
	EXPECT_TRUE(settings_restored(t)) << t.screen();
}

} // namespace
