// The evaluator: walks the command tree, keeps $? and the skip state of
// break, continue, return and errexit, runs built-ins and functions in the
// shell and everything else in children.
#include "shell.h"
#include <stdio_ext.h>

// 0 while commands run normally. break, continue and return assign their own value, while errexit
// ORs in SKIP_EVAL; run_node and the loops test it before they start the next command.
int skip_state;
int skip_levels;
int loop_depth;
int function_depth;
int trace_fd = 2;

static void eval_command(node *cmd, int flags);
static void eval_pipe(node *n, int flags);
static void eval_subshell(node *n, int flags);

// ---------------------------------------------------------------------------
// Redirection words

static void expand_redirections(node *n)
{
	// Results are written into the tree itself and point to stack memory, so they hold for one run
	// only and each run expands the words again. This must come before the redirections are
	// applied.
	for (; n; n = n->file.next) {
		arg_list fn;
		fn.list = nullptr;
		fn.lastp = &fn.list;
		switch (n->type) {
		case NODE_FROMTO:
		case NODE_FROM:
		case NODE_TO:
		case NODE_CLOBBER:
		case NODE_APPEND:
			expand_to_fields(n->file.target, &fn, EXPAND_TILDE | EXPAND_REDIR);
			n->file.expfname = fn.list->text;
			break;
		case NODE_FROMFD:
		case NODE_TOFD:
			if (n->file.target) {
				expand_to_fields(n->file.target, &fn, EXPAND_FULL | EXPAND_TILDE);
				const char *t = fn.list ? fn.list->text : "";
				if (!*t)
					sh_error("redir error");
				if (t[0] >= '0' && t[0] <= '9' && !t[1])
					n->file.dupfd = t[0] - '0';
				else if (t[0] == '-' && !t[1])
					n->file.dupfd = -1;
				else
					sh_error("syntax error: %s", "Bad fd number");
			}
			break;
		}
	}
}

// ---------------------------------------------------------------------------
// Tree walk

// After a break, continue or return met in a loop's body: whether this
// loop goes on. A break or continue for an outer loop counts this level
// and keeps skipping; one for this loop ends here.
static bool loop_goes_on()
{
	// The count falls once a loop: for continue 2 the inner loop takes skip_levels to 1, gets
	// false and stops, and the outer one takes it to 0, clears skip_state and goes on.
	if (skip_state == SKIP_CONTINUE && --skip_levels <= 0) {
		skip_state = 0;
		return true;
	}
	if (skip_state == SKIP_BREAK && --skip_levels <= 0)
		skip_state = 0;
	return false;
}

static void eval_loop(node *n, int flags)
{
	int status = 0;
	loop_depth++;
	// Drops EVAL_EXIT: with it run_node would end the process after the first pass of the body.
	flags &= EVAL_TESTED;
	for (;;) {
		run_node(n->bin.ch1, EVAL_TESTED);
		if (skip_state) {
			if (!loop_goes_on())
				break;
			continue;
		}
		int i = last_status;
		if (n->type == NODE_WHILE ? i != 0 : i == 0)
			break;
		run_node(n->bin.ch2, flags);
		status = last_status;
		if (skip_state && !loop_goes_on())
			break;
	}
	loop_depth--;
	last_status = status;
}

static void eval_for(node *n, int flags)
{
	StackPosition mark;
	mark_stack(&mark);
	arg_list al;
	al.list = nullptr;
	al.lastp = &al.list;
	for (node *a = n->nfor.args; a; a = a->word.next) {
		// The whole list is expanded before the first pass, so changes the body makes to variables
		// do not alter which words are used. The words live on the stack until the release at out.
		expand_to_fields(a, &al, EXPAND_FULL | EXPAND_TILDE | EXPAND_RECORD);
		if (skip_state)
			goto out;
	}
	*al.lastp = nullptr;
	{
		int status = 0;
		loop_depth++;
		flags &= EVAL_TESTED;
		for (str_list *sp = al.list; sp; sp = sp->next) {
			assign_var(n->nfor.var, sp->text, 0);
			run_node(n->nfor.body, flags);
			status = last_status;
			if (skip_state && !loop_goes_on())
				break;
		}
		loop_depth--;
		last_status = status;
	}
out:
	release_to_mark(&mark);
}

