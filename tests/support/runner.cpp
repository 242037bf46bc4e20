/*
 * Starts programs as child processes for the tests, feeds them input, collects their output and
 * exit status, and supplies temporary directories and small file and shell helpers. run_applet()
 * goes through applet_link() and links_dir(), which on first use fills a temporary directory with
 * symlinks to the binary under test, and ends in run_file(). That one forks, lets exec_child() set
 * up the child, and polls the descriptors until they close or time runs out. The link directory is
 * shared by the whole process and goes at exit, while a Scratch removes its own in its destructor.
 */
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ftw.h>

extern char **environ;

#ifdef TC_SANITIZE
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

namespace tc_run {

namespace {

// Monotonic, so that a change of the wall clock cannot stretch or cut a deadline.
long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
	// The result is ignored and 0 returned because another value would stop nftw at the first
	// entry that cannot be removed.
	remove(path);
	return 0;
}

void remove_tree(const std::string &path)
{
	// FTW_DEPTH visits a directory after its contents, when it is empty enough to remove; FTW_PHYS
	// keeps the walk from following symlinks out of the tree.
	nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	// Names longer than PATH_MAX, as in the deep trees of some tests, are
	// out of nftw's reach: coreutils' rm walks those by descriptors.
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return;
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/rm", "rm", "-rf", "--", path.c_str(), (char *)nullptr);
		_exit(127);
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
}

std::string make_temp_dir(const char *prefix)
{
	const char *tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
	if (!mkdtemp(templ.data()))
		abort();
	// mkdtemp creates the directory with mode 0700; this lets other users enter and list it too.
	chmod(templ.c_str(), 0755);
	return templ;
}

// Empty until links_dir() has made the directory; that emptiness is what marks the first call.
std::string links_dir_path;
pid_t links_dir_owner;

// Only by the process that made it: a forked child of a test that ends
// with exit() must not take the links from under its parent.
void remove_links_dir()
{
	if (!links_dir_path.empty() && getpid() == links_dir_owner)
		remove_tree(links_dir_path);
}

// The child's side of run(): descriptors, environment, directory, exec.
[[noreturn]] void exec_child(const std::string &file, const std::vector<std::string> &argv,
			     const Options &opt, int in_fd, int out_fd, int err_fd)
{
	// A process group of its own lets run_file() kill the child together with its descendants on a
	// timeout.
	setpgid(0, 0);
	// run_file() ignores SIGPIPE in the parent, and both an ignored signal and the signal mask
	// survive exec, so the program would otherwise start with them altered.
	signal(SIGPIPE, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);

	if (opt.pty) {
		setsid();
		ioctl(in_fd, TIOCSCTTY, 0);
	}
	dup2(in_fd, 0);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	// The copies made by dup2 stay open across exec. A stray write end of a pipe left here could
	// keep its reader from seeing end of file.
	for (int fd = 3; fd < 256; fd++)
		close(fd);
	if (opt.close_stdin)
		close(0);

	if (opt.clear_env)
		clearenv();
	for (const auto &name : opt.unset_env)
		unsetenv(name.c_str());
	for (const auto &[name, value] : opt.set_env)
		setenv(name.c_str(), value.c_str(), 1);
	if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
		_exit(125);

	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execvp(file.c_str(), args.data());
	// The shell's convention: 127 for a program that is not found, 126 for one that cannot be
	// executed. A failed chdir above gives 125 instead.
	_exit(errno == ENOENT ? 127 : 126);
}

} // namespace

const std::string &binary()
{
	// Worked out once and made absolute, because the path becomes a symlink's target, which would
	// otherwise be resolved from the link's directory.
	static const std::string path = [] {
		const char *env = getenv("TOOLCASE");
		std::string p = env && *env ? env : TC_DEFAULT_BINARY;
		if (p[0] != '/') {
			char buf[4096];
			if (getcwd(buf, sizeof buf))
				p = std::string(buf) + "/" + p;
		}
		return p;
	}();
	return path;
}

bool binary_is_mips()
{
	static const bool is_mips = [] {
		unsigned char hdr[20] = {};
		int fd = open(binary().c_str(), O_RDONLY);
		if (fd >= 0) {
			// A short read clears the first magic byte, so the test below fails; a file that
			// cannot be opened leaves the header all zero, with the same result.
			if (read(fd, hdr, sizeof hdr) != (ssize_t)sizeof hdr)
				hdr[0] = 0;
			close(fd);
		}
		// ELF, big-endian, e_machine EM_MIPS (8)
		return hdr[0] == 0x7f && hdr[5] == 2 && hdr[18] == 0 && hdr[19] == 8;
	}();
	return is_mips;
}

namespace {

void make_link(const std::string &applet)
{
	std::string link = links_dir_path + "/" + applet;
	struct stat st;
	// lstat looks at the link itself, so an existing link is kept even if its target is gone, and
	// asking for the same applet twice does no harm.
	if (lstat(link.c_str(), &st) != 0 && symlink(binary().c_str(), link.c_str()) != 0)
		abort();
}

} // namespace

