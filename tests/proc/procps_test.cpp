// The process table scan, called in this test process, over children it
// makes for the purpose (named, niced, zombie).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runner.h"
#include "sleeper.h"
#include "unit.h"

using namespace tc_run;

namespace {

using Procps = LibTest;

// The record of one pid, copied out of a full scan.
bool scan_for(pid_t pid, int flags, procps_status *out, std::string *cmd = nullptr)
{
	bool found = false;
	procps_status *sp = nullptr;
	while ((sp = procps_scan(sp, flags))) {
		if ((pid_t)sp->pid == pid) {
			*out = *sp;
			if (cmd)
				*cmd = sp->cmd ? sp->cmd : "<none>";
			found = true;
		}
	}
	return found;
}

TEST_F(Procps, NameWithParenthesesAndBlanks)
{
	Scratch dir;
	Sleeper s(dir, "a) b (c");
	procps_status p;
	std::string cmd;
	ASSERT_TRUE(scan_for(s.pid, 0x1d1 | SCAN_COMM | SCAN_PPID, &p, &cmd));
	EXPECT_STREQ(p.comm, "a) b (c");
	EXPECT_EQ((pid_t)p.ppid, getpid());
	EXPECT_EQ(p.state[0], 'S');
	EXPECT_EQ(p.uid, geteuid());
	EXPECT_GT(p.vsz, 0u);
	// the arguments joined by blanks, the last NUL a blank too
	EXPECT_EQ(cmd, "a) b (c 100 ");
}

TEST_F(Procps, NiceAndZombieStates)
{
	Scratch dir;
	Sleeper nice5(dir, "nice5", {"100"}, 5);
	procps_status p;
	ASSERT_TRUE(scan_for(nice5.pid, SCAN_STATE, &p));
	EXPECT_STREQ(p.state, "S N");
	if (geteuid() == 0) {
		Sleeper nicer(dir, "nicer", {"100"}, -5);
		ASSERT_TRUE(scan_for(nicer.pid, SCAN_STATE, &p));
		EXPECT_STREQ(p.state, "S <");
	}

	pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	for (int i = 0; i < 200; i++) {
		if (read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") != std::string::npos)
			break;
		usleep(10000);
	}
	std::string cmd;
	ASSERT_TRUE(scan_for(zombie, SCAN_STATE | SCAN_VSZ | SCAN_CMD, &p, &cmd));
	EXPECT_STREQ(p.state, "Z  ");
	EXPECT_EQ(p.vsz, 0u);
	EXPECT_EQ(cmd, "<none>");
	waitpid(zombie, nullptr, 0);
}

TEST_F(Procps, KernelThreadsHaveNoMemoryAndNoCommandLine)
{
	// pid 2 is the kernel's thread starter, when /proc shows it
	std::string stat = read_file("/proc/2/stat");
	if (stat.find("(kthreadd)") == std::string::npos)
		GTEST_SKIP() << "no kernel threads visible";
	procps_status p;
	std::string cmd;
	ASSERT_TRUE(scan_for(2, 0x1d1 | SCAN_COMM, &p, &cmd));
	EXPECT_STREQ(p.comm, "kthreadd");
	EXPECT_EQ(p.vsz, 0u);
	EXPECT_EQ(p.state[1], 'W');
	EXPECT_EQ(cmd, "<none>");
	// names longer than 15 characters are kept whole
	procps_status *sp = nullptr;
	size_t longest = 0;
	while ((sp = procps_scan(sp, SCAN_COMM)))
		longest = std::max(longest, strlen(sp->comm));
	EXPECT_LT(longest, sizeof(p.comm) - 1);
}

TEST_F(Procps, OnlyThePidWhenOnlyThePidIsAsked)
{
	procps_status p;
	ASSERT_TRUE(scan_for(getpid(), SCAN_PID, &p));
	EXPECT_EQ(p.comm[0], '\0');
	EXPECT_EQ(p.ppid, 0u);
}

TEST_F(Procps, FindPidByNameComparesFifteenCharacters)
{
	Scratch dir;
	Sleeper a(dir, "abcdefghijklmnopqrst");
	Sleeper b(dir, "tc-unique-sleeper");
	auto has = [](pid_t *pids, pid_t pid) {
		bool found = false;
		for (pid_t *p = pids; *p; p++)
			found |= *p == pid;
		free(pids);
		return found;
	};
	EXPECT_TRUE(has(find_pid_by_name("abcdefghijklmnopqrst"), a.pid));
	EXPECT_TRUE(has(find_pid_by_name("abcdefghijklmnoXYZ"), a.pid));
	EXPECT_FALSE(has(find_pid_by_name("abcdefghijklmn"), a.pid));
	EXPECT_TRUE(has(find_pid_by_name("tc-unique-sleeper"), b.pid));
	pid_t *none = find_pid_by_name("tc-no-such-process-name");
	EXPECT_EQ(none[0], 0);
	free(none);
	// an empty name matches nothing, not even a process that went away
	// during the scan (whose record has an empty name)
	none = find_pid_by_name("");
	EXPECT_EQ(none[0], 0);
	free(none);
}

} // namespace
