// Children and signals: the job table in which every forked child is
// recorded, waiting for jobs, job control on a terminal (process groups,
// the foreground, stopped jobs, jobs/fg/bg), the signal dispositions of
// the shell and of its children, and the running of pending traps.
#include "shell.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>

namespace {

enum { JS_RUNNING = 0, JS_STOPPED = 1, JS_DONE = 2 };
enum { SIG_MODE_DEFAULT = 1, SIG_MODE_CATCH, SIG_MODE_IGNORE, SIG_MODE_HARD_IGNORE, SIG_MODE_RESET };
enum { JOB_SIGINT = 0x80, JOB_CONTROLLED = 0x40, JOB_WAITED = 0x20, JOB_USED = 0x10, JOB_CHANGED = 0x08 };
// And one of our own: the process array is on the heap.
enum { JOB_HEAP_PS = 0x01 };
// Where a job goes in the current-job list.
enum { CUR_DELETE, CUR_RUNNING, CUR_STOPPED };

struct proc_record {
	pid_t pid;
	int status; // -1 while running
	char *cmd;  // heap text under job control, else the shared empty string
};

}

struct job {
	proc_record ps0;
	proc_record *ps;
	int stopstatus;
	unsigned short nprocs;
	unsigned char state;
	unsigned char flags;
	job *prev_job;
};

char *trap_text[128];
// One past the highest signal that has ever had a trap: a forked child
// clears the table up to there and leaves the rest of it unread, so that
// its pages are not mapped in every child.
static int trap_limit;
pid_t last_background_pid;
volatile int traps_pending;
int job_control_on;
int stopped_warning;

static job *job_table;
static int job_count;
static job *current_job;
static char sig_mode[128];
static int jobless_children;
static int tty_fd = -1;
static pid_t original_pgrp;
static char empty_text[1];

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
	for (int i = 0; i < trap_limit; i++)
		if (trap_text[i])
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
		// an action that set -e ended ends the shell with its status
		if (skip)
			throw_exception(EXC_EXIT);
		last_status = saved_status;
	}
}

// ---------------------------------------------------------------------------
// Command texts: a command tree printed back as the user would type it, for
// `jobs`, `fg` and `bg`, in a buffer that grows as needed.

