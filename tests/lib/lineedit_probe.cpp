// Reads lines through read_line_input and reports each result:
//   lineedit_probe FLAGS PROMPT [SIZE [COMMAND_PATH]]
// prints "got:N:[text]" (text without its newline) per accepted line,
// "got:0" after Ctrl-C, and "eof:E" with errno's value at end of input.
// FLAGS "none" passes no state at all. PROBE_LOG names a file that gets the
// same reports; PROBE_COUNT bounds the number of calls; PROBE_JOIN is the
// history_join of the second call. A newline in a text is reported as
// "\n".
#include "libtc.h"

// The text with each newline as "\n" (in a buffer of its own per call).
static const char *shown(const char *text)
{
	static char out[2][8200];
	static int k;
	char *o = out[k ^= 1];
	size_t j = 0;
	for (; *text && j + 2 < sizeof(out[0]); text++) {
		if (*text == '\n') {
			o[j++] = '\\';
			o[j++] = 'n';
		} else {
			o[j++] = *text;
		}
	}
	o[j] = '\0';
	return o;
}

int main(int argc, char **argv)
{
	tc_errno = &errno;
	applet_name = "probe";
	if (argc < 3)
		return 2;
	line_input_t *st = strcmp(argv[1], "none") ? new_line_input_t(strtol(argv[1], nullptr, 0)) : nullptr;
	int size = argc > 3 ? atoi(argv[3]) : 4096;
	if (st && argc > 4)
		st->command_path = argv[4];
	char *buf = (char *)xmalloc(size > 0 ? size : 1);
	FILE *log = getenv("PROBE_LOG") ? fopen(getenv("PROBE_LOG"), "a") : nullptr;
	int count = getenv("PROBE_COUNT") ? atoi(getenv("PROBE_COUNT")) : 200;
	char report[8300];
	for (int i = 0; i < count; i++) {
		// PROBE_SIZE2: a smaller buffer from the second call on.
		if (i == 1 && getenv("PROBE_SIZE2") && atoi(getenv("PROBE_SIZE2")) <= size)
			size = atoi(getenv("PROBE_SIZE2"));
		if (st)
			st->history_join = i == 1 ? getenv("PROBE_JOIN") : nullptr;
		int n = read_line_input(argv[2], buf, size, st);
		int e = errno;
		if (n < 0) {
			snprintf(report, sizeof(report), "eof:%d\n", e);
		} else if (n == 0) {
			snprintf(report, sizeof(report), "got:0\n");
		} else {
			if (buf[n - 1] == '\n')
				buf[n - 1] = '\0';
			int l = snprintf(report, sizeof(report), "got:%d:[%s]\n", n, shown(buf));
			if (st && st->history_count && l > 0 && l < (int)sizeof(report))
				snprintf(report + l, sizeof(report) - l, "hist:%d:[%s]\n", st->history_count,
					 shown(st->history_lines[st->history_count - 1]));
		}
		fputs(report, stdout);
		fflush(stdout);
		if (log) {
			fputs(report, log);
			fflush(log);
		}
		if (n < 0)
			break;
	}
	return 0;
}
