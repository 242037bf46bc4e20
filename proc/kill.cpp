// kill and killall: send a signal to processes given by number or by
// name, and list the signal names and numbers.
#include "libtc.h"
#include <signal.h>

// The number of failed targets is the exit status; so many failures that
// the count reached 256 must not read as success.
static int failure_status(unsigned failures)
{
	return failures > 255 ? 255 : failures;
}

// A list that did not reach its reader is no success.
static int flush_list(int status)
{
	if (fflush(stdout) || ferror(stdout)) {
		tc_perror_msg("%s", tc_msg_write_error);
		return 1;
	}
	return status;
}

static int list_signals(char **args)
{
	if (!*args) {
		for (int sig = 1; sig < 32; sig++) {
			const char *name = get_signame(sig);
			if (!(name[0] >= '0' && name[0] <= '9'))
				puts(name);
		}
		return flush_list(0);
	}
	for (; *args; args++) {
		const char *arg = *args;
		if (arg[0] >= '0' && arg[0] <= '9') {
			unsigned long n = tc_strtoul(arg, nullptr, 10);
			if (errno)
				goto unknown;
			puts(get_signame(n % 128));
		} else {
			int sig = get_signum(arg);
			if (sig < 0)
				goto unknown;
			printf("%d\n", sig);
		}
		continue;
	unknown:
		tc_error_msg("unknown signal '%s'", arg);
		return flush_list(1);
	}
	return flush_list(0);
}

static unsigned kill_pids(char **args, int sig)
{
	unsigned failures = 0;
	for (; *args; args++) {
		const char *arg = *args;
		// The shell's kill hands a %job on as " -PGID": the blank keeps
		// the group from being read as a signal option.
		if (*arg == ' ')
			arg++;
		// tc_strtol keeps to 32 bits, the range of pid_t: a larger number
		// must never wrap into -1 (every process) or a small pid
		long pid = tc_strtol(arg, nullptr, 10);
		if (errno) {
			tc_error_msg("bad pid '%s'", *args);
			failures++;
			continue;
		}
		if (kill((pid_t)pid, sig)) {
			tc_perror_msg("cannot kill pid %ld", pid);
			failures++;
		}
	}
	return failures;
}

// The kernel keeps only the first 15 characters of a name: a longer name
// is compared with the first word of the command line (its last path
// component) as well, so that it names only its own processes.
enum { KERNEL_NAME_MAX = 15 };

static bool full_name_is(pid_t pid, const char *name)
{
	char path[sizeof("/proc/4294967295/cmdline")];
	char buf[1024];
	sprintf(path, "/proc/%u/cmdline", (unsigned)pid);
	ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	const char *base = strrchr(buf, '/');
	return strcmp(base ? base + 1 : buf, name) == 0;
}

static unsigned kill_names(char **args, int sig, bool quiet)
{
	pid_t self = getpid();
	unsigned failures = 0;
	for (; *args; args++) {
		pid_t *pids = find_pid_by_name(*args);
		bool long_name = strlen(*args) > KERNEL_NAME_MAX;
		bool found = false, saw_self = false;
		for (pid_t *p = pids; *p; p++) {
			if (long_name && !full_name_is(*p, *args))
				continue;
			// never this very process, whatever name it was called by;
			// a name that matches only it is no failure
			if (*p == self) {
				saw_self = true;
				continue;
			}
			found = true;
			if (kill(*p, sig)) {
				if (!quiet)
					tc_perror_msg("cannot kill pid %u", (unsigned)*p);
				failures++;
			}
		}
		free(pids);
		if (!found && !saw_self) {
			if (!quiet)
				tc_error_msg("%s: no process killed", *args);
			failures++;
		}
	}
	return failures;
}

// The options: -l [NUMBER|NAME...] lists; -s SIGNAL, -SIGNAL (a name with
// or without SIG, or a number) choose the signal; "--" ends the options, so
// that a negative process group can follow; killall also takes -q. Returns
// -1 with *argsp at the first target, else the exit status of the applet.
static int parse_options(char ***argsp, int *sig, bool killall, bool *quiet)
{
	char **args = *argsp;
	bool have_signal = false;
	while (*args && args[0][0] == '-' && args[0][1]) {
		const char *arg = *args++;
		if (strcmp(arg, "--") == 0)
			break;
		if (!have_signal && strcmp(arg, "-l") == 0)
			return list_signals(*args && strcmp(*args, "--") == 0 ? args + 1 : args);
		if (killall && !*quiet && strcmp(arg, "-q") == 0) {
			*quiet = true;
			if (!*args)
				tc_show_usage();
			continue;
		}
		if (have_signal) {
			// kill -9 -123: after the signal, a process group
			args--;
			break;
		}
		const char *name = arg + 1;
		if (strcmp(arg, "-s") == 0) {
			// a message, not the usage: the shell's kill must not exit
			if (!*args) {
				tc_error_msg(tc_msg_requires_arg, "-s");
				return 1;
			}
			name = *args++;
		}
		*sig = get_signum(name);
		if (*sig < 0) {
			tc_error_msg("bad signal name '%s'", name);
			return 1;
		}
		have_signal = true;
	}
	*argsp = args;
	return -1;
}

int kill_main(int argc, char **argv)
{
	size_t len = strlen(applet_name);
	bool killall = len >= 3 && applet_name[len - 3] == 'a';
	bool quiet = false;
	int sig = SIGTERM;
	char **args = argv + 1;
	(void)argc;

	if (*args) {
		int status = parse_options(&args, &sig, killall, &quiet);
		if (status >= 0)
			return status;
	}
	if (!*args) {
		puts("You need to specify whom to kill");
		return 1;
	}
	unsigned failures = killall ? kill_names(args, sig, quiet) : kill_pids(args, sig);
	return failure_status(failures);
}
