// env: run a command in a changed environment, or print the environment.
#include "libtc.h"

static constexpr struct option env_long_options[] = {
	{"ignore-environment", no_argument, nullptr, 'i'},
	{"unset", required_argument, nullptr, 'u'},
	{nullptr, 0, nullptr, 0},
};

enum {
	OPT_i = 1 << 0,
	OPT_u = 1 << 1,
};

int env_main(int argc, char **argv)
{
	llist_node *unset_list = nullptr;

	// '+': options end at the first operand, so the command's own
	// options are left to the command
	opt_complementary = "u::";
	applet_long_options = env_long_options;
	uint32_t opts = getopt32(argc, argv, "+iu:", &unset_list);
	argv += optind;
	if (*argv && strcmp(*argv, "-") == 0) {
		opts |= OPT_i;
		argv++;
	}

	if (opts & OPT_i) {
		clearenv();
	} else {
		for (llist_node *l = unset_list; l; l = l->next)
			unsetenv((const char *)l->data);
	}
	for (; *argv && strchr(*argv, '='); argv++)
		if (putenv(*argv) != 0)
			tc_perror_msg_and_die("putenv");

	if (*argv) {
		execvp(*argv, argv);
		xfunc_error_retval = errno == ENOENT ? 127 : 126;
		tc_perror_msg_and_die("%s", *argv);
	}

	for (char **e = environ; e && *e; e++)
		puts(*e);
	fflush_stdout_and_exit(0);
}