const std::string &links_dir()
{
	if (links_dir_path.empty()) {
		links_dir_path = make_temp_dir("tc-links-");
		links_dir_owner = getpid();
		atexit(remove_links_dir);
		// one link per applet the binary lists, as an installation has them
		make_link("toolcase");
		// Uses run_file() directly, since run_applet() would come back here for the links before
		// the list has been read.
		Result help = run_file(links_dir_path + "/toolcase", {"toolcase"});
		const std::string head = "Currently defined functions:\n";
		size_t pos = help.out.find(head);
		if (pos == std::string::npos) {
			fprintf(stderr, "runner: %s/toolcase gave no applet list (status %d%s): %s\n",
				links_dir_path.c_str(), help.status, help.signaled ? ", by a signal" : "",
				help.err.c_str());
			abort();
		}
		std::string name;
		// Splits the list at commas and white space: "cat, ls\n" links cat at the comma, skips the
		// empty name at the space, and links ls at the newline.
		for (char c : help.out.substr(pos + head.size())) {
			if (c == ',' || c == '\n' || c == '\t' || c == ' ') {
				if (!name.empty())
					make_link(name);
				name.clear();
			} else {
				name += c;
			}
		}
	}
	return links_dir_path;
}

std::string applet_link(const std::string &applet)
{
	links_dir();
	make_link(applet);
	return links_dir_path + "/" + applet;
}

Result run_file(const std::string &file, const std::vector<std::string> &argv, const Options &opt)
{
	// The static initializer runs once per process. With SIGPIPE ignored, writing to a child that
	// has closed its input fails with EPIPE instead of killing the test program.
	static bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
	(void)sigpipe_ignored;

	Result r;
	int in[2], out[2], err[2];
	int pty_master = -1, pty_slave = -1;
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		abort();
	if (opt.pty) {
		pty_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (pty_master < 0 || grantpt(pty_master) || unlockpt(pty_master))
			abort();
		pty_slave = open(ptsname(pty_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (pty_slave < 0)
			abort();
	}

	pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		if (opt.pty)
			exec_child(file, argv, opt, pty_slave, pty_slave, pty_slave);
		exec_child(file, argv, opt, in[0], out[1], err[1]);
	}
	// The parent must drop its copies of the child's ends: while it held a write end itself, the
	// output pipes would never report end of file.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (opt.pty)
		close(pty_slave);

	int to_child = opt.pty ? pty_master : in[1];
	int from_out = opt.pty ? pty_master : out[0];
	size_t written = 0;
	// With nothing to send, closing the write end at once gives the child end of file on its first
	// read.
	if (opt.input.empty() && !opt.pty) {
		close(in[1]);
		to_child = -1;
	}
	if (opt.pty) {
		close(in[1]);
		close(out[0]);
		fcntl(pty_master, F_SETFL, O_NONBLOCK);
	} else if (to_child >= 0) {
		// A blocking write of a long input could hang both sides: the child stuck on a full output
		// pipe, the parent not there to read it.
		fcntl(to_child, F_SETFL, O_NONBLOCK);
	}

	long long deadline = now_ms() + opt.timeout_ms;
	bool out_open = true, err_open = true;
	int status = 0;
	bool reaped = false;
	char buf[65536];
	while (out_open || err_open) {
		long long left = deadline - now_ms();
		if (left <= 0) {
			r.timed_out = true;
			// Only while the leader is unreaped: after that, the number
			// may already name another process's group.
			if (!reaped) {
				// A negative number addresses the whole group. The second kill covers a child that
				// has not yet reached its setpgid().
				kill(-pid, SIGKILL);
				kill(pid, SIGKILL);
			}
			break;
		}
		pollfd fds[3];
		int n = 0, i_out = -1, i_err = -1, i_in = -1;
		if (out_open)
			fds[i_out = n++] = {from_out, POLLIN, 0};
		// With a terminal the child's stderr goes to the terminal too, so its text lands in r.out
		// and this pipe just reports end of file.
		if (err_open)
			fds[i_err = n++] = {err[0], POLLIN, 0};
		if (!opt.pty && to_child >= 0)
			fds[i_in = n++] = {to_child, POLLOUT, 0};
		if (opt.pty && written < opt.input.size())
			fds[i_out].events |= POLLOUT;
		// With a terminal the master never reports end of file while the
		// slave may still be opened; watch the child as well.
		int wait_ms = (int)(left < 100 ? left : 100);
		if (poll(fds, n, wait_ms) < 0 && errno != EINTR)
			abort();

		if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t w = write(to_child, opt.input.data() + written, opt.input.size() - written);
			if (w > 0)
				written += w;
			// A failed write, such as EPIPE from a child that stopped reading, ends the feeding
			// without failing the run; closing the pipe tells the child that the input is
			// complete.
			if (w < 0 || written == opt.input.size()) {
				close(to_child);
				to_child = -1;
			}
		}
		if (opt.pty && i_out >= 0 && (fds[i_out].revents & POLLOUT) && written < opt.input.size()) {
			ssize_t w = write(pty_master, opt.input.data() + written, opt.input.size() - written);
			if (w > 0)
				written += w;
		}
		// POLLHUP can arrive while data is still buffered, so the stream counts as finished only
		// when read() returns 0 or a real error.
		if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
			ssize_t got = read(from_out, buf, sizeof buf);
			if (got > 0)
				r.out.append(buf, got);
			else if (got == 0 || (errno != EAGAIN && errno != EINTR))
				out_open = false;
		}
		if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR))) {
			ssize_t got = read(err[0], buf, sizeof buf);
			if (got > 0)
				r.err.append(buf, got);
			else if (got == 0 || errno != EINTR)
				err_open = false;
		}
		if (opt.pty && !reaped && waitpid(pid, &status, WNOHANG) == pid) {
			reaped = true;
			// drain what the terminal still holds
			for (;;) {
				// The master is non-blocking, so this ends once nothing is left, even if another
				// process still has the slave open.
				ssize_t got = read(pty_master, buf, sizeof buf);
				if (got <= 0)
					break;
				r.out.append(buf, got);
			}
			out_open = false;
		}
	}
	if (to_child >= 0)
		close(to_child);
	close(from_out);
	close(err[0]);
	if (!reaped)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	if (WIFEXITED(status)) {
		r.status = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		r.signaled = true;
		// Numbered as a shell does it: a child killed by SIGKILL (9), as after a timeout, gives
		// 137. The signaled flag tells this from a plain exit with 137.
		r.status = 128 + WTERMSIG(status);
	}
	return r;
}

