// echo: print the arguments, separated by blanks, and a newline.
#include "libtc.h"

static int flush_stdout()
{
	// ferror catches a write that failed while the buffer was being
	// filled: the final flush may then have nothing left to fail on.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		tc_perror_msg(tc_msg_write_error);
		return -1;
	}
	return 0;
}

// Shared with the shell's built-in echo; argv[0] is the command name.
// A first argument "-n" (once, exactly) leaves out the newline; every other
// argument is text, and backslash escapes are always decoded. The result
// is 0, or -1 when standard output could not be written (reported as a
// write error).
int tc_echo(char **argv)
{
	// A failed write left over from an earlier command of the shell must
	// not be blamed on this one.
	clearerr(stdout);
	bool newline = true;
	if (argv[1] && strcmp(argv[1], "-n") == 0) {
		newline = false;
		argv++;
	}
	while (*++argv) {
		const char *arg = *argv;
		int c;
		while ((c = (unsigned char)*arg++) != 0) {
			if (c == '\\') {
				if (*arg == 'c')
					return flush_stdout(); // nothing more, not even the newline
				// \1..\7 stay as they stand; only \0NNN is octal
				if (*arg < '1' || *arg > '7') {
					if (*arg == '0' && arg[1] >= '0' && arg[1] <= '7')
						arg++;
					c = (unsigned char)tc_process_escape_sequence(&arg);
				}
			}
			putchar(c);
		}
		if (argv[1])
			putchar(' ');
	}
	if (newline)
		putchar('\n');
	return flush_stdout();
}

int echo_main(int argc, char **argv)
{
	return tc_echo(argv);
}