static void eval_case(node *n, int flags)
{
	StackPosition mark;
	mark_stack(&mark);
	arg_list al;
	al.list = nullptr;
	al.lastp = &al.list;
	expand_to_fields(n->ncase.expr, &al, EXPAND_TILDE);
	const char *subject = al.list ? al.list->text : "";
	int status = 0;
	for (node *cp = n->ncase.cases; cp; cp = cp->item.next) {
		for (node *pat = cp->item.pattern; pat; pat = pat->word.next) {
			if (match_case_pattern(pat, subject)) {
				if (!skip_state) {
					run_node(cp->item.body, flags);
					status = last_status;
				}
				goto out;
			}
		}
	}
out:
	last_status = status;
	release_to_mark(&mark);
}

void run_node(node *n, int flags)
{
	check_stack();
// Long lists are walked by jumping back here instead of recursing. The last part keeps the
// caller's flags, so EVAL_EXIT reaches only the command after which nothing is left to do; first
// parts get EVAL_TESTED at most.
tail:
	if (!n) {
		last_status = 0;
		goto out;
	}
	switch (n->type) {
	case NODE_SEQ:
		run_node(n->bin.ch1, flags & EVAL_TESTED);
		if (skip_state)
			goto out;
		n = n->bin.ch2;
		goto tail;
	case NODE_AND:
	case NODE_OR:
		// The left side runs as tested: its failure decides whether the right side runs and must
		// not set off errexit.
		run_node(n->bin.ch1, EVAL_TESTED);
		if (skip_state || (n->type == NODE_AND ? last_status != 0 : last_status == 0))
			goto out;
		n = n->bin.ch2;
		goto tail;
	case NODE_REDIR: {
		expand_redirections(n->redir.redirect);
		int status = apply_redirections_checked(n->redir.redirect, REDIR_SAVE);
		if (!status)
			run_node(n->redir.n, flags & EVAL_TESTED);
		else
			last_status = status;
		undo_redirections(0);
		// a redirection that failed is the command's own failure
		if (status && eflag && !(flags & EVAL_TESTED))
			skip_state |= SKIP_EVAL;
		break;
	}
	case NODE_IF:
		run_node(n->nif.test, EVAL_TESTED);
		if (skip_state)
			goto out;
		if (last_status == 0) {
			n = n->nif.ifpart;
			goto tail;
		}
		if (n->nif.elsepart) {
			n = n->nif.elsepart;
			goto tail;
		}
		last_status = 0;
		break;
	case NODE_WHILE:
	case NODE_UNTIL:
		eval_loop(n, flags);
		break;
	case NODE_FOR:
		eval_for(n, flags);
		break;
	case NODE_CASE:
		eval_case(n, flags);
		break;
	case NODE_SUBSHELL:
	case NODE_BACKGROUND:
		eval_subshell(n, flags);
		if (eflag && !(flags & EVAL_TESTED) && last_status != 0)
			skip_state |= SKIP_EVAL;
		break;
	case NODE_FUNCDEF:
		define_function(n->func.name, n->func.body);
		last_status = 0;
		break;
	case NODE_NOT:
		run_node(n->nnot.com, EVAL_TESTED);
		last_status = !last_status;
		break;
	case NODE_PIPE:
	case NODE_COMMAND:
		if (n->type == NODE_PIPE)
			eval_pipe(n, flags);
		else
			eval_command(n, flags);
		if (eflag && !(flags & EVAL_TESTED) && last_status != 0)
			skip_state |= SKIP_EVAL;
		break;
	}
out:
	// Every path that returns comes through here, so traps wait for the command in hand to finish;
	// under SKIP_EVAL they are left pending.
	if (!(skip_state & SKIP_EVAL) && traps_pending)
		run_pending_traps();
	// From here run_node does not return when EVAL_EXIT is set, which the children forked below
	// rely on: they have no exit of their own after it.
	if (flags & EVAL_EXIT)
		throw_exception(EXC_EXIT);
}

