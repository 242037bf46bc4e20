// The applet table and the dispatch from a name to an applet.
#include "libtc.h"

#define TC_NO_HELP nullptr

// Two passes over applets.def: this one declares the main functions, so that the table built by
// the second can take their addresses.
#define APPLET(name, main, priv, dir, usage) int main(int argc, char **argv);
#include "applets.def"
#undef APPLET

#define APPLET(name, main, priv, dir, usage) {name, main, APPLET_PRIV_##priv},
constexpr applet_entry applets[] = {
#include "applets.def"
	{nullptr, nullptr, 0},
};
#undef APPLET

// Leaves out the closing null row: the search must not hand its null name to strcmp, while
// print_help stops at it.
constexpr unsigned applet_count = sizeof(applets) / sizeof(applets[0]) - 1;

namespace {

// Compares bytes as unsigned, as strcmp does, so the order checked at compile time is the one
// bsearch meets at run time.
constexpr int const_strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (unsigned char)*a - (unsigned char)*b;
}

constexpr bool table_is_sorted()
{
	for (unsigned i = 1; i < applet_count; i++)
		if (const_strcmp(applets[i - 1].name, applets[i].name) >= 0)
			return false;
	return true;
}

static_assert(table_is_sorted(), "core/applets.def must be sorted by name (strcmp order), without duplicates");

// bsearch passes the key first and the table row second; the key is a bare name, not a row.
int compare_name(const void *key, const void *row)
{
	return strcmp((const char *)key, ((const applet_entry *)row)->name);
}

} // namespace

const char *applet_name = "toolcase";
const applet_entry *current_applet;
int *tc_errno;
uid_t real_uid;

const applet_entry *find_applet_by_name(const char *name)
{
	return (const applet_entry *)bsearch(name, applets, applet_count, sizeof(applets[0]), compare_name);
}

// Needs real_uid set beforehand, as main does; a real root user keeps all privileges.
void check_applet_privilege(const applet_entry *applet)
{
	if (real_uid == 0)
		return;
	if (applet->priv == APPLET_PRIV_ROOT) {
		// The effective uid counts here, so an ordinary user passes when the binary is set-uid
		// root.
		if (geteuid() != 0)
			tc_error_msg_and_die("applet requires root privileges!");
	} else if (applet->priv == APPLET_PRIV_DROP) {
		// The group goes first: once root's uid is given up, the process may no longer be allowed
		// to change it.
		xsetgid(getgid());
		xsetuid(real_uid);
	}
}

// Standard output is written out and closed here rather than by the
// kernel once the process is torn down: the next command of a pipeline sees
// its end of input as soon as we are done, and output that fails only now
// is a write error, not a success.
static int close_stdout(int status)
{
	bool failed = fflush(stdout) != 0;
	if (failed)
		tc_perror_msg(tc_msg_write_error);
	// EBADF means the descriptor was already closed, which is no lost output. After a failed flush
	// the error is not reported twice.
	if (close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR && !failed) {
		tc_perror_msg(tc_msg_write_error);
		failed = true;
	}
	// An applet's own failure status is kept; only a 0 is replaced.
	return failed && status == 0 ? xfunc_error_retval : status;
}

void run_current_applet_and_exit(char **argv)
{
	int argc = 0;
	while (argv[argc])
		argc++;

	xfunc_error_retval = 1;
	applet_name = current_applet->name;
	optind = 1;
	// Only a lone --help is caught; with further arguments it reaches the applet.
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		tc_show_usage();
	check_applet_privilege(current_applet);
	exit(close_stdout(current_applet->main(argc, argv)));
}

// Returns only if the name is no applet and does not begin with "toolcase"; callers then report
// the error.
void run_applet_and_exit(const char *name, char **argv)
{
	current_applet = find_applet_by_name(name);
	if (current_applet)
		run_current_applet_and_exit(argv);
	if (strncmp(name, "toolcase", 8) == 0)
		exit(multicall_main(argv));
}

static void print_help()
{
	printf("%s\n"
	       "Copyright (C) 2026 the Toolcase developers.\n"
	       "Distributed without any warranty; see the README for the terms.\n"
	       "\n"
	       "Usage: toolcase [function] [arguments]...\n"
	       "   or: [function] [arguments]...\n"
	       "\n"
	       "\tToolcase is a multi-call binary that combines many common Unix\n"
	       "\tutilities into a single executable.  Most people will create a\n"
	       "\tlink to toolcase for each function they wish to use and Toolcase\n"
	       "\twill act like whatever it was invoked as!\n"
	       "\n"
	       "Currently defined functions:\n",
	       tc_msg_full_version);

	int col = 0;
	for (const applet_entry *a = applets; a->name; a++) {
		// The tab counts as one column: "cat" then "ls" gives 4 + 4 = 8.
		if (col > 52) {
			puts(",");
			col = 0;
		}
		col += printf("%s%s", col == 0 ? "\t" : ", ", a->name);
	}
	puts("\n");
}

int multicall_main(char **argv)
{
	if (!argv[1]) {
		print_help();
		return 0;
	}
	if (strcmp(argv[1], "--help") != 0) {
		// "toolcase ls -l" becomes "ls -l", with the applet's name as argv[0].
		argv++;
		applet_name = argv[0];
		run_applet_and_exit(applet_name, argv);
		tc_error_msg_and_die("applet not found");
	}
	if (!argv[2]) {
		print_help();
		return 0;
	}
	// "toolcase --help NAME" runs as "NAME --help"
	argv[0] = argv[2];
	// Ending the vector here makes argc 2, which the --help test in run_current_applet_and_exit
	// requires.
	argv[2] = nullptr;
	applet_name = argv[0];
	run_applet_and_exit(applet_name, argv);
	tc_error_msg_and_die("applet not found");
}