Result run(const std::vector<std::string> &argv, const Options &opt)
{
	return run_file(argv[0], argv, opt);
}

Result run_applet(const std::string &applet, const std::vector<std::string> &args, const Options &opt)
{
	std::vector<std::string> argv{applet_link(applet)};
	argv.insert(argv.end(), args.begin(), args.end());
	Options o = opt;
	// argv[0] is the bare name, as a shell passes it after a PATH search;
	// the link's directory comes first in PATH so that it is found.
	const char *path = getenv("PATH");
	bool have_path = false;
	for (auto &[name, value] : o.set_env)
		if (name == "PATH")
			have_path = true;
	// A PATH set by the caller wins, and a cleared environment stays without one.
	if (!have_path && !o.clear_env)
		o.set_env.push_back({"PATH", links_dir() + ":" + (path ? path : "/usr/bin:/bin")});
	// exec the link itself, but show the applet its plain name
	std::vector<std::string> shown = argv;
	shown[0] = applet;
	return run_file(argv[0], shown, o);
}

Result run_toolcase(const std::vector<std::string> &args, const Options &opt)
{
	return run_applet("toolcase", args, opt);
}

Scratch::Scratch() : path_(make_temp_dir("tc-test-")) {}

Scratch::~Scratch() { remove_tree(path_); }

std::string Scratch::write(const std::string &name, const std::string &content, unsigned mode) const
{
	std::string p = path_ + "/" + name;
	int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		abort();
	size_t done = 0;
	while (done < content.size()) {
		// The :: is needed, as the member function of the same name would hide the system call.
		ssize_t w = ::write(fd, content.data() + done, content.size() - done);
		if (w <= 0)
			abort();
		done += w;
	}
	close(fd);
	// open() applies the umask and ignores the mode for a file that already exists; chmod sets
	// exactly the mode asked for.
	chmod(p.c_str(), mode);
	return p;
}

std::string Scratch::read(const std::string &name) const { return read_file(path_ + "/" + name); }

std::string read_file(const std::string &path)
{
	std::string data;
	int fd = open(path.c_str(), O_RDONLY);
	// An unreadable file gives the same empty string as an empty one, so callers can poll for a
	// file that does not exist yet.
	if (fd < 0)
		return data;
	char buf[65536];
	ssize_t got;
	while ((got = ::read(fd, buf, sizeof buf)) > 0)
		data.append(buf, got);
	close(fd);
	return data;
}

bool have_program(const std::string &name)
{
	const char *path = getenv("PATH");
	std::string p = path ? path : "";
	size_t start = 0;
	// For "/bin:/usr/bin", 13 characters long, start goes 0, 5, 14, and 14 ends the loop.
	while (start <= p.size()) {
		size_t end = p.find(':', start);
		if (end == std::string::npos)
			end = p.size();
		std::string candidate = p.substr(start, end - start) + "/" + name;
		if (access(candidate.c_str(), X_OK) == 0)
			return true;
		start = end + 1;
	}
	return false;
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// Returns only what the command writes to stdout; its exit status is dropped, and a failed popen
// gives an empty string.
std::string shell_output(const std::string &cmd)
{
	std::string out;
	if (FILE *f = popen(cmd.c_str(), "r")) {
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
			out.append(buf, n);
		pclose(f);
	}
	return out;
}

} // namespace tc_run
