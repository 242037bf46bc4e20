// chmod: change file modes, numeric or symbolic, with -R whole trees.
#include "libtc.h"
#include <fcntl.h>

// Inside a tree the file is reached through the directory that holds it,
// whatever the length of its full name.
static int change_mode(const char *path, struct stat *st, void *mode_text, int depth)
{
	// inside a tree a link is left alone; an operand is followed
	if (depth > 0 && S_ISLNK(st->st_mode))
		return 1;
	struct stat target;
	if (depth == 0) {
		if (stat(path, &target) < 0) {
			tc_perror_msg("%s", path);
			return 0;
		}
		st = &target;
	}
	mode_t mode = st->st_mode;
	if (!tc_parse_mode((const char *)mode_text, &mode))
		tc_error_msg_and_die("invalid mode: %s", (const char *)mode_text);
	if (fchmodat(tc_walk_here.dirfd, tc_walk_here.name, mode & 07777, 0) < 0) {
		tc_perror_msg("%s", path);
		return 0;
	}
	return 1;
}

int chmod_main(int argc, char **argv)
{
	// "-w" is a mode, not an option: hide its dash from the parser
	char *hidden = nullptr;
	for (char **a = argv + 1; *a && (*a)[0] == '-'; a++) {
		char c = (*a)[1];
		if (c != '-' && c != 'R' && c != '\0') {
			hidden = *a;
			*hidden = 'a';
			break;
		}
	}
	opt_complementary = "-2";
	unsigned opts = getopt32(argc, argv, "R");
	if (hidden)
		*hidden = '-';
	argv += optind;
	const char *mode_text = *argv++;
	int status = 0;
	for (; *argv; argv++) {
		if (!recursive_action(*argv, (opts & 1) ? WALK_RECURSE : 0, change_mode, change_mode,
				      (void *)mode_text, 0))
			status = 1;
	}
	return status;
}