namespace {

struct text_out {
	char *buf;
	size_t len, size;
};

void text_put(text_out *t, const char *s)
{
	size_t n = strlen(s);
	if (t->len + n + 1 > t->size) {
		t->size = (t->len + n + 1) * 2;
		t->buf = (char *)sh_realloc(t->buf, t->size);
	}
	memcpy(t->buf + t->len, s, n);
	t->len += n;
}

void text_char(text_out *t, char c)
{
	char s[2] = {c, '\0'};
	text_put(t, s);
}

// A word as the parser stored it: quotes come back as double quotes,
// expansions as their source form ($(...) for command substitutions).
void text_word(text_out *t, const char *p)
{
	static const char *const var_ops[] = {"", "", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
	int subtype = 0;
	int quoted = 0;
	for (char c; (c = *p++) != '\0';) {
		switch (c) {
		case MARK_ESCAPE:
			if (*p)
				text_char(t, *p++);
			break;
		case MARK_VAR:
			subtype = (unsigned char)*p++;
			text_put(t, (subtype & VS_TYPE) == VS_LENGTH ? "${#" : "${");
			break;
		case MARK_END_VAR:
			text_char(t, '}');
			break;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			text_put(t, "$(...)");
			break;
		case MARK_ARITH:
			text_put(t, "$((");
			if (*p)
				p++; // the quoting byte
			break;
		case MARK_END_ARITH:
			text_put(t, "))");
			break;
		case MARK_QUOTE:
			quoted ^= 1;
			text_char(t, '"');
			break;
		case '=':
			if (subtype) {
				int type = subtype & VS_TYPE;
				if (subtype & VS_NUL)
					text_char(t, ':');
				text_put(t, var_ops[type <= VS_LENGTH ? type : 0]);
				// A plain ${name} has no end mark: close it here.
				if (type == VS_NORMAL)
					text_char(t, '}');
				subtype = 0;
				break;
			}
			text_char(t, c);
			break;
		default:
			text_char(t, c);
		}
	}
	if (quoted)
		text_char(t, '"');
}

void text_words(text_out *t, node *w, const char *sep)
{
	for (; w; w = w->word.next) {
		text_word(t, w->word.text);
		if (w->word.next)
			text_put(t, sep);
	}
}

void text_redirs(text_out *t, node *r)
{
	for (; r; r = r->file.next) {
		const char *op = ">";
		int deffd = 1;
		switch (r->type) {
		case NODE_APPEND: op = ">>"; break;
		case NODE_CLOBBER: op = ">|"; break;
		case NODE_TOFD: op = ">&"; break;
		case NODE_FROM: op = "<"; deffd = 0; break;
		case NODE_FROMFD: op = "<&"; deffd = 0; break;
		case NODE_FROMTO: op = "<>"; deffd = 0; break;
		case NODE_HERE:
		case NODE_XHERE: op = "<<..."; deffd = 0; break;
		}
		(void)deffd;
		text_char(t, ' ');
		text_char(t, (char)('0' + r->file.fd % 10));
		text_put(t, op);
		if (r->type == NODE_HERE || r->type == NODE_XHERE)
			continue;
		if ((r->type == NODE_TOFD || r->type == NODE_FROMFD) && !r->file.target) {
			if (r->file.dupfd < 0)
				text_char(t, '-');
			else
				text_char(t, (char)('0' + r->file.dupfd % 10));
		} else if (r->file.target) {
			text_word(t, r->file.target->word.text);
		}
	}
}

void text_node(text_out *t, node *n)
{
	if (!n)
		return;
	check_stack();
	switch (n->type) {
	case NODE_SEQ:
	case NODE_AND:
	case NODE_OR:
		text_node(t, n->bin.ch1);
		text_put(t, n->type == NODE_SEQ ? "; " : n->type == NODE_AND ? " && " : " || ");
		text_node(t, n->bin.ch2);
		break;
	case NODE_PIPE:
		for (node_list *lp = n->pipe.cmdlist; lp; lp = lp->next) {
			text_node(t, lp->n);
			if (lp->next)
				text_put(t, " | ");
		}
		break;
	case NODE_NOT:
		text_put(t, "!");
		text_node(t, n->nnot.com);
		break;
	case NODE_SUBSHELL:
		text_char(t, '(');
		text_node(t, n->redir.n);
		text_char(t, ')');
		break;
	case NODE_REDIR:
	case NODE_BACKGROUND:
		// the redirections of a compound command are not shown
		text_node(t, n->redir.n);
		break;
	case NODE_IF:
		text_put(t, "if ");
		text_node(t, n->nif.test);
		text_put(t, "; then ");
		text_node(t, n->nif.ifpart);
		if (n->nif.elsepart) {
			text_put(t, "; else ");
			text_node(t, n->nif.elsepart);
		}
		text_put(t, "; fi");
		break;
	case NODE_WHILE:
	case NODE_UNTIL:
		text_put(t, n->type == NODE_WHILE ? "while " : "until ");
		text_node(t, n->bin.ch1);
		text_put(t, "; do ");
		text_node(t, n->bin.ch2);
		text_put(t, "; done");
		break;
	case NODE_FOR:
		text_put(t, "for ");
		text_put(t, n->nfor.var);
		text_put(t, " in ");
		text_words(t, n->nfor.args, " ");
		text_put(t, "; do ");
		text_node(t, n->nfor.body);
		text_put(t, "; done");
		break;
	case NODE_CASE:
		text_put(t, "case ");
		text_word(t, n->ncase.expr->word.text);
		text_put(t, " in ");
		for (node *cp = n->ncase.cases; cp; cp = cp->item.next) {
			if (cp->item.pattern)
				text_word(t, cp->item.pattern->word.text);
			text_put(t, ") ");
			text_node(t, cp->item.body);
			text_put(t, ";; ");
		}
		text_put(t, "esac");
		break;
	case NODE_FUNCDEF:
		text_put(t, n->func.name);
		text_put(t, "() { ... }");
		break;
	case NODE_COMMAND: {
		// (the assignments are not shown)
		int first = 1;
		for (node *w = n->cmd.args; w; w = w->word.next, first = 0) {
			if (!first)
				text_char(t, ' ');
			text_word(t, w->word.text);
		}
		text_redirs(t, n->cmd.redirect);
		break;
	}
	}
}

}

char *tree_text(node *n)
{
	hold_interrupts();
	text_out t;
	t.size = 64;
	t.len = 0;
	t.buf = (char *)sh_malloc(t.size);
	text_node(&t, n);
	t.buf[t.len] = '\0';
	// A command with only redirections starts with the blank before them.
	size_t skip = strspn(t.buf, " ");
	if (skip)
		memmove(t.buf, t.buf + skip, t.len + 1 - skip);
	release_interrupts();
	return t.buf;
}

// ---------------------------------------------------------------------------
// Jobs

// Moves jp within the current-job list: out of it, to the head, or after
// every stopped job.
static void set_current(job *jp, int where)
{
	job **pp = &current_job;
	while (*pp && *pp != jp)
		pp = &(*pp)->prev_job;
	if (*pp)
		*pp = jp->prev_job;
	if (where == CUR_DELETE)
		return;
	pp = &current_job;
	if (where == CUR_RUNNING)
		while (*pp && (*pp)->state == JS_STOPPED)
			pp = &(*pp)->prev_job;
	jp->prev_job = *pp;
	*pp = jp;
}

void free_job(job *jp)
{
	hold_interrupts();
	for (int i = 0; i < jp->nprocs; i++)
		if (jp->ps[i].cmd != empty_text)
			free(jp->ps[i].cmd);
	if (jp->flags & JOB_HEAP_PS)
		free(jp->ps);
	jp->flags = 0;
	set_current(jp, CUR_DELETE);
	release_interrupts();
}

static int job_number(const job *jp)
{
	return (int)(jp - job_table) + 1;
}

static job *grow_job_table()
{
	hold_interrupts();
	// Links and embedded process records point into the table: keep them
	// as indices across the move.
	int cur = current_job ? (int)(current_job - job_table) : -1;
	for (int k = 0; k < job_count; k++) {
		job *jp = &job_table[k];
		jp->prev_job = (job *)(intptr_t)(jp->prev_job ? jp->prev_job - job_table : -1);
	}
	job_table = (job *)sh_realloc(job_table, sizeof(job) * (size_t)(job_count + 4));
	memset(job_table + job_count, 0, sizeof(job) * 4);
	for (int k = 0; k < job_count; k++) {
		job *jp = &job_table[k];
		intptr_t prev = (intptr_t)jp->prev_job;
		jp->prev_job = prev < 0 ? nullptr : &job_table[prev];
		if (!(jp->flags & JOB_HEAP_PS))
			jp->ps = &jp->ps0;
	}
	current_job = cur < 0 ? nullptr : &job_table[cur];
	job *jp = &job_table[job_count];
	job_count += 4;
	release_interrupts();
	return jp;
}

job *new_job(node *n, int nprocs)
{
	job *jp = nullptr;
	for (int i = 0; i < job_count; i++) {
		job *j = &job_table[i];
		if (!(j->flags & JOB_USED)) {
			jp = j;
			break;
		}
		if (j->state == JS_DONE && (j->flags & JOB_WAITED) && !job_control_on) {
			free_job(j);
			jp = j;
			break;
		}
	}
	if (!jp)
		jp = grow_job_table();
	hold_interrupts();
	memset(jp, 0, sizeof *jp);
	jp->flags = JOB_USED | (job_control_on ? JOB_CONTROLLED : 0);
	jp->state = JS_RUNNING;
	if (nprocs > 1) {
		jp->ps = (proc_record *)sh_malloc(sizeof(proc_record) * (size_t)nprocs);
		jp->flags |= JOB_HEAP_PS;
	} else {
		jp->ps = &jp->ps0;
	}
	jp->prev_job = current_job;
	current_job = jp;
	release_interrupts();
	return jp;
}

static void job_record_pid(job *jp, pid_t pid, node *n)
{
	proc_record *ps = &jp->ps[jp->nprocs++];
	ps->pid = pid;
	ps->status = -1;
	ps->cmd = empty_text;
	if (job_control_on && n)
		ps->cmd = tree_text(n);
}

// Gives the terminal to a process group; a failure is an error.
static void give_terminal(pid_t pgrp)
{
	if (tcsetpgrp(tty_fd, pgrp) < 0)
		sh_error("cannot set tty process group (%s)", strerror(errno));
}

// The signal mask from before a fork: fork_child blocks every signal
// across it, so that a signal sent to the child the moment it exists (as
// `cmd & kill $!` does) stays pending until the child has set its own
// dispositions, instead of being lost to one the shell ignores.
static sigset_t mask_before_fork;

static void child_setup(job *jp, int mode)
{
	int was_main = subshell_level == 0;
	int was_interactive = iflag && was_main;
	int controlled = job_control_on && was_main && mode != CHILD_NO_JOB && jp && (jp->flags & JOB_CONTROLLED);
	subshell_level++;
	output_to_waiter = 0;
	job_control_on = 0;
	// Every fork site holds interrupts once and its child releases them
	// once: start from that one hold, however deep the parent's were.
	suppress_count = 1;
	interrupt_pending = 0;
	drop_script_input();
	for (int i = 1; i < trap_limit; i++) {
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
	if (controlled) {
		pid_t pgrp = jp->nprocs ? jp->ps[0].pid : getpid();
		setpgid(0, pgrp); // the parent does the same; one may fail
		if (mode == CHILD_FOREGROUND)
			give_terminal(pgrp);
		apply_signal_mode(SIGTSTP);
		apply_signal_mode(SIGTTOU);
	} else if (mode == CHILD_BACKGROUND) {
		ignore_signal_hard(SIGINT);
		ignore_signal_hard(SIGQUIT);
	}
	if (was_interactive || was_main) {
		apply_signal_mode(SIGINT);
		apply_signal_mode(SIGQUIT);
		apply_signal_mode(SIGTERM);
	}
	sigprocmask(SIG_SETMASK, &mask_before_fork, nullptr);
	if (!controlled && mode == CHILD_BACKGROUND && jp && jp->nprocs == 0) {
		close(0);
		if (open(tc_dev_null, O_RDONLY) != 0)
			sh_error("can't open %s", tc_dev_null);
	}
	for (int i = 0; i < job_count; i++)
		if (job_table[i].flags & JOB_USED)
			free_job(&job_table[i]);
	current_job = nullptr;
	jobless_children = 0;
}

static pid_t reap_child(int block, job *waited_for);

pid_t fork_child(job *jp, node *n, int mode)
{
	flush_all();
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &mask_before_fork);
	pid_t pid = fork();
	if (pid != 0)
		sigprocmask(SIG_SETMASK, &mask_before_fork, nullptr);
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
		while (jobless_children > 0 && reap_child(0, nullptr) > 0)
			;
		jobless_children++;
		return pid;
	}
	if (mode != CHILD_NO_JOB && (jp->flags & JOB_CONTROLLED))
		setpgid(pid, jp->nprocs ? jp->ps[0].pid : pid);
	if (mode == CHILD_BACKGROUND) {
		last_background_pid = pid;
		hold_interrupts();
		set_current(jp, CUR_RUNNING);
		release_interrupts();
	}
	job_record_pid(jp, pid, n);
	return pid;
}

