// vi: the text buffer, loading and saving, key input, insert mode, the
// repeat record, signals and the main loop.
#include "vi.h"
#include <ctype.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/select.h>

vi_state *V;
volatile sig_atomic_t vi_got_int, vi_got_winch, vi_got_tstp;

static const char modifying_cmds[] = "aAcCdDiIJoOpPrRsxX<>~";

// ---------------------------------------------------------------------------
// Lines and the cursor

bool vi_is_blank(int c)
{
	return c == ' ' || c == '\t';
}

char *vi_line_start(char *p)
{
	while (p > V->buf_start && p[-1] != '\n')
		p--;
	return p;
}

char *vi_eol(char *p)
{
	char *last = V->buf_end - 1;
	if (p >= last)
		return last;
	char *nl = (char *)memchr(p, '\n', last - p);
	return nl ? nl : last;
}

char *vi_line_after(char *p)
{
	char *e = vi_eol(p);
	return e < V->buf_end - 1 ? e + 1 : e;
}

char *vi_line_before(char *p)
{
	char *s = vi_line_start(p);
	return s > V->buf_start ? vi_line_start(s - 1) : s;
}

static size_t count_newlines(const char *p, const char *q) // [p, q)
{
	size_t n = 0;
	while (p < q && (p = (const char *)memchr(p, '\n', q - p))) {
		n++;
		p++;
	}
	return n;
}

// The newlines before p, counted from the nearest known place; p becomes
// the known place.
static size_t newlines_before(char *p)
{
	size_t off = p - V->buf_start, end = V->buf_end - V->buf_start;
	size_t m = V->nl_mark_off;
	if (m > end)
		m = V->nl_mark_off = V->nl_mark = 0;
	size_t n;
	if (off <= m / 2) {
		n = count_newlines(V->buf_start, p);
	} else if (off <= m) {
		n = V->nl_mark - count_newlines(p, V->buf_start + m);
	} else if (off - m <= end - off) {
		n = V->nl_mark + count_newlines(V->buf_start + m, p);
	} else {
		n = V->nl_total - count_newlines(p, V->buf_end);
	}
	V->nl_mark_off = off;
	V->nl_mark = n;
	return n;
}

// The 1-based number of p's line.
int vi_line_number(char *p)
{
	if (p < V->buf_start)
		p = V->buf_start;
	if (p > V->buf_end)
		p = V->buf_end;
	return (int)newlines_before(vi_line_start(p)) + 1;
}

// Addresses past the last line mean the last line.
char *vi_line_addr(int n)
{
	int total = vi_count_lines();
	if (n >= total)
		return vi_last_line();
	if (n < 2)
		return V->buf_start;
	// from the nearest of the start, the known place and the end
	int here = vi_line_number(V->buf_start + V->nl_mark_off);
	char *p = vi_line_start(V->buf_start + V->nl_mark_off);
	if (n < here / 2) {
		p = V->buf_start;
		here = 1;
	} else if (n > here + (total - here) / 2) {
		p = vi_last_line();
		here = total;
	}
	for (; here < n; here++)
		p = vi_eol(p) + 1;
	for (; here > n; here--)
		p = vi_line_before(p);
	return p;
}

char *vi_last_line()
{
	return vi_line_start(V->buf_end - 1);
}

// A last line without a newline still counts as a line.
int vi_lines_between(char *p, char *q)
{
	if (p > q) {
		char *t = p;
		p = q;
		q = t;
	}
	if (q >= V->buf_end)
		q = V->buf_end - 1;
	if (p < V->buf_start || q < p)
		return 0;
	if (q - p < 65536) {
		char *e = vi_eol(q);
		return (int)count_newlines(p, e + 1) + (*e != '\n');
	}
	return vi_line_number(q) - vi_line_number(p) + 1;
}

int vi_count_lines()
{
	if (V->buf_end <= V->buf_start)
		return 0;
	return (int)V->nl_total + (V->buf_end[-1] != '\n');
}

// Counts the lines of a buffer just loaded.
void vi_reset_lines()
{
	V->nl_total = count_newlines(V->buf_start, V->buf_end);
	V->nl_mark_off = V->nl_mark = 0;
}

char *vi_screen_last()
{
	char *p = V->screen_top;
	for (int i = 0; i < V->scr_rows - 2; i++)
		p = vi_line_after(p);
	return vi_eol(p);
}

void vi_cur_left()
{
	if (V->cursor > V->buf_start && V->cursor[-1] != '\n')
		V->cursor--;
}

void vi_cur_right()
{
	if (V->cursor < V->buf_end - 1 && *V->cursor != '\n')
		V->cursor++;
}

void vi_cur_home()
{
	V->cursor = vi_line_start(V->cursor);
}

void vi_cur_eol()
{
	V->cursor = vi_eol(V->cursor);
}

void vi_cur_down()
{
	V->cursor = vi_line_after(V->cursor);
}

void vi_cur_up()
{
	V->cursor = vi_line_before(V->cursor);
}

char *vi_skip_blanks(char *p)
{
	while (p < V->buf_end - 1 && vi_is_blank(*p))
		p++;
	return p;
}

void vi_cur_skip_blanks()
{
	V->cursor = vi_skip_blanks(V->cursor);
}

// Screen columns the character takes when it starts at column col.
int vi_char_width(unsigned char c, int col)
{
	if (c == '\t')
		return V->tabstop - col % V->tabstop;
	if (c < ' ' || c == 127)
		return 2;
	return 1;
}

