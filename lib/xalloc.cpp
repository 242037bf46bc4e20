// Allocation that either succeeds or ends the applet with "memory exhausted".
// C++ allocations come here too.
#include "libtc.h"

void *malloc_or_warn(size_t size)
{
	void *ptr = malloc(size);
	// malloc may return null for a size of 0, which is no failure; xmalloc and xrealloc make the
	// same distinction.
	if (!ptr && size)
		tc_error_msg("%s", tc_msg_memory_exhausted);
	return ptr;
}

void *xmalloc(size_t size)
{
	void *ptr = malloc(size);
	if (!ptr && size)
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
	return ptr;
}

void *xzalloc(size_t size)
{
	void *ptr = xmalloc(size);
	memset(ptr, 0, size);
	return ptr;
}

// The block may move, so callers must replace their old pointer with the result. A null ptr makes
// it a plain allocation.
void *xrealloc(void *ptr, size_t size)
{
	ptr = realloc(ptr, size);
	if (!ptr && size)
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
	return ptr;
}

char *xstrdup(const char *s)
{
	if (!s)
		return nullptr;
	char *t = strdup(s);
	if (!t)
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
	return t;
}

char *xstrndup(const char *s, size_t n)
{
	// Reads at most n bytes, so s needs no terminator within them: "abcdef" with n 3 gives "abc"
	// in 4 bytes.
	size_t len = strnlen(s, n);
	char *t = (char *)xmalloc(len + 1);
	memcpy(t, s, len);
	t[len] = '\0';
	return t;
}

char *xasprintf(const char *fmt, ...)
{
	va_list p;
	char *s;
	va_start(p, fmt);
	int r = vasprintf(&s, fmt, p);
	va_end(p);
	// After a failure s holds nothing usable, so only r is tested.
	if (r < 0)
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
	return s;
}

void xsetenv(const char *name, const char *value)
{
	if (setenv(name, value, 1))
		tc_error_msg_and_die("%s", tc_msg_memory_exhausted);
}

// Global new and delete: no exceptions, so a failure ends the applet.
void *operator new(size_t size) { return xmalloc(size ? size : 1); }
// A zero size becomes 1, because new must not return null, while xmalloc lets a null through for
// size 0.
void *operator new[](size_t size) { return xmalloc(size ? size : 1); }
void operator delete(void *ptr) noexcept { free(ptr); }
void operator delete[](void *ptr) noexcept { free(ptr); }
void operator delete(void *ptr, size_t) noexcept { free(ptr); }
void operator delete[](void *ptr, size_t) noexcept { free(ptr); }
