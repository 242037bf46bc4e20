// The parser: characters from the input stack become tokens, words in the
// encoded form the expander reads, and a command tree on the stack
// allocator. It knows nothing of running commands.
#include "shell.h"

// ---------------------------------------------------------------------------
// Character classes

static constexpr unsigned char class_row(int c, int syntax)
{
	// The column is the syntax, in the order unquoted, double-quoted, single-quoted, arithmetic,
	// so the SYN_ constants must keep that numbering. A double quote, for instance, opens a quote
	// in the first column, closes one in the second and is plain text in the other two.
	constexpr unsigned char rows[12][4] = {
		{CLS_SPECIAL, CLS_IGNORE, CLS_IGNORE, CLS_IGNORE},       // end of alias
		{CLS_SPECIAL, CLS_WORD, CLS_WORD, CLS_WORD},             // blank & ; < > |
		{CLS_NEWLINE, CLS_NEWLINE, CLS_NEWLINE, CLS_NEWLINE},    // newline
		{CLS_WORD, CLS_CTL, CLS_CTL, CLS_WORD},                  // ! * - / : = ? [ ] ~
		{CLS_DQUOTE, CLS_END_QUOTE, CLS_WORD, CLS_WORD},         // "
		{CLS_DOLLAR, CLS_DOLLAR, CLS_WORD, CLS_DOLLAR},          // $
		{CLS_SQUOTE, CLS_WORD, CLS_END_QUOTE, CLS_WORD},         // '
		{CLS_SPECIAL, CLS_WORD, CLS_WORD, CLS_LPAREN},           // (
		{CLS_SPECIAL, CLS_WORD, CLS_WORD, CLS_RPAREN},           // )
		{CLS_BACKSLASH, CLS_BACKSLASH, CLS_CTL, CLS_BACKSLASH},  // backslash
		{CLS_BACKQUOTE, CLS_BACKQUOTE, CLS_WORD, CLS_BACKQUOTE}, // backquote
		{CLS_END_VAR, CLS_END_VAR, CLS_WORD, CLS_END_VAR},       // }
	};
	// The two pseudo-characters are tested before the cast to unsigned char, which would fold them
	// into ordinary byte values.
	if (c == CHAR_EOF)
		return CLS_EOF;
	if (c == CHAR_END_OF_ALIAS)
		return rows[0][syntax];
	unsigned char u = (unsigned char)c;
	if (u >= 0x81 && u <= 0x88)
		return CLS_CTL;
	switch (u) {
	case '\t': case ' ': case '&': case ';': case '<': case '>': case '|':
		return rows[1][syntax];
	case '\n': return rows[2][syntax];
	case '!': case '*': case '-': case '/': case ':': case '=': case '?':
	case '[': case ']': case '~':
		return rows[3][syntax];
	case '"': return rows[4][syntax];
	case '$': return rows[5][syntax];
	case '\'': return rows[6][syntax];
	case '(': return rows[7][syntax];
	case ')': return rows[8][syntax];
	case '\\': return rows[9][syntax];
	case '`': return rows[10][syntax];
	case '}': return rows[11][syntax];
	}
	return CLS_WORD;
}

// Filled at compile time. The offset of 130 makes room for negative values: input bytes above 127
// are looked up as signed chars, and the pseudo-characters are negative too. 'a' (97) lands at
// index 227, the byte 0xE9 (-23) at 107.
static constexpr class_tables make_class_tables()
{
	class_tables ct{};
	for (int s = 0; s < 4; s++)
		for (int c = -130; c < 128; c++)
			ct.t[s][c + 130] = class_row(c, s);
	return ct;
}

constexpr class_tables char_classes = make_class_tables();

// c must lie in -130..127, the range make_class_tables fills; there is no bounds check.
static inline int cclass(int c, int syntax) { return char_classes.t[syntax][c + 130]; }

// The encoded "$@" of a for loop without in.
const char dollar_at_text[] = {MARK_VAR, (char)((int)VS_NORMAL | (int)VS_QUOTED), '@', '=', '\0'};

// ---------------------------------------------------------------------------
// Tokens

enum {
	// The order matters in three places: token_names and token_ends_list are indexed by these
	// values, is_keyword needs everything from TOK_NOT on in strcmp order, and syntax_expect puts
	// quotes around the names from TOK_SEMI on.
	TOK_EOF, TOK_NEWLINE, TOK_REDIR, TOK_WORD, TOK_SEMI, TOK_BACKGROUND, TOK_AND,
	TOK_OR, TOK_PIPE, TOK_LPAREN, TOK_RPAREN, TOK_ENDCASE, TOK_ENDBACKQ, TOK_NOT,
	TOK_CASE, TOK_DO, TOK_DONE, TOK_ELIF, TOK_ELSE, TOK_ESAC, TOK_FI, TOK_FOR,
	TOK_IF, TOK_IN, TOK_THEN, TOK_UNTIL, TOK_WHILE, TOK_BEGIN, TOK_END,
};
constexpr int KEYWORD_FIRST = TOK_NOT;

static const char *const token_names[] = {
	"end of file", "newline", "redirection", "word", ";", "&", "&&", "||", "|",
	"(", ")", ";;", "`", "!", "case", "do", "done", "elif", "else", "esac",
	"fi", "for", "if", "in", "then", "until", "while", "{", "}",
};
// One entry per token, 1 where the token can close a list: end of file, ")", ";;", "`", do, done,
// elif, else, esac, fi, then and "}". A new token needs its entry at the same position.
static const char token_ends_list[] = {
	1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1,
};

const char *token_name(int tok) { return token_names[tok]; }

