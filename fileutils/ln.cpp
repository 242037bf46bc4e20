// ln: make hard or symbolic links.
#include "libtc.h"

enum {
	LN_SYMLINK = 0x01,
	LN_FORCE = 0x02,
	LN_NODEREF = 0x04,
	LN_BACKUP = 0x08,
	LN_SUFFIX = 0x10,
};

// True when name already is the file the new link would lead to: src
// itself, or for a symbolic link src read from name's directory.
static bool same_file(const char *src, const char *name, bool symbolic)
{
	struct stat a, b;
	if (lstat(name, &b) < 0)
		return false;
	char *target = nullptr;
	if (symbolic && src[0] != '/') {
		char *dir = xstrdup(name);
		char *slash = strrchr(dir, '/');
		if (slash) {
			slash[1] = '\0';
			target = xasprintf("%s%s", dir, src);
		}
		free(dir);
	}
	bool same = stat(target ? target : src, &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
	free(target);
	return same;
}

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
		// Replacing the name by a link to itself would lose the file.
		if ((opts & (LN_FORCE | LN_BACKUP)) && same_file(src, name, opts & LN_SYMLINK)) {
			tc_error_msg("'%s' and '%s' are the same file", src, name);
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