// ---------------------------------------------------------------------------
// Subshells, pipelines, command substitution

static void eval_subshell(node *n, int flags)
{
	int backgnd = n->type == NODE_BACKGROUND;
	expand_redirections(n->redir.redirect);
	// This process would end after the subshell anyway, so it runs it itself and saves a fork.
	// Traps that are set rule this out. The old descriptors are not saved, as nothing comes back
	// to need them.
	if (!backgnd && (flags & EVAL_EXIT) && !any_trap_set()) {
		apply_redirections(n->redir.redirect, 0);
		run_node(n->redir.n, flags);
		return;
	}
	hold_interrupts();
	job *jp = new_job(n, 1);
	if (fork_child(jp, n, backgnd ? CHILD_BACKGROUND : CHILD_FOREGROUND) == 0) {
		release_interrupts();
		flags |= EVAL_EXIT;
		// A background list is no longer part of the condition around it, so errexit counts inside
		// it again.
		if (backgnd)
			flags &= ~EVAL_TESTED;
		apply_redirections(n->redir.redirect, 0);
		run_node(n->redir.n, flags);
	}
	int status = 0;
	if (!backgnd)
		status = await_job(jp);
	last_status = status;
	release_interrupts();
}

static void prehash(node *n)
{
	// Done in the parent so that the location found is remembered there; a lookup made in the
	// child would be lost with it. Only a word that is a valid name as it stands qualifies, as
	// others may still change in expansion.
	if (n->type == NODE_COMMAND && n->cmd.args && is_valid_name(n->cmd.args->word.text)) {
		cmd_entry e;
		lookup_command(n->cmd.args->word.text, &e, 0, var_text_value(path_var));
	}
}

static void eval_pipe(node *n, int flags)
{
	int count = 0;
	for (node_list *lp = n->pipe.cmdlist; lp; lp = lp->next)
		count++;
	flags |= EVAL_EXIT;
	hold_interrupts();
	job *jp = new_job(n, count);
	int prevfd = -1;
	for (node_list *lp = n->pipe.cmdlist; lp; lp = lp->next) {
		prehash(lp->n);
		int pip[2] = {-1, -1};
		// The last member needs no pipe and keeps -1 in pip, which the tests below take as nothing
		// to move or close. For a | b | c there are two pipes and three children.
		if (lp->next && pipe(pip) < 0) {
			if (prevfd >= 0)
				close(prevfd);
			// A job without a process would name process group 0,
			// our own, to kill and fg.
			if (lp == n->pipe.cmdlist)
				free_job(jp);
			sh_error("pipe call failed");
		}
		if (fork_child(jp, lp->n, n->pipe.background ? CHILD_BACKGROUND : CHILD_FOREGROUND) == 0) {
			release_interrupts();
			if (pip[1] >= 0)
				close(pip[0]);
			// A descriptor that already is 0 is in place, and closing it after the dup2 would take
			// the input away; the same goes for 1 below.
			if (prevfd > 0) {
				dup2(prevfd, 0);
				close(prevfd);
			}
			if (pip[1] > 1) {
				dup2(pip[1], 1);
				close(pip[1]);
			}
			run_node(lp->n, flags);
		}
		// The parent gives up its copies at once. A write end left open here would keep the reader
		// from ever seeing end of input.
		if (prevfd >= 0)
			close(prevfd);
		prevfd = pip[0];
		if (pip[1] >= 0)
			close(pip[1]);
	}
	if (!n->pipe.background)
		last_status = await_job(jp);
	else
		last_status = 0;
	release_interrupts();
}

