// init: process 1. Sets up the console, runs /etc/inittab (or the built-in
// table), keeps the respawning entries alive, reaps orphans, and carries
// out reload, halt, power-off, reboot and restart on signals. halt,
// poweroff and reboot ask it for those (or, with -f, ask the kernel).
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <linux/serial.h>

namespace {

enum {
	SYSINIT = 0x01,
	RESPAWN = 0x02,
	ASKFIRST = 0x04,
	WAIT = 0x08,
	ONCE = 0x10,
	CTRLALTDEL = 0x20,
	SHUTDOWN = 0x40,
	RESTART = 0x80,
	// init waits for these to finish
	WAITED = SYSINIT | WAIT | CTRLALTDEL | SHUTDOWN | RESTART,
	// an entry whose action is 0 is dropped; it is freed in the main loop
	REMOVED = 0,
};

enum {
	MSG_LOG = 1,
	MSG_CONSOLE = 2,
	MSG_BOTH = 3,
};

// Linux reboot command words.
constexpr unsigned RB_CAD_SIGNAL = 0;
constexpr unsigned RB_CAD_REBOOT = 0x89ABCDEFu;
constexpr unsigned RB_HALT = 0xCDEF0123u;
constexpr unsigned RB_POWER_OFF = 0x4321FEDCu;
constexpr unsigned RB_RESTART = 0x01234567u;

// A respawning entry that starts this often within the window rests (as
// sysvinit's): a program that fails at once is not run every second.
constexpr unsigned RESPAWN_MAX = 10;
constexpr long RESPAWN_WINDOW = 120, RESPAWN_REST = 300; // seconds

struct inittab_entry {
	inittab_entry *next;
	int action;
	pid_t pid;
	// the throttle: starts since window_start; none before held_until
	unsigned starts;
	long window_start, held_until;
	char command[256];
	char terminal[32];
};

struct action_name {
	char name[11];
	unsigned char bit;
};

constexpr action_name action_names[] = {
	{"sysinit", SYSINIT}, {"respawn", RESPAWN}, {"askfirst", ASKFIRST},
	{"wait", WAIT}, {"once", ONCE}, {"ctrlaltdel", CTRLALTDEL},
	{"shutdown", SHUTDOWN}, {"restart", RESTART},
};

constexpr char inittab_path[] = "/etc/inittab";
constexpr char shell_chars[] = "~`!$^&*()=|\\{}[];\"'<>?";
constexpr char press_enter[] = "\nPlease press Enter to activate this console. ";
static_assert(sizeof(press_enter) - 1 == 46);

inittab_entry *inittab_list;
const char *log_tty = "/dev/tty5";
int log_tty_fd = -1;
volatile sig_atomic_t cont_seen;
bool started;
// The signals that do init's work. Outside their handlers they stay
// blocked, and are let through only where init sleeps or waits, so a
// handler never finds the table half changed.
sigset_t init_signals;
sigset_t open_mask;

void init_message(int where, const char *fmt, ...) TC_PRINTF(2, 3);
void init_message(int where, const char *fmt, ...)
{
	char msg[128];
	va_list ap;
	msg[0] = '\r';
	va_start(ap, fmt);
	vsnprintf(msg + 1, 126, fmt, ap);
	va_end(ap);
	size_t len = strlen(msg);
	msg[len++] = '\n';

	if (log_tty_fd < 0) {
		if (!log_tty) {
			log_tty_fd = STDERR_FILENO;
		} else {
			log_tty_fd = device_open(log_tty, O_WRONLY | O_NONBLOCK | O_NOCTTY);
			if (log_tty_fd < 0) {
				tc_error_msg("can't log to %s", log_tty);
				full_write(STDERR_FILENO, msg, len);
				return;
			}
			fcntl(log_tty_fd, F_SETFD, FD_CLOEXEC);
		}
	}
	if (where & MSG_LOG) {
		full_write(log_tty_fd, msg, len);
		if (log_tty_fd == STDERR_FILENO)
			return;
	}
	if (where & MSG_CONSOLE)
		full_write(STDERR_FILENO, msg, len);
}

void set_sane_term()
{
	struct termios tty;
	if (tcgetattr(STDIN_FILENO, &tty))
		return;
	tty.c_cc[VINTR] = 3;
	tty.c_cc[VQUIT] = 28;
	tty.c_cc[VERASE] = 127;
	tty.c_cc[VKILL] = 21;
	tty.c_cc[VEOF] = 4;
	tty.c_cc[VSTART] = 17;
	tty.c_cc[VSTOP] = 19;
	tty.c_cc[VSUSP] = 26;
	tty.c_iflag = ICRNL | IXON | IXOFF;
	tty.c_oflag = OPOST | ONLCR;
	tty.c_cflag = (tty.c_cflag & (CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD))
		      | CREAD | HUPCL | CLOCAL;
	tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	tty.c_line = 0;
	tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

void console_init()
{
	const char *console = getenv("CONSOLE");
	if (!console)
		console = getenv("console");
	if (console) {
		// blocking again once open: the console shells read from it
		int fd = device_open(console, O_RDWR | O_NOCTTY);
		if (fd >= 0) {
			dup2(fd, 0);
			dup2(fd, 1);
			dup2(fd, 2);
			for (; fd > 2; fd--)
				close(fd);
		}
	}
	struct serial_struct sr;
	const char *term = getenv("TERM");
	if (ioctl(STDIN_FILENO, TIOCGSERIAL, &sr) == 0) {
		if (!term || strcmp(term, "linux") == 0)
			xsetenv("TERM", "vt102");
		// a serial line is the console and the log at once
		log_tty = nullptr;
	} else if (!term) {
		xsetenv("TERM", "linux");
	}
}

// Runs the kernel call in a child: process 1 itself never makes it, so
// that its end (which the kernel may bring) is never init's own doing.
void kernel_reboot(unsigned word)
{
	pid_t pid = vfork();
	if (pid == 0) {
		tc_reboot(word);
		_exit(0);
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
}

void unblock_init_signals()
{
	sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

void block_init_signals()
{
	sigprocmask(SIG_BLOCK, &init_signals, nullptr);
}

void reset_child_signals()
{
	static const unsigned char sigs[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
					     SIGCONT, SIGTSTP};
	for (int sig : sigs)
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Puts the entry's terminal on 0, 1 and 2; false when it cannot be opened.
bool open_terminal(const inittab_entry *a)
{
	if (!a->terminal[0])
		return true;
	int fd = device_open(a->terminal, O_RDWR);
	if (fd < 0)
		return false;
	dup2(fd, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	if (fd > 2)
		close(fd);
	set_sane_term();
	return true;
}

void wait_for_pid(pid_t pid)
{
	while (waitpid(pid, nullptr, 0) != pid && errno != ECHILD) {
	}
}

// A child has ended: its entry, if it has one, is started again in the
// next round; an entry that left the table goes with its process.
void child_exited(pid_t pid)
{
	for (inittab_entry *a = inittab_list; a; a = a->next) {
		if (a->pid != pid)
			continue;
		a->pid = 0;
		if (!(a->action & (RESPAWN | ASKFIRST)))
			a->action = REMOVED;
		init_message(MSG_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.", a->command,
			     (int)pid);
	}
}

// Waits for an entry's process. Whatever else ends meanwhile is reaped
// too: orphans of the start-up scripts, respawning processes.
void wait_for_entry(pid_t pid)
{
	for (;;) {
		pid_t got = wait(nullptr);
		if (got == pid || (got < 0 && errno == ECHILD))
			return;
		if (got > 0)
			child_exited(got);
	}
}

long now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

// Counts a start of a respawning entry; true when the entry rests instead.
bool respawn_held(inittab_entry *a)
{
	long now = now_seconds();
	if (a->held_until) {
		if (now < a->held_until)
			return true;
		a->held_until = 0;
		a->starts = 0;
	}
	if (a->starts == 0 || now - a->window_start >= RESPAWN_WINDOW) {
		a->window_start = now;
		a->starts = 0;
	}
	if (a->starts >= RESPAWN_MAX) {
		a->held_until = now + RESPAWN_REST;
		init_message(MSG_BOTH, "process '%s' respawning too fast: disabled for %ld minutes", a->command,
			     RESPAWN_REST / 60);
		return true;
	}
	a->starts++;
	return false;
}

// In the child: split the command (or give it to the shell) and exec it.
TC_NORETURN void exec_entry(inittab_entry *a)
{
	char buf[sizeof(a->command) + 6];
	const char *argv[sizeof(a->command) / 2 + 2];
	if (strpbrk(a->command, shell_chars)) {
		snprintf(buf, sizeof(buf), "exec %s", a->command);
		argv[0] = "/bin/sh";
		argv[1] = "-c";
		argv[2] = buf;
		argv[3] = nullptr;
	} else {
		strcpy(buf, a->command);
		int n = 0;
		for (char *s = strtok(buf, " \t"); s; s = strtok(nullptr, " \t"))
			argv[n++] = s;
		argv[n] = nullptr;
		if (n == 0)
			_exit(255);
	}

	const char *prog = argv[0];
	if (prog[0] == '-') {
		// a login shell: "-/bin/sh" runs /bin/sh as "-sh"
		prog++;
		const char *base = strrchr(prog, '/');
		base = base ? base + 1 : prog;
		char *login = (char *)malloc(strlen(base) + 2);
		if (login) {
			login[0] = '-';
			strcpy(login + 1, base);
			argv[0] = login;
		} else {
			init_message(MSG_LOG, "%s", tc_msg_memory_exhausted);
			argv[0] = prog;
		}
		setsid();
		ioctl(STDIN_FILENO, TIOCSCTTY, 0);
	}

	if (a->action == ASKFIRST) {
		full_write(STDOUT_FILENO, press_enter, sizeof(press_enter) - 1);
		char c;
		while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
		}
	}

	init_message(MSG_LOG, "starting pid %d, tty '%s': '%s'", (int)getpid(), a->terminal, prog);
	execvp(prog, (char **)argv);
	init_message(MSG_BOTH, "Cannot run '%s': %s", prog, strerror(errno));
	_exit(255);
}

pid_t run_entry(inittab_entry *a)
{
	sigset_t chld, old;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &old);
	pid_t pid = fork();
	if (pid) {
		sigprocmask(SIG_SETMASK, &old, nullptr);
		if (pid < 0) {
			init_message(MSG_BOTH, "Can't fork");
			pid = 0;
		}
		return pid;
	}

	reset_child_signals();
	setsid();
	if (!open_terminal(a)) {
		init_message(MSG_BOTH, "Can't open %s: %s", a->terminal, strerror(errno));
		_exit(1);
	}

	if (a->action & WAITED) {
		pid = fork();
		if (pid < 0) {
			init_message(MSG_BOTH, "Can't fork");
			_exit(1);
		}
		if (pid > 0) {
			signal(SIGINT, SIG_IGN);
			signal(SIGTSTP, SIG_IGN);
			signal(SIGQUIT, SIG_IGN);
			signal(SIGCHLD, SIG_DFL);
			wait_for_pid(pid);
			// give the terminal up, so the next entry can take it
			if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
				pid = fork();
				if (pid == 0) {
					setsid();
					ioctl(STDIN_FILENO, TIOCSCTTY, 1);
					_exit(0);
				}
				if (pid > 0)
					wait_for_pid(pid);
			}
			_exit(0);
		}
	}
	exec_entry(a);
}

// Runs every entry of one kind. Entries are never freed here (a handler
// may run this while the main code walks the list); a dropped entry gets
// the action REMOVED and the main loop frees it.
void run_entries(int kind)
{
	for (inittab_entry *a = inittab_list; a; a = a->next) {
		if (a->action != kind)
			continue;
		if (a->terminal[0] && access(a->terminal, R_OK | W_OK)) {
			a->action = REMOVED;
		} else if (kind & WAITED) {
			pid_t pid = run_entry(a);
			// Ctrl-Alt-Del may be pressed again
			if (kind != CTRLALTDEL)
				a->action = REMOVED;
			if (pid) {
				// ctrlaltdel and shutdown run inside a handler, with
				// the signals held; from the main code let them in
				bool from_main = !(kind & (CTRLALTDEL | SHUTDOWN));
				if (from_main)
					unblock_init_signals();
				wait_for_entry(pid);
				if (from_main)
					block_init_signals();
			}
		} else if (kind & ONCE) {
			run_entry(a);
			a->action = REMOVED;
		} else if (a->pid == 0 && !respawn_held(a)) {
			a->pid = run_entry(a);
		}
	}
}

void free_removed_entries()
{
	for (inittab_entry **link = &inittab_list; *link;) {
		inittab_entry *a = *link;
		if (a->action == REMOVED) {
			*link = a->next;
			free(a);
		} else {
			link = &a->next;
		}
	}
}

void new_init_action(int action, const char *command, const char *terminal)
{
	if (action == ASKFIRST && strcmp(terminal, tc_dev_null) == 0)
		return;
	inittab_entry **link = &inittab_list;
	for (; *link; link = &(*link)->next) {
		inittab_entry *a = *link;
		if (a->action != REMOVED && strcmp(a->command, command) == 0
		    && strcmp(a->terminal, terminal) == 0) {
			a->action = action;
			return;
		}
	}
	inittab_entry *a = (inittab_entry *)xzalloc(sizeof(inittab_entry));
	a->action = action;
	safe_strncpy(a->command, command, sizeof(a->command));
	safe_strncpy(a->terminal, terminal, sizeof(a->terminal));
	*link = a;
}

// "id:runlevels:action:process"; every one of the first three fields must
// be followed by ':' and something more.
bool parse_line(const char *line)
{
	const char *runlevels = strchr(line, ':');
	if (!runlevels || !runlevels[1])
		return false;
	const char *action = strchr(++runlevels, ':');
	if (!action || !action[1])
		return false;
	const char *process = strchr(++action, ':');
	// a process of blanks only is no command either
	if (!process || !process[1 + strspn(process + 1, " \t")])
		return false;
	size_t action_len = process++ - action;

	int bit = 0;
	for (const action_name &a : action_names)
		if (strlen(a.name) == action_len && memcmp(a.name, action, action_len) == 0)
			bit = a.bit;
	if (!bit)
		return false;

	char terminal[32] = "";
	size_t id_len = runlevels - 1 - line;
	if (id_len) {
		const char *id = line;
		if (id_len >= 5 && memcmp(id, "/dev/", 5) == 0) {
			id += 5;
			id_len -= 5;
		}
		if (id_len > 26)
			id_len = 26;
		memcpy(terminal, "/dev/", 5);
		memcpy(terminal + 5, id, id_len);
		terminal[5 + id_len] = '\0';
	}
	new_init_action(bit, process, terminal);
	return true;
}

// One line, without its newline, in buf; false at the end of the file. A
// line too long for an entry, or holding a NUL, is read to its end all the
// same (so that its tail is never taken for an entry of its own) and is
// broken.
bool read_inittab_line(FILE *file, char *buf, size_t size, bool *broken)
{
	size_t n = 0;
	int c;
	*broken = false;
	while ((c = getc(file)) != EOF && c != '\n') {
		if (c == '\0' || n == size - 1)
			*broken = true;
		if (n < size - 1)
			buf[n++] = c;
	}
	buf[n] = '\0';
	return c != EOF || n > 0;
}

void parse_inittab()
{
	FILE *file = fopen(inittab_path, "r");
	if (!file) {
		new_init_action(CTRLALTDEL, "reboot", "");
		new_init_action(SHUTDOWN, "umount -a -r", "");
		new_init_action(RESTART, "init", "");
		new_init_action(ASKFIRST, tc_default_login_shell, "");
		new_init_action(ASKFIRST, tc_default_login_shell, "/dev/tty2");
		new_init_action(ASKFIRST, tc_default_login_shell, "/dev/tty3");
		new_init_action(ASKFIRST, tc_default_login_shell, "/dev/tty4");
		new_init_action(SYSINIT, "/etc/init.d/rcS", "");
		return;
	}
	char buf[256];
	bool broken;
	while (read_inittab_line(file, buf, sizeof(buf), &broken)) {
		const char *line = buf + strspn(buf, " \t");
		if (!broken && (*line == '#' || *line == '\0'))
			continue;
		if (broken || !parse_line(line))
			init_message(MSG_BOTH, "Bad inittab entry: %s", buf);
	}
	fclose(file);
}

// ---------------------------------------------------------------------------
// The transitions, run inside the signal handlers.

void shutdown_system()
{
	run_entries(SHUTDOWN);
	block_init_signals();
	init_message(MSG_BOTH, "The system is going down NOW!");
	kernel_reboot(RB_CAD_REBOOT);

	init_message(MSG_BOTH, "Sending SIG%s to all processes", "TERM");
	kill(-1, SIGTERM);
	sync();
	sleep(1);
	init_message(MSG_BOTH, "Sending SIG%s to all processes", "KILL");
	kill(-1, SIGKILL);
	sync();
	sleep(1);
}

TC_NORETURN void sleep_forever()
{
	for (;;)
		sleep(1);
}

TC_NORETURN void halt_reboot_signal(int sig)
{
	const char *what = "halt";
	unsigned word = RB_HALT;
	if (sig == SIGUSR2) {
		what = "poweroff";
		word = RB_POWER_OFF;
	} else if (sig == SIGTERM) {
		what = "reboot";
		word = RB_RESTART;
	}
	shutdown_system();
	init_message(MSG_BOTH, "Requesting system %s", what);
	sleep(2);
	kernel_reboot(word);
	sleep_forever();
}

void restart_signal(int sig)
{
	inittab_entry *a = inittab_list;
	while (a && a->action != RESTART)
		a = a->next;
	if (!a)
		return;
	shutdown_system();
	// the mask survives exec: the new init must get its signals
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	if (!open_terminal(a)) {
		init_message(MSG_BOTH, "Can't open %s: %s", a->terminal, strerror(errno));
		halt_reboot_signal(SIGUSR1);
	}
	execlp(a->command, a->command, (char *)nullptr);
	init_message(MSG_BOTH, "Cannot run '%s': %s", a->command, strerror(errno));
	sleep(2);
	kernel_reboot(RB_HALT);
	sleep_forever();
}

void reload_signal(int sig)
{
	if (!started) {
		restart_signal(sig);
		return;
	}
	init_message(MSG_LOG, "reloading /etc/inittab");
	for (inittab_entry *a = inittab_list; a; a = a->next)
		if (a->action != REMOVED)
			a->action = ONCE;
	parse_inittab();
	for (inittab_entry *a = inittab_list; a; a = a->next) {
		// a supervised process whose line went is stopped (its whole
		// process group, as its session leader started it); the entry
		// goes once the process has
		if (a->action == ONCE && a->pid) {
			kill(-a->pid, SIGTERM);
			kill(-a->pid, SIGCONT);
		}
		if ((a->action & (ONCE | SYSINIT | WAIT)) && a->pid == 0)
			a->action = REMOVED;
	}
	run_entries(RESPAWN);
}

void ctrlaltdel_signal(int sig)
{
	run_entries(CTRLALTDEL);
}

// SIGTSTP: hold still until SIGCONT. SIGSTOP is the kernel's own.
void stop_signal(int sig)
{
	int saved = errno;
	cont_seen = 0;
	sigset_t wait_mask;
	sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
	sigdelset(&wait_mask, SIGCONT);
	while (!cont_seen)
		sigsuspend(&wait_mask);
	cont_seen = 0;
	errno = saved;
}

void cont_signal(int sig)
{
	cont_seen = 1;
}

void install_handlers()
{
	struct handler {
		unsigned char sig;
		void (*fn)(int);
	};
	static const handler handlers[] = {
		{SIGHUP, reload_signal}, {SIGQUIT, restart_signal},
		{SIGUSR1, halt_reboot_signal}, {SIGUSR2, halt_reboot_signal},
		{SIGTERM, halt_reboot_signal}, {SIGINT, ctrlaltdel_signal},
		{SIGTSTP, stop_signal}, {SIGCONT, cont_signal},
	};
	sigemptyset(&init_signals);
	for (const handler &h : handlers)
		sigaddset(&init_signals, h.sig);
	sigaddset(&init_signals, SIGCHLD);

	struct sigaction sa = {};
	for (const handler &h : handlers) {
		sa.sa_handler = h.fn;
		// one transition at a time; a stop still hears SIGCONT
		sa.sa_mask = init_signals;
		sigdelset(&sa.sa_mask, SIGCHLD);
		if (h.sig == SIGTSTP)
			sigdelset(&sa.sa_mask, SIGCONT);
		sigaction(h.sig, &sa, nullptr);
	}
	sigprocmask(SIG_SETMASK, nullptr, &open_mask);
	block_init_signals();
}

} // namespace

int init_main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-q") == 0)
		return kill(1, SIGHUP) ? 255 : 0;
	if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
		tc_show_usage();
	// Set only now: a user who runs init by mistake gets the usage at
	// once, not after a month. As process 1, a fatal error waits long,
	// since init's end takes the whole system down.
	die_sleep = 30 * 24 * 60 * 60;

	install_handlers();
	kernel_reboot(RB_CAD_SIGNAL);
	console_init();
	set_sane_term();
	xchdir("/");
	setsid();

	xsetenv("HOME", "/");
	xsetenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
	xsetenv("SHELL", "/bin/sh");
	xsetenv("USER", "root");
	if (argc > 1)
		xsetenv("RUNLEVEL", argv[1]);

	init_message(MSG_LOG, "init started: %s", tc_msg_full_version);

	if (argc > 1 && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0
			 || strcmp(argv[1], "1") == 0))
		new_init_action(RESPAWN, tc_default_login_shell, "");
	else
		parse_inittab();

