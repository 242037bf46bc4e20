// Runs the toolcase binary under test (TOOLCASE names it; the build's own
// by default) under an applet name, or any other program, and hands back
// what it printed and how it ended.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tc_run {

struct Result {
	std::string out;        // standard output (with pty: everything the terminal got)
	std::string err;        // standard error
	int status = -1;        // exit status, or 128 + the signal number
	bool signaled = false;  // ended by a signal
	bool timed_out = false; // killed at the deadline
};

struct Options {
	std::string input{};                                         // standard input
	bool clear_env = false;                                      // start from an empty environment
	std::vector<std::pair<std::string, std::string>> set_env{};  // added or replaced
	std::vector<std::string> unset_env{};                        // removed
	std::string cwd{};                                           // working directory; default: ours
	bool pty = false;       // standard input, output and error on a new terminal
	bool close_stdin = false;
	int timeout_ms = 30000; // every run is bounded
};

// The binary under test.
const std::string &binary();
// True when the binary under test is a MIPS executable (run under qemu).
bool binary_is_mips();
// A link named after the applet, pointing at the binary, in a directory
// private to this test process (made on first use).
std::string applet_link(const std::string &applet);
// The directory that holds the links; put it first in PATH so that applets
// find each other.
const std::string &links_dir();

// Runs argv[0] (a path, or a name looked up in PATH) with argv.
Result run(const std::vector<std::string> &argv, const Options &opt = {});
// Runs the file (a path, or a name looked up in PATH) showing it argv.
Result run_file(const std::string &file, const std::vector<std::string> &argv, const Options &opt = {});
// Runs the applet through its link: argv[0] is the applet name.
Result run_applet(const std::string &applet, const std::vector<std::string> &args = {},
		  const Options &opt = {});
// Runs the binary under its own name, "toolcase".
Result run_toolcase(const std::vector<std::string> &args = {}, const Options &opt = {});

// A fresh directory, removed with everything in it at the end of scope.
class Scratch {
public:
	Scratch();
	~Scratch();
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
	std::string write(const std::string &name, const std::string &content, unsigned mode = 0644) const;
	std::string read(const std::string &name) const;

private:
	std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// True when a program can be found in PATH.
bool have_program(const std::string &name);
// The text as one single-quoted word for sh.
std::string shell_quote(const std::string &s);
// What a command run by sh (popen) writes to its standard output.
std::string shell_output(const std::string &cmd);

} // namespace tc_run