void run_backquote(node *n, int *fdp, job **jpp)
{
	int pip[2];
	if (pipe(pip) < 0)
		sh_error("pipe call failed");
	job *jp = new_job(n, 1);
	if (fork_child(jp, n, CHILD_NO_JOB) == 0) {
		suppress_count = 0;
		output_to_waiter = 1;
		close(pip[0]);
		if (pip[1] != 1) {
			dup2(pip[1], 1);
			close(pip[1]);
		}
		eflag = 0;
		run_node(n, EVAL_EXIT);
	}
	close(pip[1]);
	*fdp = pip[0];
	*jpp = jp;
}

// ---------------------------------------------------------------------------
// Functions

namespace {

// A function body is copied into one block: a first walk only measures
// (every node lands in a scratch node, nothing is kept), the second copies
// into the block that the first walk sized.
struct copier {
	char *nodes; // null while measuring
	char *texts;
	// Running totals in both walks: sizes in the first, offsets into nodes and texts in the
	// second. The two walks must count alike, or the copy would run out of its block.
	size_t node_bytes;
	size_t text_bytes;
};

// While measuring, each tree node is written over this same scratch node, nested ones too. That
// does no harm because the walk goes on from the source and never from the copy.
node scratch_node;
node_list scratch_list;

constexpr size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

// Indexed by node type, so the order has to follow the NODE_ constants. A node takes only its own
// size in the block, so copying a whole node out of it could read past the end.
const size_t node_size[] = {
	sizeof(n_command), sizeof(n_pipe), sizeof(n_redir), sizeof(n_redir), sizeof(n_redir),
	sizeof(n_binary), sizeof(n_binary), sizeof(n_binary), sizeof(n_if), sizeof(n_binary),
	sizeof(n_binary), sizeof(n_for), sizeof(n_case), sizeof(n_caseitem), sizeof(n_funcdef),
	sizeof(n_word), sizeof(n_file), sizeof(n_file), sizeof(n_file), sizeof(n_file),
	sizeof(n_file), sizeof(n_file), sizeof(n_file), sizeof(n_file), sizeof(n_file), sizeof(n_not),
};

}

static node *copy_tree(node *n, copier *c);

static char *copy_text(const char *s, copier *c)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = c->nodes ? (char *)memcpy(c->texts + c->text_bytes, s, len) : nullptr;
	c->text_bytes += len;
	return p;
}

static void *take_node(size_t size, void *scratch, copier *c)
{
	void *p = c->nodes ? c->nodes + c->node_bytes : scratch;
	c->node_bytes += align8(size);
	return p;
}

static node_list *copy_nlist(node_list *l, copier *c)
{
	node_list *head = nullptr, **pp = &head;
	for (; l; l = l->next) {
		node_list *m = (node_list *)take_node(sizeof(node_list), &scratch_list, c);
		m->n = copy_tree(l->n, c);
		m->next = nullptr;
		*pp = m;
		pp = &m->next;
	}
	return head;
}

