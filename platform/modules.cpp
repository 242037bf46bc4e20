// The kernel's module calls and files. These machines have no loadable
// modules: every module call answers ENOSYS and there is no /proc/modules
// or /lib/modules. Where the directory /run/kernel-modules exists (a test
// makes it, in a mount namespace of its own) and the kernel answers
// ENOSYS, a stand-in kernel takes the calls. It keeps its state in files
// of that directory, which the test writes and reads:
//   release        the release uname gives
//   symbols        the kernel's exported symbols, "ADDRESS NAME" a line (hex)
//   module.NAME    a loaded module: its address, then its symbols as above
//   modules        /proc/modules; its first words name the loaded modules
//   tainted        /proc/sys/kernel/tainted
//   lib/modules    /lib/modules
//   base           the address create_module answers (hex)
//   fail.CALL      an error name (EEXIST, ENOMEM, …) that CALL answers
//   calls          every call, a line each; the images handed over are
//                  written to image.NAME (the older interface) or image
#include "libtc.h"
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>

namespace {

const char stand_in[] = "/run/kernel-modules";

bool stand_in_active(long rc)
{
	struct stat st;
	return rc < 0 && errno == ENOSYS && stat(stand_in, &st) == 0 && S_ISDIR(st.st_mode);
}

char *state_path(const char *name)
{
	return xasprintf("%s/%s", stand_in, name);
}

char *read_state(const char *name)
{
	char *path = state_path(name);
	char *text = access(path, R_OK) == 0 ? xmalloc_open_read_close(path, nullptr) : nullptr;
	free(path);
	return text;
}

void log_call(const char *fmt, ...) TC_PRINTF(1, 2);
void log_call(const char *fmt, ...)
{
	char *path = state_path("calls");
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	free(path);
	if (fd < 0)
		return;
	va_list p;
	va_start(p, fmt);
	vdprintf(fd, fmt, p);
	va_end(p);
	close(fd);
}

void write_state(const char *name, const void *data, size_t len)
{
	char *path = state_path(name);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	free(path);
	if (fd >= 0) {
		full_write(fd, data, len);
		close(fd);
	}
}

// The error a test asks a call to fail with; 0 for none.
int planned_failure(const char *call)
{
	char *name = xasprintf("fail.%s", call);
	char *text = read_state(name);
	free(name);
	if (!text)
		return 0;
	static const struct {
		const char *name;
		int error;
	} errors[] = {{"EEXIST", EEXIST}, {"ENOMEM", ENOMEM}, {"ENOEXEC", ENOEXEC}, {"ENOENT", ENOENT},
		      {"ESRCH", ESRCH},   {"EINVAL", EINVAL}, {"EBUSY", EBUSY},     {"EFAULT", EFAULT},
		      {"EPERM", EPERM},   {"ENOSPC", ENOSPC}};
	int e = EINVAL;
	for (auto &x : errors)
		if (!strncmp(text, x.name, strlen(x.name)))
			e = x.error;
	free(text);
	return e;
}

// A symbol table in the kernel's reply form: pairs of value and name
// offset, then the names.
int symbols_reply(const char *text, void *buf, size_t bufsize, size_t *ret, bool skip_first_line)
{
	size_t count = 0, names = 0;
	const char *p = text;
	if (skip_first_line && (p = strchr(p, '\n')))
		p++;
	for (const char *q = p; q && *q;) {
		const char *nl = strchrnul(q, '\n');
		const char *blank = (const char *)memchr(q, ' ', nl - q);
		if (blank) {
			count++;
			names += nl - blank;
		}
		q = *nl ? nl + 1 : nl;
	}
	size_t need = count * 8 + names;
	if (need > bufsize) {
		*ret = need;
		errno = ENOSPC;
		return -1;
	}
	unsigned char *out = (unsigned char *)buf;
	size_t at = count * 8, i = 0;
	for (const char *q = p; q && *q;) {
		const char *nl = strchrnul(q, '\n');
		const char *blank = (const char *)memchr(q, ' ', nl - q);
		if (blank) {
			uint32_t entry[2] = {(uint32_t)strtoul(q, nullptr, 16), (uint32_t)at};
			memcpy(out + 8 * i++, entry, 8);
			memcpy(out + at, blank + 1, nl - blank - 1);
			out[at + (nl - blank - 1)] = '\0';
			at += nl - blank;
		}
		q = *nl ? nl + 1 : nl;
	}
	*ret = count;
	return 0;
}

int query_stand_in(const char *name, int which, void *buf, size_t bufsize, size_t *ret)
{
	enum { QM_MODULES = 1, QM_SYMBOLS = 4, QM_INFO = 5 };
	if (which == 0)
		return 0;
	if (which == QM_MODULES) {
		char *text = read_state("modules");
		size_t count = 0, need = 0;
		char *out = (char *)buf;
		for (char *q = text; q && *q;) {
			char *nl = strchrnul(q, '\n');
			size_t len = strcspn(q, " \n");
			if (len) {
				if (need + len + 1 <= bufsize) {
					memcpy(out + need, q, len);
					out[need + len] = '\0';
				}
				need += len + 1;
				count++;
			}
			q = *nl ? nl + 1 : nl;
		}
		free(text);
		if (need > bufsize) {
			*ret = need;
			errno = ENOSPC;
			return -1;
		}
		*ret = count;
		return 0;
	}
	char *file = name ? xasprintf("module.%s", name) : xstrdup("symbols");
	char *text = read_state(file);
	free(file);
	if (!text) {
		errno = ENOENT;
		return -1;
	}
	int rc = 0;
	if (which == QM_INFO) {
		uint32_t info[4] = {(uint32_t)strtoul(text, nullptr, 16), 0, 0, 0};
		if (bufsize < sizeof(info)) {
			*ret = sizeof(info);
			errno = ENOSPC;
			rc = -1;
		} else {
			memcpy(buf, info, sizeof(info));
			*ret = sizeof(info);
		}
	} else if (which == QM_SYMBOLS) {
		rc = symbols_reply(text, buf, bufsize, ret, name != nullptr);
	} else {
		errno = EINVAL;
		rc = -1;
	}
	free(text);
	return rc;
}

} // namespace

