// mkdir: make directories, with -p their missing parents too.
#include "libtc.h"

// Tries each operand in turn even after one fails; a failure makes the exit status 1.
int mkdir_main(int argc, char **argv)
{
	const char *smode = nullptr;
	// Stays -1 when -m is not given.
	long mode = -1;
	int flags = 0;
	unsigned opts = getopt32(argc, argv, "m:p", &smode);
	// Bits follow the option string: m is 1, p is 2.
	if (opts & 1) {
		mode_t m = 0777;
		if (!tc_parse_mode(smode, &m))
			tc_error_msg_and_die("invalid mode '%s'", smode);
		mode = m;
	}
	if (opts & 2)
		flags |= FT_RECURSE;
	argv += optind;
	if (!*argv)
		tc_show_usage();
	int status = 0;
	for (; *argv; argv++)
		if (tc_make_directory(*argv, mode, flags) < 0)
			status = 1;
	return status;
}
