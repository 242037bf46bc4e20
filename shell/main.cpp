// The shell's spine: start-up and options, the read-parse-evaluate loop,
// errors that unwind to the innermost recovery point, interrupt deferral
// and the way out through the EXIT trap.
#include "shell.h"
#include <stdio_ext.h>
#include <sys/resource.h>
#include <time.h>

jump_point *current_handler;
int exception_code;
volatile int suppress_count;
volatile int interrupt_pending;
volatile int pending_signal;
volatile char signal_seen[128];
volatile int exceptions_on_signal;

char option_flags[OPT_COUNT];
const char *const option_names[OPT_COUNT] = {
	"eerrexit", "fnoglob", "Iignoreeof", "iinteractive", "mmonitor", "nnoexec",
	"sstdin", "xxtrace", "vverbose", "Cnoclobber", "aallexport", "bnotify",
	"unounset", "\0vi",
};

const char *shell_arg0;
const char *running_name;
char *dash_c_text;
int is_login_shell;
pid_t shell_pid;
int subshell_level;
int output_to_waiter;
int last_status;
char **arg_cursor;
const char *option_arg;
char *option_cluster;

static int startup_state;
static StackPosition startup_mark;

// ---------------------------------------------------------------------------
// Errors

void release_interrupts()
{
	__asm__ __volatile__("" ::: "memory");
	suppress_count = suppress_count - 1;
	if (suppress_count == 0 && interrupt_pending)
		handle_interrupt();
}

void force_release_interrupts()
{
	suppress_count = 0;
	if (interrupt_pending)
		handle_interrupt();
}

void throw_exception(int code)
{
	exception_code = code;
	suppress_count = 0;
	longjmp(current_handler->loc, 1);
}

void handle_interrupt()
{
	interrupt_pending = 0;
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	int sig = pending_signal;
	if (sig != SIGINT || trap_text[SIGINT]) {
		throw_exception(EXC_SIGNAL);
	}
	if (!iflag || subshell_level) {
		signal(SIGINT, SIG_DFL);
		raise(SIGINT);
	}
	throw_exception(EXC_INTERRUPT);
}

static void message_head(char *head, size_t size)
{
	head[0] = '\0';
	if (running_name) {
		size_t n = 0;
		if (strcmp(running_name, shell_arg0) != 0)
			n = (size_t)snprintf(head, size, "%s: ", running_name);
		if (!(iflag && input_is_stdin()) && n < size)
			snprintf(head + n, size - n, "line %d: ", parser_line);
	}
}

// The whole message line, for a child that may not use stdio.
int format_message(char *buf, size_t size, const char *fmt, ...)
{
	char head[256], msg[512];
	message_head(head, sizeof head);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	int n = snprintf(buf, size, "%s: %s%s\n", shell_arg0, head, msg);
	return n < (int)size ? n : (int)size - 1;
}

static void print_message(const char *fmt, va_list ap)
{
	char msg[512];
	char head[256];
	message_head(head, sizeof head);
	vsnprintf(msg, sizeof msg, fmt, ap);
	const char *saved = applet_name;
	applet_name = shell_arg0;
	tc_error_msg("%s%s", head, msg);
	applet_name = saved;
	fflush(stdout);
}

void sh_warning(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	print_message(fmt, ap);
	va_end(ap);
}

void sh_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	print_message(fmt, ap);
	va_end(ap);
	throw_exception(EXC_ERROR);
}

void sh_error_with(int code, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	print_message(fmt, ap);
	va_end(ap);
	throw_exception(code);
}

const char *error_text(int err, const char *text)
{
	if (err == ENOENT || err == ENOTDIR)
		return text;
	return strerror(err);
}

// "%lld" without the printf machinery: arithmetic formats a number per
// assignment. Returns the length; no terminator is written.
int format_decimal(char *buf, long long n)
{
	char tmp[24];
	unsigned long long u = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
	int i = 0;
	do {
		tmp[i++] = (char)('0' + u % 10);
		u /= 10;
	} while (u);
	int len = 0;
	if (n < 0)
		buf[len++] = '-';
	while (i)
		buf[len++] = tmp[--i];
	return len;
}

int all_digits(const char *s)
{
	if (!*s)
		return 0;
	for (; *s; s++)
		if (*s < '0' || *s > '9')
			return 0;
	return 1;
}

