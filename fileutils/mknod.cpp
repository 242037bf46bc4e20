// mknod: make a fifo or a device node.
#include "libtc.h"

int mknod_main(int argc, char **argv)
{
	mode_t mode = getopt_mk_fifo_nod(argc, argv);
	argv += optind;
	argc -= optind;
	if (argc < 2)
		tc_show_usage();
	unsigned long long dev = 0;
	int operands = 4;
	switch (argv[1][0]) {
	case 'p':
		mode |= S_IFIFO;
		operands = 2;
		break;
	case 'c':
	case 'u':
		mode |= S_IFCHR;
		break;
	case 'b':
		mode |= S_IFBLK;
		break;
	default:
		tc_show_usage();
	}
	if (argc != operands)
		tc_show_usage();
	if (operands == 4) {
		// the largest numbers the device-number encoding holds
		unsigned major = xatoul_range(argv[2], 0, 4095);
		unsigned minor = xatoul_range(argv[3], 0, 1048575);
		dev = tc_makedev(major, minor);
	}
	if (mknod(argv[0], mode, dev) < 0)
		tc_perror_msg_and_die("%s", argv[0]);
	return 0;
}
