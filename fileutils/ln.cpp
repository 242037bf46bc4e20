// ln: make hard or symbolic links.
#include "libtc.h"

enum {
	LN_SYMLINK = 0x01,
	LN_FORCE = 0x02,
	LN_NODEREF = 0x04,
	LN_BACKUP = 0x08,
	LN_SUFFIX = 0x10,
};

int ln_main(int argc, char **argv)
{
	const char *suffix = "~";
	unsigned opts = getopt32(argc, argv, "sfnbS:", &suffix);
	argv += optind;
	argc -= optind;
	if (argc < 1)
		tc_show_usage();
	char *last = argv[argc - 1];
	if (argc == 1) {
		// "ln -s /a/b" makes b here
		last = tc_get_last_path_component(xstrdup(last));
		argc = 2;
	}
	int status = 0;
	for (int i = 0; i < argc - 1; i++) {
		const char *src = argv[i];
		char *name = last;
		if (is_directory(last, !(opts & LN_NODEREF), nullptr)) {
			char *copy = xstrdup(src);
			name = concat_path_file(last, tc_get_last_path_component(copy));
			free(copy);
		}
		struct stat st;
		if (!(opts & LN_SYMLINK) && stat(src, &st) < 0 && lstat(src, &st) < 0) {
			tc_perror_msg("%s", src);
			status = 1;
			goto next;
		}
		if (opts & LN_BACKUP) {
			char *backup = xasprintf("%s%s", name, suffix);
			int r = rename(name, backup);
			free(backup);
			if (r < 0 && errno != ENOENT) {
				tc_perror_msg("%s", name);
				status = 1;
				goto next;
			}
			unlink(name);
		} else if (opts & LN_FORCE) {
			unlink(name);
		}
		if (((opts & LN_SYMLINK) ? symlink(src, name) : link(src, name)) < 0) {
			tc_perror_msg("%s", name);
			status = 1;
		}
	next:
		if (name != last)
			free(name);
	}
	return status;
}