// Long chains (lists, words, case items, redirections) are walked in a
// loop along their last link; only real nesting recurses.
static node *copy_tree(node *n, copier *c)
{
	check_stack();
	node *head = nullptr, **slot = &head;
	while (n) {
		// The node is taken before its children, so the root gets offset 0, which is where
		// define_function needs it.
		node *m = (node *)take_node(node_size[n->type], &scratch_node, c);
		memcpy(m, n, node_size[n->type]);
		*slot = m;
		switch (n->type) {
		case NODE_COMMAND:
			m->cmd.assign = copy_tree(n->cmd.assign, c);
			m->cmd.args = copy_tree(n->cmd.args, c);
			slot = &m->cmd.redirect;
			n = n->cmd.redirect;
			continue;
		case NODE_PIPE:
			m->pipe.cmdlist = copy_nlist(n->pipe.cmdlist, c);
			return head;
		case NODE_REDIR:
		case NODE_BACKGROUND:
		case NODE_SUBSHELL:
			m->redir.n = copy_tree(n->redir.n, c);
			slot = &m->redir.redirect;
			n = n->redir.redirect;
			continue;
		case NODE_AND:
		case NODE_OR:
		case NODE_SEQ:
		case NODE_WHILE:
		case NODE_UNTIL:
			m->bin.ch1 = copy_tree(n->bin.ch1, c);
			slot = &m->bin.ch2;
			n = n->bin.ch2;
			continue;
		case NODE_IF:
			m->nif.test = copy_tree(n->nif.test, c);
			m->nif.ifpart = copy_tree(n->nif.ifpart, c);
			slot = &m->nif.elsepart;
			n = n->nif.elsepart;
			continue;
		case NODE_FOR:
			m->nfor.args = copy_tree(n->nfor.args, c);
			m->nfor.var = copy_text(n->nfor.var, c);
			slot = &m->nfor.body;
			n = n->nfor.body;
			continue;
		case NODE_CASE:
			m->ncase.expr = copy_tree(n->ncase.expr, c);
			slot = &m->ncase.cases;
			n = n->ncase.cases;
			continue;
		case NODE_CASE_ITEM:
			m->item.pattern = copy_tree(n->item.pattern, c);
			m->item.body = copy_tree(n->item.body, c);
			slot = &m->item.next;
			n = n->item.next;
			continue;
		case NODE_FUNCDEF:
			m->func.name = copy_text(n->func.name, c);
			slot = &m->func.body;
			n = n->func.body;
			continue;
		case NODE_WORD:
			m->word.text = copy_text(n->word.text, c);
			m->word.backquote = copy_nlist(n->word.backquote, c);
			slot = &m->word.next;
			n = n->word.next;
			continue;
		case NODE_NOT:
			slot = &m->nnot.com;
			n = n->nnot.com;
			continue;
		default:
			m->file.target = copy_tree(n->file.target, c);
			// The expanded name belongs to one run's stack memory and must not be carried into the
			// copy.
			m->file.expfname = nullptr;
			slot = &m->file.next;
			n = n->file.next;
			continue;
		}
	}
	*slot = nullptr;
	return head;
}

void define_function(const char *name, node *body)
{
	copier c = {};
	copy_tree(body, &c);
	size_t nodes = c.node_bytes, texts = c.text_bytes;
	hold_interrupts();
	size_t head = offsetof(func_body, n); // the copied root is f->n
	// One block holds the header, the nodes from f->n on and then the texts, so one free releases
	// it all. Texts come last as they need no alignment. An empty body measures 0 bytes and gets
	// room for the bare command made below.
	func_body *f = (func_body *)sh_malloc(head + (nodes ? nodes : sizeof(node)) + texts);
	// 0 stands for a single holder; eval_function adds one for each call running. A function
	// released while it runs goes from 1 to 0 and is kept, and the end of the call takes it to -1
	// and frees it.
	f->refcount = 0;
	c = {(char *)f + head, (char *)f + head + nodes, 0, 0};
	if (body) {
		copy_tree(body, &c);
	} else {
		f->n.type = NODE_COMMAND;
		f->n.cmd.assign = f->n.cmd.args = f->n.cmd.redirect = nullptr;
	}
	hash_set_function(name, f);
	release_interrupts();
}

void release_function(func_body *f)
{
	if (--f->refcount < 0)
		free(f);
}

// Assignments before the name of a function (prefix) hold for the call
// only, exported, as local variables of it: whatever the function does to
// them, they are back as they were afterwards.
static void eval_function(func_body *f, int argc, char **argv, int flags, str_list *prefix)
{
	shell_params saved = positional;
	local_var *saved_locals = local_vars;
	jump_point jp;
	jump_point *saved_handler = current_handler;
	volatile int failed = 0;
	if (setjmp(jp.loc)) {
		failed = 1;
		goto done;
	}
	// Interrupts are held until all that the code at done undoes has been set up; a jump from the
	// middle would lower function_depth and drop a reference that were never raised.
	hold_interrupts();
	current_handler = &jp;
	// The call starts with an empty list, so restore_locals at the end puts back only what this
	// call saved.
	local_vars = nullptr;
	f->refcount++;
	function_depth++;
	positional.malloced = 0;
	positional.nparam = argc - 1;
	positional.p = argv + 1;
	positional.optind = 1;
	positional.optoff = -1;
	release_interrupts();
	for (str_list *sp = prefix; sp; sp = sp->next) {
		save_local(sp->text);
		assign_var_text(sp->text, VAR_EXPORT);
	}
	run_node(&f->n, flags & EVAL_TESTED);
done:
	hold_interrupts();
	function_depth--;
	release_function(f);
	restore_locals(nullptr);
	local_vars = saved_locals;
	release_positional(&positional);
	positional = saved;
	current_handler = saved_handler;
	release_interrupts();
	// A return stops at the function it was called in; any other skip state passes on to the
	// caller.
	skip_state &= ~SKIP_FUNC;
	if (failed)
		longjmp(current_handler->loc, 1);
}