// The text of a status: the signal's description (plus " (core dumped)"),
// or "Done"/"Done(N)" for an exit. In signals-only mode nothing for an
// exit, SIGINT, SIGPIPE or a stop. Returns the length.
static int status_text(char *buf, int status, int signals_only)
{
	buf[0] = '\0';
	if (WIFEXITED(status)) {
		if (signals_only)
			return 0;
		int code = WEXITSTATUS(status);
		return snprintf(buf, 16, code ? "Done(%d)" : "Done", code);
	}
	int sig = WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status);
	if (signals_only && (sig == SIGINT || sig == SIGPIPE || WIFSTOPPED(status)))
		return 0;
	const char *text = strsignal(sig);
	int len = snprintf(buf, 33, "%s", text ? text : "");
	if (len > 32)
		len = 32;
	if (WCOREDUMP(status))
		len += snprintf(buf + len, 16, " (core dumped)");
	return len;
}

// Collects one child status; returns its pid, 0 when none was ready
// (without blocking) and -1 on error.
static pid_t reap_child(int block, job *waited_for)
{
	int status;
	pid_t pid;
	int options = (job_control_on ? WUNTRACED : 0) | (block ? 0 : WNOHANG);
	if (exceptions_on_signal) {
		// A signal may end `wait` at any moment. Find a child without
		// collecting it, then collect it with interrupts held: a status
		// lost to the unwinding would leave its job running for good.
		siginfo_t info;
		info.si_pid = 0;
		int look = WEXITED | WNOWAIT | (job_control_on ? WSTOPPED : 0) | (block ? 0 : WNOHANG);
		while (waitid(P_ALL, 0, &info, look) < 0)
			if (errno != EINTR || pending_signal)
				return -1;
		if (!info.si_pid)
			return 0;
		hold_interrupts();
		pid = wait4(info.si_pid, &status, options | WNOHANG, nullptr);
		if (pid <= 0) {
			release_interrupts();
			return pid;
		}
	} else {
		do
			pid = wait3(&status, options, nullptr);
		while (pid < 0 && errno == EINTR);
		if (pid <= 0)
			return pid;
		hold_interrupts();
	}
	job *found = nullptr;
	int state = JS_DONE;
	for (job *jp = current_job; jp && !found; jp = jp->prev_job) {
		if (jp->state == JS_DONE)
			continue;
		state = JS_DONE;
		for (int k = 0; k < jp->nprocs; k++) {
			proc_record *ps = &jp->ps[k];
			if (ps->pid == pid) {
				ps->status = status;
				found = jp;
			}
			if (ps->status == -1)
				state = JS_RUNNING;
			if (state == JS_RUNNING)
				continue;
			if (WIFSTOPPED(ps->status)) {
				jp->stopstatus = ps->status;
				state = JS_STOPPED;
			}
		}
	}
	if (found) {
		if (state != JS_RUNNING)
			found->flags |= JOB_CHANGED;
		if (found->state != state) {
			found->state = (unsigned char)state;
			if (state == JS_STOPPED)
				set_current(found, CUR_STOPPED);
		}
	} else if (!WIFSTOPPED(status) && jobless_children > 0) {
		jobless_children--;
	}
	release_interrupts();
	if (found && found == waited_for) {
		char buf[64];
		int len = status_text(buf, status, 1);
		if (len) {
			buf[len] = '\n';
			full_write(2, buf, (size_t)len + 1);
		}
	}
	return pid;
}

