// rm: remove files and trees.
#include "libtc.h"

int rm_main(int argc, char **argv)
{
	opt_complementary = "f-i:i-f";
	unsigned opts = getopt32(argc, argv, "fiRr");
	argv += optind;
	int flags = 0;
	if (opts & 1)
		flags |= FT_FORCE;
	if (opts & 2)
		flags |= FT_INTERACTIVE;
	if (opts & (4 | 8))
		flags |= FT_RECURSE;
	if (!*argv) {
		if (flags & FT_FORCE)
			return 0;
		tc_show_usage();
	}
	int status = 0;
	for (; *argv; argv++) {
		const char *base = tc_get_last_path_component(*argv);
		if (base[0] == '.' && (!base[1] || (base[1] == '.' && !base[2]))) {
			tc_error_msg("cannot remove '.' or '..'");
			status = 1;
			continue;
		}
		if (remove_file(*argv, flags) < 0)
			status = 1;
	}
	return status;
}