// Returns the keyword's token, or 0.
int is_keyword(const char *s)
{
	// Binary search over the tail of token_names. "done" compares below the middle entry "fi"
	// (index 7), then hits at index 3. A result of 0 can mean "no keyword" because 0 is TOK_EOF.
	int lo = 0, hi = TOK_END - KEYWORD_FIRST;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int d = strcmp(s, token_names[KEYWORD_FIRST + mid]);
		if (d == 0)
			return KEYWORD_FIRST + mid;
		if (d < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return 0;
}

static inline int is_name_start(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline int is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
static inline int is_digit(int c) { return c >= '0' && c <= '9'; }

const char *end_of_name(const char *s)
{
	// Returning s itself is how callers learn that no name starts here; they compare the result
	// with the pointer they passed.
	if (!is_name_start((unsigned char)*s))
		return s;
	while (is_name_char((unsigned char)*++s))
		;
	return s;
}

int is_valid_name(const char *s)
{
	const char *e = end_of_name(s);
	return e != s && *e == '\0';
}

// ---------------------------------------------------------------------------
// Parser state

enum { CHECK_ALIAS = 1, CHECK_KEYWORD = 2, CHECK_NEWLINES = 4, CHECK_ALL = 7 };

// A here-document whose operator has been read but whose body has not. scan_word creates it,
// parse_redir_target gives it its marker and queues it on heredoc_list, and read_heredocs takes it
// off once the line is finished.
struct heredoc {
	heredoc *next;
	node *here;
	char *eofmark;
	int striptabs;
};

int check_flags;
int parser_line;
// Set when the last token is to be delivered again. There is room for one token only:
// next_token_raw clears the flag and returns last_token, with word_text still describing it. A
// pushed-back word goes through the keyword and alias checks once more, under whatever check_flags
// the second reader has set.
static int token_pushed;
static int last_token;
static char *word_text;
static node_list *word_backquotes;
static int word_quoted;
static node *last_redir;
// The node behind the latest TOK_REDIR; parse_redir_target fills in its target, so it must run
// before another redirection is read.
static heredoc *heredoc_list;
static heredoc *heredoc_setup;
// While set, scan_word lets a quote run to the end of the input without an error.
static int in_old_backquote;
static int do_prompt;
// Set after a newline instead of prompting at once, so that the continuation prompt appears only
// if the parser really goes on to read another line.
static int need_prompt;

void save_parser(int *saved)
{
	// Only the pushed-back token is saved, so a nested read loop starts without one and the outer
	// loop finds its own again afterwards.
	saved[0] = token_pushed;
	saved[1] = last_token;
	token_pushed = 0;
}

void restore_parser(const int *saved)
{
	token_pushed = saved[0];
	last_token = saved[1];
}

void reset_parser()
{
	token_pushed = 0;
	check_flags = 0;
	// The entries live on the stack allocator and the error path pops that memory, so the list
	// must not survive the reset.
	heredoc_list = nullptr;
	in_old_backquote = 0;
}

TC_NORETURN static void syntax_error(const char *msg)
{
	sh_error("syntax error: %s", msg);
}

TC_NORETURN static void syntax_expect(int tok)
{
	char buf[64];
	// A negative tok leaves out the expectation. With last_token done and tok fi the text becomes:
	// "done" unexpected (expecting "fi"). Names below TOK_SEMI, such as newline, are descriptions
	// and get no quotes.
	const char *q = last_token >= TOK_SEMI ? "\"" : "";
	if (tok >= 0) {
		const char *q2 = tok >= TOK_SEMI ? "\"" : "";
		snprintf(buf, sizeof buf, "%s%s%s unexpected (expecting %s%s%s)", q,
				      token_names[last_token], q, q2, token_names[tok], q2);
	} else {
		snprintf(buf, sizeof buf, "%s%s%s unexpected", q, token_names[last_token], q);
	}
	syntax_error(buf);
}

// Deeply nested input must end in an error, not in a blown C stack.
static inline void check_depth()
{
	check_stack();
}

static int read_token();
static int next_token_raw();
static node *parse_list(int mode);
static node *parse_command();
static node *parse_and_or();
static void read_heredocs();

static node *new_word(char *text, node_list *bq)
{
	// The node keeps the pointers it is given, so text must be committed on the stack allocator or
	// be static, as dollar_at_text is.
	node *n = (node *)stack_take(sizeof(n_word));
	n->type = NODE_WORD;
	n->word.next = nullptr;
	n->word.text = text;
	n->word.backquote = bq;
	return n;
}

static inline int peek_token()
{
	int t = read_token();
	token_pushed++;
	return t;
}

// ---------------------------------------------------------------------------
// Grammar

static node *parse_list(int mode)
{
	// The mode selects where a list may stop. 1 reads one command line, up to and including its
	// newline. 2 also accepts an empty list before a closing token, as in a case item or a
	// substitution. 0 goes on over newlines and takes a closing token in first place as an error,
	// so "then fi" is refused.
	check_depth();
	check_flags = CHECK_ALL;
	int t = peek_token();
	// An empty list at the end of input: the caller names what it expected.
	if ((mode == 2 && token_ends_list[t]) || t == TOK_EOF)
		return nullptr;
	node *n1 = nullptr, **last = &n1;
	for (;;) {
		node *n2 = parse_and_or();
		int tok = read_token();
		if (tok == TOK_BACKGROUND) {
			if (n2->type == NODE_PIPE) {
				n2->pipe.background = 1;
			} else {
				// The background node has the layout of n_redir. A compound command that already
				// carries redirections is therefore just retyped and keeps them; anything else is
				// wrapped with an empty redirection list.
				if (n2->type != NODE_REDIR) {
					node *n3 = (node *)stack_take(sizeof(n_redir));
					n3->redir.n = n2;
					n3->redir.redirect = nullptr;
					n2 = n3;
				}
				n2->type = NODE_BACKGROUND;
			}
		}
		// Joined as a; (b; c) so that the evaluator walks long lists
		// in a loop, not by recursion.
		if (!n1) {
			n1 = n2;
			last = &n1;
		} else {
			// last points at the slot holding the rightmost command. For a; b; c the tree is first
			// a, then SEQ(a, b), then b's slot is replaced to give SEQ(a, SEQ(b, c)).
			node *n3 = (node *)stack_take(sizeof(n_binary));
			n3->type = NODE_SEQ;
			n3->bin.ch1 = *last;
			n3->bin.ch2 = n2;
			*last = n3;
			last = &n3->bin.ch2;
		}
		switch (tok) {
		case TOK_BACKGROUND:
		case TOK_SEMI:
			// Looks past the separator, so that a newline right after "a;" or "a &" still ends the
			// command line and starts the here-document bodies.
			tok = read_token();
			[[fallthrough]];
		case TOK_NEWLINE:
			if (tok == TOK_NEWLINE) {
				// Bodies begin on the line after their operator, so they have to be consumed
				// before any further token is read.
				read_heredocs();
				if (mode == 1)
					return n1;
			} else if (tok == TOK_EOF && mode == 1) {
				// "cmd <<x;" at the end of the input: the
				// documents still owed have an empty body
				if (heredoc_list)
					read_heredocs();
				else
					unget_char();
				return n1;
			} else {
				token_pushed++;
			}
			check_flags = CHECK_ALL;
			// a command line goes on to its newline: "a; }" is
			// an error before a runs, not a command and an error
			if (mode != 1 && token_ends_list[peek_token()]) {
				if (last_token == TOK_EOF && heredoc_list)
					read_heredocs();
				return n1;
			}
			break;
		case TOK_EOF:
			if (heredoc_list)
				read_heredocs();
			else
				unget_char(); // leave the end of input for the caller
			return n1;
		default:
			// On a command line only a separator or the end may follow a command; a stray ")" ends
			// up here. In the other modes the token is left for the caller, which checks for its
			// own closing keyword.
			if (mode == 1)
				syntax_expect(-1);
			token_pushed++;
			return n1;
		}
	}
}

static node *parse_pipeline();

static node *parse_and_or()
{
	node *n1 = parse_pipeline();
	for (;;) {
		int t = read_token();
		int type;
		if (t == TOK_AND)
			type = NODE_AND;
		else if (t == TOK_OR)
			type = NODE_OR;
		else {
			token_pushed++;
			return n1;
		}
		// Allows the right-hand side to start on a later line and to be a keyword or an alias.
		check_flags = CHECK_ALL;
		node *n2 = parse_pipeline();
		// The tree built so far becomes the left child, which gives both operators equal rank: a
		// && b || c is OR(AND(a, b), c).
		node *n3 = (node *)stack_take(sizeof(n_binary));
		n3->type = type;
		n3->bin.ch1 = n1;
		n3->bin.ch2 = n2;
		n1 = n3;
	}
}

static node *parse_pipeline()
{
	int negate = 0;
	// This read runs under the check_flags the caller set, which is what lets "!" be seen as a
	// keyword.
	if (read_token() == TOK_NOT) {
		negate = 1;
		// The read of "!" used up the flags. Newlines are left out here, so a newline right after
		// "!" is not skipped.
		check_flags = CHECK_KEYWORD | CHECK_ALIAS;
	} else {
		token_pushed++;
	}
	node *n1 = parse_command();
	if (read_token() == TOK_PIPE) {
		node *pn = (node *)stack_take(sizeof(n_pipe));
		pn->type = NODE_PIPE;
		pn->pipe.background = 0;
		node_list *lp = (node_list *)stack_take(sizeof(node_list));
		pn->pipe.cmdlist = lp;
		lp->n = n1;
		do {
			node_list *prev = lp;
			lp = (node_list *)stack_take(sizeof(node_list));
			check_flags = CHECK_ALL;
			lp->n = parse_command();
			prev->next = lp;
		} while (read_token() == TOK_PIPE);
		lp->next = nullptr;
		n1 = pn;
	}
	token_pushed++;
	// Applied after the pipeline is complete, so "! a | b" negates the whole pipeline and not just
	// a.
	if (negate) {
		node *n2 = (node *)stack_take(sizeof(n_not));
		n2->type = NODE_NOT;
		n2->nnot.com = n1;
		return n2;
	}
	return n1;
}

static void fix_dup_redir(node *n, const char *text, int err)
{
	// A single digit is settled while parsing: 2>&1 gives fd 2 and dupfd 1. "-" is stored as -1.
	// Anything else, two digits included, is kept as a word in target unless err asks for an
	// error.
	if (is_digit((unsigned char)text[0]) && text[1] == '\0') {
		n->file.dupfd = text[0] - '0';
	} else if (text[0] == '-' && text[1] == '\0') {
		n->file.dupfd = -1;
	} else {
		if (err)
			syntax_error("Bad fd number");
		n->file.target = new_word((char *)text, word_backquotes);
	}
}

static int word_has_expansion(const char *p)
{
	for (; *p; p++) {
		char c = *p;
		// The byte after MARK_ESCAPE is literal text and must not be taken for a mark.
		if (c == MARK_ESCAPE) {
			if (!*++p)
				break;
		} else if (c == MARK_VAR || c == MARK_BACKQ || c == MARK_BACKQ_QUOTED || c == MARK_ARITH) {
			return 1;
		}
	}
	return 0;
}

static void parse_redir_target()
{
	node *n = last_redir;
	if (read_token() != TOK_WORD)
		syntax_expect(-1);
	if (n->type == NODE_HERE) {
		heredoc *here = heredoc_setup;
		// An unquoted marker turns the node into NODE_XHERE, which makes read_heredocs scan the
		// body by double-quote rules, with expansions. Any quoting in the marker keeps it literal.
		if (!word_quoted)
			n->type = NODE_XHERE;
		size_t len = strlen(word_text);
		// The limit of 79 fits the 80-byte line buffer in scan_word: the first character is
		// matched separately, which leaves at most 78 characters plus the newline, 79 in all, and
		// the terminator.
		if (word_has_expansion(word_text) || len == 0 || len > 79)
			syntax_error("Illegal eof marker for << redirection");
		char *m = stack_copy_string(word_text);
		// Quote removal of the marker.
		char *w = m;
		for (char *r = m; *r; r++) {
			if (*r == MARK_QUOTE)
				continue;
			if (*r == MARK_ESCAPE && r[1])
				r++;
			*w++ = *r;
		}
		*w = '\0';
		here->eofmark = m;
		here->next = nullptr;
		// Appended at the end, because the bodies follow in the order of their operators: after
		// "cat <<A <<B" the text for A comes first.
		heredoc **pp = &heredoc_list;
		while (*pp)
			pp = &(*pp)->next;
		*pp = here;
	} else if (n->type == NODE_TOFD || n->type == NODE_FROMFD) {
		fix_dup_redir(n, word_text, 0);
	} else {
		n->file.target = new_word(word_text, word_backquotes);
	}
}

static node *parse_simple_command()
{
	node *args = nullptr, **app = &args;
	node *vars = nullptr, **vpp = &vars;
	node *redir = nullptr, **rpp = &redir;
	// Nonzero until the first command word, and until then both aliases and assignments are
	// recognised. In "a=1 cmd b=2" the first word goes to vars, while b=2 is an ordinary argument.
	// Redirections in between do not change it.
	int savecheck = CHECK_ALIAS;
	for (;;) {
		check_flags = savecheck;
		switch (read_token()) {
		case TOK_WORD: {
			node *n = new_word(word_text, word_backquotes);
			const char *e = end_of_name(word_text);
			if (savecheck && e != word_text && *e == '=') {
				*vpp = n;
				vpp = &n->word.next;
			} else {
				*app = n;
				app = &n->word.next;
				savecheck = 0;
			}
			break;
		}
		case TOK_REDIR:
			*rpp = last_redir;
			rpp = &last_redir->file.next;
			parse_redir_target();
			break;
		case TOK_LPAREN:
			// A "(" makes a function definition only after exactly one word with no assignments or
			// redirections before it; otherwise it is pushed back and the command ends.
			if (args && app == &args->word.next && !vars && !redir) {
				if (read_token() != TOK_RPAREN)
					syntax_expect(TOK_RPAREN);
				const char *name = args->word.text;
				const builtin_cmd *b;
				if (!is_valid_name(name) ||
				    ((b = search_builtins(name)) && (builtin_flags(b) & BUILTIN_SPECIAL)))
					syntax_error("Bad function name");
				node *f = (node *)stack_take(sizeof(n_funcdef));
				f->type = NODE_FUNCDEF;
				f->func.name = args->word.text;
				check_flags = CHECK_ALL;
				f->func.body = parse_command();
				return f;
			}
			[[fallthrough]];
		default:
			token_pushed++;
			goto out;
		}
	}
out:
	*app = nullptr;
	*vpp = nullptr;
	*rpp = nullptr;
	node *n = (node *)stack_take(sizeof(n_command));
	n->type = NODE_COMMAND;
	n->cmd.assign = vars;
	n->cmd.args = args;
	n->cmd.redirect = redir;
	return n;
}

static node *parse_command()
{
	check_depth();
	node *n1 = nullptr, *n2;
	// The token that must close the construct, checked once after the switch. Case reads its own
	// esac and jumps past that check.
	int t = 0;
	switch (read_token()) {
	default:
		syntax_expect(-1);
	case TOK_IF:
		n1 = (node *)stack_take(sizeof(n_if));
		n1->type = NODE_IF;
		n1->nif.test = parse_list(0);
		if (read_token() != TOK_THEN)
			syntax_expect(TOK_THEN);
		n1->nif.ifpart = parse_list(0);
		n2 = n1;
		// Each elif becomes a nested NODE_IF in the elsepart of the one before, so a single fi
		// closes the chain. The read that ends the loop leaves its token in last_token, which is
		// tested for else next.
		while (read_token() == TOK_ELIF) {
			node *e = (node *)stack_take(sizeof(n_if));
			e->type = NODE_IF;
			n2->nif.elsepart = e;
			n2 = e;
			n2->nif.test = parse_list(0);
			if (read_token() != TOK_THEN)
				syntax_expect(TOK_THEN);
			n2->nif.ifpart = parse_list(0);
		}
		if (last_token == TOK_ELSE) {
			n2->nif.elsepart = parse_list(0);
		} else {
			n2->nif.elsepart = nullptr;
			token_pushed++;
		}
		t = TOK_FI;
		break;
	case TOK_WHILE:
	case TOK_UNTIL:
		n1 = (node *)stack_take(sizeof(n_binary));
		n1->type = last_token == TOK_WHILE ? NODE_WHILE : NODE_UNTIL;
		n1->bin.ch1 = parse_list(0);
		if (read_token() != TOK_DO)
			syntax_expect(TOK_DO);
		n1->bin.ch2 = parse_list(0);
		t = TOK_DONE;
		break;
	case TOK_FOR:
		if (read_token() != TOK_WORD || word_quoted || !is_valid_name(word_text))
			syntax_error("Bad for loop variable");
		n1 = (node *)stack_take(sizeof(n_for));
		n1->type = NODE_FOR;
		n1->nfor.var = word_text;
		check_flags = CHECK_KEYWORD | CHECK_ALIAS;
		if (read_token() == TOK_IN) {
			node *ap = nullptr, **app = &ap;
			while (read_token() == TOK_WORD) {
				node *w = new_word(word_text, word_backquotes);
				*app = w;
				app = &w->word.next;
			}
			*app = nullptr;
			n1->nfor.args = ap;
			if (last_token != TOK_NEWLINE && last_token != TOK_SEMI)
				syntax_expect(-1);
		} else {
			// Without "in" the loop runs over the encoded "$@". A newline or semicolon after the
			// name is consumed here; any other token, normally do, is pushed back for the check
			// below.
			n1->nfor.args = new_word((char *)dollar_at_text, nullptr);
			if (last_token != TOK_NEWLINE && last_token != TOK_SEMI)
				token_pushed++;
		}
		check_flags = CHECK_ALL;
		if (read_token() != TOK_DO)
			syntax_expect(TOK_DO);
		n1->nfor.body = parse_list(0);
		t = TOK_DONE;
		break;
	case TOK_CASE: {
		n1 = (node *)stack_take(sizeof(n_case));
		n1->type = NODE_CASE;
		if (read_token() != TOK_WORD)
			syntax_expect(TOK_WORD);
		n1->ncase.expr = new_word(word_text, word_backquotes);
		check_flags = CHECK_ALL;
		if (read_token() != TOK_IN)
			syntax_expect(TOK_IN);
		node **cpp = &n1->ncase.cases;
		// Keywords are checked only where a new item may begin, so that esac can end the construct
		// there. Patterns after "(" or "|" are read without the check and come back as plain
		// words.
		check_flags = CHECK_NEWLINES | CHECK_KEYWORD;
		int tk = read_token();
		while (tk != TOK_ESAC) {
			if (last_token == TOK_LPAREN)
				read_token();
			node *cp = (node *)stack_take(sizeof(n_caseitem));
			cp->type = NODE_CASE_ITEM;
			*cpp = cp;
			node **app = &cp->item.pattern;
			node *ap;
			for (;;) {
				// A keyword is accepted as a pattern, since word_text still holds its spelling: in
				// "case x in if) ..." the token is TOK_IF and the text "if".
				if (last_token != TOK_WORD && last_token < KEYWORD_FIRST)
					syntax_expect(TOK_WORD);
				ap = new_word(word_text, word_backquotes);
				*app = ap;
				if (read_token() != TOK_PIPE)
					break;
				app = &ap->word.next;
				read_token();
			}
			ap->word.next = nullptr;
			if (last_token != TOK_RPAREN)
				syntax_expect(TOK_RPAREN);
			cp->item.body = parse_list(2);
			cpp = &cp->item.next;
			check_flags = CHECK_NEWLINES | CHECK_KEYWORD;
			// The last item may leave out its ";;" and go straight to esac.
			if ((tk = read_token()) != TOK_ESAC) {
				if (tk != TOK_ENDCASE)
					syntax_expect(TOK_ENDCASE);
				check_flags = CHECK_NEWLINES | CHECK_KEYWORD;
				tk = read_token();
			}
		}
		*cpp = nullptr;
		goto redir;
	}
	case TOK_LPAREN:
		n1 = (node *)stack_take(sizeof(n_redir));
		n1->type = NODE_SUBSHELL;
		n1->redir.n = parse_list(0);
		n1->redir.redirect = nullptr;
		t = TOK_RPAREN;
		break;
	case TOK_BEGIN:
		n1 = parse_list(0);
		t = TOK_END;
		break;
	case TOK_WORD:
	case TOK_REDIR:
		token_pushed++;
		return parse_simple_command();
	}
	if (read_token() != t)
		syntax_expect(t);
redir:
	// With the keyword check on, a closing word may follow directly, as then does in "if { a; }
	// then".
	check_flags = CHECK_KEYWORD | CHECK_ALIAS;
	{
		node *redir = nullptr, **rpp = &redir;
		while (read_token() == TOK_REDIR) {
			*rpp = last_redir;
			rpp = &last_redir->file.next;
			parse_redir_target();
		}
		token_pushed++;
		*rpp = nullptr;
		if (redir) {
			// A subshell node has a redirection list of its own; other compound commands are
			// wrapped in a NODE_REDIR.
			if (n1->type != NODE_SUBSHELL) {
				node *r = (node *)stack_take(sizeof(n_redir));
				r->type = NODE_REDIR;
				r->redir.n = n1;
				n1 = r;
			}
			n1->redir.redirect = redir;
		}
	}
	return n1;
}

// ---------------------------------------------------------------------------
// Tokens with keywords and aliases

static int read_token()
{
	int t;
top:
	t = next_token_raw();
	if (check_flags & CHECK_NEWLINES) {
		while (t == TOK_NEWLINE) {
			read_heredocs();
			t = next_token_raw();
		}
	}
	// Quoting any part of a word takes away its special meaning: "if" in quotes is neither a
	// keyword nor an alias.
	if (t != TOK_WORD || word_quoted)
		goto out;
	if (check_flags & CHECK_KEYWORD) {
		int kw = is_keyword(word_text);
		if (kw) {
			last_token = t = kw;
			goto out;
		}
	}
	if (check_flags & CHECK_ALIAS) {
		alias *ap = lookup_alias(word_text, 1);
		if (ap) {
			if (*ap->val)
				push_alias_text(ap->val, ap);
			// check_flags is still set, so the first word of the alias text is itself checked for
			// keywords and aliases. An empty alias pushes nothing and the word simply vanishes.
			goto top;
		}
	}
out:
	// The flags hold for one read only. Every caller that wants keywords, aliases or newline
	// skipping must set them again before its next read.
	check_flags = 0;
	return t;
}

static void read_heredocs();
static int scan_word(int c, int syntax, const char *eofmark, int striptabs);

static int next_token_raw()
{
	int c;
	if (token_pushed) {
		token_pushed = 0;
		return last_token;
	}
	if (need_prompt) {
		choose_prompt(2);
		prompt_line_kind = 1;
	}
	// Records the line on which the token starts, which is the number error messages show.
	parser_line = cur_input->linno;
	for (;;) {
		c = next_char();
		switch (c) {
		case ' ':
		case '\t':
		case CHAR_END_OF_ALIAS:
			continue;
		case '#':
			while ((c = next_char()) != '\n' && c != CHAR_EOF)
				;
			// The newline that ends a comment is put back so that it still produces TOK_NEWLINE.
			unget_char();
			continue;
		case '\\':
			if (next_char() == '\n') {
				parser_line = ++cur_input->linno;
				if (do_prompt)
					choose_prompt(2);
				continue;
			}
			// c still holds the backslash, so scan_word starts with it and treats the character
			// just put back as escaped.
			unget_char();
			goto word;
		case '\n':
			cur_input->linno++;
			need_prompt = do_prompt;
			return last_token = TOK_NEWLINE;
		case CHAR_EOF:
			return last_token = TOK_EOF;
		case '&':
			if (next_char() == '&')
				return last_token = TOK_AND;
			unget_char();
			return last_token = TOK_BACKGROUND;
		case '|':
			if (next_char() == '|')
				return last_token = TOK_OR;
			unget_char();
			return last_token = TOK_PIPE;
		case ';':
			if (next_char() == ';')
				return last_token = TOK_ENDCASE;
			unget_char();
			return last_token = TOK_SEMI;
		case '(':
			return last_token = TOK_LPAREN;
		case ')':
			return last_token = TOK_RPAREN;
		// "<" and ">" come this way too: scan_word recognises redirections, because a digit in
		// front of the operator belongs to it.
		default:
			goto word;
		}
	}
word:
	return scan_word(c, SYN_BASE, nullptr, 0);
}

// Reads the rest of a line (at most size - 1 characters, newline kept);
// *at_end tells that the input ended before a newline came.
static int read_line_rest(char *buf, int size, int *at_end)
{
	int n = 0;
	*at_end = 0;
	while (n < size - 1) {
		int c = next_char();
		if (c == CHAR_EOF) {
			*at_end = 1;
			unget_char();
			break;
		}
		if (c == CHAR_END_OF_ALIAS)
			continue;
		buf[n++] = (char)c;
		if (c == '\n')
			break;
	}
	buf[n] = '\0';
	return n;
}

// ---------------------------------------------------------------------------
// Words

static char *parse_backquote(char *out, node_list **bqlist, int oldstyle, int quoted);

// Here-document rules without an end marker (prompts).
static const char fake_eofmark[] = "";

// After a backslash: the first character past the line continuations it
// starts, or the backslash itself when it starts none.
static int join_continuations()
{
	for (;;) {
		if (next_char() != '\n') {
			unget_char();
			return '\\';
		}
		cur_input->linno++;
		if (do_prompt)
			choose_prompt(2);
		int c = next_char();
		if (c != '\\')
			return c;
	}
}

// The next character with backslash-newlines taken out, as inside "$name",
// "${" and "$(" a line continuation is no character at all.
static inline int next_char_joined()
{
	int c = next_char();
	return c == '\\' ? join_continuations() : c;
}

static int scan_word(int c, int syntax, const char *eofmark, int striptabs)
{
	char line[80];
	int dblquote = syntax == SYN_DQ;
	// varnest counts open ${...} forms that carry a word, dqvarnest those of them opened inside
	// quotes or arithmetic, arinest open $(( levels, and parenlevel plain parentheses inside
	// arithmetic.
	int varnest = 0, dqvarnest = 0, arinest = 0, parenlevel = 0;
	int prevsyntax = SYN_BASE;
	int quotef = 0;
	node_list *bqlist = nullptr;
	// The word grows at the top of the stack allocator without being committed. Any call that
	// makes room may move it, so out has to be taken from the result, and positions in the word
	// are kept as offsets.
	char *out = string_start();

	auto check_end = [&](int ch) -> int {
		// Called with the first character of each body line. If it matches the marker's first
		// character, the rest of the line is read and compared; a full match is turned into
		// CHAR_EOF, which ends the scan. With marker END, the line "ENDED" matches N and D but
		// then has text left, so "NDED" and its newline are pushed back as input and scanned
		// normally.
		if (eofmark && eofmark != fake_eofmark) {
			if (ch == CHAR_END_OF_ALIAS)
				ch = next_char_skip_alias_end();
			if (striptabs)
				while (ch == '\t')
					ch = next_char_skip_alias_end();
			if (ch == (unsigned char)eofmark[0] || ch == (signed char)eofmark[0]) {
				int at_end;
				int n = read_line_rest(line, sizeof line, &at_end);
				if (n > 0 || at_end) {
					const char *p = line, *q = eofmark + 1;
					while (*q && *p == *q) {
						p++;
						q++;
					}
					// The marker ends the body before a newline or
					// at the end of the input (of an eval, of a
					// backquoted command).
					if (*q == '\0' && ((*p == '\n' && p[1] == '\0') || (*p == '\0' && at_end))) {
						ch = CHAR_EOF;
						cur_input->linno++;
						need_prompt = do_prompt;
					} else {
						push_alias_text(line, nullptr);
					}
				}
			}
		}
		return ch;
	};

	c = check_end(c);
	for (;;) {
		// Four bytes cover the longest backslash case below: for \* in double quotes it stores
		// MARK_ESCAPE, the backslash, MARK_ESCAPE and the star.
		out = make_string_room(4, out);
		switch (cclass(c, syntax)) {
		case CLS_NEWLINE:
			if (syntax == SYN_BASE)
				goto endword;
			out = st_uputc(c, out);
			cur_input->linno++;
			if (do_prompt) {
				choose_prompt(2);
				if (eofmark && eofmark != fake_eofmark)
					prompt_line_kind = 3;
			}
			// A new line may be the end marker, so its first character goes through check_end;
			// continue keeps the read at the bottom of the loop from skipping it.
			c = check_end(next_char());
			continue;
		case CLS_WORD:
			out = st_uputc(c, out);
			break;
		case CLS_CTL:
			// The body of a here-document with a quoted marker is never expanded, so its
			// characters are stored without escapes.
			if (!eofmark || dblquote)
				out = st_uputc(MARK_ESCAPE, out);
			out = st_uputc(c, out);
			break;
		case CLS_BACKSLASH:
			c = next_char_skip_alias_end();
			if (c == CHAR_EOF) {
				out = st_uputc(MARK_ESCAPE, out);
				out = st_uputc('\\', out);
				unget_char();
			} else if (c == '\n') {
				cur_input->linno++;
				if (do_prompt)
					choose_prompt(2);
			} else {
				// Inside double quotes a backslash escapes only \, `, $ and, outside
				// here-documents, the double quote. Before anything else it stays: "\a" keeps both
				// characters, "\$" just the dollar.
				if (dblquote && c != '\\' && c != '`' && c != '$' && (c != '"' || eofmark)) {
					out = st_uputc(MARK_ESCAPE, out);
					out = st_uputc('\\', out);
				}
				if (cclass(c, SYN_SQ) == CLS_CTL)
					out = st_uputc(MARK_ESCAPE, out);
				out = st_uputc(c, out);
				quotef = 1;
			}
			break;
		case CLS_SQUOTE:
			syntax = SYN_SQ;
			if (!eofmark)
				out = st_uputc(MARK_QUOTE, out);
			break;
		case CLS_DQUOTE:
			syntax = SYN_DQ;
			dblquote = 1;
			if (!eofmark)
				out = st_uputc(MARK_QUOTE, out);
			break;
		case CLS_END_QUOTE:
			if (eofmark && !arinest && !varnest) {
				out = st_uputc(c, out);
			} else {
				// A quote inside a quoted ${...} does not end the outer quoting; the syntax stays
				// double-quoted until that brace is closed.
				if (dqvarnest == 0) {
					syntax = SYN_BASE;
					dblquote = 0;
				}
				quotef = 1;
				if (!eofmark)
					out = st_uputc(MARK_QUOTE, out);
			}
			break;
		case CLS_DOLLAR: {
			// Parameter, command or arithmetic expansion.
			c = next_char_joined();
			if (c == '(') {
				if (next_char_joined() == '(') {
					if (++arinest == 1) {
						prevsyntax = syntax;
						syntax = SYN_ARITH;
						out = st_uputc(MARK_ARITH, out);
						out = st_uputc(dblquote ? '"' : ' ', out);
					} else {
						// A nested $(( is reduced to a parenthesis in the outer expression:
						// $((1+$((2)))) is stored as 1+(2) between one pair of arithmetic marks.
						out = st_uputc('(', out);
					}
				} else {
					unget_char();
					out = parse_backquote(out, &bqlist, 0, dblquote || arinest);
				}
			} else if (c == '{' || is_name_start(c) || is_digit(c) ||
				   c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@') {
				out = st_uputc(MARK_VAR, out);
				// The subtype is known only after the name has been read, and by then the string
				// may have moved. A zero is stored as a placeholder and patched through this
				// offset.
				size_t typeoff = string_offset(out);
				out = st_uputc(0, out);
				int subtype = VS_NORMAL;
				int braced = c == '{';
				if (braced) {
					c = next_char_joined();
					if (c == '#') {
						c = next_char_joined();
						if (c == '}') {
							// ${#} is the parameter #
							out = st_putc('#', out);
							goto name_done;
						}
						subtype = VS_LENGTH;
					}
				}
				if (is_name_start(c)) {
					do {
						out = st_putc(c, out);
						c = next_char_joined();
					} while (is_name_char(c));
				} else if (is_digit(c)) {
					// $10 is ${1}0: unbraced, one digit only
					do {
						out = st_putc(c, out);
						c = next_char_joined();
					} while (braced && is_digit(c));
				} else if (c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@') {
					out = st_putc(c, out);
					c = next_char_joined();
				} else {
					syntax_error("Bad substitution");
				}
			name_done:
				// "=" ends the name in the encoded form. ${x:-y} becomes MARK_VAR, the subtype
				// VS_MINUS with VS_NUL, x, =, y, MARK_END_VAR.
				out = st_putc('=', out);
				if (!braced || subtype == VS_LENGTH) {
					if (braced && c != '}')
						syntax_error("Bad substitution");
					// For a plain $x this returns the character after the name. For ${#x} it
					// returns the "}", which the main loop then takes as the end of the open
					// expansion.
					unget_char();
				} else if (subtype == VS_NORMAL) {
					int flags = 0;
					switch (c) {
					case '}':
						break;
					case ':':
						flags = VS_NUL;
						c = next_char();
						if (c == '-') subtype = VS_MINUS;
						else if (c == '+') subtype = VS_PLUS;
						else if (c == '?') subtype = VS_QUESTION;
						else if (c == '=') subtype = VS_ASSIGN;
						else syntax_error("Bad substitution");
						break;
					case '-': subtype = VS_MINUS; break;
					case '+': subtype = VS_PLUS; break;
					case '?': subtype = VS_QUESTION; break;
					case '=': subtype = VS_ASSIGN; break;
					case '%':
						subtype = VS_TRIM_RIGHT;
						if ((c = next_char()) == '%')
							subtype = VS_TRIM_RIGHT_MAX;
						else
							unget_char();
						break;
					case '#':
						subtype = VS_TRIM_LEFT;
						if ((c = next_char()) == '#')
							subtype = VS_TRIM_LEFT_MAX;
						else
							unget_char();
						break;
					default:
						syntax_error("Bad substitution");
					}
					subtype |= flags;
				}
				if (dblquote || arinest)
					subtype |= VS_QUOTED;
				string_start()[typeoff] = (char)subtype;
				// Only forms with something left to close are counted; $x and ${x} are complete
				// here and get no MARK_END_VAR.
				if ((subtype & VS_TYPE) != VS_NORMAL) {
					varnest++;
					if (dblquote || arinest)
						dqvarnest++;
				}
			} else {
				out = st_uputc('$', out);
				unget_char();
			}
			break;
		}
		case CLS_END_VAR:
			if (varnest > 0) {
				varnest--;
				if (dqvarnest > 0)
					dqvarnest--;
				out = st_uputc(MARK_END_VAR, out);
			} else {
				out = st_uputc(c, out);
			}
			break;
		case CLS_LPAREN:
			parenlevel++;
			out = st_uputc(c, out);
			break;
		case CLS_RPAREN:
			// Inner parentheses are matched first, so in $(((1+2)*3)) the ")" after 2 is text and
			// only the final pair closes the arithmetic.
			if (parenlevel > 0) {
				out = st_uputc(c, out);
				--parenlevel;
			} else if (next_char() == ')') {
				if (--arinest == 0) {
					out = st_uputc(MARK_END_ARITH, out);
					syntax = prevsyntax;
					dblquote = syntax == SYN_DQ;
				} else {
					out = st_uputc(')', out);
				}
			} else {
				unget_char();
				out = st_uputc(')', out);
			}
			break;
		case CLS_BACKQUOTE:
			out = parse_backquote(out, &bqlist, 1, dblquote || arinest);
			break;
		case CLS_EOF:
			goto endword;
		case CLS_IGNORE:
			break;
		default: // CLS_SPECIAL
			// Blanks and operators end a word, except inside ${...}: the blank in ${x-a b} belongs
			// to the word.
			if (varnest == 0)
				goto endword;
			if (c != CHAR_END_OF_ALIAS)
				out = st_uputc(c, out);
			break;
		}
		c = next_char();
	}
endword:
	if (syntax == SYN_ARITH)
		syntax_error("Missing '))'");
	if (syntax != SYN_BASE && !in_old_backquote && !eofmark)
		syntax_error("Unterminated quoted string");
	if (varnest != 0) {
		// Points the message at the line where the input gave out instead of the one where the
		// word began.
		parser_line = cur_input->linno;
		syntax_error("Missing '}'");
	}
	out = st_putc('\0', out);
	size_t len = (size_t)(out - string_start());
	out = string_start();
	if (!eofmark) {
		// len counts the terminator, so at most one character may stand before the operator. 2>f
		// redirects descriptor 2; in 12>f the length is 3, so 12 is returned as a word and the ">"
		// is read next.
		if ((c == '>' || c == '<') && !quotef && len <= 2 && (out[0] == '\0' || is_digit((unsigned char)out[0]))) {
			// A redirection operator, with the digit as its descriptor.
			int fd = out[0];
			// The digit had to be fetched before this point: the word was never committed, so this
			// allocation may overwrite it.
			node *np = (node *)stack_take(sizeof(n_file));
			memset(np, 0, sizeof(n_file));
			if (c == '>') {
				np->file.fd = 1;
				c = next_char();
				if (c == '>')
					np->type = NODE_APPEND;
				else if (c == '|')
					np->type = NODE_CLOBBER;
				else if (c == '&')
					np->type = NODE_TOFD;
				else {
					np->type = NODE_TO;
					unget_char();
				}
			} else {
				np->file.fd = 0;
				c = next_char();
				if (c == '<') {
					np->type = NODE_HERE;
					heredoc *h = (heredoc *)stack_take(sizeof(heredoc));
					heredoc_setup = h;
					h->here = np;
					if ((c = next_char()) == '-')
						h->striptabs = 1;
					else {
						h->striptabs = 0;
						unget_char();
					}
				} else if (c == '&') {
					np->type = NODE_FROMFD;
				} else if (c == '>') {
					np->type = NODE_FROMTO;
				} else {
					np->type = NODE_FROM;
					unget_char();
				}
			}
			if (fd != '\0')
				np->file.fd = fd - '0';
			last_redir = np;
			return last_token = TOK_REDIR;
		}
		unget_char();
	}
	word_quoted = quotef;
	word_backquotes = bqlist;
	// Commits the word, terminator included, so that later allocations leave it alone.
	stack_take(len);
	word_text = out;
	return last_token = TOK_WORD;
}

// Command substitution: the part of the word built so far is kept on the
// heap while the substitution is parsed as a nested list.
static char *parse_backquote(char *out, node_list **bqlist, int oldstyle, int quoted)
{
	// The nested list takes its nodes from the very place where the unfinished word lies, and its
	// tokens overwrite the word globals. Both are therefore saved here and put back at the end.
	size_t savelen = (size_t)(out - string_start());
	// Volatile because it changes after setjmp and is read again after a longjmp.
	char *volatile str = nullptr;
	int save_obq = in_old_backquote;
	jump_point jp;
	jump_point *volatile saved_handler = current_handler;
	int save_pushed = token_pushed, save_last = last_token;
	char *save_text = word_text;
	node_list *save_bq = word_backquotes;
	int save_quoted = word_quoted;
	// An error inside the substitution lands here first, so that the heap copy is freed before the
	// jump goes on to the outer handler with exception_code unchanged.
	if (setjmp(jp.loc)) {
		hold_interrupts();
		if (str)
			free(str);
		release_interrupts();
		in_old_backquote = 0;
		current_handler = saved_handler;
		longjmp(current_handler->loc, 1);
	}
	// Held until the handler is in place; an interrupt between the allocation and that step would
	// leak the copy.
	hold_interrupts();
	if (savelen > 0) {
		str = (char *)sh_malloc(savelen);
		memcpy(str, string_start(), savelen);
	}
	current_handler = &jp;
	release_interrupts();
	if (oldstyle) {
		// Copy the text up to the closing backquote, undoing its escapes.
		char *pout = string_start();
		for (;;) {
			if (need_prompt)
				choose_prompt(2);
			int c = next_char();
			if (c == '`')
				break;
			if (c == '\\') {
				c = next_char();
				if (c == '\n') {
					cur_input->linno++;
					if (do_prompt)
						choose_prompt(2);
					continue;
				}
				if (c == CHAR_EOF) {
					parser_line = cur_input->linno;
					syntax_error("EOF in backquote substitution");
				}
				// The backslash is dropped before \, ` and $, and before a double quote when the
				// substitution is quoted. So `echo \`date\`` yields the text echo `date`, whose
				// inner backquotes are then parsed as a substitution of their own.
				if (c != '\\' && c != '`' && c != '$' && (!quoted || c != '"'))
					pout = st_putc('\\', pout);
			} else if (c == '\n') {
				cur_input->linno++;
				need_prompt = do_prompt;
			} else if (c == CHAR_END_OF_ALIAS) {
				continue;
			} else if (c == CHAR_EOF) {
				parser_line = cur_input->linno;
				syntax_error("EOF in backquote substitution");
			}
			pout = st_putc(c, pout);
		}
		pout = st_putc('\0', pout);
		char *text = commit_stack_string(pout);
		push_input_string(text);
		cur_input->linno = cur_input->prev->linno;
	}
	node_list **nlpp = bqlist;
	// Added at the end, so the list keeps the order in which the substitution marks appear in the
	// word.
	while (*nlpp)
		nlpp = &(*nlpp)->next;
	*nlpp = (node_list *)stack_take(sizeof(node_list));
	(*nlpp)->next = nullptr;
	in_old_backquote = oldstyle;
	token_pushed = 0;
	node *n;
	if (oldstyle) {
		int saveprompt = do_prompt;
		// The text has already been read in full, so newlines in it must not bring up a prompt.
		do_prompt = 0;
		n = parse_list(2);
		do_prompt = saveprompt;
	} else {
		n = parse_list(2);
		if (read_token() != TOK_RPAREN)
			syntax_expect(TOK_RPAREN);
	}
	(*nlpp)->n = n;
	if (oldstyle) {
		int l = cur_input->linno;
		pop_input();
		(void)l;
	}
	token_pushed = save_pushed;
	last_token = save_last;
	word_text = save_text;
	word_backquotes = save_bq;
	word_quoted = save_quoted;
	if (oldstyle)
		token_pushed = 0;
	// Room for the saved text and the mark appended after it.
	out = make_string_room(savelen + 2, string_start());
	if (str) {
		memcpy(out, str, savelen);
		hold_interrupts();
		free(str);
		str = nullptr;
		release_interrupts();
	}
	out += savelen;
	in_old_backquote = save_obq;
	current_handler = saved_handler;
	out = st_uputc(quoted ? MARK_BACKQ_QUOTED : MARK_BACKQ, out);
	return out;
}

static void read_heredocs()
{
	while (heredoc_list) {
		heredoc *here = heredoc_list;
		// Taken off the list before the body is scanned, because a command substitution in the
		// body can reach this function again.
		heredoc_list = here->next;
		if (need_prompt) {
			choose_prompt(2);
			prompt_line_kind = 3;
		}
		scan_word(next_char(), here->here->type == NODE_HERE ? SYN_SQ : SYN_DQ, here->eofmark,
			  here->striptabs);
		here->here->file.target = new_word(word_text, word_backquotes);
	}
}

// ---------------------------------------------------------------------------
// Entry points

// A token pushed back at the end of one command (a keyword that ends a
// list) is where the next command starts, and an error there.
node *parse_one_command(int interactive)
{
	do_prompt = interactive;
	if (do_prompt)
		choose_prompt(1);
	need_prompt = 0;
	int t = read_token();
	if (t == TOK_EOF)
		return NODE_EOF;
	if (t == TOK_NEWLINE)
		return nullptr;
	// The first token was read without asking for newlines to be skipped, so that an empty line
	// could be reported as null. parse_list then sets its flags and examines the pushed-back word
	// again for keywords and aliases.
	token_pushed++;
	return parse_list(1);
}

// True when nothing but blanks, newlines and comments is left of a string
// source: the command just parsed is the last one of the text.
int peek_is_eof()
{
	InputSource *in = cur_input;
	// Pending tokens, alias text, a buffered source or an owed here-document all give 0.
	// run_string lets the last command replace the shell on a 1, so any doubt must come out as
	// "more follows".
	if (token_pushed || in->strpush || in->buf || heredoc_list)
		return 0;
	const char *p = in->nextc, *e = p + (in->nleft > 0 ? in->nleft : 0);
	while (p < e) {
		if (*p == ' ' || *p == '\t' || *p == '\n') {
			p++;
		} else if (*p == '#') {
			while (p < e && *p != '\n')
				p++;
		} else {
			return 0;
		}
	}
	return 1;
}

// Heap copy that prompt_text points to; it has to outlive the mark that choose_prompt releases.
static char *prompt_copy;

char *expand_prompt(const char *text)
{
	// A prompt can be needed in the middle of a token, so the scanner's globals are put aside and
	// restored before the expansion runs. The result lies uncommitted at the top of the stack, and
	// the caller must copy it before allocating again.
	int save_prompt = do_prompt, save_need = need_prompt;
	int save_pushed = token_pushed, save_last = last_token;
	char *save_text = word_text;
	node_list *save_bq = word_backquotes;
	do_prompt = need_prompt = 0;
	push_input_string(text);
	scan_word(next_char(), SYN_DQ, fake_eofmark, 0);
	node *w = new_word(word_text, word_backquotes);
	pop_input();
	do_prompt = save_prompt;
	need_prompt = save_need;
	token_pushed = save_pushed;
	last_token = save_last;
	word_text = save_text;
	word_backquotes = save_bq;
	expand_to_fields(w, nullptr, 0);
	return string_start();
}

void choose_prompt(int which)
{
	need_prompt = 0;
	// Callers that want another kind, such as the here-document reader, set prompt_line_kind after
	// this call.
	prompt_line_kind = which == 2 ? 2 : 0;
	if (!iflag || !input_is_stdin()) {
		prompt_text = "";
		return;
	}
	const char *text = which == 1 ? var_value("PS1") : which == 2 ? var_value("PS2") : "";
	if (!text)
		text = "";
	StackPosition mark;
	mark_stack(&mark);
	// PS2 is chosen in the middle of a word that is still growing at the
	// top of the stack: keep the rest of this block out of the expansion's
	// way, or it would overwrite the word.
	stack_take(stack_left);
	// The backslash escapes (\w, \$, \u...) are the line editor's: the
	// expansion, as of a double-quoted word, must hand them on as they
	// stand, so each backslash goes in doubled.
	// (without a terminal the prompt is written as it comes)
	int doubling = isatty(0);
	size_t n = 0;
	// Each backslash counts twice when doubling: \w> needs 4 bytes plus the terminator. The
	// double-quote scan later folds each pair back into one.
	for (const char *q = text; *q; q++)
		n += *q == '\\' && doubling ? 2 : 1;
	char *doubled = (char *)stack_take(n + 1);
	char *o = doubled;
	for (const char *q = text; *q; q++) {
		if (*q == '\\' && doubling)
			*o++ = '\\';
		*o++ = *q;
	}
	*o = '\0';
	char *p = expand_prompt(doubled);
	// The old copy is freed and replaced with interrupts held, so that no jump can leave
	// prompt_copy pointing at freed memory.
	hold_interrupts();
	free(prompt_copy);
	prompt_copy = strdup(p);
	release_interrupts();
	release_to_mark(&mark);
	prompt_text = prompt_copy ? prompt_copy : "";
}