static int job_status(job *jp)
{
	int st = jp->ps[jp->nprocs - 1].status;
	if (st == -1)
		return 127; // lost: nothing left to collect
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSTOPPED(st))
		return 128 + WSTOPSIG(st);
	if (WTERMSIG(st) == SIGINT)
		jp->flags |= JOB_SIGINT;
	return 128 + WTERMSIG(st);
}

int await_job(job *jp)
{
	if (!jp)
		return 0;
	while (jp->state == JS_RUNNING) {
		if (reap_child(1, jp) < 0)
			break;
	}
	if (jp->nprocs == 0) {
		free_job(jp);
		return 0;
	}
	int status = job_status(jp);
	int flags = jp->flags;
	if ((flags & JOB_CONTROLLED) && job_control_on)
		give_terminal(shell_pid);
	if (jp->state == JS_DONE || !job_control_on)
		free_job(jp);
	// The interrupt went to the job's group, not to us: act as if we had
	// been interrupted too, so that the rest of the line is dropped.
	if ((flags & JOB_CONTROLLED) && (flags & JOB_SIGINT))
		raise(SIGINT);
	return status;
}

// ---------------------------------------------------------------------------
// Job control

void switch_job_control(int on)
{
	if (on == job_control_on || subshell_level)
		return;
	if (on) {
		int fd = open("/dev/tty", O_RDWR);
		if (fd < 0) {
			for (fd = 2; fd >= 0 && !isatty(fd); fd--)
				;
		}
		int moved = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
		if (fd > 2)
			close(fd);
		pid_t pgrp = -1;
		if (moved >= 0) {
			// While we are in the background, stop until someone
			// puts us into the foreground. An ignored SIGTTIN would
			// never stop us: then there is no waiting for the terminal.
			struct sigaction act;
			sigaction(SIGTTIN, nullptr, &act);
			for (;;) {
				pgrp = tcgetpgrp(moved);
				if (pgrp < 0 || pgrp == getpgrp())
					break;
				if (act.sa_handler == SIG_IGN) {
					pgrp = -1;
					break;
				}
				killpg(0, SIGTTIN);
			}
		}
		if (pgrp < 0) {
			sh_warning("can't access tty; job control turned off");
			mflag = 0;
			if (moved >= 0)
				close(moved);
			return;
		}
		tty_fd = moved;
		original_pgrp = pgrp;
		job_control_on = 1;
		apply_signal_mode(SIGTSTP);
		apply_signal_mode(SIGTTOU);
		apply_signal_mode(SIGTTIN);
		setpgid(0, shell_pid);
		give_terminal(shell_pid);
	} else {
		tcsetpgrp(tty_fd, original_pgrp);
		setpgid(0, original_pgrp);
		job_control_on = 0;
		apply_signal_mode(SIGTSTP);
		apply_signal_mode(SIGTTOU);
		apply_signal_mode(SIGTTIN);
		close(tty_fd);
		tty_fd = -1;
	}
}

