// Small string and number-to-text helpers.
#include "libtc.h"
#include <ctype.h>

char *safe_strncpy(char *dst, const char *src, size_t size)
{
	if (!size)
		return dst;
	size_t len = strnlen(src, size - 1);
	memcpy(dst, src, len);
	dst[len] = '\0';
	return dst;
}

char *last_char_is(const char *s, int c)
{
	if (!s || !*s)
		return nullptr;
	s += strlen(s) - 1;
	return *s == (char)c ? (char *)s : nullptr;
}

char *skip_whitespace(const char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	return (char *)s;
}

int index_in_str_array(const char *const strings[], const char *key)
{
	for (int i = 0; strings[i]; i++)
		if (strcmp(strings[i], key) == 0)
			return i;
	return -1;
}

// The leading digits win when the buffer is too small; no terminator.
char *utoa_to_buf(unsigned n, char *buf, unsigned buflen)
{
	if (!buflen)
		return buf;
	unsigned div = 1000000000;
	while (div > 1 && n / div == 0)
		div /= 10;
	while (--buflen && div) {
		*buf++ = '0' + n / div % 10;
		div /= 10;
	}
	return buf;
}

char *itoa_to_buf(int n, char *buf, unsigned buflen)
{
	unsigned u = n;
	if (buflen && n < 0) {
		u = 0u - u;
		*buf++ = '-';
		buflen--;
	}
	return utoa_to_buf(u, buf, buflen);
}

// Room for "-2147483648" and its terminator.
static char itoa_buf[12];

char *itoa(int n)
{
	*itoa_to_buf(n, itoa_buf, sizeof(itoa_buf)) = '\0';
	return itoa_buf;
}

// *ptr points just after a backslash: an octal or \x hexadecimal byte, or
// one of the C letter escapes. Anything else yields the backslash itself
// and consumes nothing, so the caller prints the character as it is.
char tc_process_escape_sequence(const char **ptr)
{
	static const char letters[] = "abfnrtv\\";
	static const char values[] = "\a\b\f\n\r\t\v\\";
	const char *q = *ptr;
	unsigned base = 8, digits = 3, num = 0;

	if (*q == 'x') {
		q++;
		base = 16;
		digits = 2;
	}
	const char *start = q;
	while (digits--) {
		unsigned d = (unsigned char)(*q - '0');
		if (d > 9) {
			d = (unsigned char)((*q | 0x20) - 'a');
			d = d < 6 ? d + 10 : 99;
		}
		if (d >= base || num * base + d > 255)
			break;
		num = num * base + d;
		q++;
	}
	if (q == start) {
		if (base == 16)
			q--;
		const char *l = *q ? strchr(letters, *q) : nullptr;
		if (l) {
			num = values[l - letters];
			q++;
		} else {
			num = '\\';
		}
	}
	*ptr = q;
	return num;
}
