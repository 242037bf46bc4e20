// Children and signals: the job table in which every forked child is
// recorded, waiting for jobs, the signal dispositions of the shell and of
// its children, and the running of pending traps.
#include "shell.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>

namespace {

enum { JS_RUNNING = 0, JS_STOPPED = 1, JS_DONE = 2 };
enum { SIG_MODE_DEFAULT = 1, SIG_MODE_CATCH, SIG_MODE_IGNORE, SIG_MODE_HARD_IGNORE, SIG_MODE_RESET };

struct proc_record {
	pid_t pid;
	int status; // -1 while running
};

}

struct job {
	proc_record ps0;
	proc_record *ps;
	int stopstatus;
	unsigned short nprocs;
	unsigned char state;
	unsigned char used;
	unsigned char waited;
	unsigned char background;
	unsigned char heap_ps;
};

char *trap_text[128];
pid_t last_background_pid;
volatile int traps_pending;

static job *job_table;
static int job_count;
static char sig_mode[128];
static int jobless_children;

// ---------------------------------------------------------------------------
// Signals

void signal_caught(int signo)
{
	signal_seen[signo - 1] = 1;
	pending_signal = signo;
	traps_pending = 1;
	if (exceptions_on_signal || (signo == SIGINT && !trap_text[SIGINT])) {
		if (suppress_count) {
			interrupt_pending = 1;
			return;
		}
		handle_interrupt();
	}
}

void apply_signal_mode(int signo)
{
	int action = SIG_MODE_DEFAULT;
	if (trap_text[signo]) {
		action = *trap_text[signo] ? SIG_MODE_CATCH : SIG_MODE_IGNORE;
	} else if (subshell_level == 0) {
		switch (signo) {
		case SIGINT:
			if (iflag || dash_c_text || !sflag)
				action = SIG_MODE_CATCH;
			break;
		case SIGQUIT:
		case SIGTERM:
			if (iflag)
				action = SIG_MODE_IGNORE;
			break;
		case SIGTSTP:
		case SIGTTOU:
			if (mflag)
				action = SIG_MODE_IGNORE;
			break;
		}
	}
	char *t = &sig_mode[signo];
	if (*t == 0) {
		struct sigaction act;
		if (sigaction(signo, nullptr, &act) < 0)
			return;
		if (act.sa_handler == SIG_IGN) {
			if (mflag && (signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU))
				*t = SIG_MODE_IGNORE;
			else
				*t = SIG_MODE_HARD_IGNORE;
		} else {
			*t = SIG_MODE_RESET;
		}
	}
	if (*t == SIG_MODE_HARD_IGNORE || *t == action)
		return;
	struct sigaction act;
	memset(&act, 0, sizeof act);
	act.sa_handler = action == SIG_MODE_CATCH ? signal_caught : action == SIG_MODE_IGNORE ? SIG_IGN : SIG_DFL;
	sigfillset(&act.sa_mask);
	act.sa_flags = 0;
	*t = (char)action;
	sigaction(signo, &act, nullptr);
}

static void ignore_signal_hard(int signo)
{
	if (sig_mode[signo] != SIG_MODE_IGNORE && sig_mode[signo] != SIG_MODE_HARD_IGNORE)
		signal(signo, SIG_IGN);
	sig_mode[signo] = SIG_MODE_HARD_IGNORE;
}

// True when any trap is set: the shell must then outlive its last command.
int any_trap_set()
{
	for (char *t : trap_text)
		if (t)
			return 1;
	return 0;
}

void run_pending_traps()
{
	traps_pending = 0;
	int saved_status = last_status;
	for (int i = 1; i < 128; i++) {
		if (!signal_seen[i - 1])
			continue;
		signal_seen[i - 1] = 0;
		char *t = trap_text[i];
		if (!t || !*t)
			continue;
		char *copy = sh_strdup(t);
		int skip = run_string(copy, SKIP_EVAL);
		free(copy);
		last_status = saved_status;
		if (skip)
			throw_exception(EXC_EXIT);
	}
}

// ---------------------------------------------------------------------------
// Jobs

static void free_job(job *jp)
{
	hold_interrupts();
	if (jp->heap_ps)
		free(jp->ps);
	jp->used = 0;
	release_interrupts();
}

