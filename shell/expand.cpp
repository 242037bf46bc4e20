// Word expansion: tilde, parameters, command substitution and arithmetic
// in one pass over the encoded word, written at the top of the stack
// allocator; then field splitting over the recorded regions, pathname
// expansion and quote removal.
#include "shell.h"
#include <fnmatch.h>
#include <pwd.h>

namespace {

struct ifs_region {
	ifs_region *next;
	size_t begoff;
	size_t endoff;
	int nulonly;
};

ifs_region ifs_first;
ifs_region *ifs_last;
char *expdest;
node_list *argbackq;
int arith_open;

}

int back_status;

static char *argstr(char *p, int flag);

// ---------------------------------------------------------------------------
// Split regions

// Unquoted $@ and $* with an empty IFS separate the parameters with NUL
// bytes, in a region of kind 2: split there, the empty fields dropped.
static int split_at_nul;

static void record_region(size_t start, size_t end, int nulonly)
{
	if (start == end && !nulonly)
		return;
	ifs_region *r;
	if (!ifs_last) {
		r = &ifs_first;
	} else {
		if (!ifs_last->nulonly && !nulonly && ifs_last->endoff == start) {
			ifs_last->endoff = end; // adjoining: one region
			return;
		}
		hold_interrupts();
		r = (ifs_region *)sh_malloc(sizeof(ifs_region));
		ifs_last->next = r;
		release_interrupts();
	}
	ifs_last = r;
	r->next = nullptr;
	r->begoff = start;
	r->endoff = end;
	r->nulonly = nulonly;
}

static void free_regions_after(ifs_region *r)
{
	hold_interrupts();
	while (r->next) {
		ifs_region *n = r->next->next;
		free(r->next);
		r->next = n;
	}
	release_interrupts();
}

// Drops the regions from offset endoff on.
static void remove_regions(size_t endoff)
{
	if (!ifs_last)
		return;
	if (ifs_first.endoff > endoff) {
		free_regions_after(&ifs_first);
		if (ifs_first.begoff >= endoff) {
			ifs_last = nullptr;
		} else {
			ifs_last = &ifs_first;
			ifs_first.endoff = endoff;
		}
		return;
	}
	ifs_last = &ifs_first;
	while (ifs_last->next && ifs_last->next->begoff < endoff)
		ifs_last = ifs_last->next;
	free_regions_after(ifs_last);
	if (ifs_last->endoff > endoff)
		ifs_last->endoff = endoff;
}

static void free_all_regions()
{
	if (ifs_last) {
		free_regions_after(&ifs_first);
		ifs_last = nullptr;
	}
}

// ---------------------------------------------------------------------------
// Output helpers

static void mem_to_dest(const char *p, size_t len, int syntax, int quotes)
{
	char *q = make_string_room(quotes ? len * 2 : len, expdest);
	if (!quotes) {
		// the bytes as they are, in runs between the NULs that a
		// substitution's output may hold, which are dropped
		while (len) {
			const char *nul = (const char *)memchr(p, '\0', len);
			size_t n = nul ? (size_t)(nul - p) : len;
			memcpy(q, p, n);
			q += n;
			if (!nul)
				break;
			p = nul + 1;
			len -= n + 1;
		}
	} else {
		while (len--) {
			int c = (signed char)*p++;
			if (!c)
				continue;
			int cl = char_class(c, syntax);
			if (cl == CLS_CTL || cl == CLS_BACKSLASH)
				*q++ = MARK_ESCAPE;
			*q++ = (char)c;
		}
	}
	expdest = q;
}

static inline void put_dest(int c)
{
	expdest = st_putc(c, expdest);
}

static size_t put_number(long long n)
{
	char buf[24];
	int len = format_decimal(buf, n);
	char *q = make_string_room((size_t)len, expdest);
	memcpy(q, buf, (size_t)len);
	expdest = q + len;
	return (size_t)len;
}

