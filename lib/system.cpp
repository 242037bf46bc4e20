// Shared storage and constants, and the terminal and system helpers.
#include "libtc.h"
#include <ctype.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <time.h>

char tc_common_bufsiz1[4097];
void *ptr_to_globals;
const int const_int_1 = 1;
const char tc_str_default[] = "default";
const char tc_dev_null[] = "/dev/null";

// A dimension the terminal did not give comes from the environment; an
// unusable one falls back to the classic screen.
static unsigned terminal_dimension(unsigned value, const char *env, unsigned fallback)
{
	if (!value) {
		const char *s = getenv(env);
		if (s)
			value = atoi(s);
	}
	return value < 2 || value > 29999 ? fallback : value;
}

int get_terminal_width_height(int fd, unsigned *width, unsigned *height)
{
	struct winsize win = {};
	int err = ioctl(fd, TIOCGWINSZ, &win);
	if (height)
		*height = terminal_dimension(win.ws_row, "LINES", 24);
	if (width)
		*width = terminal_dimension(win.ws_col, "COLUMNS", 80);
	return err;
}

// Reads the whole answer line; its first non-blank character decides.
int tc_ask_confirmation()
{
	int c, answer = -1;
	while ((c = getchar()) != EOF && c != '\n')
		if (answer < 0 && !isspace(c))
			answer = c == 'y' || c == 'Y';
	return answer > 0;
}

// sleep() may end early on a signal: keep at it until the time has passed.
void tc_do_delay(int seconds)
{
	time_t start = time(nullptr);
	while (difftime(time(nullptr), start) < seconds)
		sleep(seconds);
}

// "2.4.20-xyz" gives 0x020414.
int get_linux_version_code()
{
	struct utsname name;
	if (uname(&name) < 0) {
		tc_perror_msg("cannot get system information");
		return 0;
	}
	int code = 0;
	const char *p = name.release;
	for (int shift = 16; shift >= 0; shift -= 8) {
		code += atoi(p) << shift;
		p = strchr(p, '.');
		if (!p)
			break;
		p++;
	}
	return code;
}
