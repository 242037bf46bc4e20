// The privilege rules, for real: a set-user-id root copy run by nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runner.h"

using namespace tc_run;

namespace {

const char nobody[] = "65534";

// Copies a program into the scratch directory, owned by root with the mode.
std::string install_copy(const Scratch &s, const std::string &from, const std::string &name, mode_t mode)
{
	std::string to = s.write(name, read_file(from), 0755);
	EXPECT_EQ(chown(to.c_str(), 0, 0), 0);
	EXPECT_EQ(chmod(to.c_str(), mode), 0);
	return to;
}

Result as_nobody(const std::vector<std::string> &argv)
{
	std::vector<std::string> full{"setpriv", std::string("--reuid=") + nobody, std::string("--regid=") + nobody,
				      "--clear-groups"};
	full.insert(full.end(), argv.begin(), argv.end());
	return run(full);
}

// Under qemu a set-user-id MIPS binary gets its owner's ids only when the
// emulator is registered with binfmt_misc's C flag, as ./do registers it.
bool emulator_honours_set_user_id()
{
	if (!binary_is_mips())
		return true;
	std::string entry = read_file("/proc/sys/fs/binfmt_misc/qemu-mips");
	size_t flags = entry.find("\nflags: ");
	return flags != std::string::npos && entry.find('C', flags) < entry.find('\n', flags + 1);
}

bool can_run_tests()
{
	return geteuid() == 0 && have_program("setpriv") && emulator_honours_set_user_id();
}

} // namespace

TEST(Privilege, RulesOfTheDispatcher)
{
	if (!can_run_tests())
		GTEST_SKIP() << "needs root, setpriv and (for MIPS) qemu registered with the C flag";
	Scratch s;
	std::string suid = install_copy(s, TC_PRIVILEGE_PROBE, "probe-suid", 06755);
	std::string plain = install_copy(s, TC_PRIVILEGE_PROBE, "probe", 0755);

	struct Case {
		std::string program, rule, out, err;
		int status;
	} cases[] = {
		// drop: the real ids
		{suid, "0", "65534 65534 65534 65534\n", "", 0},
		// keep: the effective ids stay
		{suid, "1", "65534 0 65534 0\n", "", 0},
		// root: effective root is enough
		{suid, "2", "65534 0 65534 0\n", "", 0},
		// root: refused without it
		{plain, "2", "", "probe: applet requires root privileges!\n", 1},
		{plain, "0", "65534 65534 65534 65534\n", "", 0},
	};
	for (const Case &c : cases) {
		Result r = as_nobody({c.program, c.rule});
		EXPECT_EQ(r.out, c.out) << c.program << " rule " << c.rule;
		EXPECT_EQ(r.err, c.err) << c.program << " rule " << c.rule;
		EXPECT_EQ(r.status, c.status) << c.program << " rule " << c.rule;
	}
	// started by root, nothing changes
	Result r = run({suid, "2"});
	EXPECT_EQ(r.out, "0 0 0 0\n");
}

TEST(Privilege, SetUserIdApplet)
{
	if (!can_run_tests())
		GTEST_SKIP() << "needs root, setpriv and (for MIPS) qemu registered with the C flag";
	Scratch s;
	std::string suid = install_copy(s, binary(), "toolcase", 06755);
	std::string link = s / "env";
	ASSERT_EQ(symlink(suid.c_str(), link.c_str()), 0);

	// env drops to the real ids before it runs its command
	Result r = as_nobody({link, "sh", "-c", "echo $(id -u) $(id -ru) $(id -g) $(id -rg)"});
	EXPECT_EQ(r.out, "65534 65534 65534 65534\n") << r.err;
	EXPECT_EQ(r.status, 0);

	// usage is shown to anyone, before any privilege rule
	Result help = as_nobody({link, "--help"});
	EXPECT_EQ(help.status, 1);
	EXPECT_NE(help.err.find("Usage: env "), std::string::npos);
}
