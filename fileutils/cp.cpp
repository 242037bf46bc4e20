// cp: copy files and trees.
#include "libtc.h"

enum {
	CP_OPT_d = 0x002, // do not follow the source links
	CP_FT_BITS = 0x07f, // -p -d -R -f -i -l -s are copy_file's own bits
};

int cp_main(int argc, char **argv)
{
	// -l and -s exclude each other; -P is -d; -r is -R; -a is -pdR
	opt_complementary = "?:l--s:s--l:Pd:rR:apdR";
	unsigned opts = getopt32(argc, argv, "pdRfilsarPHL");
	argv += optind;
	argc -= optind;
	if (argc < 2)
		tc_show_usage();
	// links are followed unless -d: the bit means the opposite of
	// FT_DEREFERENCE
	int flags = (opts & CP_FT_BITS) ^ FT_DEREFERENCE;
	const char *last = argv[argc - 1];
	int status = 0;
	tc_copy_file_removes_partial_on_signals();

	if (argc == 2) {
		struct stat src_st, dst_st;
		int s = cp_mv_stat2(argv[0], &src_st, (opts & CP_OPT_d) ? lstat : stat);
		if (s < 0)
			return 1;
		int d = cp_mv_stat(last, &dst_st);
		if (d < 0)
			return 1;
		if ((s != 3 && d != 3) || ((opts & FT_RECURSE) && s == 3 && d == 0))
			return copy_file(argv[0], last, flags) < 0;
	}
	for (int i = 0; i < argc - 1; i++) {
		char *dest = concat_path_file(last, tc_get_last_path_component(argv[i]));
		if (copy_file(argv[i], dest, flags) < 0)
			status = 1;
		free(dest);
	}
	return status;
}