// ---------------------------------------------------------------------------
// Built-ins

static int run_builtin(const builtin_cmd *cmd, int argc, char **argv, int special)
{
	jump_point jp;
	jump_point *saved_handler = current_handler;
	const char *saved_name = running_name;
	int saved_suppress = suppress_count;
	int status;
	StackPosition mark;
	mark_stack(&mark);
	if (setjmp(jp.loc)) {
		int e = exception_code;
		// What the built-in left in the buffer goes where its output was
		// sent, not later to wherever standard output is then; a held
		// interrupt stays pending.
		hold_interrupts();
		fflush(stdout);
		suppress_count = suppress_count - 1;
		release_to_mark(&mark);
		current_handler = saved_handler;
		running_name = saved_name;
		builtin_env = nullptr;
		exceptions_on_signal = 0;
		if (e == EXC_EXIT)
			longjmp(current_handler->loc, 1);
		// Exit has already gone on untouched. An interrupt gives 130 (128 + 2), another signal 128
		// plus its number, EXC_EXEC keeps the status already in last_status, and anything else
		// gives 2.
		if (e == EXC_INTERRUPT)
			status = 128 + SIGINT;
		else if (e == EXC_SIGNAL)
			status = 128 + pending_signal;
		else if (e == EXC_EXEC)
			status = last_status;
		else
			status = 2;
		last_status = status;
		// An error in a special built-in, like an interrupt, is not contained here but unwinds to
		// the handler outside; for a regular one the shell goes on with the status.
		if (e == EXC_INTERRUPT || special)
			longjmp(current_handler->loc, 1);
		suppress_count = saved_suppress;
		force_release_interrupts();
		flush_all();
		return status;
	}
	current_handler = &jp;
	if (*builtin_name(cmd))
		running_name = builtin_name(cmd);
	arg_cursor = argv + 1;
	option_cluster = nullptr;
	status = cmd->fn(argc, argv);
	hold_interrupts();
	// Output is flushed while the command's redirections still stand. A write that failed turns
	// success into 1, and clearerr keeps it from being blamed on the next built-in.
	if ((__fpending(stdout) && fflush(stdout) != 0) || ferror(stdout)) {
		if (!status)
			status = 1;
		clearerr(stdout);
	}
	if (__fpending(stderr))
		fflush(stderr);
	release_interrupts();
	release_to_mark(&mark);
	current_handler = saved_handler;
	running_name = saved_name;
	builtin_env = nullptr;
	exceptions_on_signal = 0;
	return status;
}

// ---------------------------------------------------------------------------
// Simple commands