int warn_stopped_jobs()
{
	if (stopped_warning || !current_job || current_job->state != JS_STOPPED)
		return 0;
	full_write(2, "You have stopped jobs.\n", 23);
	stopped_warning = 2;
	return 1;
}

static void print_pipe_rest(FILE *out, job *jp)
{
	for (int i = 1; i < jp->nprocs; i++)
		fprintf(out, " | %s", jp->ps[i].cmd);
	fputc('\n', out);
}

enum { SHOW_PID = 1, SHOW_PGID = 2, SHOW_CHANGED = 4 };

static void show_job(FILE *out, job *jp, int mode)
{
	proc_record *ps = jp->ps;
	if (mode & SHOW_PGID) {
		fprintf(out, "%d\n", (int)ps->pid);
		return;
	}
	char line[80];
	int col = snprintf(line, 16, "[%d]   ", job_number(jp));
	int indent = col;
	if (jp == current_job)
		line[col - 2] = '+';
	else if (current_job && jp == current_job->prev_job)
		line[col - 2] = '-';
	if (mode & SHOW_PID)
		col += snprintf(line + col, 16, "%d ", (int)ps->pid);
	if (jp->state == JS_RUNNING) {
		col += snprintf(line + col, 16, "Running");
	} else {
		int st = jp->state == JS_STOPPED ? jp->stopstatus : ps[jp->nprocs - 1].status;
		col += status_text(line + col, st, 0);
	}
	fprintf(out, "%s%*c%s", line, 33 - col >= 0 ? 33 - col : 0, ' ', ps->cmd);
	if (!(mode & SHOW_PID)) {
		print_pipe_rest(out, jp);
	} else {
		for (int i = 1; i < jp->nprocs; i++) {
			col = snprintf(line, sizeof line, " |\n%*c%d ", indent, ' ', (int)ps[i].pid) - 3;
			fprintf(out, "%s%*c%s", line, 33 - col >= 0 ? 33 - col : 0, ' ', ps[i].cmd);
		}
		fputc('\n', out);
	}
	jp->flags &= (unsigned char)~JOB_CHANGED;
	if (jp->state == JS_DONE)
		free_job(jp);
}