char *vi_col_pos(char *p, int col)
{
	p = vi_line_start(p);
	int co = 0;
	while (p < V->buf_end - 1 && *p != '\n') {
		int w = vi_char_width(*p, co);
		if (co + w > col)
			break;
		co += w;
		p++;
	}
	return p;
}

char *vi_clamp(char *p)
{
	if (p >= V->buf_end) {
		p = V->buf_end - 1;
		vi_alert();
	}
	if (p < V->buf_start) {
		p = V->buf_start;
		vi_alert();
	}
	return p;
}

// ---------------------------------------------------------------------------
// Buffer changes

void vi_changed()
{
	V->mod_count++;
	V->modified = true;
}

// Moves every pointer into the old block to the same offset in the new
// one (old is the old block's address, taken before it was given back).
static void rebase(uintptr_t old, char *new_start)
{
	auto fix = [&](char *&p) {
		if (p)
			p = new_start + ((uintptr_t)p - old);
	};
	fix(V->buf_end);
	fix(V->cursor);
	fix(V->screen_top);
	fix(V->context_start);
	fix(V->context_end);
	fix(V->undo_line);
	for (char *&m : V->mark)
		fix(m);
}

// ---------------------------------------------------------------------------
// Undo

struct undo_rec {
	unsigned group;
	char kind; // 'i' text inserted, 'd' text deleted, 'r' one byte replaced
	char byte; // 'r': the byte that was there
	size_t off, len;
	char *text; // 'd': the deleted text; 'i': the text, once taken back
};

static void push_rec(undo_rec *&list, size_t &n, size_t &cap, const undo_rec &r)
{
	if (n == cap) {
		cap = cap ? cap * 2 : 64;
		list = (undo_rec *)xrealloc(list, cap * sizeof *list);
	}
	list[n++] = r;
}

static void drop_redo()
{
	if (V->undo_n < V->saved_at) // the text as saved can no longer come back
		V->saved_valid = false;
	for (size_t i = 0; i < V->redo_n; i++)
		free(V->redo[i].text);
	V->redo_n = 0;
}

void vi_undo_clear()
{
	drop_redo();
	for (size_t i = 0; i < V->undo_n; i++)
		free(V->undo[i].text);
	V->undo_n = 0;
}

// The buffer is as the file is (loaded or written whole): undo or redo
// back to this point makes it unmodified again.
void vi_undo_saved()
{
	V->saved_at = V->undo_n;
	V->saved_valid = true;
}

// A new command begins: its changes are one step of u.
void vi_undo_start()
{
	V->undo_group++;
}

static undo_rec *last_rec(char kind)
{
	if (!V->undo_n)
		return nullptr;
	undo_rec *r = &V->undo[V->undo_n - 1];
	return r->group == V->undo_group && r->kind == kind ? r : nullptr;
}

static void note_insert(size_t off, size_t n)
{
	if (V->undo_busy)
		return;
	drop_redo();
	undo_rec *r = last_rec('i');
	if (r && r->off + r->len == off) {
		r->len += n;
		return;
	}
	push_rec(V->undo, V->undo_n, V->undo_cap, {V->undo_group, 'i', 0, off, n, nullptr});
}

static void note_delete(size_t off, const char *text, size_t n)
{
	if (V->undo_busy)
		return;
	drop_redo();
	undo_rec *r = last_rec('d');
	if (r && (r->off == off || off + n == r->off)) {
		char *t = (char *)xmalloc(r->len + n);
		if (r->off == off) { // x x x: the text after
			memcpy(t, r->text, r->len);
			memcpy(t + r->len, text, n);
		} else { // backspaces: the text before
			memcpy(t, text, n);
			memcpy(t + n, r->text, r->len);
			r->off = off;
		}
		free(r->text);
		r->text = t;
		r->len += n;
		return;
	}
	char *t = (char *)xmalloc(n);
	memcpy(t, text, n);
	push_rec(V->undo, V->undo_n, V->undo_cap, {V->undo_group, 'd', 0, off, n, t});
}

// Takes back one record (or puts it back), and returns where it was.
static size_t apply(undo_rec &r, bool again)
{
	size_t size = V->buf_end - V->buf_start;
	bool insert = (r.kind == 'd') != again;
	if (r.off > size || ((r.kind == 'r' || !insert) && r.off + r.len > size))
		return size ? size - 1 : 0; // never the case when the list is whole
	char *at = V->buf_start + r.off;
	if (r.kind == 'r') {
		char old = *at;
		vi_set_byte(at, r.byte);
		r.byte = old;
	} else if (insert) {
		if ((!r.text && r.len) || !vi_insert_text(at, r.text, r.len))
			return r.off;
		if (r.kind == 'i') {
			free(r.text);
			r.text = nullptr;
		}
	} else {
		if (r.kind == 'i') {
			r.text = (char *)xmalloc(r.len ? r.len : 1);
			memcpy(r.text, at, r.len);
		}
		if (r.len)
			vi_delete_range(at, at + r.len - 1);
	}
	return r.off;
}