static void trace_command(str_list *vars, char **argv)
{
	StackPosition mark;
	mark_stack(&mark);
	// PS4 is expanded untraced: a command substitution in it would
	// otherwise trace itself, and so on without end
	// (a PS4 that fails to expand is written as it stands)
	const char *volatile ps4 = var_value("PS4");
	if (!ps4)
		ps4 = "";
	jump_point jp;
	jump_point *volatile saved_handler = current_handler;
	char *p;
	if (setjmp(jp.loc)) {
		xflag = 1;
		current_handler = saved_handler;
		if (exception_code != EXC_ERROR)
			throw_exception(exception_code);
		release_to_mark(&mark);
		p = stack_copy_string(ps4);
	} else {
		current_handler = &jp;
		xflag = 0;
		p = expand_prompt(ps4);
		xflag = 1;
		current_handler = saved_handler;
		// The prompt is committed, terminator included, before a new string is begun; otherwise
		// the line built next would overwrite it.
		p = commit_stack_string(p + strlen(p) + 1);
	}
	char *out = string_start();
	out = stack_put_string(p, out);
	int first = 1;
	for (str_list *sp = vars; sp; sp = sp->next) {
		if (!first)
			out = st_putc(' ', out);
		out = stack_put_string(sp->text, out);
		first = 0;
	}
	for (char **ap = argv; *ap; ap++) {
		if (!first)
			out = st_putc(' ', out);
		out = stack_put_string(*ap, out);
		first = 0;
	}
	out = st_putc('\n', out);
	full_write(trace_fd, string_start(), (size_t)(out - string_start()));
	release_to_mark(&mark);
}

