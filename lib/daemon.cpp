// Detaching daemons from their terminal, and making sure 0-2 are open.
#include "libtc.h"
#include <fcntl.h>
#include <sys/resource.h>

void forkexit_or_rexec()
{
	pid_t pid = fork();
	if (pid < 0)
		tc_perror_msg_and_die("fork");
	if (pid)
		exit(0);
}

// Every descriptor above 2 goes, however sparse they are: /proc lists the
// open ones; without /proc every number up to the limit is tried.
static void close_extra_fds()
{
	if (DIR *dir = opendir("/proc/self/fd")) {
		int self = dirfd(dir);
		while (struct dirent *de = readdir(dir)) {
			int fd = atoi(de->d_name);
			if (fd > 2 && fd != self)
				close(fd);
		}
		closedir(dir);
		return;
	}
	struct rlimit rl;
	rlim_t max = getrlimit(RLIMIT_NOFILE, &rl) ? 1024 : rl.rlim_cur;
	if (max > 1024 * 1024) // the kernel's default ceiling (fs.nr_open)
		max = 1024 * 1024;
	for (rlim_t fd = 3; fd < max; fd++)
		close(fd);
}

void tc_daemonize_or_rexec(int flags)
{
	int fd = xopen(tc_dev_null, O_RDWR);

	if (flags & DETACH_CHDIR_ROOT)
		xchdir("/");
	// The open took the lowest free number: below 2 means 0 (and maybe 1)
	// were closed; fill them with /dev/null too.
	while (fd >= 0 && fd < 2)
		fd = dup(fd);
	if (!(flags & DETACH_ONLY_SANITIZE)) {
		forkexit_or_rexec();
		setsid();
		dup2(fd, 0);
		dup2(fd, 1);
		dup2(fd, 2);
	}
	if (fd > 2)
		close(fd);
	if (flags & DETACH_CLOSE_EXTRA_FDS)
		close_extra_fds();
}

void tc_sanitize_stdio()
{
	tc_daemonize_or_rexec(DETACH_ONLY_SANITIZE);
}
