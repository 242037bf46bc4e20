// The process entry: find the applet from the name we were started under.
#include "libtc.h"

#ifdef TC_SANITIZE
// Memory that lives until exit is never freed: leak reports would be noise.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char **argv)
{
	tc_errno = &errno;
	// An empty argument vector names nothing to run.
	if (argc < 1 || !argv[0])
		tc_error_msg_and_die("applet not found");

	applet_name = argv[0];
	if (applet_name[0] == '-')
		applet_name++;
	if (const char *slash = strrchr(applet_name, '/'))
		applet_name = slash + 1;
	real_uid = getuid();

	run_applet_and_exit(applet_name, argv);
	tc_error_msg_and_die("applet not found");
}
