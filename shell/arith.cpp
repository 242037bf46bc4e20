// Arithmetic expansion: 64-bit signed expressions with the C operators.
// Every operation wraps around instead of trapping (INT64_MIN / -1 is
// INT64_MIN), and the operand that &&, || and ?: do not use is parsed
// without being evaluated, so $((d && n/d)) never divides by zero.
#include "shell.h"

namespace {

// A variable whose text is being evaluated. The entries live in the frames of resolve() and are
// linked innermost first; name points into the expression text and is not terminated, so len must
// go with it.
struct resolving {
	const char *name;
	int len;
	resolving *prev;
};

struct arith {
	const char *expr;  // the whole text, for messages
	const char *p;
	int noeval;        // parsing a branch whose value is not used
	resolving *chain;
};

// An operand stays a name until resolve() reads it, because an assignment or ++ needs the target
// and not its number.
struct value {
	int64_t v;
	const char *name;  // a variable not yet resolved, or null
	int len;
};

}

static int64_t eval_text(const char *text, resolving *chain);

TC_NORETURN static void arith_syntax(arith *a)
{
	sh_error("syntax error: %s", a->expr);
}

// Unsigned arithmetic wraps by definition, where signed overflow would be undefined.
static inline int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
static inline int64_t wrap_sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }
static inline int64_t wrap_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }

static void skip_blanks(arith *a)
{
	while (*a->p == ' ' || *a->p == '\t' || *a->p == '\n')
		a->p++;
}

// True (and consumed) when the operator op comes next and is not the
// start of a longer operator listed in not_followed.
static inline int take(arith *a, const char *op, const char *not_followed = "")
{
	skip_blanks(a);
	const char *p = a->p;
	if (*p != op[0])
		return 0;
	size_t n = 1;
	while (op[n]) {
		if (p[n] != op[n])
			return 0;
		n++;
	}
	// At the end of the text p[n] is null, which strchr would find as the terminator of
	// not_followed; the first test prevents that.
	if (p[n] && strchr(not_followed, p[n]))
		return 0;
	a->p += n;
	return 1;
}

// Turns an operand into its number. A variable's text is itself an expression, so "1+2" gives 3;
// an unset one gives 0. In an unused branch the variable is not read at all. The name is cleared
// afterwards, so callers that still have to store must copy the operand first.
static int64_t resolve(arith *a, value *v)
{
	if (!v->name || a->noeval)
		return v->v;
	for (resolving *r = a->chain; r; r = r->prev)
		if (r->len == v->len && memcmp(r->name, v->name, (size_t)v->len) == 0)
			sh_error("expression recursion loop detected");
	char buf[256];
	const char *val;
	// A name of 256 characters or more reads as unset, while store() rejects it as a syntax error.
	if (v->len < (int)sizeof buf) {
		memcpy(buf, v->name, (size_t)v->len);
		buf[v->len] = '\0';
		val = var_value(buf);
	} else {
		val = nullptr;
	}
	resolving r = {v->name, v->len, a->chain};
	int64_t x = val ? eval_text(val, &r) : 0;
	v->v = x;
	v->name = nullptr;
	return x;
}

static void store(arith *a, value *lhs, int64_t x)
{
	if (a->noeval)
		return;
	char name[256], num[24];
	if (lhs->len >= (int)sizeof name)
		arith_syntax(a);
	memcpy(name, lhs->name, (size_t)lhs->len);
	name[lhs->len] = '\0';
	num[format_decimal(num, x)] = '\0';
	assign_var(name, num, 0);
}

static value parse_comma(arith *a);
static value parse_assign(arith *a);
static value parse_unary(arith *a);