job *new_job(node *n, int nprocs)
{
	int i;
	for (i = 0; i < job_count; i++) {
		job *jp = &job_table[i];
		if (!jp->used)
			break;
		if (jp->state == JS_DONE && jp->waited) {
			free_job(jp);
			break;
		}
	}
	if (i == job_count) {
		hold_interrupts();
		job_table = (job *)sh_realloc(job_table, sizeof(job) * (size_t)(job_count + 4));
		memset(job_table + job_count, 0, sizeof(job) * 4);
		for (int k = 0; k < job_count; k++)
			if (!job_table[k].heap_ps)
				job_table[k].ps = &job_table[k].ps0;
		job_count += 4;
		release_interrupts();
	}
	job *jp = &job_table[i];
	memset(jp, 0, sizeof *jp);
	jp->used = 1;
	jp->state = JS_RUNNING;
	jp->heap_ps = nprocs > 1;
	jp->ps = nprocs > 1 ? (proc_record *)sh_malloc(sizeof(proc_record) * (size_t)nprocs) : &jp->ps0;
	return jp;
}

void job_record_pid(job *jp, pid_t pid)
{
	proc_record *ps = &jp->ps[jp->nprocs++];
	ps->pid = pid;
	ps->status = -1;
}

static void child_setup(job *jp, int mode)
{
	int was_main = subshell_level == 0;
	int was_interactive = iflag && was_main;
	subshell_level++;
	suppress_count = 0;
	interrupt_pending = 0;
	drop_script_input();
	for (int i = 1; i < 128; i++) {
		if (trap_text[i] && *trap_text[i]) {
			free(trap_text[i]);
			trap_text[i] = nullptr;
			apply_signal_mode(i);
		}
	}
	if (trap_text[0]) {
		free(trap_text[0]);
		trap_text[0] = nullptr;
	}
	if (mode == CHILD_BACKGROUND) {
		ignore_signal_hard(SIGINT);
		ignore_signal_hard(SIGQUIT);
		if (jp && jp->nprocs == 0) {
			close(0);
			if (open(tc_dev_null, O_RDONLY) != 0)
				sh_error("can't open %s", tc_dev_null);
		}
	}
	if (was_interactive || was_main) {
		apply_signal_mode(SIGINT);
		apply_signal_mode(SIGQUIT);
		apply_signal_mode(SIGTERM);
	}
	for (int i = 0; i < job_count; i++)
		if (job_table[i].used && &job_table[i] != jp)
			job_table[i].used = 0;
	jobless_children = 0;
}

pid_t fork_child(job *jp, node *n, int mode)
{
	flush_all();
	pid_t pid = fork();
	if (pid < 0) {
		if (jp)
			free_job(jp);
		sh_error("cannot fork");
	}
	if (pid == 0) {
		child_setup(jp, mode);
		return 0;
	}
	if (!jp) {
		jobless_children++;
		return pid;
	}
	if (mode == CHILD_BACKGROUND) {
		last_background_pid = pid;
		jp->background = 1;
	}
	job_record_pid(jp, pid);
	return pid;
}

static void update_state(job *jp)
{
	int running = 0, stopped = 0;
	for (int i = 0; i < jp->nprocs; i++) {
		int st = jp->ps[i].status;
		if (st == -1)
			running = 1;
		else if (WIFSTOPPED(st))
			stopped = 1;
	}
	jp->state = running ? JS_RUNNING : stopped ? JS_STOPPED : JS_DONE;
}

// Collects one child; returns its pid, 0 when none was ready, -1 on error.
static pid_t reap_child(int block)
{
	int status;
	pid_t pid;
	do
		pid = wait3(&status, block ? 0 : WNOHANG, nullptr);
	while (pid < 0 && errno == EINTR && !(exceptions_on_signal && pending_signal));
	if (pid <= 0)
		return pid;
	hold_interrupts();
	int found = 0;
	for (int i = 0; i < job_count && !found; i++) {
		job *jp = &job_table[i];
		if (!jp->used)
			continue;
		for (int k = 0; k < jp->nprocs; k++) {
			if (jp->ps[k].pid == pid) {
				jp->ps[k].status = status;
				update_state(jp);
				found = 1;
				break;
			}
		}
	}
	if (!found && !WIFSTOPPED(status) && jobless_children > 0)
		jobless_children--;
	release_interrupts();
	return pid;
}

static int job_status(job *jp)
{
	int st = jp->ps[jp->nprocs - 1].status;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	if (WIFSTOPPED(st))
		return 128 + WSTOPSIG(st);
	return st;
}

int await_job(job *jp)
{
	if (!jp)
		return 0;
	while (jp->state == JS_RUNNING) {
		if (reap_child(1) < 0)
			break;
	}
	if (jp->nprocs == 0) {
		free_job(jp);
		return 0;
	}
	int st = jp->ps[jp->nprocs - 1].status;
	int status = job_status(jp);
	if (st != -1 && WIFSIGNALED(st)) {
		int sig = WTERMSIG(st);
		if (sig != SIGINT && sig != SIGPIPE) {
			const char *text = strsignal(sig);
			fprintf(stderr, "%s%s\n", text ? text : "", WCOREDUMP(st) ? " (core dumped)" : "");
			fflush(stderr);
		}
	}
	free_job(jp);
	return status;
}