int tc_query_module(const char *name, int which, void *buf, size_t bufsize, size_t *ret)
{
	long rc = syscall(__NR_query_module, name, which, buf, bufsize, ret);
	if (!stand_in_active(rc))
		return (int)rc;
	return query_stand_in(name, which, buf, bufsize, ret);
}

int tc_create_module(const char *name, size_t size, uint32_t *address)
{
	long rc = syscall(__NR_create_module, name, size);
	if (!stand_in_active(rc)) {
		*address = (uint32_t)rc;
		return rc == -1 ? -1 : 0;
	}
	log_call("create_module %s %lu\n", name, (unsigned long)size);
	if (int e = planned_failure("create_module")) {
		errno = e;
		return -1;
	}
	char *base = read_state("base");
	*address = base ? (uint32_t)strtoul(base, nullptr, 16) : 0xc0010000u;
	free(base);
	return 0;
}

int tc_init_module_old(const char *name, const void *image)
{
	long rc = syscall(__NR_init_module, name, image);
	if (!stand_in_active(rc))
		return (int)rc;
	log_call("init_module %s\n", name);
	if (int e = planned_failure("init_module")) {
		errno = e;
		return -1;
	}
	// the record's image size, a big-endian word at offset 12
	const unsigned char *p = (const unsigned char *)image;
	uint32_t size = (uint32_t)p[12] << 24 | p[13] << 16 | p[14] << 8 | p[15];
	char *file = xasprintf("image.%s", name);
	write_state(file, image, size);
	free(file);
	return 0;
}

int tc_init_module(const void *image, unsigned long len, const char *params)
{
	long rc = syscall(__NR_init_module, image, len, params);
	if (!stand_in_active(rc))
		return (int)rc;
	log_call("init_module %lu %s\n", len, params);
	if (int e = planned_failure("init_module")) {
		errno = e;
		return -1;
	}
	write_state("image", image, len);
	return 0;
}

int tc_delete_module(const char *name, unsigned flags)
{
	long rc = syscall(__NR_delete_module, name, flags);
	if (!stand_in_active(rc))
		return (int)rc;
	log_call("delete_module %s 0x%x\n", name ? name : "(all)", flags);
	if (int e = planned_failure("delete_module")) {
		errno = e;
		return -1;
	}
	return 0;
}

// The stand-in's files take the place of the kernel's only where the
// kernel has none.
static bool stand_in_files()
{
	struct stat st;
	return stat(stand_in, &st) == 0 && S_ISDIR(st.st_mode) && access("/proc/modules", F_OK) != 0;
}

const char *tc_module_path(const char *path)
{
	if (!stand_in_files())
		return path;
	static const char *const names[][2] = {{"/proc/modules", "modules"},
					       {"/proc/sys/kernel/tainted", "tainted"},
					       {"/lib/modules", "lib/modules"}};
	for (auto &n : names)
		if (!strcmp(path, n[0]))
			return state_path(n[1]);
	return path;
}

void tc_kernel_release(char *buf, size_t size)
{
	struct utsname u;
	safe_strncpy(buf, uname(&u) == 0 ? u.release : "", size);
	if (!stand_in_files())
		return;
	if (char *text = read_state("release")) {
		text[strcspn(text, "\n")] = '\0';
		safe_strncpy(buf, text, size);
		free(text);
	}
}
