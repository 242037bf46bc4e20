// Number parsing: the checked x family, which ends the applet on bad
// input, and the quiet tc_strto* family, which reports through errno.
// Results keep the device's 32-bit range whatever the width of long, so
// that every build accepts and refuses the same numbers.
#include "libtc.h"
#include <ctype.h>

#include <type_traits>

static constexpr unsigned long long U32_MAX = 0xffffffffull;
static constexpr long long S32_MAX = 0x7fffffffll;
static constexpr long long S32_MIN = -S32_MAX - 1;

TC_NORETURN static void invalid_number(const char *str)
{
	tc_error_msg_and_die("invalid number '%s'", str);
}

unsigned long xstrtoul_range_sfx(const char *str, int base, unsigned long lower,
				 unsigned long upper, const suffix_mult *suffixes)
{
	unsigned char first = *str;
	if (first == '-' || first == '+' || isspace(first))
		invalid_number(str);

	int saved_errno = errno;
	errno = 0;
	char *end;
	unsigned long long value = strtoull(str, &end, base);
	if (errno || end == str || value > U32_MAX)
		invalid_number(str);
	errno = saved_errno;

	if (suffixes) {
		for (; suffixes->suffix; suffixes++) {
			if (strcmp(suffixes->suffix, end) != 0)
				continue;
			if (suffixes->mult && U32_MAX / suffixes->mult < value)
				goto range;
			// An empty suffix may match the end of the string: never
			// step over the terminator.
			if (*end)
				end++;
			value *= suffixes->mult;
			break;
		}
	}
	if (*end)
		invalid_number(str);
	if (value >= lower && value <= upper)
		return value;
range:
	tc_error_msg_and_die("number %s is not in %llu..%llu range", str,
			     (unsigned long long)lower, (unsigned long long)upper);
}

unsigned long xstrtoul(const char *str, int base)
{
	return xstrtoul_range_sfx(str, base, 0, U32_MAX, nullptr);
}

unsigned long xatoul_range(const char *str, unsigned long lower, unsigned long upper)
{
	return xstrtoul_range_sfx(str, 10, lower, upper, nullptr);
}

unsigned long xatoul_sfx(const char *str, const suffix_mult *suffixes)
{
	return xstrtoul_range_sfx(str, 10, 0, U32_MAX, suffixes);
}

unsigned long xatoul(const char *str)
{
	return xatoul_sfx(str, nullptr);
}

int xatoi_u(const char *str)
{
	return xatoul_range(str, 0, S32_MAX);
}

uint16_t xatou16(const char *str)
{
	return xatoul_range(str, 0, 0xffff);
}

long xstrtol_range_sfx(const char *str, int base, long lower, long upper,
		       const suffix_mult *suffixes)
{
	long long value;
	if (*str == '-')
		value = -(long long)xstrtoul_range_sfx(str + 1, base, 0, -S32_MIN, suffixes);
	else
		value = xstrtoul_range_sfx(str, base, 0, S32_MAX, suffixes);
	if (value < lower || value > upper)
		tc_error_msg_and_die("number %s is not in %lld..%lld range", str,
				     (long long)lower, (long long)upper);
	return value;
}

long xatol_range(const char *str, long lower, long upper)
{
	return xstrtol_range_sfx(str, 10, lower, upper, nullptr);
}

long xatol(const char *str)
{
	return xatol_range(str, S32_MIN, S32_MAX);
}

// The end of a quiet conversion: errno 0 for a number that fills the
// string, EINVAL for a number followed by a separator (the end pointer
// shows where), ERANGE with all bits set for no usable number.
static bool quiet_number_is_unusable(const char *str, const char *end)
{
	if (end == str || end[-1] == '-')
		return true;
	if (*end) {
		if (isalnum((unsigned char)*end) || errno)
			return true;
		errno = EINVAL;
	}
	return false;
}

// One quiet conversion held to lower..upper: a value outside is clamped,
// with errno ERANGE; where no usable number stands, `unusable` and ERANGE.
template <typename T>
static T quiet_strto(const char *str, char **endp, int base, T lower, T upper, T unusable)
{
	constexpr bool is_signed = std::is_signed_v<T>;
	if (isalnum((unsigned char)*str) || (is_signed && *str == '-')) {
		errno = 0;
		char *end;
		T value;
		if constexpr (is_signed)
			value = strtoll(str, &end, base);
		else
			value = strtoull(str, &end, base);
		if (value < lower || value > upper) {
			value = value < lower ? lower : upper;
			errno = ERANGE;
		}
		if (endp)
			*endp = end;
		if (!quiet_number_is_unusable(str, end))
			return value;
	}
	errno = ERANGE;
	return unusable;
}

unsigned long tc_strtoul(const char *str, char **endp, int base)
{
	return quiet_strto<unsigned long long>(str, endp, base, 0, U32_MAX, U32_MAX);
}

long tc_strtol(const char *str, char **endp, int base)
{
	return quiet_strto<long long>(str, endp, base, S32_MIN, S32_MAX, -1);
}