int parse_number(const char *s)
{
	if (!all_digits(s))
		sh_error("Illegal number: %s", s);
	long long v = 0;
	for (const char *p = s; *p; p++) {
		v = v * 10 + (*p - '0');
		if (v > 0x7fffffff)
			sh_error("Illegal number: %s", s);
	}
	return (int)v;
}

// Only a stream with bytes in it: a flush of an empty one still takes its
// lock, a write to a page that each fork then makes the parent copy.
void flush_all()
{
	hold_interrupts();
	if (__fpending(stdout))
		fflush(stdout);
	if (__fpending(stderr))
		fflush(stderr);
	release_interrupts();
}

void out_str(const char *s)
{
	hold_interrupts();
	fputs(s, stdout);
	release_interrupts();
}

void out_fmt(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	hold_interrupts();
	vfprintf(stdout, fmt, ap);
	release_interrupts();
	va_end(ap);
}

// ---------------------------------------------------------------------------
// The C stack: deeply nested input or runaway recursion ends in an error
// instead of a crash. The floor leaves a quarter of the limit spare.

uintptr_t stack_floor;

void init_stack_guard()
{
	size_t size = 8u << 20;
	struct rlimit rl;
	if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < size)
		size = (size_t)rl.rlim_cur;
	stack_floor = (uintptr_t)__builtin_frame_address(0) - (size - size / 4);
}

void stack_exhausted()
{
	sh_error("nesting too deep");
}

// ---------------------------------------------------------------------------
// Options

void set_option_letter(int letter, int value)
{
	for (int i = 0; i < OPT_COUNT; i++) {
		if (option_names[i][0] == letter && letter) {
			option_flags[i] = (char)value;
			return;
		}
	}
	sh_error("illegal option -%c", letter);
}

void set_option_by_name(const char *name, int value)
{
	if (!name) {
		out_str("Current option settings\n");
		for (int i = 0; i < OPT_COUNT; i++)
			out_fmt("%-16s%s\n", option_names[i] + 1, option_flags[i] ? "on" : "off");
		return;
	}
	for (int i = 0; i < OPT_COUNT; i++) {
		if (strcmp(name, option_names[i] + 1) == 0) {
			option_flags[i] = (char)value;
			return;
		}
	}
	sh_error("illegal option -o %s", name);
}

void apply_option_changes()
{
	static int last_interactive = -1;
	if (iflag != last_interactive) {
		last_interactive = iflag;
		apply_signal_mode(SIGINT);
		apply_signal_mode(SIGQUIT);
		apply_signal_mode(SIGTERM);
	}
	switch_job_control(mflag);
	option_flags[OPT_vi] = 0;
}

int options_saw_dashdash;

void parse_options(char ***argvp, int cmdline)
{
	char **argv = *argvp;
	if (cmdline)
		dash_c_text = nullptr;
	options_saw_dashdash = 0;
	char *p;
	while ((p = *argv) != nullptr) {
		if (*p != '-' && *p != '+')
			break;
		int val = *p == '-';
		argv++;
		if (p[1] == '\0' || (val && p[1] == '-' && p[2] == '\0')) {
			if (!cmdline && p[1] == '\0' && val) {
				xflag = 0;
				vflag = 0;
			}
			if (p[1] == '-')
				options_saw_dashdash = 1;
			break;
		}
		p++;
		int c;
		while ((c = (unsigned char)*p++) != 0) {
			if (c == 'c' && cmdline) {
				dash_c_text = (char *)""; // marks that a command string follows
			} else if (c == 'l' && cmdline) {
				is_login_shell = val;
			} else if (c == 'o') {
				set_option_by_name(*argv, val);
				if (*argv)
					argv++;
			} else if (cmdline && c == '-' && p - 2 == *(argv - 1)) {
				if (strcmp(p, "login") == 0)
					is_login_shell = 1;
				break;
			} else {
				set_option_letter(c, val);
			}
		}
	}
	*argvp = argv;
}

