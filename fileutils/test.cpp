// test, [ and [[: evaluate a conditional expression given as separate
// words. The result is 0 for true, 1 for false and 2 for an error, which
// prints one message.
#include "libtc.h"

#include <ctype.h>
#include <limits.h>
#include <setjmp.h>

namespace {

// Token numbers of the words; the order of the operator table below is
// the order of lookup.
enum : unsigned char {
	EOI, FILRD, FILWR, FILEX, FILEXIST, FILREG, FILDIR, FILCDEV, FILBDEV,
	FILFIFO, FILSOCK, FILSYM, FILGZ, FILTT, FILSUID, FILSGID, FILSTCK,
	FILNT, FILOT, FILEQ, FILUID, FILGID, STREZ, STRNZ,
	STREQ, STRNE, STRLT, STRGT, INTEQ, INTNE, INTGE, INTGT, INTLE, INTLT,
	UNOT, BAND, BOR, LPAREN, RPAREN, OPERAND
};

enum : unsigned char { UNOP, BINOP, BUNOP, BBINOP, PAREN };

struct test_op {
	char text[4];
	unsigned char token;
	unsigned char kind;
};

constexpr test_op test_ops[] = {
	{"-r", FILRD, UNOP}, {"-w", FILWR, UNOP}, {"-x", FILEX, UNOP},
	{"-e", FILEXIST, UNOP}, {"-f", FILREG, UNOP}, {"-d", FILDIR, UNOP},
	{"-c", FILCDEV, UNOP}, {"-b", FILBDEV, UNOP}, {"-p", FILFIFO, UNOP},
	{"-u", FILSUID, UNOP}, {"-g", FILSGID, UNOP}, {"-k", FILSTCK, UNOP},
	{"-s", FILGZ, UNOP}, {"-t", FILTT, UNOP}, {"-z", STREZ, UNOP},
	{"-n", STRNZ, UNOP}, {"-h", FILSYM, UNOP}, {"-O", FILUID, UNOP},
	{"-G", FILGID, UNOP}, {"-L", FILSYM, UNOP}, {"-S", FILSOCK, UNOP},
	{"=", STREQ, BINOP}, {"==", STREQ, BINOP}, {"!=", STRNE, BINOP},
	{"<", STRLT, BINOP}, {">", STRGT, BINOP},
	{"-eq", INTEQ, BINOP}, {"-ne", INTNE, BINOP}, {"-ge", INTGE, BINOP},
	{"-gt", INTGT, BINOP}, {"-le", INTLE, BINOP}, {"-lt", INTLT, BINOP},
	{"-nt", FILNT, BINOP}, {"-ot", FILOT, BINOP}, {"-ef", FILEQ, BINOP},
	{"!", UNOT, BUNOP}, {"-a", BAND, BBINOP}, {"-o", BOR, BBINOP},
	{"(", LPAREN, PAREN}, {")", RPAREN, PAREN},
};
static_assert(sizeof(test_ops) / sizeof(test_ops[0]) == 40);

// One evaluation. Everything lives here, so that the shell's built-ins can
// call tc_test again and again.
struct test_state {
	char **argv;
	int argc;          // the words end before this index
	int pos;           // the word being looked at
	const test_op *op; // row of the last word looked up, or null
	int nesting;       // parentheses open
	int ngroups;       // supplementary groups, -1 until first needed
	gid_t *groups;
	jmp_buf leave;     // errors come back here
};

TC_NORETURN void syntax(test_state *st, const char *subject, const char *msg)
{
	if (subject)
		tc_error_msg("%s: %s", subject, msg);
	else
		tc_error_msg("%s", msg);
	longjmp(st->leave, 1);
}

int lex(test_state *st, int pos)
{
	st->op = nullptr;
	if (pos >= st->argc)
		return EOI;
	// every operator is short and begins with one of these: most words
	// are no operator, and need no look through the table
	const char *w = st->argv[pos];
	if (!w[0] || !strchr("-=!<>()", w[0]) || (w[1] && w[2] && w[3]))
		return OPERAND;
	// padded with zeros as the table's texts are, the word compares in
	// one go with each row
	char key[4] = {w[0], w[1], w[1] ? w[2] : '\0', '\0'};
	for (const test_op &op : test_ops) {
		if (memcmp(key, op.text, sizeof(key)) == 0) {
			st->op = &op;
			return op.token;
		}
	}
	return OPERAND;
}

bool is_binop(test_state *st, int pos)
{
	lex(st, pos);
	return st->op && st->op->kind == BINOP;
}

// Numbers are 64 bits on every build, as in the shell's arithmetic: sizes
// past 2 GiB compare right on the 32-bit device too.
// Read as strtoll reads it: blanks, a sign, then digits, which a number
// too large makes out of range before anything else is looked at; blanks
// may follow, and a word without digits is no number.
long long getn(test_state *st, const char *s)
{
	const char *p = s;
	while (isspace((unsigned char)*p))
		p++;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	const char *digits = p;
	unsigned long long limit = negative ? 1ULL + LLONG_MAX : LLONG_MAX, n = 0;
	bool too_large = false;
	for (; (unsigned)(*p - '0') < 10; p++) {
		unsigned d = *p - '0';
		if (n > (limit - d) / 10)
			too_large = true;
		else
			n = n * 10 + d;
	}
	if (too_large)
		syntax(st, s, "out of range");
	bool none = p == digits;
	while (isspace((unsigned char)*p))
		p++;
	if (none || *p)
		syntax(st, s, "bad number");
	return negative ? (long long)(0 - n) : (long long)n;
}

bool in_group(test_state *st, gid_t gid)
{
	if (gid == getgid() || gid == getegid())
		return true;
	if (st->ngroups < 0) {
		int n = getgroups(0, nullptr);
		st->groups = (gid_t *)xmalloc((n > 0 ? n : 1) * sizeof(gid_t));
		n = getgroups(n > 0 ? n : 0, st->groups);
		st->ngroups = n > 0 ? n : 0;
	}
	for (int i = 0; i < st->ngroups; i++)
		if (st->groups[i] == gid)
			return true;
	return false;
}

// mode: 4 read, 2 write, 1 execute. The effective root may read and write
// anything, and execute what has at least one execute bit.
bool can_access(test_state *st, const struct stat *s, unsigned mode)
{
	uid_t euid = geteuid();
	if (euid == 0 && (mode != 1 || (s->st_mode & 0111)))
		return true;
	if (s->st_uid == euid)
		mode <<= 6;
	else if (in_group(st, s->st_gid))
		mode <<= 3;
	return s->st_mode & mode;
}

bool unary(test_state *st, int token, const char *arg)
{
	struct stat s;

	switch (token) {
	case STREZ:
		return !*arg;
	case STRNZ:
		return *arg;
	case FILTT: {
		long long fd = getn(st, arg);
		return fd >= 0 && fd <= INT_MAX && isatty((int)fd);
	}
	case FILSYM:
		return lstat(arg, &s) == 0 && S_ISLNK(s.st_mode);
	}
	if (stat(arg, &s) != 0)
		return false;
	switch (token) {
	case FILRD: return can_access(st, &s, 4);
	case FILWR: return can_access(st, &s, 2);
	case FILEX: return can_access(st, &s, 1);
	case FILREG: return S_ISREG(s.st_mode);
	case FILDIR: return S_ISDIR(s.st_mode);
	case FILCDEV: return S_ISCHR(s.st_mode);
	case FILBDEV: return S_ISBLK(s.st_mode);
	case FILFIFO: return S_ISFIFO(s.st_mode);
	case FILSOCK: return S_ISSOCK(s.st_mode);
	case FILSUID: return s.st_mode & S_ISUID;
	case FILSGID: return s.st_mode & S_ISGID;
	case FILSTCK: return s.st_mode & S_ISVTX;
	case FILGZ: return s.st_size > 0;
	case FILUID: return s.st_uid == geteuid();
	case FILGID: return s.st_gid == getegid();
	}
	return true; // -e
}

// The word at pos, an operator and the word after it; pos ends on the last.
bool binop(test_state *st)
{
	const char *a = st->argv[st->pos];
	lex(st, ++st->pos);
	const test_op *op = st->op;
	if (++st->pos >= st->argc)
		syntax(st, op->text, "argument expected");
	const char *b = st->argv[st->pos];

	if (op->token >= INTEQ && op->token <= INTLT) {
		long long l = getn(st, a), r = getn(st, b);
		switch (op->token) {
		case INTEQ: return l == r;
		case INTNE: return l != r;
		case INTGE: return l >= r;
		case INTGT: return l > r;
		case INTLE: return l <= r;
		}
		return l < r;
	}
	if (op->token >= STREQ) {
		int c = strcmp(a, b);
		switch (op->token) {
		case STREQ: return c == 0;
		case STRNE: return c != 0;
		case STRLT: return c < 0;
		}
		return c > 0;
	}
	struct stat s1, s2;
	if (stat(a, &s1) != 0 || stat(b, &s2) != 0)
		return false;
	if (op->token == FILEQ)
		return s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
	// Newer, with the sub-second part: a script that touches one file
	// right after another still sees which came last.
	long long d = (long long)s1.st_mtim.tv_sec - s2.st_mtim.tv_sec;
	if (d == 0)
		d = s1.st_mtim.tv_nsec - s2.st_mtim.tv_nsec;
	return op->token == FILNT ? d > 0 : d < 0;
}

bool oexpr(test_state *st, int token);

// Parentheses nest by recursion, bounded so that no expression can run
// the stack out (in the shell, whose built-in this is, too); chains of
// "!", "-a" and "-o" of any length are loops.
constexpr int MAX_NESTING = 500;

bool primary(test_state *st, int token)
{
	if (token == EOI)
		syntax(st, nullptr, "argument expected");
	if (token == LPAREN) {
		if (++st->nesting > MAX_NESTING)
			syntax(st, nullptr, "expression nested too deeply");
		bool res = oexpr(st, lex(st, ++st->pos));
		if (lex(st, ++st->pos) != RPAREN)
			syntax(st, nullptr, "closing paren expected");
		st->nesting--;
		return res;
	}
	if (st->op && st->op->kind == UNOP) {
		if (++st->pos >= st->argc)
			syntax(st, st->op->text, "argument expected");
		return unary(st, token, st->argv[st->pos]);
	}
	if (is_binop(st, st->pos + 1))
		return binop(st);
	return st->argv[st->pos][0] != '\0';
}

bool nexpr(test_state *st, int token)
{
	bool negate = false;
	for (; token == UNOT; token = lex(st, ++st->pos))
		negate = !negate;
	return primary(st, token) != negate;
}

// Both sides of -a and -o are always evaluated.
bool aexpr(test_state *st, int token)
{
	bool res = nexpr(st, token);
	while (lex(st, ++st->pos) == BAND)
		res = nexpr(st, lex(st, ++st->pos)) && res;
	st->pos--;
	return res;
}

bool oexpr(test_state *st, int token)
{
	bool res = aexpr(st, token);
	while (lex(st, ++st->pos) == BOR)
		res = aexpr(st, lex(st, ++st->pos)) || res;
	st->pos--;
	return res;
}

bool is_bang(const char *s)
{
	return s[0] == '!' && !s[1];
}

// The setjmp lives here and the state in the caller, so nothing the
// longjmp comes back over is left indeterminate.
int evaluate(test_state *st)
{
	if (setjmp(st->leave))
		return 2;

	char **argv = st->argv;
	int n = st->argc - 1;
	if (n == 0)
		return 1;
	if (n == 1)
		return argv[1][0] == '\0';
	if (n == 2 && is_bang(argv[1]))
		return argv[2][0] != '\0';
	// Three words with an operator in the middle are always a comparison,
	// even when the first word is "!" ([ "$a" = "$b" ] with a="!").
	if (n == 3 && is_binop(st, 2)) {
		st->pos = 1;
		return !binop(st);
	}
	if (n == 4 && is_bang(argv[1]) && is_binop(st, 3)) {
		st->pos = 2;
		return binop(st);
	}

	st->pos = 1;
	int res = !oexpr(st, lex(st, 1));
	if (st->pos < st->argc && st->pos + 1 < st->argc)
		syntax(st, argv[st->pos + 1], "unknown operand");
	return res;
}

} // namespace

// Shared with the shell's built-ins, which pass their own words.
int tc_test(int argc, char **argv)
{
	const char *name = strrchr(argv[0], '/');
	name = name ? name + 1 : argv[0];
	if (name[0] == '[') {
		const char *close = name[1] ? "]]" : "]";
		if (argc < 2 || strcmp(argv[argc - 1], close) != 0) {
			tc_error_msg("missing %s", close);
			return 2;
		}
		argc--;
	}

	test_state st;
	st.argv = argv;
	st.argc = argc;
	st.op = nullptr;
	st.nesting = 0;
	st.ngroups = -1;
	st.groups = nullptr;
	int res = evaluate(&st);
	free(st.groups);
	return res;
}

int test_main(int argc, char **argv)
{
	return tc_test(argc, argv);
}