// Quote removal, in place.
char *strip_quoting(char *s)
{
	char *p = s;
	while (*p && *p != MARK_QUOTE && *p != MARK_ESCAPE)
		p++;
	char *q = p;
	while (*p) {
		if (*p == MARK_QUOTE) {
			p++;
			continue;
		}
		if (*p == MARK_ESCAPE) {
			p++;
			if (!*p)
				break;
		}
		*q++ = *p++;
	}
	*q = '\0';
	return s;
}

// The pattern form for fnmatch: quoted bytes become backslash escapes.
// With dq, the pattern stood inside double quotes: its escapes are the
// quoting of the double quotes themselves and are dropped, except inside
// a stretch quoted again.
static char *glob_pattern(const char *s, int dq, char *out)
{
	int inner = 0;
	char *q = out;
	while (*s) {
		char c = *s++;
		if (c == MARK_QUOTE) {
			inner ^= 1;
			continue;
		}
		if (c == MARK_ESCAPE) {
			c = *s++;
			if (!c)
				break;
			if ((!dq || inner) && c != '/')
				*q++ = '\\';
			*q++ = c;
			continue;
		}
		if (c == '\\') {
			*q++ = c;
			if (*s)
				*q++ = *s++;
			continue;
		}
		*q++ = c;
	}
	*q = '\0';
	return out;
}

// ---------------------------------------------------------------------------
// Tilde

static char *expand_tilde(char *startp, int flag, int quotes)
{
	char *p = startp;
	char *name = p + 1;
	char c;
	while ((c = *++p) != '\0') {
		if (c == MARK_ESCAPE || c == MARK_QUOTE)
			return startp;
		if (c == ':' && (flag & EXPAND_ASSIGN_TILDE))
			break;
		if (c == '/' || c == MARK_END_VAR)
			break;
	}
	*p = '\0';
	const char *home;
	if (*name == '\0') {
		home = var_value("HOME");
	} else {
		struct passwd *pw = getpwnam(name);
		home = pw ? pw->pw_dir : nullptr;
	}
	*p = c;
	if (!home || !*home)
		return startp;
	size_t start = string_offset(expdest);
	mem_to_dest(home, strlen(home), SYN_SQ, quotes);
	record_region(start, string_offset(expdest), 0);
	return p;
}

// ---------------------------------------------------------------------------
// Parameters

static ssize_t var_value_out(const char *name, int varflags, int flags)
{
	int subtype = varflags & VS_TYPE;
	int quoted = varflags & VS_QUOTED;
	int syntax = quoted ? SYN_DQ : SYN_BASE;
	int quotes = flags & (EXPAND_FULL | EXPAND_CASE);
	int discard = subtype == VS_PLUS || subtype == VS_LENGTH;
	long long num;
	const char *value;
	char buf[OPT_COUNT + 1];

	switch (*name) {
	case '$':
		num = shell_pid;
		goto number;
	case '?':
		num = last_status;
		goto number;
	case '#':
		num = positional.nparam;
		goto number;
	case '!':
		if (!last_background_pid)
			return -1;
		num = last_background_pid;
	number: {
		if (discard) {
			char tmp[24];
			return format_decimal(tmp, num);
		}
		return (ssize_t)put_number(num);
	}
	case '-': {
		int n = 0;
		for (int i = OPT_COUNT - 1; i >= 0; i--)
			if (option_names[i][0] && option_flags[i])
				buf[n++] = option_names[i][0];
		buf[n] = '\0';
		value = buf;
		break;
	}
	case '@':
	case '*': {
		char **ap = positional.p;
		if (!ap)
			return -1;
		int sep;
		int sepvalid = 1;
		if (quoted && (flags & EXPAND_FULL) && *name == '@') {
			sep = 0;
		} else {
			const char *ifs = ifs_value();
			if (!ifs)
				sep = ' ';
			else if (*ifs)
				sep = (unsigned char)*ifs;
			else if (!quoted && (flags & EXPAND_FULL))
				sep = 0, split_at_nul = 1; // still one field each
			else
				sepvalid = 0, sep = 0;
		}
		ssize_t len = 0;
		for (; *ap; ap++) {
			size_t l = strlen(*ap);
			if (!discard)
				mem_to_dest(*ap, l, syntax, quotes);
			len += (ssize_t)l;
			if (ap[1] && sepvalid) {
				len++;
				if (!discard) {
					if (quotes && sep) {
						int cl = char_class((signed char)sep, syntax);
						if (cl == CLS_CTL || cl == CLS_BACKSLASH)
							put_dest(MARK_ESCAPE);
					}
					put_dest(sep);
				}
			}
		}
		return len;
	}
	default:
		if (*name >= '0' && *name <= '9') {
			long n = 0;
			for (const char *p = name; *p >= '0' && *p <= '9'; p++) {
				n = n * 10 + (*p - '0');
				if (n > 0x7fffffff)
					return -1;
			}
			if (n == 0)
				value = shell_arg0;
			else if (n <= positional.nparam)
				value = positional.p[n - 1];
			else
				return -1;
		} else {
			value = var_value(name);
			if (!value)
				return -1;
		}
		break;
	}
	size_t len = strlen(value);
	if (!discard)
		mem_to_dest(value, len, syntax, quotes);
	return (ssize_t)len;
}