// u (redo false) and Ctrl-R (redo true): the last command's changes, in
// reverse order, move from one list to the other.
bool vi_undo(bool redo)
{
	undo_rec *&from = redo ? V->redo : V->undo;
	size_t &n = redo ? V->redo_n : V->undo_n;
	if (!n)
		return false;
	unsigned group = from[n - 1].group;
	size_t where = (size_t)-1;
	V->undo_busy = true;
	while (n && from[n - 1].group == group) {
		undo_rec r = from[--n];
		size_t off = apply(r, redo);
		if (off < where)
			where = off;
		if (redo)
			push_rec(V->undo, V->undo_n, V->undo_cap, r);
		else
			push_rec(V->redo, V->redo_n, V->redo_cap, r);
	}
	if (V->buf_end == V->buf_start)
		vi_insert_byte(V->buf_start, '\n');
	V->undo_busy = false;
	V->modified = !(V->saved_valid && V->undo_n == V->saved_at);
	V->cursor = V->buf_start + where;
	if (V->cursor >= V->buf_end)
		V->cursor = V->buf_end - 1;
	return true;
}

// ---------------------------------------------------------------------------
// Buffer changes, each kept in the line count and the undo list

static void lines_added(char *p, size_t nl)
{
	V->nl_total += nl;
	if ((size_t)(p - V->buf_start) < V->nl_mark_off)
		V->nl_mark += nl;
}

void vi_set_byte(char *p, int c)
{
	if (p < V->buf_start || p >= V->buf_end)
		return;
	char old = *p;
	if (old == (char)c)
		return;
	if (!V->undo_busy) {
		drop_redo();
		push_rec(V->undo, V->undo_n, V->undo_cap, {V->undo_group, 'r', old, (size_t)(p - V->buf_start), 1, nullptr});
	}
	*p = (char)c;
	if (old == '\n' || c == '\n') {
		// one newline more or less, before every place after p
		if (old == '\n') {
			V->nl_total--;
			if ((size_t)(p - V->buf_start) < V->nl_mark_off)
				V->nl_mark--;
		} else {
			lines_added(p, 1);
		}
	}
	vi_changed();
}

// Returns p (moved when the block had to grow) or null when there is no
// memory for the room; the text is then unchanged.
char *vi_make_room(char *p, int n)
{
	if (n <= 0)
		return p;
	size_t used = V->buf_end - V->buf_start;
	if (used + n > V->capacity) {
		size_t want = (used + n) + (used + n) / 2 + 10240;
		uintptr_t old = (uintptr_t)V->buf_start;
		size_t at = p - V->buf_start;
		char *block = (char *)realloc(V->buf_start, want + 8);
		if (!block) {
			vi_msg_error("can't create room for new characters");
			return nullptr;
		}
		memset(block + used, 0, want + 8 - used);
		V->buf_start = block;
		V->capacity = want;
		p = block + at;
		rebase(old, block);
	}
	memmove(p + n, p, V->buf_end - p);
	memset(p, ' ', n);
	V->buf_end += n;
	size_t off = p - V->buf_start;
	if (off < V->nl_mark_off)
		V->nl_mark_off += n;
	note_insert(off, n);
	vi_changed();
	return p;
}

char *vi_delete_range(char *p, char *q)
{
	if (p > q) {
		char *t = p;
		p = q;
		q = t;
	}
	if (p < V->buf_start || q >= V->buf_end)
		return p;
	size_t off = p - V->buf_start, n = q - p + 1;
	size_t nl = count_newlines(p, q + 1);
	V->nl_total -= nl;
	if (off + n <= V->nl_mark_off) {
		V->nl_mark_off -= n;
		V->nl_mark -= nl;
	} else if (off < V->nl_mark_off) {
		V->nl_mark -= count_newlines(p, V->buf_start + V->nl_mark_off);
		V->nl_mark_off = off;
	}
	note_delete(off, p, n);
	memmove(p, q + 1, V->buf_end - q - 1);
	V->buf_end -= n;
	vi_changed();
	if (p >= V->buf_end)
		p = V->buf_end - 1;
	if (p < V->buf_start)
		p = V->buf_start;
	return p;
}

char *vi_insert_byte(char *p, int c)
{
	char *q = vi_make_room(p, 1);
	if (!q)
		return p;
	*q = (char)c;
	if (c == '\n')
		lines_added(q, 1);
	return q + 1;
}

// Returns the start of the inserted text, or null when it did not fit.
char *vi_insert_text(char *p, const char *s, size_t n)
{
	char *q = vi_make_room(p, (int)n);
	if (q && n) {
		memcpy(q, s, n);
		lines_added(q, count_newlines(q, q + n));
	}
	return q;
}

char *vi_insert_string(char *p, const char *s, size_t n)
{
	char *q = vi_insert_text(p, s, n);
	if (!q)
		return p;
	vi_msg("Put %d lines (%d chars) from [%c]", (int)count_newlines(s, s + n), (int)n, vi_reg_name());
	return q;
}

// ---------------------------------------------------------------------------
// Registers

int vi_reg_name()
{
	return V->cur_reg < 26 ? 'a' + V->cur_reg : V->cur_reg == REG_DEFAULT ? 'D' : 'U';
}

void vi_copy_to_reg(char *p, char *q, int reg)
{
	if (p > q) {
		char *t = p;
		p = q;
		q = t;
	}
	size_t n = q - p + 1;
	free(V->reg[reg]);
	V->reg[reg] = (char *)xmalloc(n + 1);
	memcpy(V->reg[reg], p, n);
	V->reg[reg][n] = '\0';
	V->reg_len[reg] = n;
	V->reg_chars[reg] = false;
}

char *vi_take_range(char *start, char *stop, bool whole, bool del)
{
	if (start > stop) {
		char *t = start;
		start = stop;
		stop = t;
	}
	if (!whole) {
		if (*start == '\n')
			return start;
		char *e = vi_eol(start);
		char *limit = *e == '\n' ? e - 1 : e;
		if (stop > limit)
			stop = limit;
	}
	vi_copy_to_reg(start, stop, V->cur_reg);
	return del ? vi_delete_range(start, stop) : start;
}