static void show_jobs(FILE *out, int mode)
{
	while (reap_child(0, nullptr) > 0)
		;
	for (job *jp = current_job, *next; jp; jp = next) {
		next = jp->prev_job;
		if (!(mode & SHOW_CHANGED) || (jp->flags & JOB_CHANGED))
			show_job(out, jp, mode);
	}
}

void report_changed_jobs()
{
	hold_interrupts();
	show_jobs(stderr, SHOW_CHANGED);
	fflush(stderr);
	release_interrupts();
}

static int all_digits_short(const char *s)
{
	return all_digits(s) && strlen(s) < 9;
}

job *resolve_job_spec(const char *text, int require_control)
{
	const char *msg = "No such job: %s";
	job *jp = current_job;
	const char *p = text;
	if (!p)
		goto current;
	if (*p != '%')
		goto fail;
	p++;
	if (!*p)
		goto current;
	if (!p[1] && (*p == '%' || *p == '+')) {
	current:
		msg = "No current job";
		if (!jp)
			goto fail;
		goto found;
	}
	if (!p[1] && *p == '-') {
		msg = "No previous job";
		jp = jp ? jp->prev_job : nullptr;
		if (!jp)
			goto fail;
		goto found;
	}
	if (all_digits_short(p)) {
		int num = atoi(p);
		if (num > 0 && num <= job_count) {
			jp = &job_table[num - 1];
			if (jp->flags & JOB_USED)
				goto found;
			goto fail;
		}
	}
	{
		int contains = *p == '?';
		if (contains)
			p++;
		size_t plen = strlen(p);
		job *match = nullptr;
		for (; jp; jp = jp->prev_job) {
			const char *cmd = jp->nprocs ? jp->ps[0].cmd : "";
			if (contains ? strstr(cmd, p) != nullptr : strncmp(cmd, p, plen) == 0) {
				if (match) {
					msg = "%s: ambiguous";
					goto fail;
				}
				match = jp;
			}
		}
		if (!match)
			goto fail;
		jp = match;
	}
found:
	if (require_control && !(jp->flags & JOB_CONTROLLED)) {
		msg = "job %s not created under job control";
		goto fail;
	}
	return jp;
fail:
	sh_error(msg, text ? text : "%%"); // no text: the current job
}

