// libFuzzer harness for the shell's parser and expander: every input is
// parsed command by command as a string source, and every word of the
// trees is expanded (command substitutions excepted, so that nothing
// forks). Errors unwind to the harness's own recovery point.
#include "../../shell/shell.h"

#include <stdint.h>
#include <string>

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
	}
	std::string text(reinterpret_cast<const char *>(data), size);
	for (char &c : text)
		if (c == '\0')
			c = ' ';
	jump_point jp;
	current_handler = &jp;
	StackPosition mark;
	mark_stack(&mark);
	if (setjmp(jp.loc) == 0) {
		push_input_string(text.c_str());
		for (int i = 0; i < 1000; i++) {
			node *n = parse_one_command(0);
			if (n == NODE_EOF)
				break;
			expand_tree(n, 0);
		}
	}
	recover_state();
	release_to_mark(&mark);
	return 0;
}