static inline int is_word_char(int c)
{
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Without a name the result is no assignment target, so "(x)=1" ends as a syntax error.
static value make(int64_t v)
{
	value r;
	r.v = v;
	r.name = nullptr;
	r.len = 0;
	return r;
}

static value parse_primary(arith *a)
{
	skip_blanks(a);
	const char *p = a->p;
	if (*p == '(') {
		a->p++;
		check_stack(); // as deep as the C stack allows, not a count
		value v = parse_comma(a);
		resolve(a, &v);
		if (!take(a, ")"))
			arith_syntax(a);
		return make(v.v);
	}
	// Zero is left out because it may begin an octal or hexadecimal constant.
	if (*p >= '1' && *p <= '9' && !(p[1] >= '0' && p[1] <= '9') && !is_word_char(p[1])) {
		a->p = p + 1; // the common one-digit constant
		return make(*p - '0');
	}
	if (*p >= '0' && *p <= '9') {
		char *end;
		errno = 0;
		long long x = strtoll(p, &end, 0);
		// A constant above INT64_MAX is read again as unsigned and wraps: 9223372036854775808
		// becomes INT64_MIN.
		if (errno == ERANGE)
			x = (long long)strtoull(p, &end, 0);
		a->p = end;
		// Catches digits that do not fit the base: in "08" strtoll stops at the 8.
		if ((*end >= '0' && *end <= '9') || *end == '_' || (*end >= 'a' && *end <= 'z') ||
		    (*end >= 'A' && *end <= 'Z'))
			arith_syntax(a);
		return make(x);
	}
	if (*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
		const char *e = end_of_name(p);
		a->p = e;
		value v;
		v.v = 0;
		v.name = p;
		v.len = (int)(e - p);
		return v;
	}
	arith_syntax(a);
}

static value parse_postfix(arith *a)
{
	value v = parse_primary(a);
	if (v.name) {
		int inc = take(a, "++") ? 1 : take(a, "--") ? -1 : 0;
		if (inc) {
			value lhs = v;
			int64_t old = resolve(a, &v);
			store(a, &lhs, wrap_add(old, inc));
			return make(old);
		}
	}
	return v;
}

static value parse_unary_inner(arith *a);

static value parse_unary(arith *a)
{
	// A run of prefix operators recurses once for each, without any parenthesis, so the depth is
	// checked here too.
	check_stack();
	return parse_unary_inner(a);
}

static value parse_unary_inner(arith *a)
{
	skip_blanks(a);
	if (take(a, "++") || take(a, "--")) {
		// take() has just moved past the operator, so the character before the cursor tells which
		// one it was.
		int inc = a->p[-1] == '+' ? 1 : -1;
		value v = parse_unary(a);
		if (!v.name)
			arith_syntax(a);
		value lhs = v;
		int64_t x = wrap_add(resolve(a, &v), inc);
		store(a, &lhs, x);
		return make(x);
	}
	if (take(a, "!")) {
		value v = parse_unary(a);
		return make(!resolve(a, &v));
	}
	if (take(a, "~")) {
		value v = parse_unary(a);
		return make(~resolve(a, &v));
	}
	if (take(a, "-")) {
		value v = parse_unary(a);
		return make(wrap_sub(0, resolve(a, &v)));
	}
	if (take(a, "+")) {
		value v = parse_unary(a);
		return make(resolve(a, &v));
	}
	return parse_postfix(a);
}

// Squares b for each bit of e and multiplies in those that are set: 3**5 takes 3 and 81, giving
// 243.
static int64_t power(arith *a, int64_t base, int64_t e)
{
	if (e < 0) {
		if (a->noeval)
			return 0;
		sh_error("exponent less than 0");
	}
	uint64_t r = 1, b = (uint64_t)base;
	while (e) {
		if (e & 1)
			r *= b;
		b *= b;
		e >>= 1;
	}
	return (int64_t)r;
}

static value parse_power(arith *a)
{
	value v = parse_unary(a);
	if (take(a, "**", "=")) {
		int64_t base = resolve(a, &v);
		// Recursing on the right makes 2**3**2 equal 2**9, or 512. The left side is a unary
		// expression, so -2**2 is 4.
		value e = parse_power(a);
		return make(power(a, base, resolve(a, &e)));
	}
	return v;
}

static int64_t divide(arith *a, int64_t x, int64_t y, int op)
{
	if (y == 0) {
		// An unread variable counts as 0 in an unused branch, so a zero divisor there is no error.
		if (a->noeval)
			return 0;
		sh_error("divide by zero");
	}
	// INT64_MIN / -1 does not fit and can trap in hardware, for the remainder as well.
	if (y == -1)
		return op == '/' ? wrap_sub(0, x) : 0;
	return op == '/' ? x / y : x % y;
}

static value parse_mul(arith *a)
{
	value v = parse_power(a);
	for (;;) {
		int op;
		if (take(a, "*", "*="))
			op = '*';
		else if (take(a, "/", "="))
			op = '/';
		else if (take(a, "%", "="))
			op = '%';
		else
			return v;
		int64_t x = resolve(a, &v);
		value w = parse_power(a);
		int64_t y = resolve(a, &w);
		v = make(op == '*' ? wrap_mul(x, y) : divide(a, x, y, op));
	}
}

static value parse_add(arith *a)
{
	value v = parse_mul(a);
	for (;;) {
		int op;
		if (take(a, "+", "+="))
			op = '+';
		else if (take(a, "-", "-="))
			op = '-';
		else
			return v;
		// The left value is fixed before the right side is parsed: with x at 5, "x + ++x" is 5 +
		// 6.
		int64_t x = resolve(a, &v);
		value w = parse_mul(a);
		int64_t y = resolve(a, &w);
		v = make(op == '+' ? wrap_add(x, y) : wrap_sub(x, y));
	}
}

static value parse_shift(arith *a)
{
	value v = parse_add(a);
	for (;;) {
		int op;
		if (take(a, "<<", "="))
			op = '<';
		else if (take(a, ">>", "="))
			op = '>';
		else
			return v;
		int64_t x = resolve(a, &v);
		value w = parse_add(a);
		// Only the low six bits of the count are used, since C leaves larger shifts undefined:
		// 1<<64 is 1.
		int64_t y = resolve(a, &w) & 63;
		v = make(op == '<' ? (int64_t)((uint64_t)x << y) : x >> y);
	}
}

static value parse_rel(arith *a)
{
	value v = parse_shift(a);
	for (;;) {
		int op;
		if (take(a, "<="))
			op = 'l';
		else if (take(a, ">="))
			op = 'g';
		else if (take(a, "<", "<"))
			op = '<';
		else if (take(a, ">", ">"))
			op = '>';
		else
			return v;
		int64_t x = resolve(a, &v);
		value w = parse_shift(a);
		int64_t y = resolve(a, &w);
		v = make(op == 'l' ? x <= y : op == 'g' ? x >= y : op == '<' ? x < y : x > y);
	}
}

static value parse_eq(arith *a)
{
	value v = parse_rel(a);
	for (;;) {
		int op;
		if (take(a, "=="))
			op = '=';
		else if (take(a, "!="))
			op = '!';
		else
			return v;
		int64_t x = resolve(a, &v);
		value w = parse_rel(a);
		int64_t y = resolve(a, &w);
		v = make(op == '=' ? x == y : x != y);
	}
}

static value parse_band(arith *a)
{
	value v = parse_eq(a);
	// "&&" is left for parse_land and "&=" for parse_assign.
	while (take(a, "&", "&=")) {
		int64_t x = resolve(a, &v);
		value w = parse_eq(a);
		v = make(x & resolve(a, &w));
	}
	return v;
}

static value parse_bxor(arith *a)
{
	value v = parse_band(a);
	while (take(a, "^", "=")) {
		int64_t x = resolve(a, &v);
		value w = parse_band(a);
		v = make(x ^ resolve(a, &w));
	}
	return v;
}

static value parse_bor(arith *a)
{
	value v = parse_bxor(a);
	while (take(a, "|", "|=")) {
		int64_t x = resolve(a, &v);
		value w = parse_bxor(a);
		v = make(x | resolve(a, &w));
	}
	return v;
}

static value parse_land(arith *a)
{
	value v = parse_bor(a);
	while (take(a, "&&")) {
		int64_t x = resolve(a, &v);
		// May already be 1 inside an outer unused branch, so it is put back and not cleared.
		int saved = a->noeval;
		if (!x)
			a->noeval = 1;
		value w = parse_bor(a);
		// Must come before noeval is restored, or the unused variable would be read after all.
		int64_t y = resolve(a, &w);
		a->noeval = saved;
		v = make(x && y);
	}
	return v;
}

static value parse_lor(arith *a)
{
	value v = parse_land(a);
	while (take(a, "||")) {
		int64_t x = resolve(a, &v);
		int saved = a->noeval;
		if (x)
			a->noeval = 1;
		value w = parse_land(a);
		int64_t y = resolve(a, &w);
		a->noeval = saved;
		v = make(x || y);
	}
	return v;
}

static value parse_cond(arith *a)
{
	value v = parse_lor(a);
	if (!take(a, "?"))
		return v;
	int64_t c = resolve(a, &v);
	int saved = a->noeval;
	if (!c)
		a->noeval = 1;
	// Both branches are always parsed, to move the cursor past them, and each is resolved under
	// its own noeval setting.
	value t = parse_comma(a);
	int64_t tv = resolve(a, &t);
	a->noeval = saved;
	if (!take(a, ":"))
		arith_syntax(a);
	if (c)
		a->noeval = 1;
	value f = parse_cond(a);
	int64_t fv = resolve(a, &f);
	a->noeval = saved;
	return make(c ? tv : fv);
}

static value parse_assign(arith *a)
{
	value v = parse_cond(a);
	if (!v.name)
		return v;
	skip_blanks(a);
	static const char *const ops[] = {"<<=", ">>=", "*=", "/=", "%=", "+=", "-=", "&=", "^=", "|=", "="};
	for (const char *op : ops) {
		size_t n = strlen(op);
		if (strncmp(a->p, op, n) != 0)
			continue;
		if (n == 1 && a->p[1] == '=')
			break; // ==
		a->p += n;
		value lhs = v;
		// Recursing makes "a=b=3" set both. The right side also runs before the old value is read:
		// with x at 1, "x+=x=5" gives 10.
		value r = parse_assign(a);
		int64_t y = resolve(a, &r);
		int64_t x = 0;
		// Plain "=" skips this, so a variable whose text is no valid expression can still be
		// assigned.
		if (n > 1)
			x = resolve(a, &v);
		switch (op[0]) {
		case '<': x = (int64_t)((uint64_t)x << (y & 63)); break;
		case '>': x = x >> (y & 63); break;
		case '*': x = wrap_mul(x, y); break;
		case '/': x = divide(a, x, y, '/'); break;
		case '%': x = divide(a, x, y, '%'); break;
		case '+': x = wrap_add(x, y); break;
		case '-': x = wrap_sub(x, y); break;
		case '&': x &= y; break;
		case '^': x ^= y; break;
		case '|': x |= y; break;
		default: x = y; break;
		}
		store(a, &lhs, x);
		return make(x);
	}
	return v;
}

static value parse_comma(arith *a)
{
	value v = parse_assign(a);
	while (take(a, ",")) {
		// The value is dropped, but reading the variable still evaluates its text, with its
		// assignments and errors.
		resolve(a, &v);
		v = parse_assign(a);
	}
	return v;
}

static int64_t eval_text(const char *text, resolving *chain)
{
	arith a;
	a.expr = text;
	a.p = text;
	a.noeval = 0;
	int n = 0;
	// Limits the nesting of different variables, each naming the next, to 100; resolve() catches a
	// name that repeats.
	for (resolving *r = chain; r; r = r->prev)
		if (++n > 100)
			sh_error("expression recursion loop detected");
	a.chain = chain;
	skip_blanks(&a);
	if (!*a.p)
		return 0;
	value v = parse_comma(&a);
	skip_blanks(&a);
	// Text left over, as in "1 2", means that no operator could take it.
	if (*a.p)
		arith_syntax(&a);
	return resolve(&a, &v);
}

int64_t evaluate_arithmetic(const char *expr)
{
	return eval_text(expr, nullptr);
}