// ---------------------------------------------------------------------------
// Search and brackets

// A pattern without the special characters of a basic regular expression
// is plain text.
static bool is_plain(const char *pat)
{
	return !strpbrk(pat, ".[*^$\\");
}

// The compiled form of the last pattern used, kept until another comes.
static regex_t re_last;
static char *re_text;
static int re_flags;

static regex_t *compiled(const char *pat)
{
	int flags = V->options & VI_IGNORECASE ? REG_ICASE : 0;
	if (re_text && flags == re_flags && strcmp(re_text, pat) == 0)
		return &re_last;
	if (re_text) {
		regfree(&re_last);
		free(re_text);
		re_text = nullptr;
	}
	if (regcomp(&re_last, pat, flags) != 0)
		return nullptr;
	re_text = xstrdup(pat);
	re_flags = flags;
	return &re_last;
}

bool vi_regex_ok(const char *pat)
{
	return is_plain(pat) || compiled(pat);
}

// The line [ls, le) as a C string (a NUL byte in it ends it early).
static char *line_copy(char *ls, char *le)
{
	static char *copy;
	static size_t cap;
	size_t n = le - ls;
	if (n + 1 > cap) {
		cap = n + 1 + 256;
		free(copy);
		copy = (char *)xmalloc(cap);
	}
	memcpy(copy, ls, n);
	copy[n] = '\0';
	return copy;
}

// The first match in the line [ls, le) that starts at or after from.
static char *match_in_line(regex_t *re, char *ls, char *le, char *from, size_t *len)
{
	char *line = line_copy(ls, le);
	size_t at = from - ls;
	if (at > strlen(line))
		return nullptr;
	regmatch_t m;
	if (regexec(re, line + at, 1, &m, at ? REG_NOTBOL : 0) != 0)
		return nullptr;
	if (len)
		*len = m.rm_eo - m.rm_so;
	return from + m.rm_so;
}

static char *find_regex(regex_t *re, char *p, int forward, bool whole, size_t *len)
{
	char *ls = vi_line_start(p);
	if (forward) {
		for (;;) {
			char *le = vi_eol(ls);
			char *m = match_in_line(re, ls, le, p, len);
			if (m && m < V->buf_end - 1)
				return m;
			if (!whole || le + 1 >= V->buf_end)
				return nullptr;
			ls = p = le + 1;
		}
	}
	for (;;) {
		// the last match in this line that starts at or before p
		char *le = vi_eol(ls), *best = nullptr;
		size_t blen = 0, l;
		for (char *from = ls; from <= p;) {
			char *m = match_in_line(re, ls, le, from, &l);
			if (!m || m > p)
				break;
			best = m;
			blen = l;
			from = m + 1;
		}
		if (best) {
			if (len)
				*len = blen;
			return best;
		}
		if (!whole || ls == V->buf_start)
			return nullptr;
		p = ls - 1;
		ls = vi_line_start(p);
	}
}

// The comparison never reads past the buffer's end.
char *vi_find_text(char *p, const char *pat, int forward, bool whole, size_t *mlen)
{
	size_t len = strlen(pat);
	if (!len || p < V->buf_start || p >= V->buf_end)
		return nullptr;
	if (!is_plain(pat)) {
		regex_t *re = compiled(pat);
		return re ? find_regex(re, p, forward, whole, mlen) : nullptr;
	}
	if (mlen)
		*mlen = len;
	bool ic = V->options & VI_IGNORECASE;
	auto match = [&](char *c) {
		if ((size_t)(V->buf_end - c) < len)
			return false;
		return (ic ? strncasecmp(c, pat, len) : strncmp(c, pat, len)) == 0;
	};
	if (forward) {
		char *limit = whole ? V->buf_end - 1 : vi_eol(p) + 1;
		char lc = (char)tolower((unsigned char)pat[0]), uc = (char)toupper((unsigned char)pat[0]);
		for (; p < limit; p++) {
			if (!ic || lc == uc) {
				p = (char *)memchr(p, pat[0], limit - p);
				if (!p)
					return nullptr;
			} else {
				while (p < limit && *p != lc && *p != uc)
					p++;
				if (p == limit)
					return nullptr;
			}
			if (match(p))
				return p;
		}
	} else {
		char *limit = whole ? V->buf_start : vi_line_start(p);
		for (; p >= limit; p--)
			if (match(p))
				return p;
	}
	return nullptr;
}

char *vi_find_pair(char *p, int c)
{
	int partner = ')', dir = 1;
	switch (c) {
	case '[': partner = ']'; break;
	case '{': partner = '}'; break;
	case ')': partner = '('; dir = -1; break;
	case ']': partner = '['; dir = -1; break;
	case '}': partner = '{'; dir = -1; break;
	default: c = '('; break;
	}
	int level = 1;
	for (p += dir; p >= V->buf_start && p < V->buf_end; p += dir) {
		if (*p == c)
			level++;
		else if (*p == partner && --level == 0)
			return p;
	}
	return nullptr;
}

void vi_show_match(char *p)
{
	char *q = vi_find_pair(p, *p);
	if (!q) {
		vi_alert();
		return;
	}
	char *save = V->cursor;
	V->cursor = q;
	vi_update_screen(false);
	vi_input_pending(40);
	V->cursor = save;
	vi_update_screen(false);
}

