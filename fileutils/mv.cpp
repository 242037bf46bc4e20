// mv: rename files, or copy and remove them across file systems.
#include "libtc.h"

enum {
	MV_OPT_f = 1,
	MV_OPT_i = 2,
};

// False with errno set when the directory has entries or cannot be read.
static bool is_empty_dir(const char *path)
{
	DIR *dir = opendir(path);
	if (!dir)
		return false;
	bool empty = true;
	errno = 0;
	while (struct dirent *d = readdir(dir)) {
		const char *n = d->d_name;
		if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
			continue;
		empty = false;
		break;
	}
	int e = empty ? errno : ENOTEMPTY;
	closedir(dir);
	errno = e;
	return empty && !e;
}

// Across file systems the source goes only after a complete copy; a
// failed copy leaves the source whole and takes away what it made of the
// target.
static int move_across(const char *source, const char *dest)
{
	struct stat src_st, dst_st;
	int s = cp_mv_stat2(source, &src_st, lstat);
	if (s <= 0) {
		if (s == 0) {
			errno = ENOENT;
			tc_perror_msg("cannot rename '%s'", source);
		}
		return 1;
	}
	int d = cp_mv_stat2(dest, &dst_st, lstat);
	if (d < 0)
		return 1;
	if (d > 0) {
		if (d != s) {
			tc_error_msg("cannot overwrite %sdirectory with %sdirectory",
				     d == 3 ? "" : "non-", d == 3 ? "non-" : "");
			return 1;
		}
		// As rename does on one file system: a directory takes the
		// place only of an empty one, never merged into what is there.
		if (d == 3 && !is_empty_dir(dest)) {
			tc_perror_msg("cannot rename '%s'", source);
			return 1;
		}
		// What is in the way is not removed first: copy_file writes the
		// new file or tree beside it and renames it into place, so that
		// a copy that fails (a full file system, an unreadable file)
		// leaves it as it was, and takes away what it made beside it.
	}
	if (copy_file(source, dest, FT_PRESERVE | FT_RECURSE | FT_REPLACE) < 0) {
		// What the copy made at the target goes; a file that is still
		// the one that was there stays (the change time tells a new file
		// under a reused inode number).
		struct stat now;
		if (d == 0 || (d == 1 && lstat(dest, &now) == 0 &&
			       (now.st_dev != dst_st.st_dev || now.st_ino != dst_st.st_ino ||
				now.st_ctim.tv_sec != dst_st.st_ctim.tv_sec ||
				now.st_ctim.tv_nsec != dst_st.st_ctim.tv_nsec)))
			remove_file(dest, FT_RECURSE | FT_FORCE | FT_UNDO_COPY);
		return 1;
	}
	return remove_file(source, FT_RECURSE | FT_FORCE) < 0;
}

int mv_main(int argc, char **argv)
{
	opt_complementary = "f-i:i-f";
	unsigned opts = getopt32(argc, argv, "fi");
	argv += optind;
	argc -= optind;
	if (argc < 2)
		tc_show_usage();
	const char *last = argv[argc - 1];
	struct stat st;
	tc_copy_file_removes_partial_on_signals();
	int status = 0;
	bool into_dir = true;

	if (argc == 2) {
		int d = cp_mv_stat(last, &st);
		if (d < 0)
			return 1;
		into_dir = d == 3;
	}
	for (int i = 0; i < argc - 1; i++) {
		char *dest = (char *)last;
		if (into_dir) {
			dest = concat_path_file(last, tc_get_last_path_component(argv[i]));
			if (cp_mv_stat(dest, &st) < 0) {
				status = 1;
				goto next;
			}
		}
		if (!(opts & MV_OPT_f) && lstat(dest, &st) == 0 &&
		    ((opts & MV_OPT_i) || (isatty(STDIN_FILENO) && access(dest, W_OK) < 0))) {
			if (fprintf(stderr, "mv: overwrite '%s'? ", dest) < 0) {
				status = 1;
				goto next;
			}
			if (!tc_ask_confirmation())
				goto next;
		}
		if (rename(argv[i], dest) < 0) {
			if (errno == EXDEV) {
				if (move_across(argv[i], dest))
					status = 1;
			} else {
				tc_perror_msg("cannot rename '%s'", argv[i]);
				status = 1;
			}
		}
	next:
		if (dest != last)
			free(dest);
	}
	return status;
}