	// listings show "init", whatever the kernel started us as
	strncpy(argv[0], "init", strlen(argv[0]));
	for (int i = 1; i < argc; i++)
		memset(argv[i], 0, strlen(argv[i]));

	run_entries(SYSINIT);
	run_entries(WAIT);
	run_entries(ONCE);
	started = true;

	for (;;) {
		run_entries(RESPAWN);
		run_entries(ASKFIRST);
		free_removed_entries();

		unblock_init_signals();
		sleep(1);
		pid_t pid = wait(nullptr);
		block_init_signals();
		while (pid > 0) {
			child_exited(pid);
			pid = waitpid(-1, nullptr, WNOHANG);
		}
	}
}

int halt_main(int argc, char **argv)
{
	static const unsigned words[] = {RB_HALT, RB_POWER_OFF, RB_RESTART};
	static const unsigned char signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
	int which = applet_name[0] == 'h' ? 0 : applet_name[0] == 'p' ? 1 : 2;
	const char *delay;

	uint32_t flags = getopt32(argc, argv, "d:nf", &delay);
	if (flags & 1)
		sleep(xatoul(delay));
	if (!(flags & 2))
		sync();

	int rc;
	if (flags & 4) {
		rc = tc_reboot(words[which]);
	} else {
		pid_t *pids = find_pid_by_name("linuxrc");
		rc = -1;
		if (pids[0] > 0)
			rc = kill(pids[0], signals[which]);
		if (rc)
			rc = kill(1, signals[which]);
		free(pids);
	}
	if (rc) {
		tc_error_msg("no");
		return 255;
	}
	return 0;
}
