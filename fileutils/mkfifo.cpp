// mkfifo and the mode option it shares with mknod.
#include "libtc.h"

// -m MODE applied to 0666; a valid mode is used exactly (the umask is set
// to 0), an invalid one is ignored.
mode_t getopt_mk_fifo_nod(int argc, char **argv)
{
	const char *smode = nullptr;
	mode_t mode = 0666;
	if (getopt32(argc, argv, "m:", &smode) & 1) {
		if (tc_parse_mode(smode, &mode))
			umask(0);
		else
			mode = 0666;
	}
	return mode;
}

int mkfifo_main(int argc, char **argv)
{
	mode_t mode = getopt_mk_fifo_nod(argc, argv);
	argv += optind;
	if (!*argv)
		tc_show_usage();
	int status = 0;
	for (; *argv; argv++) {
		if (mkfifo(*argv, mode) < 0) {
			tc_perror_msg("%s", *argv);
			status = 1;
		}
	}
	return status;
}