static int name_len(const char *name)
{
	return (int)(strchr(name, '=') - name);
}

TC_NORETURN static void parameter_error(const char *name, const char *word, int colon)
{
	if (word && *word)
		sh_error("%.*s: %s%s", name_len(name), name, word, "");
	sh_error("%.*s: %s%s", name_len(name), name, "parameter not set", colon ? " or null" : "");
}

// Cuts a prefix or suffix off the value written at startloc.
static void trim_value(char *p, size_t startloc, int subtype, int varflags, int flag)
{
	int quotes = flag & (EXPAND_FULL | EXPAND_CASE);
	int quoted = varflags & VS_QUOTED;
	node_list *saved_bq = argbackq;
	int saved_spill = spill_fd;
	spill_fd = -1;
	put_dest('\0');
	size_t patloc = string_offset(expdest);
	argstr(p, EXPAND_CASE | EXPAND_TILDE);
	put_dest('\0');
	argbackq = saved_bq;
	spill_fd = saved_spill;

	char *startp = stack_next + startloc;
	char *patp = stack_next + patloc;
	size_t vlen = strlen(startp);
	size_t plen = strlen(patp);
	// Work copies: the plain value and the fnmatch pattern.
	char *value = (char *)sh_malloc(vlen + 1);
	memcpy(value, startp, vlen + 1);
	if (quotes)
		strip_quoting(value);
	char *pattern = (char *)sh_malloc(plen * 2 + 2);
	glob_pattern(patp, quoted, pattern);
	size_t n = strlen(value);
	size_t cut_start = 0, cut_len = n; // the part kept
	// A literal first (last) character of the pattern must be the first
	// (last) character of any suffix (prefix) it matches: the others need
	// no call of fnmatch.
	size_t pl = strlen(pattern);
	int first = pl && !strchr("*?[\\", pattern[0]) ? (unsigned char)pattern[0] : -1;
	int last = pl && !strchr("*?]\\", pattern[pl - 1]) && (pl < 2 || pattern[pl - 2] != '\\')
			   ? (unsigned char)pattern[pl - 1] : -1;
	switch (subtype) {
	case VS_TRIM_LEFT:
	case VS_TRIM_LEFT_MAX: {
		int longest = subtype == VS_TRIM_LEFT_MAX;
		for (size_t i = 0; i <= n; i++) {
			size_t k = longest ? n - i : i;
			if (last >= 0 && (k == 0 || (unsigned char)value[k - 1] != last))
				continue;
			char save = value[k];
			value[k] = '\0';
			int m = fnmatch(pattern, value, 0) == 0;
			value[k] = save;
			if (m) {
				cut_start = k;
				cut_len = n - k;
				break;
			}
		}
		break;
	}
	default: {
		int longest = subtype == VS_TRIM_RIGHT_MAX;
		for (size_t i = 0; i <= n; i++) {
			size_t k = longest ? i : n - i; // start of the suffix
			if (first >= 0 && (unsigned char)value[k] != first)
				continue;
			if (fnmatch(pattern, value + k, 0) == 0) {
				cut_len = k;
				break;
			}
		}
		break;
	}
	}
	expdest = stack_next + startloc;
	mem_to_dest(value + cut_start, cut_len, quoted ? SYN_DQ : SYN_BASE, quotes);
	hold_interrupts();
	free(value);
	free(pattern);
	release_interrupts();
}

