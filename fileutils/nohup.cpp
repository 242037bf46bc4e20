// nohup: run a command immune to hangups, with its output kept off the
// terminal.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>

int nohup_main(int argc, char **argv)
{
	static const char nohup_out[] = "nohup.out";
	const char *out_name = nohup_out;

	// 127 as for a command that cannot be run: this status is not
	// mistaken for one of the command's own
	xfunc_error_retval = 127;
	if (argc < 2)
		tc_show_usage();

	int nullfd = xopen(tc_dev_null, O_WRONLY | O_APPEND);
	// a write-only descriptor: a command that reads the terminal gets an
	// error instead of waiting for input that will never come
	if (isatty(STDIN_FILENO))
		dup2(nullfd, STDIN_FILENO);

	if (isatty(STDOUT_FILENO)) {
		int fd = open(nohup_out, O_WRONLY | O_CREAT | O_APPEND, 0600);
		if (fd < 0) {
			const char *home = getenv("HOME");
			// without a file the command would write into a closed
			// descriptor, or into whatever it opens first
			if (!home)
				tc_perror_msg_and_die("can't open '%s'", nohup_out);
			out_name = concat_path_file(home, nohup_out);
			fd = xopen3(out_name, O_WRONLY | O_CREAT | O_APPEND, 0600);
		}
		// standard output is still open, so fd is above it
		dup2(fd, STDOUT_FILENO);
		close(fd);
	} else {
		dup2(nullfd, STDOUT_FILENO);
	}

	if (isatty(STDERR_FILENO)) {
		tc_error_msg("appending to %s", out_name);
		dup2(STDOUT_FILENO, STDERR_FILENO);
	} else {
		dup2(nullfd, STDERR_FILENO);
	}

	if (nullfd > STDERR_FILENO)
		close(nullfd);
	signal(SIGHUP, SIG_IGN);
	execvp(argv[1], argv + 1);
	tc_perror_msg_and_die("%s", argv[1]);
}
