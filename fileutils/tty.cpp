// tty: print the name of the terminal on standard input.
#include "libtc.h"

int tty_main(int argc, char **argv)
{
	// 1 means "not a terminal", so real failures (a write error) end with 2
	xfunc_error_retval = 2;
	tc_warn_ignoring_args(argc - 1);

	const char *name = ttyname(STDIN_FILENO);
	int retval = 0;
	if (!name) {
		name = "not a tty";
		retval = 1;
	}
	puts(name);
	fflush_stdout_and_exit(retval);
}