static void eval_command(node *cmd, int flags)
{
	StackPosition mark;
	mark_stack(&mark);
	back_status = 0;
	arg_list arglist;
	arglist.list = nullptr;
	arglist.lastp = &arglist.list;
	int assign_args = 0;
	node *argp = cmd->cmd.args;
	// "command [-p] [--]" before the name, any number of times, leaves
	// the assignments of export and readonly what they are
	node *name = argp;
	while (name && strcmp(name->word.text, "command") == 0) {
		name = name->word.next;
		while (name && (strcmp(name->word.text, "-p") == 0 || strcmp(name->word.text, "--") == 0))
			name = name->word.next;
	}
	// The letters are a quick filter for the table entries with BUILTIN_ASSIGN: alias, export,
	// local and readonly. Another such built-in needs its first letter added here, or its
	// arguments would be expanded as ordinary words.
	if (name && strchr("aelr", name->word.text[0])) {
		const builtin_cmd *b = search_builtins(name->word.text);
		if (b && (builtin_flags(b) & BUILTIN_ASSIGN))
			assign_args = 1;
	}
	for (; argp; argp = argp->word.next) {
		int f = EXPAND_FULL | EXPAND_TILDE;
		if (assign_args && argp != name) {
			const char *e = end_of_name(argp->word.text);
			// export x=$y keeps the value as one word, because an argument that begins with a name
			// and = is expanded like an assignment, without EXPAND_FULL. The text before expansion
			// decides this.
			if (e != argp->word.text && *e == '=')
				f = EXPAND_ASSIGN_TILDE;
		}
		expand_to_fields(argp, &arglist, f);
	}
	*arglist.lastp = nullptr;
	int argc = 0;
	for (str_list *sp = arglist.list; sp; sp = sp->next)
		argc++;
	char **argv = (char **)stack_take(sizeof(char *) * (size_t)(argc + 1));
	{
		char **ap = argv;
		for (str_list *sp = arglist.list; sp; sp = sp->next)
			*ap++ = sp->text;
		*ap = nullptr;
	}
	const char *lastarg = nullptr;
	if (iflag && function_depth == 0 && argc)
		lastarg = argv[argc - 1];

	trace_fd = 2;
	expand_redirections(cmd->cmd.redirect);
	int redir_status = apply_redirections_checked(cmd->cmd.redirect, REDIR_SAVE);

	arg_list varlist;
	varlist.list = nullptr;
	varlist.lastp = &varlist.list;
	// Without a command, each assignment is made before the next one is
	// expanded, so that x=1 y=$x sees the new x.
	for (node *a = cmd->cmd.assign; a; a = a->word.next) {
		str_list **last = varlist.lastp;
		expand_to_fields(a, &varlist, EXPAND_ASSIGN_TILDE);
		if (!argc && !redir_status)
			assign_var_text((*last)->text, 0);
	}
	*varlist.lastp = nullptr;
	const char *path = var_text_value(path_var);
	if (path_var->flags & VAR_UNSET)
		path = "";
	for (str_list *sp = varlist.list; sp; sp = sp->next)
		if (strncmp(sp->text, "PATH=", 5) == 0)
			path = sp->text + 5;

	if (xflag)
		trace_command(varlist.list, argv);

	cmd_entry entry;
	entry.kind = CMD_BUILTIN;
	entry.u.cmd = &nameless_builtin;
	int special = 0;
	int is_exec = 0;
	if (argc) {
		lookup_command(argv[0], &entry, FIND_REPORT, path);
		// what command runs is no special built-in
		int through_command = 0;
		// A loop, as command can be repeated. With command -p ls -l, ap moves two words, argc goes
		// from 4 to 2, argv starts at ls and the search uses default_path. Any other option, or no
		// name left, leaves the built-in to run itself.
		while (entry.kind == CMD_BUILTIN && entry.u.cmd->fn == command_builtin) {
			char **ap = argv + 1;
			const char *p2 = path;
			int itself = 0;
			for (;;) {
				if (!*ap || **ap != '-')
					break;
				if (strcmp(*ap, "--") == 0) {
					ap++;
					break;
				}
				if (strcmp(*ap, "-p") == 0) {
					p2 = default_path;
					ap++;
					continue;
				}
				itself = 1;
				break;
			}
			if (itself || !*ap)
				break;
			argc -= (int)(ap - argv);
			argv = ap;
			path = p2;
			through_command = 1;
			lookup_command(argv[0], &entry, FIND_REPORT | FIND_NO_FUNCTIONS, path);
		}
		if (entry.kind == CMD_UNKNOWN) {
			last_status = 127;
			fflush(stderr);
			goto out;
		}
		if (entry.kind == CMD_BUILTIN) {
			special = through_command ? 0 : builtin_flags(entry.u.cmd) & BUILTIN_SPECIAL;
			if (entry.u.cmd->fn == exec_builtin)
				is_exec = 1;
		}
	}
	if (redir_status) {
		if (special)
			throw_exception(EXC_ERROR);
		last_status = 2;
		goto out;
	}
	switch (entry.kind) {
	case CMD_PROGRAM:
		if (!(flags & EVAL_EXIT) || any_trap_set()) {
			// With assignments a real fork is used: they are made in the child further down, and a
			// vfork child shares the parent's memory and would change the shell's own variables.
			if (!varlist.list) {
				// The status is stored before a held interrupt can unwind.
				vfork_exec(cmd, argv, path, entry.u.index, &last_status);
				break;
			}
			hold_interrupts();
			job *jp = new_job(cmd, 1);
			if (fork_child(jp, cmd, CHILD_FOREGROUND) != 0) {
				last_status = await_job(jp);
				release_interrupts();
				break;
			}
			release_interrupts();
		}
		if (subshell_level == 0 && (iflag || job_control_on)) {
			// The program takes the shell's place, as by exec: the
			// terminal goes back to where it was, and what we ignore
			// for ourselves must not stay ignored in it.
			iflag = 0;
			mflag = 0;
			apply_option_changes();
		}
		assign_var_list(varlist.list, VAR_EXPORT);
		exec_program(argv, path, entry.u.index);
	case CMD_BUILTIN:
		// Assignments before a special built-in stay in the shell, and exec with a program also
		// exports them. For a regular one they are passed with VAR_CHECK_ONLY and then offered in
		// builtin_env for the length of the call.
		if (special)
			assign_var_list(varlist.list, (is_exec && argc > 1) ? VAR_EXPORT : 0);
		else if (!argc)
			; // made one by one above
		else
			assign_var_list(varlist.list, VAR_CHECK_ONLY);
		builtin_env = varlist.list;
		last_status = run_builtin(entry.u.cmd, argc, argv, special);
		break;
	case CMD_FUNCTION:
		eval_function(entry.u.func, argc, argv, flags, varlist.list);
		break;
	}
out:
	// A bare exec keeps its redirections for the shell; argc is counted after any leading
	// "command" was taken off.
	undo_redirections(is_exec && argc == 1);
	if (lastarg)
		assign_var("_", lastarg, 0);
	release_to_mark(&mark);
}
