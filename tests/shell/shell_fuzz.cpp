// libFuzzer harness for the shell's parser and expander: every input is
// parsed command by command as a string source, and every word of the
// trees is expanded (command substitutions excepted, so that nothing
// forks). Errors unwind to the harness's own recovery point.
//
// With SHELL_FUZZ_RUN=1 in the environment the harness runs what it parses
// instead: built-ins, functions, subshells, pipelines and substitutions,
// but no program (execve always fails here), each input stopped after a
// fraction of a second, every child stopped by a CPU limit. Children may
// fork without end, so fuzz-shell.sh runs this mode in a PID namespace of
// its own, as an unprivileged user.
#include "../../shell/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static bool run_mode;
static pid_t harness_pid;

// No program ever runs; nor may the input signal the harness's own group,
// lower its limits under the sanitizers' feet, or end it.
extern "C" int execve(const char *, char *const *, char *const *)
{
	errno = ENOENT;
	return -1;
}

extern "C" int kill(pid_t pid, int sig)
{
	if (run_mode && (pid <= 0 || pid == harness_pid || pid == getppid())) {
		errno = EPERM;
		return -1;
	}
	return (int)syscall(SYS_kill, pid, sig);
}

extern "C" int setrlimit(__rlimit_resource_t resource, const struct rlimit *rl)
{
	// (the sanitizers call this before anything else is set up)
	if (!run_mode)
		return (int)syscall(SYS_prlimit64, 0, resource, rl, nullptr);
	errno = EPERM;
	return -1;
}

static void child_limits()
{
	// a child of the input ends within seconds of CPU, whatever it traps
	struct rlimit rl = {2, 3};
	syscall(SYS_prlimit64, 0, RLIMIT_CPU, &rl, nullptr);
}

// The input's time is up: unwind as a signal would.
static void out_of_time(int)
{
	if (getpid() != harness_pid)
		_exit(1);
	pending_signal = SIGALRM;
	if (suppress_count) {
		interrupt_pending = 1;
		return;
	}
	handle_interrupt();
}

void init_input();

// What the multi-call core would provide.
const char *applet_name = "sh";
int *tc_errno = &errno;
void tc_show_usage() { _exit(1); }

static void expand_word_list(node *w)
{
	for (; w; w = w->word.next) {
		if (w->type != NODE_WORD || w->word.backquote)
			continue;
		arg_list al;
		al.list = nullptr;
		al.lastp = &al.list;
		expand_to_fields(w, &al, EXPAND_FULL | EXPAND_TILDE);
	}
}

