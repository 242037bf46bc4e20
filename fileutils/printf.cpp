// printf: write the arguments under the control of a format, the format
// used again as long as arguments are left.
#include "libtc.h"

#include <inttypes.h>
#include <stdlib.h>

namespace {

struct printf_state {
	char **args;
	int status;
	bool stop; // \c: no more output at all
};

// The next argument, or null once they are all used.
const char *next_arg(printf_state *st)
{
	return *st->args ? *st->args++ : nullptr;
}

// A numeric argument: a number in C notation, or a quote and the
// character after it. A text that is no number, or not all of one, is an
// error reported once, and the part that was read counts.
bool bad_number(printf_state *st, const char *arg, const char *end)
{
	if (end == arg) {
		tc_error_msg("%s: invalid number", arg);
	} else if (*end) {
		tc_error_msg("%s: not completely converted", arg);
	} else if (errno == ERANGE) {
		tc_error_msg("%s: %s", arg, strerror(ERANGE));
	} else {
		return false;
	}
	st->status = 1;
	return true;
}

// The next argument as the text of a number, or null when its value is
// already known (in *value): 0 for a missing or empty one, the code of the
// character after a leading quote.
const char *number_arg(printf_state *st, int *value)
{
	const char *arg = next_arg(st);
	*value = 0;
	if (!arg || !*arg)
		return nullptr;
	if (*arg == '\'' || *arg == '"') {
		*value = (unsigned char)arg[1];
		return nullptr;
	}
	return arg;
}

intmax_t signed_arg(printf_state *st)
{
	int known;
	const char *arg = number_arg(st, &known);
	if (!arg)
		return known;
	char *end;
	errno = 0;
	intmax_t v = strtoimax(arg, &end, 0);
	bad_number(st, arg, end);
	return v;
}

uintmax_t unsigned_arg(printf_state *st)
{
	int known;
	const char *arg = number_arg(st, &known);
	if (!arg)
		return known;
	char *end;
	errno = 0;
	// a negative number wraps, as the C conversion would
	uintmax_t v;
	const char *p = arg;
	while (*p == ' ' || *p == '\t')
		p++;
	if (*p == '-')
		v = (uintmax_t)strtoimax(arg, &end, 0);
	else
		v = strtoumax(arg, &end, 0);
	bad_number(st, arg, end);
	return v;
}

double float_arg(printf_state *st)
{
	int known;
	const char *arg = number_arg(st, &known);
	if (!arg)
		return known;
	char *end;
	errno = 0;
	double v = strtod(arg, &end);
	bad_number(st, arg, end);
	return v;
}

// One backslash escape at *p (after the backslash) into out; %b's
// arguments (in_arg) write octal as \0NNN, the format as \NNN. Returns
// false for \c, the end of all output.
bool escape(const char **p, char *out, bool in_arg)
{
	const char *q = *p;
	if (*q == 'c') {
		*p = q + 1;
		return false;
	}
	if (*q >= '0' && *q <= '7') {
		if (in_arg && *q == '0')
			q++;
		unsigned v = 0;
		for (int i = 0; i < 3 && *q >= '0' && *q <= '7'; i++)
			v = v * 8 + (unsigned)(*q++ - '0');
		*out = (char)v;
		*p = q;
		return true;
	}
	if (*q == '"') {
		*out = *q;
		*p = q + 1;
		return true;
	}
	const char *before = q;
	*out = tc_process_escape_sequence(&q);
	if (q == before) {
		// no escape: the backslash stays, the character follows as text
		*out = '\\';
		*p = q;
		return true;
	}
	*p = q;
	return true;
}

// %b: the argument with its escapes decoded, into a buffer of its own
// (it never grows: an escape is never shorter than what it stands for).
char *decode_arg(printf_state *st, const char *arg, size_t *len)
{
	char *buf = (char *)xmalloc(strlen(arg) + 1);
	char *o = buf;
	while (*arg) {
		if (*arg == '\\' && arg[1]) {
			arg++;
			if (!escape(&arg, o, true)) {
				st->stop = true;
				break;
			}
			o++;
		} else {
			*o++ = *arg++;
		}
	}
	*len = (size_t)(o - buf);
	return buf;
}

// Writes one conversion; directive is "%", the flags, width and precision (with
// "*" replaced by numbers) and the conversion character.
// The directive without its conversion character, then the length modifier
// and conversion for the C library.
const char *c_format(char *fmt, const char *directive, size_t len, const char *tail)
{
	memcpy(fmt, directive, len - 1);
	strcpy(fmt + len - 1, tail);
	return fmt;
}

void convert(printf_state *st, char *directive, size_t len)
{
	char conv = directive[len - 1];
	char fmt[80];
	switch (conv) {
	case 'd':
	case 'i': {
		intmax_t v = signed_arg(st);
		printf(c_format(fmt, directive, len, PRIdMAX), v);
		break;
	}
	case 'o':
	case 'u':
	case 'x':
	case 'X': {
		uintmax_t v = unsigned_arg(st);
		const char *m = conv == 'o' ? PRIoMAX : conv == 'u' ? PRIuMAX : conv == 'x' ? PRIxMAX : PRIXMAX;
		printf(c_format(fmt, directive, len, m), v);
		break;
	}
	case 'e':
	case 'E':
	case 'f':
	case 'F':
	case 'g':
	case 'G':
	case 'a':
	case 'A': {
		double v = float_arg(st);
		printf(directive, v);
		break;
	}
	case 'c': {
		const char *arg = next_arg(st);
		printf(directive, arg ? *arg : '\0');
		break;
	}
	case 's': {
		const char *arg = next_arg(st);
		if (len == 2)
			fputs(arg ? arg : "", stdout); // plain %s
		else
			printf(directive, arg ? arg : "");
		break;
	}
	case 'b': {
		const char *arg = next_arg(st);
		size_t n = 0;
		char *text = decode_arg(st, arg ? arg : "", &n);
		fwrite(text, 1, n, stdout); // it may hold NUL bytes
		free(text);
		break;
	}
	}
}

// One pass over the format. Returns false at the end of all output (\c,
// or a bad directive).
bool one_pass(printf_state *st, const char *f)
{
	while (*f) {
		if (*f == '\\') {
			f++;
			if (!*f) {
				putchar('\\');
				break;
			}
			char c;
			if (!escape(&f, &c, false))
				return false;
			putchar(c);
			continue;
		}
		if (*f != '%') {
			putchar(*f++);
			continue;
		}
		if (f[1] == '%') {
			putchar('%');
			f += 2;
			continue;
		}
		// %[flags][width][.precision]conversion
		const char *start = f;
		char directive[64];
		size_t n = 0;
		directive[n++] = *f++;
		while (*f && strchr("-+ #0", *f)) {
			if (n < 20)
				directive[n++] = *f;
			f++;
		}
		for (int part = 0; part < 2; part++) {
			if (part == 1) {
				if (*f != '.')
					break;
				directive[n++] = *f++;
			}
			if (*f == '*') {
				f++;
				intmax_t v = signed_arg(st);
				if (v > INT32_MAX)
					v = INT32_MAX;
				if (v < -INT32_MAX)
					v = -INT32_MAX;
				n += (size_t)snprintf(directive + n, sizeof directive - n, "%d", (int)v);
			} else {
				const char *d = f;
				while (*f >= '0' && *f <= '9')
					f++;
				// a width beyond any buffer would be no use
				if (f - d > 9)
					d = f - 9;
				memcpy(directive + n, d, (size_t)(f - d));
				n += (size_t)(f - d);
			}
		}
		// (%b takes neither flags nor width nor precision)
		if (!*f || !strchr("diouxXeEfFgGaAcsb", *f) || (*f == 'b' && n > 1)) {
			tc_error_msg("%.*s: invalid directive", (int)(f - start + (*f ? 1 : 0)), start);
			st->status = 1;
			return false;
		}
		directive[n++] = *f++;
		directive[n] = '\0';
		convert(st, directive, n);
		if (st->stop)
			return false;
	}
	return true;
}

} // namespace

// Shared with the shell's built-in printf; argv[0] is the command name.
// The status is 0, or 1 after a bad number, a bad directive or a failed
// write (each reported).
int tc_printf(char **argv)
{
	clearerr(stdout);
	char **args = argv + 1;
	if (*args && strcmp(*args, "--") == 0)
		args++;
	if (!*args) {
		tc_error_msg("missing format");
		return 2;
	}
	printf_state st;
	st.args = args + 1;
	st.status = 0;
	st.stop = false;
	const char *format = *args;
	for (;;) {
		char **before = st.args;
		if (!one_pass(&st, format))
			break;
		// again while arguments are left that the format used some of
		if (!*st.args || st.args == before)
			break;
	}
	if (fflush(stdout) != 0 || ferror(stdout)) {
		tc_perror_msg("%s", tc_msg_write_error);
		return 1;
	}
	return st.status;
}

int printf_main(int argc, char **argv)
{
	(void)argc;
	return tc_printf(argv);
}
