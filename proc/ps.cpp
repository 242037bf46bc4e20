// ps: one line per process, cut to fit an 80-column terminal.
#include "libtc.h"

// A name (any program may set its own) goes to a terminal: control bytes
// become "?", so that none can move the cursor or split the row.
static void print_name(const char *name, int width)
{
	putchar('[');
	for (; *name && width > 0; name++, width--) {
		unsigned char c = *name;
		putchar(c < ' ' || c == 0x7f ? '?' : c);
	}
	puts("]");
}

int ps_main(int argc, char **argv)
{
	// the whole line fits in 79 columns, so it never wraps
	constexpr int line_width = 79;

	puts("  PID  Uid        VSZ Stat Command");
	procps_status *p = nullptr;
	while ((p = procps_scan(p, SCAN_PID | SCAN_UIDGID | SCAN_CMD | SCAN_STATE | SCAN_VSZ))) {
		const char *user = get_cached_username(p->uid);
		int w;
		if (p->vsz)
			w = printf("%5u %-8s %6lu %s ", p->pid, user, p->vsz, p->state);
		else
			w = printf("%5u %-8s        %s ", p->pid, user, p->state);
		int room = line_width - w;
		if (p->cmd)
			printf("%.*s\n", room > 0 ? room : 0, p->cmd);
		else
			print_name(p->comm, room - 2);
	}
	fflush_stdout_and_exit(0);
}