// ---------------------------------------------------------------------------
// Files

long long vi_size_of(const char *name)
{
	struct stat st;
	if (!name || !*name || stat(name, &st) < 0)
		return -1;
	return st.st_size;
}

// The largest file vi_load takes: an insertion's length is an int.
static const long long max_load = 0x7fffffffLL - 65536;

// A file too large for memory gets the smallest block: its load then
// fails with a message (and a read-only buffer) instead of ending the
// editor with the terminal left raw.
void vi_new_buffer(long long size)
{
	if (size > max_load || (unsigned long long)size * 2 > (size_t)-1 - 16)
		size = 0;
	size_t cap = size > 5120 ? (size_t)size * 2 : 10240;
	free(V->buf_start);
	// calloc: the pages of a large block stay untouched until used
	V->buf_start = (char *)calloc(1, cap + 8);
	if (!V->buf_start && size > 0) {
		cap = (size_t)size + 10240;
		V->buf_start = (char *)calloc(1, cap + 8);
	}
	if (!V->buf_start) {
		cap = 10240;
		V->buf_start = (char *)xzalloc(cap + 8);
	}
	V->capacity = cap;
	V->buf_end = V->cursor = V->screen_top = V->buf_start;
	V->nl_total = V->nl_mark = V->nl_mark_off = 0;
	V->undo_line = nullptr;
}

// A file that cannot be read whole (it cannot be opened, does not fit in
// memory, fails part way or grew while being read) marks the buffer
// read-only: writing the cut or empty text back would lose the file.
long long vi_load(const char *name, char *p, long long size)
{
	V->ro_file = false;
	if (!name || !*name) {
		vi_msg_error("No filename given");
		return -1;
	}
	if (size == 0)
		return 0;
	if (size < 0) {
		vi_msg_error("Trying to insert a negative number (%d) of characters", (int)size);
		return -1;
	}
	if (p < V->buf_start || p > V->buf_end) {
		vi_msg_error("Trying to insert file outside of memory");
		return -1;
	}
	if (size > max_load) {
		vi_msg_error("can't create room for new characters");
		V->ro_file = true;
		return -1;
	}
	int fd = -1;
	if (!V->ro_option)
		fd = open(name, O_RDWR);
	if (fd < 0) {
		fd = open(name, O_RDONLY);
		if (fd < 0) {
			vi_msg_error("\"%s\" %s", name, "cannot open file");
			V->ro_file = true;
			return -1;
		}
		V->ro_file = true;
	}
	p = vi_make_room(p, (int)size);
	if (!p) {
		close(fd);
		V->ro_file = true;
		return -1;
	}
	ssize_t n = full_read(fd, p, size);
	if (n > 0)
		lines_added(p, count_newlines(p, p + n));
	char extra;
	bool grew = n == size && safe_read(fd, &extra, 1) > 0;
	close(fd);
	if (n < 0) {
		vi_delete_range(p, p + size - 1);
		vi_msg_error("cannot read file \"%s\"", name);
		V->ro_file = true;
		return -1;
	}
	if (n < size || grew) {
		if (n < size)
			vi_delete_range(p + n, p + size - 1);
		vi_msg_error("cannot read all of file \"%s\"", name);
		V->ro_file = true;
	}
	vi_changed();
	return n;
}

static int pwrite_all(int fd, const char *s, size_t n, off_t at)
{
	while (n) {
		ssize_t w = pwrite(fd, s, n, at);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			if (w == 0)
				errno = ENOSPC;
			return -1;
		}
		s += w;
		n -= w;
		at += w;
	}
	return 0;
}

// The old contents stay whole until the new text is known to fit: the part
// beyond the old size is written first (so a full disk fails before any old
// byte is overwritten), then the part over the old text, then the file is
// cut to the new size. Every write and the close are checked.
long long vi_save(const char *name, char *first, char *last)
{
	if (!name || !*name) {
		vi_msg_error("No current filename");
		return -2;
	}
	int fd = open(name, O_WRONLY | O_CREAT, 0664);
	if (fd < 0)
		return -1;
	size_t len = last >= first ? last - first + 1 : 0;
	struct stat st;
	int e = 0;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		size_t old = st.st_size;
		size_t head = len;
		if (len > old) {
			if (pwrite_all(fd, first + old, len - old, old) < 0) {
				e = errno;
				if (ftruncate(fd, old) < 0) { /* the old text is intact either way */ }
				goto fail;
			}
			head = old;
		}
		if (pwrite_all(fd, first, head, 0) < 0 || (len < old && ftruncate(fd, len) < 0)) {
			e = errno;
			goto fail;
		}
	} else if (full_write(fd, first, len) != (ssize_t)len) {
		e = errno ? errno : ENOSPC;
		goto fail;
	}
	if (close(fd) < 0)
		return -1;
	return len;
fail:
	close(fd);
	errno = e;
	return -1;
}

// ---------------------------------------------------------------------------
// Terminal and signals

void vi_raw_mode()
{
	if (!V->have_term)
		return;
	V->term_raw = V->term_orig;
	V->term_raw.c_lflag &= ~(ICANON | ECHO);
	V->term_raw.c_iflag &= ~(IXON | ICRNL);
	V->term_raw.c_oflag &= ~ONLCR;
	V->term_raw.c_cc[VMIN] = 1;
	V->term_raw.c_cc[VTIME] = 0;
	V->erase_char = V->term_orig.c_cc[VERASE];
	tcsetattr(STDIN_FILENO, TCSANOW, &V->term_raw);
}

