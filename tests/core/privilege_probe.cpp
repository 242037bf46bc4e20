// Applies one privilege rule, as the dispatcher does before an applet runs,
// then prints the ids the applet would run with: "uid euid gid egid".
#include "libtc.h"

int main(int argc, char **argv)
{
	tc_errno = &errno;
	applet_name = "probe";
	real_uid = getuid();
	if (argc != 2)
		return 2;
	applet_entry row = {"probe", nullptr, (unsigned char)atoi(argv[1])};
	check_applet_privilege(&row);
	printf("%u %u %u %u\n", (unsigned)getuid(), (unsigned)geteuid(), (unsigned)getgid(), (unsigned)getegid());
	return 0;
}
