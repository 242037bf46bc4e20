// cat: copy files, or standard input, to standard output.
#include "libtc.h"
#include <fcntl.h>

// Shared with the shell. Each name is copied in turn; "-" (and an empty
// list) means standard input. A file that cannot be opened or copied is
// reported and makes the result 1, and the next name is still copied.
int tc_cat(char **argv)
{
	static const char *const stdin_only[] = {"-", nullptr};
	int retval = 0;

	if (!*argv)
		argv = (char **)stdin_only;
	do {
		int fd = STDIN_FILENO;
		if (strcmp(*argv, "-") != 0) {
			fd = open_or_warn(*argv, O_RDONLY);
			if (fd < 0) {
				retval = 1;
				continue;
			}
		}
		if (tc_copyfd_eof(fd, STDOUT_FILENO) < 0)
			retval = 1;
		if (fd != STDIN_FILENO)
			close(fd);
	} while (*++argv);
	return retval;
}

int cat_main(int argc, char **argv)
{
	// -u (unbuffered) asks for what cat does anyway
	getopt32(argc, argv, "u");
	return tc_cat(argv + optind);
}
