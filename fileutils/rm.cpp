// rm: remove files and trees.
#include "libtc.h"

int rm_main(int argc, char **argv)
{
	opt_complementary = "f-i:i-f";
	unsigned opts = getopt32(argc, argv, "fiRr");
	argv += optind;
	int flags = 0;
	if (opts & 1)
		flags |= FT_FORCE;
	if (opts & 2)
		flags |= FT_INTERACTIVE;
	if (opts & (4 | 8))
		flags |= FT_RECURSE;
	if (!*argv) {
		if (flags & FT_FORCE)
			return 0;
		tc_show_usage();
	}
	// A recursive removal of the root, however it is spelled ("/",
	// "//", "$DIR/" with an empty DIR), would take every writable file.
	struct stat root;
	bool have_root = (flags & FT_RECURSE) && lstat("/", &root) == 0;
	int status = 0;
	for (; *argv; argv++) {
		char *given = have_root ? xstrdup(*argv) : nullptr;
		const char *base = tc_get_last_path_component(*argv);
		struct stat st;
		bool refused = true;
		if (base[0] == '.' && (!base[1] || (base[1] == '.' && !base[2])))
			tc_error_msg("cannot remove '.' or '..'");
		else if (have_root && lstat(*argv, &st) == 0 && st.st_dev == root.st_dev &&
			 st.st_ino == root.st_ino)
			tc_error_msg(strcmp(given, "/") ? "it is dangerous to operate recursively on '%s' (same as '/')"
							: "it is dangerous to operate recursively on '%s'",
				     given);
		else
			refused = false;
		free(given);
		if (refused) {
			status = 1;
			continue;
		}
		if (remove_file(*argv, flags) < 0)
			status = 1;
	}
	return status;
}