int jobs_builtin(int argc, char **argv)
{
	int mode = 0;
	for (int c; (c = next_option("lp")) != 0;)
		mode = c == 'l' ? SHOW_PID : SHOW_PGID;
	char **ap = arg_cursor;
	hold_interrupts();
	if (!*ap)
		show_jobs(stdout, mode);
	for (; *ap; ap++)
		show_job(stdout, resolve_job_spec(*ap, 0), mode);
	release_interrupts();
	return 0;
}

// fg and bg: continue jobs, in the foreground (waiting for the job) or in
// the background.
int fg_builtin(int argc, char **argv)
{
	int fore = argv[0][0] == 'f';
	while (next_option(""))
		;
	char **ap = arg_cursor;
	int status = 0;
	do {
		job *jp = resolve_job_spec(*ap, 1);
		if (!fore) {
			hold_interrupts();
			set_current(jp, CUR_RUNNING);
			release_interrupts();
			out_fmt("[%d] ", job_number(jp));
		}
		out_str(jp->ps[0].cmd);
		hold_interrupts();
		print_pipe_rest(stdout, jp);
		fflush(stdout);
		release_interrupts();
		// Held until the terminal is ours again: an interrupt unwinding
		// from here would leave the shell reading from the background.
		hold_interrupts();
		if (jp->state != JS_DONE) {
			pid_t pgrp = jp->ps[0].pid;
			if (fore)
				give_terminal(pgrp);
			jp->state = JS_RUNNING;
			killpg(pgrp, SIGCONT);
			for (int i = 0; i < jp->nprocs; i++)
				if (WIFSTOPPED(jp->ps[i].status))
					jp->ps[i].status = -1;
		}
		status = fore ? await_job(jp) : 0;
		release_interrupts();
	} while (*ap && *++ap);
	return status;
}

