// The process table: one walk over /proc, reading only what the caller
// asks for from each process's stat and cmdline files.
#include "libtc.h"

procps_status *alloc_procps_scan()
{
	procps_status *sp = (procps_status *)xzalloc(sizeof(procps_status));
	sp->dir = xopendir("/proc");
	return sp;
}

void free_procps_scan(procps_status *sp)
{
	closedir(sp->dir);
	free(sp->cmd);
	free(sp);
}

// The stat line: "pid (comm) state ppid ...". The name may hold blanks
// and ") ", so it ends at the last ")"; kernel threads have names far
// longer than 15 characters, so the whole name is kept (up to the field).
static bool read_stat(procps_status *sp, char *path_end, char *path)
{
	char buf[1024];
	strcpy(path_end, "/stat");
	ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return false;
	buf[n] = '\0';

	char *close = strrchr(buf, ')');
	if (!close || close[1] != ' ')
		return false;
	*close = '\0';
	if (char *open = strchr(buf, '('))
		safe_strncpy(sp->comm, open + 1, sizeof(sp->comm));

	int tty;
	long nice;
	unsigned long long vsz_bytes, rss;
	int got = sscanf(close + 2,
			 "%c %u %u %u %d %*s %*s %*s %*s %*s %*s %lu %lu %*s %*s %*s %ld %*s %*s %*s %llu %llu ",
			 &sp->state[0], &sp->ppid, &sp->pgid, &sp->sid, &tty,
			 &sp->utime, &sp->stime, &nice, &vsz_bytes, &rss);
	if (got != 10)
		return false;
	if (tty == 0)
		strcpy(sp->tty, "?");
	else
		snprintf(sp->tty, sizeof(sp->tty), "%u,%u", ((unsigned)tty >> 8) & 0xfff,
			 ((unsigned)tty & 0xff) | (((unsigned)tty >> 12) & 0xfff00));
	sp->vsz = vsz_bytes / 1024;
	// no memory of its own and not a zombie: a kernel thread
	sp->state[1] = (sp->vsz == 0 && sp->state[0] != 'Z') ? 'W' : ' ';
	sp->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
	sp->state[3] = '\0';
	return true;
}

static void read_cmdline(procps_status *sp, char *path_end, char *path)
{
	char buf[1024];
	strcpy(path_end, "/cmdline");
	ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return;
	if (buf[n - 1] == '\n' && --n == 0)
		return;
	buf[n] = '\0';
	for (ssize_t i = 0; i < n; i++)
		if ((unsigned char)buf[i] < ' ')
			buf[i] = ' ';
	sp->cmd = xstrdup(buf);
}

procps_status *procps_scan(procps_status *sp, int flags)
{
	if (!sp)
		sp = alloc_procps_scan();

	unsigned long pid;
	for (;;) {
		struct dirent *entry = readdir(sp->dir);
		if (!entry) {
			free_procps_scan(sp);
			return nullptr;
		}
		pid = tc_strtoul(entry->d_name, nullptr, 10);
		if (errno == 0)
			break;
	}

	memset(&sp->vsz, 0, sizeof(*sp) - offsetof(procps_status, vsz));
	sp->pid = pid;
	// a process whose files vanish must not keep the previous one's command
	if (flags & SCAN_CMD) {
		free(sp->cmd);
		sp->cmd = nullptr;
	}
	if (!(flags & ~SCAN_PID))
		return sp;

	char path[sizeof("/proc/4294967295/cmdline")];
	char *path_end = path + sprintf(path, "/proc/%lu", pid);
	if (flags & SCAN_UIDGID) {
		struct stat st;
		if (stat(path, &st))
			return sp;
		sp->uid = st.st_uid;
		sp->gid = st.st_gid;
	}
	// a process that went away, or an odd stat line: what was read so far
	if ((flags & SCAN_STAT_MASK) && !read_stat(sp, path_end, path))
		return sp;
	if (flags & SCAN_CMD)
		read_cmdline(sp, path_end, path);
	return sp;
}

pid_t *find_pid_by_name(const char *name)
{
	pid_t *pids = (pid_t *)xmalloc(sizeof(pid_t));
	unsigned count = 0;
	procps_status *sp = nullptr;
	while ((sp = procps_scan(sp, SCAN_PID | SCAN_COMM))) {
		// a process whose stat file could not be read (it went away
		// during the scan) has no name, and an empty name names nothing
		if (sp->comm[0] && strncmp(sp->comm, name, 15) == 0) {
			pids = (pid_t *)xrealloc(pids, (count + 2) * sizeof(pid_t));
			pids[count++] = sp->pid;
		}
	}
	pids[count] = 0;
	return pids;
}
