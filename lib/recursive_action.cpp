// Walks a tree calling one action per file and per directory.
#include "libtc.h"

static int true_action(const char *, struct stat *, void *, int)
{
	return 1;
}

int recursive_action(const char *path, unsigned flags, tc_walk_action file_action,
		     tc_walk_action dir_action, void *user_data, unsigned depth)
{
	struct stat st;
	if (!file_action)
		file_action = true_action;
	if (!dir_action)
		dir_action = true_action;

	int r = (flags & WALK_FOLLOW_LINKS) ? stat(path, &st) : lstat(path, &st);
	if (r < 0) {
		tc_perror_msg("%s", path);
		return 0;
	}
	if (!S_ISDIR(st.st_mode))
		return file_action(path, &st, user_data, depth);
	if (!(flags & WALK_RECURSE))
		return dir_action(path, &st, user_data, depth);

	if (!(flags & WALK_DIRS_LAST)) {
		r = dir_action(path, &st, user_data, depth);
		if (r == 0) {
			tc_perror_msg("%s", path);
			return 0;
		}
		if (r == 2)
			return 1;
	}

	DIR *dir = opendir(path);
	if (!dir) {
		tc_perror_msg("%s", path);
		return 0;
	}
	int status = 1;
	while (struct dirent *d = readdir(dir)) {
		char *next = concat_subpath_file(path, d->d_name);
		if (!next)
			continue;
		if (!recursive_action(next, flags | WALK_RECURSE, file_action, dir_action,
				      user_data, depth + 1))
			status = 0;
		free(next);
	}
	closedir(dir);

	if (flags & WALK_DIRS_LAST) {
		if (!dir_action(path, &st, user_data, depth)) {
			tc_perror_msg("%s", path);
			status = 0;
		}
	}
	return status;
}