int wait_builtin(int argc, char **argv)
{
	exceptions_on_signal = 1;
	// A trap that is already waiting to run ends the wait at once.
	for (int i = 1; traps_pending && i < 128; i++) {
		if (signal_seen[i - 1] && trap_text[i] && *trap_text[i]) {
			pending_signal = i;
			throw_exception(EXC_SIGNAL);
		}
	}
	while (next_option(""))
		;
	char **ap = arg_cursor;
	if (!*ap) {
		for (;;) {
			int running = 0;
			for (job *jp = current_job; jp; jp = jp->prev_job) {
				if (jp->state != JS_RUNNING)
					jp->flags |= JOB_WAITED;
				else
					running = 1;
			}
			if (!running)
				break;
			if (reap_child(1, nullptr) < 0)
				break;
		}
		return 0;
	}
	int status = 127;
	for (; *ap; ap++) {
		job *found = nullptr;
		if (**ap == '%') {
			found = resolve_job_spec(*ap, 0);
		} else {
			pid_t pid = parse_number(*ap);
			for (job *jp = current_job; jp && !found; jp = jp->prev_job)
				if (jp->nprocs && jp->ps[jp->nprocs - 1].pid == pid)
					found = jp;
			if (!found)
				continue;
		}
		while (found->state == JS_RUNNING)
			if (reap_child(1, found) < 0)
				break;
		found->flags |= JOB_WAITED;
		status = found->nprocs ? job_status(found) : 0;
	}
	return status;
}

// A vforked child that only runs the program: nothing it does may touch
// the shell's memory, which it shares until execve.
void vfork_exec(node *n, char **argv, const char *path, int index, int *statusp)
{
	StackPosition mark;
	mark_stack(&mark);
	char **envp = select_vars(VAR_EXPORT, VAR_UNSET);
	hold_interrupts();
	flush_all();
	job *jp = new_job(n, 1);
	int controlled = jp->flags & JOB_CONTROLLED;
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &old);
	pid_t pid = vfork();
	if (pid == 0) {
		if (controlled) {
			// A group of its own that owns the terminal; SIGTTOU is
			// still ignored here, so taking the terminal cannot stop us.
			setpgid(0, 0);
			tcsetpgrp(tty_fd, getpid());
		}
		// Caught signals are reset by execve; the ones we ignore only
		// for ourselves (an interactive shell's SIGQUIT and SIGTERM, and
		// for a job of its own SIGTSTP and SIGTTOU) are not. Those a
		// trap ignores, or that were ignored when we started, stay so.
		static constexpr unsigned char own_ignored[] = {SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU};
		for (int i = 0; i < (controlled ? 4 : 2); i++) {
			int sig = own_ignored[i];
			if (sig_mode[sig] == SIG_MODE_IGNORE && !trap_text[sig])
				signal(sig, SIG_DFL);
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
	if (controlled)
		setpgid(pid, pid);
	job_record_pid(jp, pid, n);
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
		if (sig >= trap_limit)
			trap_limit = sig + 1;
		if (sig)
			apply_signal_mode(sig);
		release_interrupts();
	}
	return 0;
}

// kill with job specifications: each becomes the process group of the
// job, passed on as " -PGID" (the blank keeps kill from reading it as a
// signal).
int kill_builtin(int argc, char **argv)
{
	if (argv[1] && strcmp(argv[1], "-l") != 0) {
		for (int i = 1; i < argc; i++) {
			if (argv[i][0] != '%')
				continue;
			job *jp = resolve_job_spec(argv[i], 0);
			char *t = (char *)stack_take(16);
			snprintf(t, 16, " -%u", (unsigned)jp->ps[0].pid);
			argv[i] = t;
		}
	}
	const char *saved = applet_name;
	applet_name = "kill"; // the applet's messages, and never its killall form
	int status = kill_main(argc, argv);
	applet_name = saved;
	return status;
}
