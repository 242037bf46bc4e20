// rmmod: remove kernel modules by name, or every unused one with -a.
#include "libtc.h"
#include <fcntl.h>

// Turns the options into flags for tc_delete_module, then either makes one call with a null name
// for -a or one call per argument. A failed name is reported and sets the exit status, but the
// remaining names are still tried.
int rmmod_main(int argc, char **argv)
{
	unsigned opts = getopt32(argc, argv, "wfa");
	unsigned flags = O_NONBLOCK | O_EXCL;
	if (opts & 1)
		flags &= ~O_NONBLOCK;
	if (opts & 2)
		flags |= O_TRUNC;
	if (opts & 4) {
		if (tc_delete_module(nullptr, flags) && errno != EFAULT)
			tc_perror_msg_and_die("rmmod");
		return 0;
	}
	argv += optind;
	if (!*argv)
		tc_show_usage();
	char release[65];
	tc_kernel_release(release, sizeof(release));
	int major = atoi(release), minor = 0, patch = 0;
	if (const char *dot = strchr(release, '.')) {
		minor = atoi(dot + 1);
		if ((dot = strchr(dot + 1, '.')))
			patch = atoi(dot + 1);
	}
	// Packs the release into one number: 2.4.20 gives 0x20414, so dashes stay, while 2.6.1 gives
	// 0x20601 and they become underscores.
	bool underscores = (major << 16 | minor << 8 | patch) > 0x20600;
	int status = 0;
	for (; *argv; argv++) {
		const char *base = tc_get_last_path_component(*argv);
		// the name up to the first dot, bounded by the buffer
		size_t len = strcspn(base, ".");
		if (len >= sizeof(tc_common_bufsiz1))
			len = sizeof(tc_common_bufsiz1) - 1;
		char *name = tc_common_bufsiz1;
		for (size_t i = 0; i < len; i++)
			name[i] = (underscores && base[i] == '-') ? '_' : base[i];
		name[len] = '\0';
		if (tc_delete_module(name, flags)) {
			tc_perror_msg("%s", *argv);
			status = 1;
		}
	}
	return status;
}