void vi_cooked_mode()
{
	fflush(stdout);
	if (V->have_term)
		tcsetattr(STDIN_FILENO, TCSANOW, &V->term_orig);
}

static void on_int(int) { vi_got_int = 1; }
static void on_winch(int) { vi_got_winch = 1; }
static void on_tstp(int) { vi_got_tstp = 1; }
static void on_alarm(int) {}

// No SA_RESTART: a blocked read returns EINTR and the key input acts on
// the flag.
static void catch_signal(int sig, void (*handler)(int), int flags)
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sa.sa_flags = flags;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

// The alarm of every key read is harmless: it has a handler that does
// nothing, and interrupted calls resume.
void vi_alarm(bool on)
{
	alarm(on ? 3 : 0);
}

void vi_suspend()
{
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_erase_eol();
	vi_cooked_mode();
	catch_signal(SIGTSTP, SIG_DFL, 0);
	sigset_t tstp, old;
	sigemptyset(&tstp);
	sigaddset(&tstp, SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &tstp, &old);
	raise(SIGTSTP);
	// running again
	sigprocmask(SIG_SETMASK, &old, nullptr);
	catch_signal(SIGTSTP, on_tstp, 0);
	vi_raw_mode();
	vi_force_status();
	vi_repaint(true);
}

// Acts on what the handlers noted; called where the editor waits for keys,
// never from inside a change of the buffer. A signal that comes while one
// is handled is handled too.
static void check_signals()
{
	while (vi_got_int || vi_got_winch || vi_got_tstp) {
		if (vi_got_int) {
			vi_got_int = 0;
			siglongjmp(V->restart, 1);
		}
		if (vi_got_winch) {
			vi_got_winch = 0;
			vi_new_screen();
			vi_repaint(true);
		}
		if (vi_got_tstp) {
			vi_got_tstp = 0;
			vi_suspend();
		}
	}
}

// The terminal is gone (end of input or a read error): this edit and the
// walk over the files end.
[[noreturn]] static void input_lost()
{
	V->edit_active = 0;
	optind = V->argc;
	siglongjmp(V->restart, 2);
}

// ---------------------------------------------------------------------------
// Key input

struct key_seq {
	char seq[5];
	unsigned char code;
};

static constexpr key_seq key_seqs[] = {
	{"OA", KEY_UP}, {"[A", KEY_UP}, {"OB", KEY_DOWN}, {"[B", KEY_DOWN},
	{"OC", KEY_RIGHT}, {"[C", KEY_RIGHT}, {"OD", KEY_LEFT}, {"[D", KEY_LEFT},
	{"OH", KEY_HOME}, {"[H", KEY_HOME}, {"[1~", KEY_HOME},
	{"OF", KEY_END}, {"[F", KEY_END}, {"[4~", KEY_END},
	{"[2~", KEY_INSERT}, {"[5~", KEY_PAGEUP}, {"[6~", KEY_PAGEDOWN},
	{"OP", KEY_F1}, {"OQ", KEY_F1 + 1}, {"OR", KEY_F1 + 2}, {"OS", KEY_F1 + 3},
	{"[11~", KEY_F1}, {"[12~", KEY_F1 + 1}, {"[13~", KEY_F1 + 2}, {"[14~", KEY_F1 + 3},
	{"[15~", KEY_F1 + 4}, {"[17~", KEY_F1 + 5}, {"[18~", KEY_F1 + 6}, {"[19~", KEY_F1 + 7},
	{"[20~", KEY_F1 + 8}, {"[21~", KEY_F1 + 9}, {"[23~", KEY_F1 + 10}, {"[24~", KEY_F12},
};

static bool stdin_ready(int hundredths)
{
	fd_set fds;
	FD_ZERO(&fds);
	FD_SET(STDIN_FILENO, &fds);
	struct timeval tv = {hundredths / 100, (hundredths % 100) * 10000};
	return select(1, &fds, nullptr, nullptr, &tv) > 0;
}

static void consume(int n)
{
	V->inbuf_n -= n;
	memmove(V->inbuf, V->inbuf + n, V->inbuf_n);
}