static void expand_tree(node *n, int depth)
{
	if (!n || depth > 200)
		return;
	switch (n->type) {
	case NODE_COMMAND:
		expand_word_list(n->cmd.assign);
		expand_word_list(n->cmd.args);
		expand_tree(n->cmd.redirect, depth + 1);
		break;
	case NODE_PIPE:
		for (node_list *l = n->pipe.cmdlist; l; l = l->next)
			expand_tree(l->n, depth + 1);
		break;
	case NODE_REDIR:
	case NODE_BACKGROUND:
	case NODE_SUBSHELL:
		expand_tree(n->redir.n, depth + 1);
		expand_tree(n->redir.redirect, depth + 1);
		break;
	case NODE_AND:
	case NODE_OR:
	case NODE_SEQ:
	case NODE_WHILE:
	case NODE_UNTIL:
		expand_tree(n->bin.ch1, depth + 1);
		expand_tree(n->bin.ch2, depth + 1);
		break;
	case NODE_IF:
		expand_tree(n->nif.test, depth + 1);
		expand_tree(n->nif.ifpart, depth + 1);
		expand_tree(n->nif.elsepart, depth + 1);
		break;
	case NODE_FOR:
		expand_word_list(n->nfor.args);
		expand_tree(n->nfor.body, depth + 1);
		break;
	case NODE_CASE:
		expand_word_list(n->ncase.expr);
		for (node *c = n->ncase.cases; c; c = c->item.next) {
			for (node *p = c->item.pattern; p; p = p->word.next)
				if (!p->word.backquote)
					match_case_pattern(p, "subject");
			expand_tree(c->item.body, depth + 1);
		}
		break;
	case NODE_FUNCDEF:
		expand_tree(n->func.body, depth + 1);
		break;
	case NODE_NOT:
		expand_tree(n->nnot.com, depth + 1);
		break;
	case NODE_WORD:
		expand_word_list(n);
		break;
	default:
		// redirections: file names and expanded here-documents
		for (node *r = n; r; r = r->file.next) {
			if (r->type == NODE_XHERE && r->file.target && !r->file.target->word.backquote) {
				StackPosition m;
				mark_stack(&m);
				expand_to_fields(r->file.target, nullptr, 0);
				release_to_mark(&m);
			} else if (r->type != NODE_HERE && r->file.target) {
				expand_word_list(r->file.target);
			}
		}
		break;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		ready = true;
		shell_arg0 = "sh";
		init_input();
		init_vars();
		option_flags[OPT_noglob] = 1;
		init_stack_guard();
		run_mode = getenv("SHELL_FUZZ_RUN") != nullptr;
		harness_pid = getpid();
		if (run_mode) {
			option_flags[OPT_noglob] = 0;
			int fd = open("/dev/null", O_RDONLY);
			dup2(fd, 0);
			close(fd);
			// the descriptors and directory of the harness, put back
			// after every input
			fcntl(0, F_DUPFD, 90);
			fcntl(1, F_DUPFD, 91);
			fcntl(2, F_DUPFD, 92);
			pthread_atfork(nullptr, nullptr, child_limits);
			struct sigaction sa = {};
			sa.sa_handler = out_of_time;
			sigaction(SIGALRM, &sa, nullptr);
		}
	}
	std::string text(reinterpret_cast<const char *>(data), size);
	for (char &c : text)
		if (c == '\0')
			c = ' ';
	jump_point jp;
	current_handler = &jp;
	StackPosition mark;
	mark_stack(&mark);
	// (above the descriptors an input can name)
	int cwd = -1;
	if (run_mode) {
		int fd = open(".", O_RDONLY | O_DIRECTORY);
		cwd = fcntl(fd, F_DUPFD, 93);
		close(fd);
	}
	if (run_mode) {
		// what the input writes goes nowhere; its messages stay, with
		// the fuzzer's own and the sanitizers' reports
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		close(null);
		struct itimerval t = {{0, 0}, {0, 300000}};
		setitimer(ITIMER_REAL, &t, nullptr);
	}
	if (setjmp(jp.loc) == 0) {
		push_input_string(text.c_str());
		for (int i = 0; i < 1000; i++) {
			node *n = parse_one_command(0);
			if (n == NODE_EOF)
				break;
			if (run_mode)
				run_node(n, 0);
			else
				expand_tree(n, 0);
			if (skip_state)
				break;
		}
	}
	// a child of the input that reached the end of its commands (exit,
	// the end of a subshell) ends here, not in the fuzzer
	if (getpid() != harness_pid)
		_exit(last_status & 255);
	if (run_mode) {
		struct itimerval off = {};
		setitimer(ITIMER_REAL, &off, nullptr);
		interrupt_pending = 0;
		suppress_count = 0;
	}
	current_handler = &jp;
	if (setjmp(jp.loc) == 0)
		recover_state();
	release_to_mark(&mark);
	if (run_mode) {
		for (int fd = 0; fd < 3; fd++)
			dup2(90 + fd, fd);
		for (int fd = 3; fd < 10; fd++)
			close(fd);
		if (cwd >= 0) {
			fchdir(cwd);
			close(cwd);
		}
		while (waitpid(-1, nullptr, WNOHANG) > 0)
			;
	}
	return 0;
}
