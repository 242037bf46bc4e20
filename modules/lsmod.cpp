// lsmod: the kernel's module list with its taint state.
#include "libtc.h"

// Prints a header line that ends in the taint state, then passes the already opened module list to
// xprint_and_close_file; an unreadable or empty taint file counts as not tainted.
int lsmod_main(int argc, char **argv)
{
	FILE *modules = xfopen(tc_module_path("/proc/modules"), "r");
	printf("Module                  Size  Used by");
	char buf[80];
	ssize_t n = open_read_close(tc_module_path("/proc/sys/kernel/tainted"), buf, sizeof(buf) - 1);
	int tainted = 0;
	if (n > 0) {
		buf[n] = '\0';
		tainted = atoi(buf);
	}
	if (tainted)
		printf("    Tainted: %c%c%c\n", (tainted & 1) ? 'P' : 'G', (tainted & 2) ? 'F' : ' ',
		       (tainted & 4) ? 'S' : ' ');
	else
		printf("    Not tainted\n");
	xprint_and_close_file(modules);
	return 0;
}
