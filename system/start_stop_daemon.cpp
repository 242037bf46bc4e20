// start-stop-daemon: start a program unless a matching process runs, or
// signal every matching process. Processes match by executable, owner,
// command name and pid file; every criterion given must hold.
#include "libtc.h"
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

namespace {

enum {
	OPT_K = 1 << 0,
	OPT_S = 1 << 1,
	OPT_b = 1 << 2,
	OPT_q = 1 << 3,
	OPT_m = 1 << 4,
	OPT_a = 1 << 5,
	OPT_n = 1 << 6,
	OPT_s = 1 << 7,
	OPT_u = 1 << 8,
	OPT_c = 1 << 9,
	OPT_x = 1 << 10,
	OPT_p = 1 << 11,
	OPT_o = 1 << 12,
	OPT_v = 1 << 13,
	OPT_N = 1 << 14,
};

constexpr struct option long_options[] = {
	{"stop", no_argument, nullptr, 'K'},
	{"start", no_argument, nullptr, 'S'},
	{"background", no_argument, nullptr, 'b'},
	{"quiet", no_argument, nullptr, 'q'},
	{"make-pidfile", no_argument, nullptr, 'm'},
	{"startas", required_argument, nullptr, 'a'},
	{"name", required_argument, nullptr, 'n'},
	{"signal", required_argument, nullptr, 's'},
	{"user", required_argument, nullptr, 'u'},
	{"chuid", required_argument, nullptr, 'c'},
	{"exec", required_argument, nullptr, 'x'},
	{"pidfile", required_argument, nullptr, 'p'},
	{"oknodo", no_argument, nullptr, 'o'},
	{"verbose", no_argument, nullptr, 'v'},
	{"nicelevel", required_argument, nullptr, 'N'},
	{nullptr, 0, nullptr, 0},
};

struct pid_node {
	pid_node *next;
	pid_t pid; // negated once signalled
};

const char *match_exec, *match_user_text, *match_name, *match_pid_file;
long match_uid = -1;
pid_node *matched;
// -x with its links resolved, as /proc/PID/exe names it; when that is this
// very executable, the applet the path names ("syslogd" of /sbin/syslogd)
// must be what the process runs too
char *exec_resolved;
const char *exec_applet;

void resolve_exec()
{
	char *self = xmalloc_readlink_or_warn("/proc/self/exe");
	exec_resolved = realpath(match_exec, nullptr);
	if (!exec_resolved)
		exec_resolved = xstrdup(match_exec);
	if (self && strcmp(self, exec_resolved) == 0)
		exec_applet = tc_get_last_path_component(xstrdup(match_exec));
	free(self);
}

// The applet a process of this executable runs: argv[0]'s last component
// (without a login shell's "-"), or the word after the multi-call name.
bool runs_applet(pid_t pid, const char *applet)
{
	char path[sizeof("/proc/4294967295/cmdline")];
	char buf[512];
	sprintf(path, "/proc/%u/cmdline", (unsigned)pid);
	ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	size_t len = strlen(buf);
	const char *name = strrchr(buf, '/');
	name = name ? name + 1 : buf;
	if (*name == '-')
		name++;
	if (strncmp(name, "toolcase", 8) == 0)
		name = len + 1 < (size_t)n ? buf + len + 1 : "";
	return strcmp(name, applet) == 0;
}

bool pid_is_exec(pid_t pid)
{
	char path[sizeof("/proc/4294967295/exe")];
	char target[PATH_MAX + 1];
	sprintf(path, "/proc/%u/exe", (unsigned)pid);
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	if (n < 0)
		return false;
	target[n] = '\0';
	if (strcmp(target, exec_resolved) != 0)
		return false;
	return !exec_applet || runs_applet(pid, exec_applet);
}

bool pid_is_user(pid_t pid)
{
	char path[sizeof("/proc/4294967295")];
	sprintf(path, "/proc/%u", (unsigned)pid);
	struct stat st;
	return stat(path, &st) == 0 && st.st_uid == (uid_t)match_uid;
}

// The stat line, or empty when the process has gone.
bool read_stat(pid_t pid, char *buf, size_t size)
{
	char path[sizeof("/proc/4294967295/stat")];
	sprintf(path, "/proc/%u/stat", (unsigned)pid);
	ssize_t n = open_read_close(path, buf, size - 1);
	if (n < 0)
		return false;
	buf[n] = '\0';
	return true;
}

bool pid_is_name(pid_t pid)
{
	char buf[1024];
	if (!read_stat(pid, buf, sizeof(buf)))
		return false;
	char *open = strchr(buf, '('), *close = strrchr(buf, ')');
	if (!open || !close || close < open)
		return false;
	*close = '\0';
	return strcmp(open + 1, match_name) == 0;
}

void check(pid_t pid)
{
	if (match_exec && !pid_is_exec(pid))
		return;
	if (match_user_text && !pid_is_user(pid))
		return;
	if (match_name && !pid_is_name(pid))
		return;
	pid_node *p = (pid_node *)xmalloc(sizeof(pid_node));
	p->pid = pid;
	p->next = matched;
	matched = p;
}

// A pid file names one process. Its number must be a real pid (never 0,
// which kill() takes for the whole group, nor a value that wraps to -1);
// that the process is the program asked for is the other criteria's check.
// A pid with no process left is no match.
void do_pidfile(FILE *f)
{
	unsigned pid;
	char path[sizeof("/proc/") + sizeof(int) * 3];
	struct stat st;
	if (fscanf(f, "%u", &pid) != 1 || pid == 0 || pid > 0x7fffffffu)
		return;
	sprintf(path, "/proc/%u", pid);
	if (stat(path, &st) == 0)
		check(pid);
}

void find_processes()
{
	// with no criterion at all (-S with only -a) every process would
	// match, and the program could never start
	if (!match_exec && !match_user_text && !match_name && !match_pid_file)
		return;
	if (match_pid_file) {
		FILE *f = fopen(match_pid_file, "r");
		if (!f) {
			if (errno == ENOENT)
				return;
			tc_perror_msg_and_die("open pidfile %s", match_pid_file);
		}
		do_pidfile(f);
		fclose(f);
		return;
	}
	DIR *dir = xopendir("/proc");
	bool any = false;
	while (struct dirent *entry = readdir(dir)) {
		unsigned long pid = tc_strtoul(entry->d_name, nullptr, 10);
		if (errno || pid == 0 || pid > 0x7fffffffu)
			continue;
		any = true;
		check(pid);
	}
	closedir(dir);
	if (!any)
		tc_error_msg_and_die("nothing in /proc - not mounted?");
}

int do_stop(int signal_nr, bool quiet, bool oknodo)
{
	find_processes();
	char *what;
	if (match_name)
		what = xstrdup(match_name);
	else if (match_exec)
		what = xstrdup(match_exec);
	else if (match_pid_file)
		what = xasprintf("process in pidfile '%s'", match_pid_file);
	else if (match_user_text)
		what = xasprintf("process(es) owned by '%s'", match_user_text);
	else
		tc_error_msg_and_die("internal error, please report");

	if (!matched) {
		if (!quiet)
			printf("no %s found; none killed\n", what);
		return oknodo ? 0 : 1;
	}
	int killed = 0;
	for (pid_node *p = matched; p; p = p->next) {
		if (kill(p->pid, signal_nr) == 0) {
			p->pid = -p->pid;
			killed++;
		} else {
			tc_perror_msg("warning: failed to kill %d", p->pid);
		}
	}
	if (!quiet && killed) {
		printf("stopped %s (pid", what);
		for (pid_node *p = matched; p; p = p->next)
			if (p->pid < 0)
				printf(" %d", -p->pid);
		puts(")");
	}
	return killed || oknodo ? 0 : 1;
}

// Gives up root completely: the supplementary groups of the user (or only
// the group for a user without an entry), the group given or else the
// user's own, then the user.
void change_user(char *user_group)
{
	tc_uidgid ug = {(uid_t)-1, (gid_t)-1};
	const char *text = xstrdup(user_group);
	parse_chown_usergroup_or_die(&ug, user_group);
	if (ug.uid == (uid_t)-1) {
		if (ug.gid != (gid_t)-1) {
			if (setgroups(1, &ug.gid))
				tc_perror_msg_and_die("setgroups");
			xsetgid(ug.gid);
		}
		return;
	}
	struct passwd *pw = getpwuid(ug.uid);
	gid_t gid = ug.gid;
	// a user number without an entry has no group of its own: keeping
	// ours would leave the program in the root group
	if (gid == (gid_t)-1 && !pw)
		tc_error_msg_and_die("no group for user %s", text);
	if (gid == (gid_t)-1)
		gid = pw->pw_gid;
	if (pw ? initgroups(pw->pw_name, gid) : setgroups(1, &gid))
		tc_perror_msg_and_die("initgroups");
	xsetgid(gid);
	xsetuid(ug.uid);
}

// With -b the program is started in a child of a session of its own, and
// the parent waits to hear how that went: the child's standard error is a
// close-on-exec pipe until the program runs, so a successful exec is the
// end of the pipe with nothing said, and any failure before it is its
// message, passed on by the parent with status 2.
int report_fd = -1;
int null_fd = -1;

void detach_and_report()
{
	null_fd = xopen(tc_dev_null, O_RDWR);
	int fds[2];
	if (pipe2(fds, O_CLOEXEC))
		tc_perror_msg_and_die("pipe");
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		tc_perror_msg_and_die("fork");
	if (pid == 0) {
		close(fds[0]);
		setsid();
		fcntl(null_fd, F_SETFD, FD_CLOEXEC);
		dup2(null_fd, STDIN_FILENO);
		dup2(null_fd, STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		report_fd = fds[1];
		return;
	}
	close(fds[1]);
	char buf[256];
	bool failed = false;
	for (ssize_t n; (n = safe_read(fds[0], buf, sizeof(buf))) > 0;) {
		failed = true;
		full_write(STDERR_FILENO, buf, n);
	}
	if (failed)
		waitpid(pid, nullptr, 0);
	exit(failed ? 2 : 0);
}

// A start that fails after the pid file was written (any fatal error on
// the way to the exec ends through exit) leaves no file naming a dead pid.
void remove_pid_file()
{
	unlink(match_pid_file);
}

// The exec's own failure, after standard error went to /dev/null.
TC_NORETURN void fail_start(const char *fmt, ...) TC_PRINTF(1, 2);
void fail_start(const char *fmt, ...)
{
	int err = errno;
	if (report_fd >= 0)
		dup2(report_fd, STDERR_FILENO);
	va_list p;
	va_start(p, fmt);
	errno = err;
	tc_vperror_msg(fmt, p);
	va_end(p);
	xfunc_die();
}

} // namespace

int start_stop_daemon_main(int argc, char **argv)
{
	const char *startas = nullptr, *signame = nullptr, *nice_text = nullptr;
	char *chuid = nullptr;

	applet_long_options = long_options;
	opt_complementary = "K:S:?:K--S:S--K:m?p:K?xpun:S?xa";
	uint32_t opt = getopt32(argc, argv, "KSbqma:n:s:u:c:x:p:ovN:", &startas, &match_name, &signame,
				&match_user_text, &chuid, &match_exec, &match_pid_file, &nice_text);
	bool quiet = (opt & OPT_q) && !(opt & OPT_v);
	int signal_nr = SIGTERM;
	if (opt & OPT_s) {
		signal_nr = get_signum(signame);
		if (signal_nr < 0)
			tc_show_usage();
	}
	if (!(opt & OPT_a))
		startas = match_exec;
	if (match_user_text) {
		match_uid = get_ug_id(match_user_text, xuname2uid);
	}
	if (match_exec)
		resolve_exec();
	long nice_inc = (opt & OPT_N) ? xatol_range(nice_text, -1073741824, 1073741823) : 0;

	if (opt & OPT_K)
		return do_stop(signal_nr, quiet, opt & OPT_o);

	find_processes();
	if (matched) {
		if (!quiet)
			printf("%s already running\n%d\n", match_exec ? match_exec : startas, matched->pid);
		return (opt & OPT_o) ? 0 : 1;
	}

	argv += optind - 1;
	argv[0] = (char *)startas;
	if (opt & OPT_b)
		detach_and_report();
	if (opt & OPT_m) {
		FILE *f = xfopen(match_pid_file, "w");
		// removed again if the start fails (a file of our own only,
		// never a device named as one)
		struct stat st;
		if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
			atexit(remove_pid_file);
		// a pid file that did not reach the disk would hide the daemon
		// from every later stop
		if ((fprintf(f, "%d\n", (int)getpid()) < 0) | fclose(f))
			tc_perror_msg_and_die("%s", match_pid_file);
	}
	if (opt & OPT_c)
		change_user(chuid);
	if (opt & OPT_N) {
		errno = 0;
		int prio = getpriority(PRIO_PROCESS, 0) + nice_inc;
		if (setpriority(PRIO_PROCESS, 0, prio))
			tc_perror_msg_and_die("setpriority(%d)", prio);
	}
	if (report_fd >= 0)
		dup2(null_fd, STDERR_FILENO);
	execv(startas, argv);
	fail_start("cannot start %s", startas);
}