int vi_read_key()
{
	vi_alarm(false);
	fflush(stdout);
	if (!V->inbuf_n) {
		// The signals stay blocked from the flag test until pselect
		// waits, so that none slips in between and waits for a key.
		sigset_t block, orig;
		sigemptyset(&block);
		sigaddset(&block, SIGINT);
		sigaddset(&block, SIGWINCH);
		sigaddset(&block, SIGTSTP);
		sigprocmask(SIG_BLOCK, &block, &orig);
		// waiting lets them in, also when a handler's redraw waits for
		// a key itself
		sigset_t wait_mask = orig;
		sigdelset(&wait_mask, SIGINT);
		sigdelset(&wait_mask, SIGWINCH);
		sigdelset(&wait_mask, SIGTSTP);
		while (!V->inbuf_n) {
			check_signals();
			fflush(stdout);
			fd_set fds;
			FD_ZERO(&fds);
			FD_SET(STDIN_FILENO, &fds);
			if (pselect(1, &fds, nullptr, nullptr, nullptr, &wait_mask) < 0) {
				if (errno == EINTR)
					continue;
				input_lost();
			}
			ssize_t n = read(STDIN_FILENO, V->inbuf, 4095);
			if (n < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (n <= 0)
				input_lost();
			V->inbuf_n = n;
		}
		sigprocmask(SIG_SETMASK, &orig, nullptr);
	}
	int c = V->inbuf[0], used = 1;
	if (c == 27) {
		while (V->inbuf_n <= 4091 && stdin_ready(5)) {
			ssize_t n = read(STDIN_FILENO, V->inbuf + V->inbuf_n, 4095 - V->inbuf_n);
			if (n <= 0)
				break;
			V->inbuf_n += n;
		}
		for (const key_seq &k : key_seqs) {
			int len = strlen(k.seq);
			if (len < V->inbuf_n && memcmp(V->inbuf + 1, k.seq, len) == 0) {
				c = k.code;
				used = 1 + len;
				break;
			}
		}
	}
	consume(used);
	vi_alarm(true);
	return c;
}

int vi_next_key()
{
	if (V->replay) {
		int c = (unsigned char)V->replay[V->replay_pos++];
		if (V->replay_pos >= V->replay_len) {
			free(V->replay);
			V->replay = nullptr;
		}
		return c;
	}
	int c = vi_read_key();
	if (V->recording) {
		if (V->last_cmd_len < (int)sizeof(V->last_modifying_cmd) - 1)
			V->last_modifying_cmd[V->last_cmd_len++] = (char)c;
		else
			vi_msg("last_modifying_cmd overrun");
	}
	return c;
}

char *vi_prompt_line(const char *prompt)
{
	static char line[4097];
	vi_force_status();
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_erase_eol();
	vi_out(prompt);
	int i = strlen(prompt);
	memcpy(line, prompt, i + 1);
	for (;;) {
		int c = vi_next_key();
		if (c == '\n' || c == '\r' || c == 27)
			break;
		if (c == V->erase_char || c == 8 || c == 127) {
			line[--i] = '\0';
			vi_out("\b \b");
			if (i <= 0)
				break;
		} else if (c > 0 && c < 256 && i < 4096) {
			line[i++] = (char)c;
			line[i] = '\0';
			putchar(c);
		}
	}
	vi_update_screen(false);
	free(V->prompt_copy);
	V->prompt_copy = xstrdup(line);
	return V->prompt_copy;
}

bool vi_input_pending(int hundredths)
{
	if (V->inbuf_n || V->replay)
		return true;
	fflush(stdout);
	return stdin_ready(hundredths);
}

// ---------------------------------------------------------------------------
// Insert mode and the repeat record

char *vi_insert_key(char *p, int c)
{
	if (c == 22) { // Ctrl-V: the next key literally
		char *q = vi_insert_byte(p, '^');
		if (q == p) // no room: the placeholder is not there to replace
			return p;
		p = q;
		V->cursor = p;
		vi_update_screen(false);
		vi_set_byte(p - 1, vi_next_key());
	} else if (c == 27) {
		V->input_mode = vi_mode::command;
		V->cmd_count = 0;
		vi_end_recording();
		vi_force_status();
		if (V->cursor > V->buf_start && p[-1] != '\n')
			p--;
	} else if (c == V->erase_char || c == 8 || c == 127) {
		if (p > V->buf_start && p[-1] != '\n' && V->cursor > V->buf_start)
			p = vi_delete_range(p - 1, p - 1);
	} else {
		if (c == '\r')
			c = '\n';
		p = vi_insert_byte(p, c);
		if ((V->options & VI_SHOWMATCH) && (c == ')' || c == ']' || c == '}')) {
			V->cursor = p;
			vi_show_match(p - 1);
		}
		if ((V->options & VI_AUTOINDENT) && c == '\n') {
			char *prev = vi_line_start(p - 1);
			char *q = prev;
			while (q < p - 1 && vi_is_blank(*q))
				q++;
			size_t n = q - prev;
			if (n) {
				size_t at = p - V->buf_start, from = prev - V->buf_start;
				char *r = vi_make_room(p, n);
				if (r) {
					memcpy(r, V->buf_start + from, n);
					p = V->buf_start + at + n;
				}
			}
		}
	}
	return p;
}

void vi_start_recording(int c)
{
	memset(V->last_modifying_cmd, 0, sizeof V->last_modifying_cmd);
	if (V->cmd_count > 0)
		V->last_cmd_len = snprintf(V->last_modifying_cmd, 32, "%d%c", V->cmd_count, c);
	else {
		V->last_modifying_cmd[0] = (char)c;
		V->last_cmd_len = 1;
	}
	V->recording = true;
}

void vi_end_recording()
{
	V->cur_reg = REG_DEFAULT;
	V->recording = false;
}

// ---------------------------------------------------------------------------
// Editing one file

void vi_new_screen()
{
	unsigned w = V->scr_cols, h = V->scr_rows;
	get_terminal_width_height(STDIN_FILENO, &w, &h);
	V->scr_rows = h;
	V->scr_cols = w;
	free(V->screen);
	size_t n = (size_t)h * w;
	V->screen = (char *)xmalloc(n + w + 1); // and one row of line scratch
	memset(V->screen, ' ', n + w + 1);
	for (unsigned r = 1; r + 1 < h; r++)
		V->screen[r * w] = '~';
	V->screen_rows = h;
	V->screen_cols = w;
}

static void run_initial_commands()
{
	for (char *&cmd : V->init_cmd) {
		if (!cmd)
			continue;
		char *s = cmd;
		cmd = nullptr;
		for (char *piece = s; piece;) {
			char *nl = strchr(piece, '\n');
			if (nl)
				*nl++ = '\0';
			if (*piece)
				vi_ex_line(piece);
			piece = nl;
		}
		free(s);
	}
}

static void vi_edit_one()
{
	vi_raw_mode();
	V->scr_rows = 24;
	V->scr_cols = 80;
	vi_new_screen();

	const char *name = V->file_name;
	long long size = vi_size_of(name);
	vi_new_buffer(size);
	V->ro_file = false;
	long long n = 0;
	if (name)
		n = vi_load(name, V->buf_start, size);
	if (n < 1)
		vi_insert_byte(V->buf_start, '\n');
	V->cursor = V->screen_top = V->buf_start;

	vi_undo_clear();
	vi_undo_saved();
	V->mod_count = 0;
	V->modified = false;
	V->cur_reg = REG_DEFAULT;
	free(V->reg[REG_UNDO]);
	V->reg[REG_UNDO] = nullptr;
	for (char *&m : V->mark)
		m = nullptr;
	V->mark[MARK_CONTEXT] = V->mark[MARK_PREV_CONTEXT] = V->buf_start;
	V->context_start = V->context_end = V->buf_start;
	V->cur_row = V->cur_col = 0;

	catch_signal(SIGINT, on_int, 0);
	catch_signal(SIGWINCH, on_winch, 0);
	catch_signal(SIGTSTP, on_tstp, 0);
	catch_signal(SIGALRM, on_alarm, SA_RESTART);
	vi_got_int = 0;
	vi_got_winch = 0;
	vi_got_tstp = 0;

	V->undo_line = nullptr;
	if (sigsetjmp(V->restart, 1)) {
		if (!V->edit_active)
			goto done;
		V->screen_top = V->cursor = V->buf_start;
	}
	V->undo_busy = V->in_global = false;
	V->edit_active = 1;
	V->tabstop = 8;
	V->input_mode = vi_mode::command;
	V->cmd_count = 0;
	V->hscroll = 0;
	V->recording = false;
	free(V->replay);
	V->replay = nullptr;
	V->last_cmd_len = 0;
	V->last_modifying_cmd[0] = '\0';
	V->cur_reg = REG_DEFAULT;
	vi_repaint(false);

	run_initial_commands();

	while (V->edit_active > 0) {
		if (V->input_mode == vi_mode::command && V->cursor >= V->buf_end)
			V->cursor = V->buf_end - 1;
		// a command typed in command mode is one step of undo; the
		// keys a '.' feeds back belong to the '.'
		bool replayed = V->replay;
		int c = vi_next_key();
		if (V->input_mode == vi_mode::command && !replayed)
			vi_undo_start();
		char *ls = vi_line_start(V->cursor);
		if (ls != V->undo_line) {
			V->undo_line = ls;
			char *e = vi_eol(ls);
			free(V->reg[REG_UNDO]);
			V->reg[REG_UNDO] = nullptr;
			if (*e == '\n' && e == ls) {
				V->reg[REG_UNDO] = xstrdup("");
				V->reg_len[REG_UNDO] = 0;
			} else {
				vi_copy_to_reg(ls, *e == '\n' ? e - 1 : e, REG_UNDO);
			}
		}
		if (!V->recording && !V->replay && c > 0 && c < 128 && strchr(modifying_cmds, c))
			vi_start_recording(c);
		vi_command(c);
		if (!vi_input_pending(0)) {
			vi_update_screen(false);
			vi_status_line();
		}
	}
done:
	vi_alarm(false);
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_erase_eol();
	vi_cooked_mode();
}

void vi_print_features()
{
	fputs("These features are available:\n"
	      "\tPattern searches with / and ?\n"
	      "\tLast command repeat with '.'\n"
	      "\tLine marking with  'x\n"
	      "\tNamed buffers with  \"x\n"
	      "\tReadonly if vi is called as \"view\"\n"
	      "\tReadonly with -R command line arg\n"
	      "\tSome colon mode commands with ':'\n"
	      "\tSettable options with \":set\"\n"
	      "\tSignal catching- ^C\n"
	      "\tJob suspend and resume with ^Z\n"
	      "\tAdapt to window re-sizes\n", stdout);
}

int vi_main(int argc, char **argv)
{
	V = (vi_state *)xzalloc(sizeof *V);
	V->status = (char *)xzalloc(200);
	V->options = VI_AUTOINDENT | VI_SHOWMATCH | VI_IGNORECASE | VI_FLASH;
	V->tabstop = 8;
	V->have_term = tcgetattr(STDIN_FILENO, &V->term_orig) == 0;
	setvbuf(stdout, nullptr, _IOFBF, 8192);

	const char *exinit = getenv("EXINIT");
	if (exinit && *exinit)
		V->init_cmd[0] = xstrdup(exinit);

	opterr = 0;
	int c;
	while ((c = getopt(argc, argv, "hCRc:")) != -1) {
		switch (c) {
		case 'R':
			V->ro_option = V->ro_file = true;
			break;
		case 'c':
			if (*optarg) {
				int slot = V->init_cmd[0] ? 1 : 0;
				free(V->init_cmd[slot]);
				V->init_cmd[slot] = xstrdup(optarg);
			}
			break;
		default:
			vi_print_features();
			fflush(stdout);
			return 1;
		}
	}

	V->argc = argc;
	V->argv = argv;
	V->first_file = optind;
	if (optind >= argc) {
		V->edit_active = 1;
		vi_edit_one();
	} else {
		for (; optind < argc; optind++) {
			V->edit_active = 1;
			free(V->file_name);
			V->file_name = xstrdup(argv[optind]);
			vi_edit_one();
		}
	}
	fflush(stdout);
	return 0;
}