int wait_builtin(int argc, char **argv)
{
	exceptions_on_signal = 1;
	int status = 0;
	if (!argv[1]) {
		for (;;) {
			int running = 0;
			for (int i = 0; i < job_count; i++) {
				job *jp = &job_table[i];
				if (!jp->used)
					continue;
				if (jp->state != JS_RUNNING)
					jp->waited = 1;
				else
					running = 1;
			}
			if (!running)
				break;
			if (reap_child(1) < 0)
				break;
		}
		return 0;
	}
	status = 127;
	for (char **ap = argv + 1; *ap; ap++) {
		pid_t pid = parse_number(*ap);
		job *found = nullptr;
		for (int i = 0; i < job_count && !found; i++) {
			job *jp = &job_table[i];
			if (jp->used && jp->nprocs && jp->ps[jp->nprocs - 1].pid == pid)
				found = jp;
		}
		if (!found) {
			status = 127;
			continue;
		}
		while (found->state == JS_RUNNING)
			if (reap_child(1) < 0)
				break;
		found->waited = 1;
		status = job_status(found);
	}
	return status;
}

// A vforked child that only runs the program: nothing it does may touch
// the shell's memory, which it shares until execve.
void vfork_exec(char **argv, const char *path, int index, int *statusp)
{
	StackPosition mark;
	mark_stack(&mark);
	char **envp = select_vars(VAR_EXPORT, VAR_UNSET);
	hold_interrupts();
	flush_all();
	job *jp = new_job(nullptr, 1);
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &old);
	pid_t pid = vfork();
	if (pid == 0) {
		// Caught signals are reset by execve; the ones we ignore for
		// ourselves (an interactive shell's SIGQUIT and SIGTERM) are not.
		if (subshell_level == 0 && iflag) {
			if (sig_mode[SIGQUIT] == SIG_MODE_IGNORE)
				signal(SIGQUIT, SIG_DFL);
			if (sig_mode[SIGTERM] == SIG_MODE_IGNORE)
				signal(SIGTERM, SIG_DFL);
		}
		sigprocmask(SIG_SETMASK, &old, nullptr);
		exec_prepared(path, index, argv, envp);
	}
	sigprocmask(SIG_SETMASK, &old, nullptr);
	if (pid < 0) {
		free_job(jp);
		release_interrupts();
		sh_error("cannot fork");
	}
	job_record_pid(jp, pid);
	*statusp = await_job(jp);
	release_interrupts();
	release_to_mark(&mark);
}

int trap_builtin(int argc, char **argv)
{
	while (next_option(""))
		;
	char **ap = arg_cursor;
	if (!*ap) {
		for (int i = 0; i < 128; i++) {
			if (!trap_text[i])
				continue;
			const char *name = i == 0 ? "EXIT" : get_signame(i);
			out_str("trap -- ");
			write_quoted(trap_text[i]);
			out_fmt(" %s\n", name ? name : "?");
		}
		return 0;
	}
	const char *action = nullptr;
	if (ap[1]) {
		action = *ap++;
	}
	for (; *ap; ap++) {
		int sig;
		if (strcasecmp(*ap, "EXIT") == 0 || strcmp(*ap, "0") == 0)
			sig = 0;
		else
			sig = get_signum(*ap);
		if (sig < 0 || sig >= 128)
			sh_error("%s: bad trap", *ap);
		hold_interrupts();
		char *t = nullptr;
		if (action && !(action[0] == '-' && action[1] == '\0'))
			t = sh_strdup(action);
		free(trap_text[sig]);
		trap_text[sig] = t;
		if (sig)
			apply_signal_mode(sig);
		release_interrupts();
	}
	return 0;
}

// kill with job numbers: "%N" becomes the process group of job N, passed
// on as " -PGID" (the blank keeps kill from reading it as a signal).
int kill_builtin(int argc, char **argv)
{
	if (argv[1] && strcmp(argv[1], "-l") != 0) {
		for (int i = 1; i < argc; i++) {
			if (argv[i][0] != '%')
				continue;
			const char *num = argv[i] + 1;
			int n = all_digits(num) && strlen(num) < 6 ? atoi(num) : 0;
			if (n < 1 || n > job_count || !job_table[n - 1].used || !job_table[n - 1].nprocs)
				sh_error("No such job: %s", argv[i]);
			char *t = (char *)stack_take(16);
			snprintf(t, 16, " -%u", (unsigned)job_table[n - 1].ps[0].pid);
			argv[i] = t;
		}
	}
	const char *saved = applet_name;
	applet_name = "kill"; // the applet's messages, and never its killall form
	int status = kill_main(argc, argv);
	applet_name = saved;
	return status;
}
