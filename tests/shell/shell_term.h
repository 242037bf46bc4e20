// An interactive shell in a private tmux pane, for the tests that type at
// the shell like a person and read the screen.
#pragma once
#include "runner.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tc_run {

template <class Pred> bool eventually(Pred pred, int ms = 10000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

// An interactive shell in a private tmux pane, typed at like a person:
// ours, or the command given (bash as the oracle).
class ShellTerm {
public:
	explicit ShellTerm(const std::string &cwd, const std::string &shell = "")
	{
		sock_ = scratch_ / "tmux.sock";
		std::string conf = scratch_.write("tmux.conf", "set -g status off\nset -g remain-on-exit on\n");
		std::string cmd = "cd " + shell_quote(cwd) + " && exec env -u ENV PS1='p> ' PATH=" + shell_quote(links_dir())
				  + ":/usr/bin:/bin " + (shell.empty() ? shell_quote(applet_link("sh")) + " -i" : shell);
		tmux("-f " + shell_quote(conf) + " new-session -d -x 60 -y 40 " + shell_quote(cmd));
	}
	~ShellTerm() { tmux("kill-server"); }
	std::string tmux(const std::string &args)
	{
		return shell_output("env -u TMUX tmux -S " + shell_quote(sock_) + " " + args + " 2>/dev/null");
	}
	void keys(const std::string &names) { tmux("send-keys " + names); }
	void type(const std::string &text) { tmux("send-keys -l " + shell_quote(text)); }
	std::string screen() { return tmux("capture-pane -p"); }
	int count(const std::string &what)
	{
		std::string s = screen();
		int n = 0;
		for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size())
			n++;
		return n;
	}
	// Keys typed before the editor holds the terminal would be echoed by
	// the terminal itself: wait for the n-th prompt first.
	bool prompts(int n)
	{
		return eventually([&] { return count("p>") >= n && tmux("display -p '#{cursor_x}'") == "3\n"; });
	}
	// The text appears on the screen.
	bool shows(const std::string &text)
	{
		return eventually([&] { return screen().find(text) != std::string::npos; });
	}
	// The shell has ended: tmux marks the pane dead, or (a quirk seen
	// under qemu) leaves the shell an unreaped zombie for a while.
	bool ended()
	{
		std::string pid = tmux("display -p '#{pane_pid}'");
		return eventually([&] {
			if (tmux("display -p '#{pane_dead}'") == "1\n")
				return true;
			std::string stat = read_file("/proc/" + std::to_string(atoi(pid.c_str())) + "/stat");
			size_t close = stat.rfind(')');
			return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
		});
	}

private:
	Scratch scratch_;
	std::string sock_;
};

} // namespace tc_run
