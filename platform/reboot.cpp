// The kernel's reboot call. Inside a PID namespace other than the first,
// the kernel turns halt, power-off and restart into the end of that
// namespace's process 1, and refuses the Ctrl-Alt-Del words. There every
// word is also appended to /run/kernel-reboot.log before the call, so that
// what reached the "kernel" can be seen, and the Ctrl-Alt-Del words are
// taken here instead of failing.
#include "libtc.h"
#include <fcntl.h>
#include <sys/reboot.h>

// The inode number of the machine's own PID namespace, fixed by the kernel.
constexpr ino_t initial_pid_ns_inode = 0xEFFFFFFCu;
constexpr unsigned cad_on = 0x89ABCDEFu, cad_off = 0;

static bool in_child_pid_namespace()
{
	struct stat st;
	return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != initial_pid_ns_inode;
}

int tc_reboot(int cmd)
{
	if (!in_child_pid_namespace())
		return reboot(cmd);
	int fd = open("/run/kernel-reboot.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		char line[16];
		int n = snprintf(line, sizeof(line), "0x%08x\n", (unsigned)cmd);
		full_write(fd, line, n);
		close(fd);
	}
	if ((unsigned)cmd == cad_on || (unsigned)cmd == cad_off)
		return 0;
	return reboot(cmd);
}