static char *expand_variable(char *p, int flag)
{
	int varflags = (unsigned char)*p++;
	int subtype = varflags & VS_TYPE;
	int quoted = varflags & VS_QUOTED;
	char *name = p;
	int easy = !quoted || (*name == '@' && positional.nparam);
	size_t startloc = string_offset(expdest);
	int consumed = 0;
	ssize_t varlen;
	while (*p != '=')
		p++;
	p++;

again:
	split_at_nul = 0;
	varlen = var_value_out(name, varflags, flag);
	if (varflags & VS_NUL)
		varlen--;
	{
		int kind = subtype;
		if (kind == VS_PLUS) {
			varlen = -1 - varlen;
			kind = VS_MINUS;
		}
		if (kind == VS_MINUS) {
			if (varlen < 0) {
				int saved_spill = spill_fd;
				spill_fd = -1;
				// inside double quotes a tilde is a tilde
				argstr(p, quoted ? (flag & ~EXPAND_TILDE) | EXPAND_QUOTED_WORD : flag | EXPAND_TILDE | EXPAND_WORD);
				spill_fd = saved_spill;
				consumed = 1;
				goto end;
			}
			goto record;
		}
		if (kind == VS_ASSIGN || kind == VS_QUESTION) {
			if (varlen < 0) {
				expdest = stack_next + startloc;
				node_list *saved_bq = argbackq;
				int saved_spill = spill_fd;
				spill_fd = -1;
				argstr(p, EXPAND_TILDE);
				put_dest('\0');
				argbackq = saved_bq;
				spill_fd = saved_spill;
				char *word = stack_next + startloc;
				if (kind == VS_QUESTION)
					parameter_error(name, word, varflags & VS_NUL);
				assign_var(name, word, 0);
				expdest = stack_next + startloc;
				remove_regions(startloc);
				varflags &= ~VS_NUL;
				goto again;
			}
			goto record;
		}
		if (varlen < 0 && uflag)
			parameter_error(name, nullptr, 0);
		if (kind == VS_LENGTH) {
			put_number(varlen < 0 ? 0 : varlen);
			goto record;
		}
		if (kind == VS_NORMAL)
			goto record;
		// prefix and suffix forms
		if (varlen >= 0) {
			trim_value(p, startloc, kind, varflags, flag);
			remove_regions(startloc);
		}
	}
record:
	if (easy)
		record_region(startloc, string_offset(expdest), quoted ? 1 : split_at_nul ? 2 : 0);
	split_at_nul = 0;
end:
	if (subtype != VS_NORMAL) {
		int nesting = 1;
		for (;;) {
			char c = *p++;
			if (c == MARK_ESCAPE) {
				if (*p)
					p++;
			} else if (c == MARK_BACKQ || c == MARK_BACKQ_QUOTED) {
				if (!consumed && argbackq)
					argbackq = argbackq->next;
			} else if (c == MARK_VAR) {
				if ((*p++ & VS_TYPE) != VS_NORMAL)
					nesting++;
			} else if (c == MARK_END_VAR) {
				if (--nesting == 0)
					break;
			} else if (c == '\0') {
				p--;
				break;
			}
		}
	}
	return p;
}

// ---------------------------------------------------------------------------
// Command substitution