// Options of built-ins, read from arg_cursor.
int next_option(const char *optstring)
{
	char *p = option_cluster;
	if (!p || *p == '\0') {
		p = *arg_cursor;
		if (!p || *p != '-' || *++p == '\0')
			return 0;
		arg_cursor++;
		if (p[0] == '-' && p[1] == '\0')
			return 0;
	}
	int c = (unsigned char)*p++;
	const char *q;
	for (q = optstring; *q != c;) {
		if (*q == '\0')
			sh_error("illegal option -%c", c);
		if (*++q == ':')
			q++;
	}
	if (*++q == ':') {
		if (*p == '\0' && (p = *arg_cursor) == nullptr)
			sh_error("no arg for -%c option", c);
		if (p == *arg_cursor)
			arg_cursor++;
		option_arg = p;
		p = nullptr;
	}
	option_cluster = p;
	return c;
}

// ---------------------------------------------------------------------------
// Loops

void recover_state()
{
	skip_state = 0;
	skip_levels = 0;
	loop_depth = 0;
	function_depth = 0;
	pop_all_inputs();
	discard_typed_rest();
	reset_parser();
	undo_all_redirections(0);
}

int read_eval_loop(int top)
{
	int eof_count = 0;
	int parser_state[2];
	save_parser(parser_state);
	for (;;) {
		StackPosition mark;
		mark_stack(&mark);
		if (job_control_on)
			report_changed_jobs();
		if (iflag && top && input_is_stdin())
			poll_mail_files();
		node *n = parse_one_command(iflag && top && input_is_stdin());
		if (n == NODE_EOF) {
			if (top && eof_count < 50 && warn_stopped_jobs()) {
				// Warned of stopped jobs: the next end of input leaves.
				eof_count++;
				release_to_mark(&mark);
				continue;
			}
			if (!top || eof_count >= 50 || !iflag || !option_flags[OPT_ignoreeof]) {
				release_to_mark(&mark);
				break;
			}
			full_write(2, "\nUse \"exit\" to leave shell.\n", 28);
			eof_count++;
		} else if (n && !nflag) {
			stopped_warning = stopped_warning == 2 ? 1 : 0;
			run_node(n, 0);
			eof_count = 0;
		} else if (!n && traps_pending) {
			// An empty line: the interrupt key at the prompt runs its trap now.
			run_pending_traps();
		}
		release_to_mark(&mark);
		if (skip_state) {
			int was_eval = skip_state & SKIP_EVAL;
			skip_state = 0;
			restore_parser(parser_state);
			return was_eval;
		}
	}
	restore_parser(parser_state);
	return 0;
}

// -c strings: the last command of the text may replace the shell.
static int c_string_exit_flag;

int run_string(const char *text, int mask)
{
	int exit_last = c_string_exit_flag;
	c_string_exit_flag = 0;
	int parser_state[2];
	save_parser(parser_state);
	push_input_string(text);
	StackPosition mark;
	mark_stack(&mark);
	int flags = 0;
	for (;;) {
		node *n = parse_one_command(0);
		if (n == NODE_EOF)
			break;
		if (exit_last && peek_is_eof())
			flags = EVAL_EXIT;
		if (n && !nflag)
			run_node(n, flags);
		release_to_mark(&mark);
		if (skip_state)
			break;
	}
	release_to_mark(&mark);
	pop_input();
	restore_parser(parser_state);
	skip_state &= mask;
	return skip_state;
}

void leave_shell()
{
	volatile int status = last_status;
	jump_point jp;
	current_handler = &jp;
	if (setjmp(jp.loc) == 0) {
		char *t = trap_text[0];
		if (t) {
			trap_text[0] = nullptr;
			// ended by set -e, the action's status is the shell's
			if (run_string(t, SKIP_EVAL))
				status = last_status;
		}
		flush_all();
	} else if (exception_code == EXC_EXIT) {
		status = last_status;
		fflush(stdout);
		fflush(stderr);
	}
	switch_job_control(0); // the terminal back to where it was
	// Closed before the process is torn down, so that a reader in a
	// pipeline sees its end of input without waiting for that. The shell
	// reading a command substitution waits for our end as well: woken
	// early it would only go back to sleep.
	if (!output_to_waiter)
		close(STDOUT_FILENO);
	_exit(status);
}

static void source_profile(const char *path)
{
	if (open_input_file(path, OPEN_PUSH | OPEN_MISSING_OK) < 0)
		return;
	int skip = read_eval_loop(0);
	pop_input();
	if (skip)
		leave_shell();
}

