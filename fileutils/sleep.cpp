// sleep: wait a whole number of seconds.
#include "libtc.h"

int sleep_main(int argc, char **argv)
{
	if (argc != 2)
		tc_show_usage();
	// sleep() returns the seconds left when a signal cut it short
	if (sleep(xatoul(argv[1])))
		tc_perror_nomsg_and_die();
	return 0;
}