static void expand_backquote(node *cmd, int quoted, int flag)
{
	int quotes = flag & (EXPAND_FULL | EXPAND_CASE);
	int syntax = quoted ? SYN_DQ : SYN_BASE;
	size_t startloc = string_offset(expdest);
	if (!cmd) {
		back_status = 0;
		goto trim;
	}
	{
		StackPosition mark;
		ifs_region saved_first = ifs_first;
		ifs_region *saved_last = ifs_last;
		node_list *saved_bq = argbackq;
		int saved_spill = spill_fd;
		spill_fd = -1;
		hold_interrupts();
		mark_stack(&mark);
		commit_stack_string(expdest);
		int fd;
		job *jp;
		run_backquote(cmd, &fd, &jp);
		release_to_mark(&mark);
		ifs_first = saved_first;
		ifs_last = saved_last;
		argbackq = saved_bq;
		expdest = stack_next + startloc;
		char buf[128];
		for (;;) {
			ssize_t n = read(fd, buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			mem_to_dest(buf, (size_t)n, syntax, quotes);
		}
		close(fd);
		back_status = await_job(jp);
		spill_fd = saved_spill;
		release_interrupts();
	}
trim:
	// Trailing newlines go, even from text before the substitution.
	{
		char *d = expdest;
		while (d > stack_next && d[-1] == '\n')
			d--;
		expdest = d;
	}
	if (!quoted)
		record_region(startloc, string_offset(expdest), 0);
}

// ---------------------------------------------------------------------------
// Arithmetic

// Where each open arithmetic expansion began in the output: a byte of the
// same value may come from a variable's text, so it is not searched for.
static size_t arith_start[16];

static void expand_arith(int flag)
{
	int quotes = flag & (EXPAND_FULL | EXPAND_CASE);
	char *start = stack_next;
	char *p;
	size_t depth = (size_t)arith_open - 1;
	if (depth < sizeof arith_start / sizeof arith_start[0]) {
		p = start + arith_start[depth];
		if (p + 1 >= expdest || *p != MARK_ARITH)
			sh_error("syntax error: %s", "arithmetic");
	} else {
		for (p = expdest - 1; p >= start && *p != MARK_ARITH; p--)
			;
		if (p < start || p + 1 >= expdest)
			sh_error("syntax error: %s", "arithmetic");
	}
	size_t begoff = (size_t)(p - start);
	remove_regions(begoff);
	int quoted = p[1] == '"';
	put_dest('\0');
	start = stack_next;
	char *expr = start + begoff + 2;
	if (quotes)
		strip_quoting(expr);
	// The evaluator may assign variables but leaves the stack alone.
	char *copy = sh_strdup(expr);
	int64_t v;
	{
		jump_point jp;
		jump_point *saved = current_handler;
		if (setjmp(jp.loc)) {
			hold_interrupts();
			free(copy);
			current_handler = saved;
			release_interrupts();
			longjmp(saved->loc, 1);
		}
		current_handler = &jp;
		v = evaluate_arithmetic(copy);
		current_handler = saved;
	}
	hold_interrupts();
	free(copy);
	release_interrupts();
	expdest = stack_next + begoff;
	put_number(v);
	if (!quoted)
		record_region(begoff, string_offset(expdest), 0);
}

// ---------------------------------------------------------------------------
// The main pass

static int is_dollar_at(const char *p)
{
	return p[0] == MARK_VAR && p[1] == (char)((int)VS_NORMAL | (int)VS_QUOTED) && p[2] == '@' && p[3] == '=' &&
	       p[4] == MARK_QUOTE;
}

static char *argstr(char *p, int flag)
{
	check_stack();
	int quotes = flag & (EXPAND_FULL | EXPAND_CASE);
	int inquotes = 0;
	if (flag & EXPAND_TILDE) {
		char *q = p;
		if (*q == MARK_ESCAPE && (flag & EXPAND_QUOTED_WORD))
			q++;
		if (*q == '~')
			p = expand_tilde(q, flag, quotes);
	}
	for (;;) {
		if (spill_fd >= 0 && !arith_open && expdest - stack_next >= 4096) {
			full_write(spill_fd, stack_next, (size_t)(expdest - stack_next));
			expdest = stack_next;
			free_all_regions();
		}
		// A run of ordinary bytes.
		{
			char *s = p;
			while ((unsigned char)*p > 0x88 || ((unsigned char)*p < 0x81 && *p != '\0' && *p != '=' && *p != ':'))
				p++;
			if (p != s) {
				size_t n = (size_t)(p - s);
				size_t off = string_offset(expdest);
				char *q = make_string_room(n, expdest);
				memcpy(q, s, n);
				expdest = q + n;
				if ((flag & EXPAND_WORD) && !inquotes)
					record_region(off, off + n, 0);
			}
		}
		char c = *p++;
		switch (c) {
		case '\0':
			return p - 1;
		case MARK_END_VAR:
			return p;
		case '=':
			put_dest(c);
			if ((flag & EXPAND_ASSIGN_TILDE) && !(flag & EXPAND_TILDE_AFTER_COLON)) {
				flag |= EXPAND_TILDE_AFTER_COLON;
				if (*p == '~')
					p = expand_tilde(p, flag, quotes);
			}
			if ((flag & EXPAND_WORD) && !inquotes) {
				size_t off = string_offset(expdest);
				record_region(off - 1, off, 0);
			}
			break;
		case ':':
			put_dest(c);
			if ((flag & EXPAND_ASSIGN_TILDE) && *p == '~')
				p = expand_tilde(p, flag, quotes);
			if ((flag & EXPAND_WORD) && !inquotes) {
				size_t off = string_offset(expdest);
				record_region(off - 1, off, 0);
			}
			break;
		case MARK_QUOTE:
			if (!inquotes && is_dollar_at(p)) {
				p = expand_variable(p + 1, flag);
				p++; // the closing quote mark
				break;
			}
			inquotes ^= 1;
			if (quotes)
				put_dest(c);
			break;
		case MARK_ESCAPE:
			if (quotes)
				put_dest(c);
			if (*p)
				put_dest(*p++);
			break;
		case MARK_VAR:
			p = expand_variable(p, flag);
			break;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			expand_backquote(argbackq ? argbackq->n : nullptr, c == MARK_BACKQ_QUOTED, flag);
			if (argbackq)
				argbackq = argbackq->next;
			break;
		case MARK_ARITH:
			if ((size_t)arith_open < sizeof arith_start / sizeof arith_start[0])
				arith_start[arith_open] = string_offset(expdest);
			arith_open++;
			put_dest(c);
			break;
		case MARK_END_ARITH:
			if (!arith_open)
				sh_error("syntax error: %s", "arithmetic");
			expand_arith(flag);
			arith_open--;
			break;
		default:
			put_dest(c);
			break;
		}
	}
}

// ---------------------------------------------------------------------------
// Field splitting

static void add_field(arg_list *out, char *s)
{
	str_list *sp = (str_list *)stack_take(sizeof(str_list));
	sp->text = s;
	*out->lastp = sp;
	out->lastp = &sp->next;
}

// Which bytes are IFS characters (1) and IFS white space (2), rebuilt
// only when IFS has been assigned since.
static unsigned char ifs_class[256];
static const char *ifs_class_for;

static void update_ifs_class()
{
	const char *ifs = ifs_value();
	if (!ifs)
		ifs = " \t\n";
	// A new value may land at the old one's address: compare the text too.
	static char ifs_copy[32];
	if (ifs == ifs_class_for && strcmp(ifs, ifs_copy) == 0)
		return;
	memset(ifs_class, 0, sizeof ifs_class);
	for (const char *p = ifs; *p; p++)
		ifs_class[(unsigned char)*p] = (*p == ' ' || *p == '\t' || *p == '\n') ? 3 : 1;
	size_t n = strlen(ifs);
	if (n < sizeof ifs_copy) {
		memcpy(ifs_copy, ifs, n + 1);
		ifs_class_for = ifs;
	} else {
		ifs_class_for = nullptr;
	}
}

static void split_fields(char *string, size_t total, arg_list *out)
{
	char *start = string;
	if (ifs_last) {
		update_ifs_class();
		int nulonly = 0;
		for (ifs_region *r = &ifs_first; r; r = r->next) {
			char *p = string + r->begoff;
			char *end = string + r->endoff;
			nulonly = r->nulonly;
			int ifsspc = 0;
			while (p < end) {
				if (*p == MARK_ESCAPE) {
					p += 2;
					continue;
				}
				int sep = nulonly ? *p == '\0' : ifs_class[(unsigned char)*p] != 0;
				if (!sep) {
					p++;
					continue;
				}
				char *q = p;
				if (!nulonly)
					ifsspc = ifs_class[(unsigned char)*p] == 3;
				if (q == start && ifsspc) {
					p++;
					start = p;
					continue;
				}
				*q = '\0';
				if (nulonly != 2 || q != start)
					add_field(out, start);
				p++;
				if (!nulonly) {
					while (p < end) {
						if (*p == MARK_ESCAPE || !ifs_class[(unsigned char)*p])
							break;
						if (ifs_class[(unsigned char)*p] != 3) {
							if (ifsspc) {
								p++;
								ifsspc = 0;
							} else {
								break;
							}
						} else {
							p++;
						}
					}
				}
				start = p;
			}
		}
		if (nulonly == 1) {
			add_field(out, start);
			return;
		}
	}
	(void)total;
	if (*start)
		add_field(out, start);
}

// ---------------------------------------------------------------------------
// Pathname expansion

namespace {

struct glob_state {
	char *buf;
	size_t size;
	arg_list *out;
	int count;
};

}

static void glob_room(glob_state *g, size_t need)
{
	if (need > g->size) {
		size_t n = g->size * 2 > need ? g->size * 2 : need + 256;
		hold_interrupts();
		g->buf = (char *)sh_realloc(g->buf, n);
		g->size = n;
		release_interrupts();
	}
}

static int has_glob_meta(const char *p)
{
	for (; *p && *p != '/'; p++) {
		if (*p == '*' || *p == '?')
			return 1;
		if (*p == '\\') {
			if (!*++p)
				break;
			continue;
		}
		if (*p == '[') {
			const char *q = p + 1;
			if (*q == '!' || *q == '^')
				q++;
			if (*q == ']')
				q++;
			for (; *q && *q != '/'; q++) {
				if (*q == ']')
					return 1;
				if (*q == '\\' && q[1] && q[1] != '/')
					q++;
			}
		}
	}
	return 0;
}

static void glob_add(glob_state *g, size_t len)
{
	g->buf[len] = '\0';
	add_field(g->out, stack_copy_string(g->buf));
	g->count++;
}

static void glob_walk(glob_state *g, size_t len, const char *pat, int had_meta)
{
	check_stack();
	// Copy leading components without metacharacters.
	for (;;) {
		if (has_glob_meta(pat))
			break;
		const char *slash = strchr(pat, '/');
		size_t clen = slash ? (size_t)(slash - pat) : strlen(pat);
		glob_room(g, len + clen + 2);
		for (size_t i = 0; i < clen; i++) {
			char c = pat[i];
			if (c == '\\' && i + 1 < clen)
				c = pat[++i];
			g->buf[len++] = c;
		}
		if (!slash) {
			g->buf[len] = '\0';
			struct stat st;
			if (!had_meta || lstat(g->buf, &st) == 0)
				glob_add(g, len);
			return;
		}
		g->buf[len++] = '/';
		pat = slash + 1;
	}
	const char *slash = strchr(pat, '/');
	size_t clen = slash ? (size_t)(slash - pat) : strlen(pat);
	char *comp = (char *)sh_malloc(clen + 1);
	memcpy(comp, pat, clen);
	comp[clen] = '\0';
	g->buf[len] = '\0';
	DIR *dir = opendir(len ? g->buf : ".");
	if (dir) {
		int matchdot = comp[0] == '.' || (comp[0] == '\\' && comp[1] == '.');
		struct dirent *de;
		while (!interrupt_pending && (de = readdir(dir)) != nullptr) {
			if (de->d_name[0] == '.' && !matchdot)
				continue;
			if (fnmatch(comp, de->d_name, 0) != 0)
				continue;
			size_t nlen = strlen(de->d_name);
			glob_room(g, len + nlen + 2);
			memcpy(g->buf + len, de->d_name, nlen);
			if (!slash) {
				glob_add(g, len + nlen);
			} else {
				g->buf[len + nlen] = '/';
				glob_walk(g, len + nlen + 1, slash + 1, 1);
			}
		}
		closedir(dir);
	}
	hold_interrupts();
	free(comp);
	release_interrupts();
}

static int compare_strings(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

static void glob_field(char *field, arg_list *out)
{
	size_t flen = strlen(field);
	char *pat = (char *)sh_malloc(flen * 2 + 2);
	glob_pattern(field, 0, pat);
	glob_state g;
	g.size = flen + 1 > 2048 ? flen + 1 : 2048;
	g.buf = (char *)sh_malloc(g.size);
	g.out = out;
	g.count = 0;
	str_list **first = out->lastp;
	{
		jump_point jp;
		jump_point *saved = current_handler;
		if (setjmp(jp.loc)) {
			hold_interrupts();
			free(pat);
			free(g.buf);
			current_handler = saved;
			release_interrupts();
			longjmp(saved->loc, 1);
		}
		current_handler = &jp;
		glob_walk(&g, 0, pat, 0);
		current_handler = saved;
	}
	hold_interrupts();
	free(pat);
	free(g.buf);
	release_interrupts();
	if (g.count == 0) {
		add_field(out, strip_quoting(field));
		return;
	}
	if (g.count > 1) {
		char **arr = (char **)stack_take(sizeof(char *) * (size_t)g.count);
		str_list *sp = *first;
		for (int i = 0; i < g.count; i++, sp = sp->next)
			arr[i] = sp->text;
		qsort(arr, (size_t)g.count, sizeof *arr, compare_strings);
		sp = *first;
		for (int i = 0; i < g.count; i++, sp = sp->next)
			sp->text = arr[i];
	}
}

static int field_has_meta(const char *p)
{
	for (; *p; p++) {
		if (*p == MARK_ESCAPE) {
			if (!*++p)
				break;
			continue;
		}
		if (*p == '*' || *p == '?')
			return 1;
		if (*p == '[' && strchr(p + 1, ']'))
			return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Entry points

void expand_to_fields(node *arg, arg_list *result, int flags)
{
	argbackq = arg->word.backquote;
	expdest = stack_next;
	ifs_last = nullptr;
	arith_open = 0;
	argstr(arg->word.text, flags);
	put_dest('\0');
	size_t total = string_offset(expdest) - 1;
	expdest--;
	if (!result) {
		free_all_regions();
		return; // the text stays at the top of the stack
	}
	char *p = commit_stack_string(expdest + 1);
	if (flags & EXPAND_FULL) {
		arg_list fields;
		fields.list = nullptr;
		fields.lastp = &fields.list;
		split_fields(p, total, &fields);
		*fields.lastp = nullptr;
		free_all_regions();
		for (str_list *sp = fields.list; sp; sp = sp->next) {
			if (fflag || !field_has_meta(sp->text))
				add_field(result, strip_quoting(sp->text));
			else
				glob_field(sp->text, result);
		}
	} else {
		free_all_regions();
		add_field(result, p); // with EXPAND_CASE the marks stay for the matcher
	}
	*result->lastp = nullptr;
}

void expand_here_document(node *arg, int fd)
{
	spill_fd = fd;
	expand_to_fields(arg, nullptr, 0);
	spill_fd = -1;
	full_write(fd, stack_next, strlen(stack_next));
}

int match_case_pattern(node *pattern, const char *subject)
{
	StackPosition mark;
	mark_stack(&mark);
	arg_list al;
	al.list = nullptr;
	al.lastp = &al.list;
	expand_to_fields(pattern, &al, EXPAND_CASE | EXPAND_TILDE);
	const char *text = al.list ? al.list->text : "";
	char *pat = (char *)stack_take(strlen(text) * 2 + 2);
	glob_pattern(text, 0, pat);
	int r = fnmatch(pat, subject, 0) == 0;
	release_to_mark(&mark);
	return r;
}