// ---------------------------------------------------------------------------
// Start-up

int ash_main(int argc, char **argv)
{
	jump_point jp;
	startup_state = 0;
	if (setjmp(jp.loc)) {
		int e = exception_code;
		recover_state();
		if (e == EXC_ERROR)
			last_status = 2;
		if (e == EXC_INTERRUPT)
			last_status = 128 + SIGINT; // also for ^C at the prompt
		if (e == EXC_EXIT || startup_state == 0 || !iflag || subshell_level)
			leave_shell();
		if (e == EXC_INTERRUPT && !interrupt_line_ended)
			full_write(2, "\n", 1);
		interrupt_line_ended = 0;
		release_to_mark(&startup_mark);
		mark_stack(&startup_mark);
		force_release_interrupts();
		switch (startup_state) {
		case 1: goto state1;
		case 2: goto state2;
		case 3: goto state3;
		default: goto state4;
		}
	}
	current_handler = &jp;
	init_stack_guard();
	{
		// A buffer of our own: a child that prints (the usual command
		// substitution) then needs no allocation of its own. It fills one
		// page and shares it with nothing, so that such a child copies
		// one page for its output, and the shell's state after it starts
		// on a page of its own instead of straddling two.
		alignas(4096) static char stdout_buf[4096];
		setvbuf(stdout, stdout_buf, isatty(1) ? _IOLBF : _IOFBF, sizeof stdout_buf);
	}
	shell_pid = getpid();
	seed_random((unsigned)time(nullptr) + (unsigned)shell_pid);
	init_input();
	signal(SIGCHLD, SIG_DFL);
	init_vars();
	{
		char buf[16];
		snprintf(buf, sizeof buf, "%u", (unsigned)getppid());
		assign_var("PPID", buf, 0);
	}
	init_current_dir();
	mark_stack(&startup_mark);

	// Arguments.
	{
		shell_arg0 = argv[0];
		for (int i = 0; i < OPT_COUNT; i++)
			option_flags[i] = 2;
		char **ap = argc >= 1 ? argv + 1 : argv;
		parse_options(&ap, 1);
		if (!*ap) {
			if (dash_c_text)
				sh_error(tc_msg_requires_arg, "-c");
			sflag = 1;
		}
		if (iflag == 2 && sflag == 1 && isatty(0) && isatty(1))
			iflag = 1;
		if (mflag == 2)
			mflag = iflag;
		for (int i = 0; i < OPT_COUNT; i++)
			if (option_flags[i] == 2)
				option_flags[i] = 0;
		if (dash_c_text) {
			dash_c_text = *ap++;
			if (*ap) {
				shell_arg0 = *ap++;
				running_name = shell_arg0;
			}
		} else if (!sflag) {
			open_input_file(*ap, 0);
			shell_arg0 = *ap++;
			running_name = shell_arg0;
		}
		positional.p = ap;
		positional.nparam = 0;
		while (ap[positional.nparam])
			positional.nparam++;
		positional.optind = 1;
		positional.optoff = -1;
		apply_option_changes();
	}
	if (argv[0] && argv[0][0] == '-')
		is_login_shell = 1;
	if (is_login_shell) {
		startup_state = 1;
		source_profile("/etc/profile");
	state1:
		startup_state = 2;
		// the user's own, in the home directory
		const char *home = var_value("HOME");
		if (home && *home) {
			StackPosition m;
			mark_stack(&m);
			size_t n = strlen(home);
			char *path = (char *)stack_take(n + 10);
			memcpy(path, home, n);
			memcpy(path + n, "/.profile", 10);
			source_profile(path);
			release_to_mark(&m);
		} else {
			source_profile(".profile");
		}
	}
state2:
	startup_state = 3;
	if (iflag) {
		const char *env = var_value("ENV");
		if (env && *env)
			source_profile(env);
	}
state3:
	startup_state = 4;
	if (dash_c_text) {
		// with -s the commands on standard input come after the text
		c_string_exit_flag = !sflag;
		run_string(dash_c_text, 0);
		c_string_exit_flag = 0;
	}
	if (sflag || !dash_c_text) {
	state4:
		startup_state = 4;
		read_eval_loop(1);
	}
	leave_shell();
}
