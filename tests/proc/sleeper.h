// The children that the process tests look at and signal.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"

namespace tc_run {

// A child running a copy of the host's sleep under the given file name,
// optionally at a nice value.
struct Sleeper {
	pid_t pid = -1;
	int status = -1;
	bool reaped = false;
	Sleeper(const Scratch &dir, const std::string &name, const std::vector<std::string> &args = {"100"},
		int nice_value = 0)
	{
		std::string path = dir / name;
		if (access(path.c_str(), X_OK) != 0 && run({"cp", "/bin/sleep", path}).status != 0)
			ADD_FAILURE() << "cannot copy sleep";
		std::vector<char *> argv{const_cast<char *>(name.c_str())};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		pid = fork();
		if (pid == 0) {
			if (nice_value)
				setpriority(PRIO_PROCESS, 0, nice_value);
			execv(path.c_str(), argv.data());
			_exit(127);
		}
		// exec'd and asleep: on a busy machine it may still be running
		for (int i = 0; i < 500; i++) {
			std::string proc = "/proc/" + std::to_string(pid);
			if (read_file(proc + "/comm") == name.substr(0, 15) + "\n" &&
			    read_file(proc + "/stat").find(") S ") != std::string::npos)
				break;
			usleep(10000);
		}
	}
	// The signal that ended it, waiting at most a few seconds; 0 if it
	// still runs.
	int ended_by()
	{
		for (int i = 0; i < 500 && !reaped; i++) {
			if (waitpid(pid, &status, WNOHANG) == pid)
				reaped = true;
			else
				usleep(10000);
		}
		return reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	}
	~Sleeper()
	{
		if (!reaped) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

} // namespace tc_run
