// vi: the command-mode keys — motions, counts, operators, registers,
// marks, searches, puts, joins, shifts, and the hand-over of text keys to
// insert and replace mode.
#include "vi.h"
#include <ctype.h>

static const char modifying_cmds[] = "aAcCdDiIJoOpPrRsxX<>~";

static int reps()
{
	return V->cmd_count > 0 ? V->cmd_count : 1;
}

// The character one step from p, or 0 beyond the buffer.
static int peek(char *p, int dir)
{
	char *q = p + dir;
	return q >= V->buf_start && q < V->buf_end ? (unsigned char)*q : 0;
}

static bool is_word(int c)
{
	return isalnum(c) || c == '_';
}

// Word-motion classes: 1 before blank, 2 to blank, 3 over blanks,
// 4 punctuation end, 5 word end.
static bool class_holds(char *p, int dir, int cls, int *tested)
{
	int c = cls == 2 || cls == 3 ? (unsigned char)*p : peek(p, dir);
	*tested = c;
	switch (cls) {
	case 1:
	case 2: return !isspace(c) || c == '\n';
	case 3: return isspace(c);
	case 4: return ispunct(c);
	default: return is_word(c);
	}
}

static char *skip_class(char *p, int lines, int dir, int cls)
{
	int c;
	while (class_holds(p, dir, cls, &c)) {
		if (c == '\n' && --lines < 1)
			break;
		if (dir > 0 && p >= V->buf_end - 1)
			break;
		if (dir < 0 && p <= V->buf_start)
			break;
		p += dir;
	}
	return p;
}

// The screen column of the cursor as the screen shows it.
static int cursor_column()
{
	int co = 0;
	for (char *p = vi_line_start(V->cursor); p < V->cursor; p++)
		co += vi_char_width(*p, co);
	if (*V->cursor == '\t')
		co += vi_char_width('\t', co) - 1;
	return co;
}

static bool inside(char *p)
{
	return p && p >= V->buf_start && p < V->buf_end;
}

static void line_begin()
{
	vi_cur_home();
	vi_cur_skip_blanks();
}

static void scroll(int n)
{
	vi_sync_cursor(); // keys typed ahead have not been drawn yet
	for (; n > 0; n--)
		V->screen_top = vi_line_after(V->screen_top);
	for (; n < 0; n++)
		V->screen_top = vi_line_before(V->screen_top);
	V->screen_top = vi_line_start(V->screen_top);
	if (V->cursor < V->screen_top)
		V->cursor = V->screen_top;
	char *last = vi_screen_last();
	if (V->cursor > last)
		V->cursor = vi_line_start(last);
	vi_cur_skip_blanks();
}

// f, F, t and T: the count-th c in the cursor's line, forward for f and t,
// backward for F and T; t and T stop one short of it. Not found: the
// cursor stays and the motion fails.
static bool find_char(int cmd, int c, int n)
{
	if (!c)
		return false;
	int dir = cmd == 'f' || cmd == 't' ? 1 : -1;
	char *ls = vi_line_start(V->cursor), *e = vi_eol(V->cursor);
	char *q = V->cursor;
	while (n-- > 0) {
		for (q += dir; q >= ls && q <= e && q < V->buf_end && *q != '\n'; q += dir)
			if ((unsigned char)*q == c)
				break;
		if (q < ls || q > e || q >= V->buf_end || *q == '\n')
			return false;
	}
	if (cmd == 't' || cmd == 'T')
		q -= dir;
	V->cursor = q;
	return true;
}

// Searches for search_pattern from the cursor, in its direction or the
// other, wrapping around the buffer's end; false when nothing matches.
static bool search(bool same_direction)
{
	if (!V->search_pattern) {
		vi_msg_error("No previous regular expression");
		return false;
	}
	bool fwd = V->search_pattern[0] == '/';
	if (!same_direction)
		fwd = !fwd;
	const char *pat = V->search_pattern + 1;
	if (!vi_regex_ok(pat)) {
		vi_msg_error("Bad regular expression");
		return false;
	}
	char *q = nullptr;
	if (fwd ? V->cursor + 1 < V->buf_end : V->cursor > V->buf_start)
		q = fwd ? vi_find_text(V->cursor + 1, pat, 1, true) : vi_find_text(V->cursor - 1, pat, 0, true);
	if (!q) {
		q = fwd ? vi_find_text(V->buf_start, pat, 1, true) : vi_find_text(V->buf_end - 1, pat, 0, true);
		if (!q) {
			vi_msg_error("Pattern not found");
			return false;
		}
		vi_msg_error(fwd ? "search hit BOTTOM, continuing at TOP" : "search hit TOP, continuing at BOTTOM");
	}
	V->cursor = q;
	return true;
}

// Sentences end at '.', '!' or '?' (and closing brackets and quotes)
// before a blank or a line end; an empty line is a boundary of its own.
static bool sentence_start(char *p)
{
	if (p <= V->buf_start)
		return true;
	if (*p == '\n')
		return p[-1] == '\n'; // an empty line
	if (isspace((unsigned char)*p))
		return false;
	char *q = p - 1;
	bool blank = false;
	int lines = 0;
	while (q >= V->buf_start && isspace((unsigned char)*q)) {
		blank = true;
		lines += *q == '\n';
		q--;
	}
	if (q < V->buf_start || lines >= 2)
		return true;
	if (!blank)
		return false;
	while (q > V->buf_start && strchr(")]\"'", *q))
		q--;
	return strchr(".!?", *q) != nullptr;
}

static bool sentence_motion(int c, int n)
{
	char *p = V->cursor;
	while (n-- > 0) {
		if (c == ')') {
			if (p >= V->buf_end - 1)
				return p != V->cursor;
			do
				p++;
			while (p < V->buf_end - 1 && !sentence_start(p));
		} else {
			if (p <= V->buf_start)
				return p != V->cursor;
			do
				p--;
			while (p > V->buf_start && !sentence_start(p));
		}
	}
	V->cursor = p;
	return true;
}

static bool to_mark(int quote)
{
	int k = vi_next_key();
	k = k < 128 ? tolower(k) : k;
	char *m;
	if (k >= 'a' && k <= 'z') {
		m = V->mark[k - 'a'];
		if (!inside(m))
			return false;
	} else if (k == quote) {
		m = V->mark[MARK_PREV_CONTEXT];
		if (!inside(m))
			return false;
		V->mark[MARK_PREV_CONTEXT] = V->mark[MARK_CONTEXT];
		V->mark[MARK_CONTEXT] = m;
		char *s = m, *e = m;
		for (int i = 0; i < 3; i++) {
			s = vi_line_before(s);
			e = vi_line_after(e);
		}
		V->context_start = s;
		V->context_end = vi_eol(e);
	} else {
		vi_alert();
		return false;
	}
	V->cursor = m;
	if (quote == '\'')
		line_begin();
	return true;
}

static void word_motion(int c)
{
	char *p = V->cursor;
	if (c == 'w') {
		if (is_word((unsigned char)*p))
			p = skip_class(p, 1, 1, 5);
		else if (ispunct((unsigned char)*p))
			p = skip_class(p, 1, 1, 4);
		if (p < V->buf_end - 1)
			p++;
		if (isspace((unsigned char)*p))
			p = skip_class(p, 2, 1, 3);
	} else if (c == 'b' || c == 'e') {
		int dir = c == 'b' ? -1 : 1;
		if (dir < 0 ? p > V->buf_start : p < V->buf_end - 1)
			p += dir;
		if (isspace((unsigned char)*p)) // e: over empty lines too
			p = skip_class(p, dir < 0 ? 1 : 1 << 30, dir, 3);
		// b: the end of a line is no word (an empty line is): the word
		// before it is
		while (dir < 0 && *p == '\n' && p > V->buf_start && p[-1] != '\n') {
			p--;
			if (isspace((unsigned char)*p))
				p = skip_class(p, 1, dir, 3);
		}
		if (is_word((unsigned char)*p))
			p = skip_class(p, 1, dir, 5);
		else if (ispunct((unsigned char)*p))
			p = skip_class(p, 1, dir, 4);
	} else { // B, E, W
		int dir = c == 'B' ? -1 : 1;
		if (c == 'W' || isspace(peek(p, dir))) {
			p = skip_class(p, 1, dir, 2);
			p = skip_class(p, 2, dir, 3);
		}
		if (c != 'W')
			p = skip_class(p, 1, dir, 1);
	}
	V->cursor = p;
}

enum { MOTION_NONE, MOTION_OK, MOTION_FAILED };

// A search typed after / or ?: an empty line does nothing.
static int typed_search(int c)
{
	char *s = vi_prompt_line(c == '/' ? "/" : "?");
	if (!*s)
		return MOTION_FAILED;
	if (s[1]) {
		free(V->search_pattern);
		V->search_pattern = xstrdup(s);
	}
	return search(true) ? MOTION_OK : MOTION_FAILED;
}

// The keys that move the cursor, also the motions of the operators.
static int motion(int c)
{
	int n = reps();
	switch (c) {
	case 'h': case 8: case 127: case KEY_LEFT:
		while (n--)
			vi_cur_left();
		return MOTION_OK;
	case 'l': case ' ': case KEY_RIGHT:
		while (n--)
			vi_cur_right();
		return MOTION_OK;
	case 'j': case 10: case KEY_DOWN:
	case 'k': case KEY_UP: {
		int col = cursor_column();
		bool down = c == 'j' || c == 10 || c == KEY_DOWN;
		while (n--)
			V->cursor = down ? vi_line_after(V->cursor) : vi_line_before(V->cursor);
		V->cursor = vi_col_pos(V->cursor, col);
		return MOTION_OK;
	}
	case '\r': case '+':
		while (n--)
			vi_cur_down();
		line_begin();
		return MOTION_OK;
	case '-':
		while (n--)
			vi_cur_up();
		line_begin();
		return MOTION_OK;
	case '$': case KEY_END:
		vi_cur_eol();
		return MOTION_OK;
	case '0': case KEY_HOME:
		vi_cur_home();
		return MOTION_OK;
	case '^':
		line_begin();
		return MOTION_OK;
	case '%': {
		char *e = vi_eol(V->cursor);
		for (char *q = V->cursor; q <= e; q++) {
			if (strchr("()[]{}", *q) && *q) {
				char *m = vi_find_pair(q, *q);
				if (m) {
					V->cursor = m;
					return MOTION_OK;
				}
				break;
			}
		}
		vi_alert();
		return MOTION_FAILED;
	}
	case 'w': case 'b': case 'e': case 'W': case 'B': case 'E':
		while (n--)
			word_motion(c);
		return MOTION_OK;
	case 'f': case 't': case 'F': case 'T':
		V->find_cmd = c;
		V->find_char = vi_next_key();
		return find_char(c, V->find_char, n) ? MOTION_OK : MOTION_FAILED;
	case ';':
	case ',': {
		int cmd = V->find_cmd;
		if (c == ',')
			cmd = cmd == 'f' ? 'F' : cmd == 'F' ? 'f' : cmd == 't' ? 'T' : 't';
		return find_char(cmd, V->find_char, n) ? MOTION_OK : MOTION_FAILED;
	}
	case 'G':
	case 'g' + 256: // gg
		V->cursor = V->cmd_count > 0 ? vi_line_addr(V->cmd_count) : c == 'G' ? vi_last_line() : V->buf_start;
		vi_cur_skip_blanks();
		return MOTION_OK;
	case 'H':
	case 'L': {
		vi_sync_cursor();
		if (n > V->scr_rows - 1)
			n = V->scr_rows - 1;
		if (c == 'H') {
			V->cursor = V->screen_top;
			while (--n > 0)
				vi_cur_down();
		} else {
			V->cursor = vi_screen_last();
			while (--n > 0)
				vi_cur_up();
		}
		line_begin();
		return MOTION_OK;
	}
	case 'M':
		vi_sync_cursor();
		V->cursor = V->screen_top;
		for (int i = (V->scr_rows - 1) / 2; i > 0; i--)
			vi_cur_down();
		vi_cur_home();
		return MOTION_OK;
	case '{':
	case '}': {
		char *q = nullptr;
		if (c == '}')
			q = vi_find_text(V->cursor, "\n\n", 1, true);
		else if (V->cursor - 2 >= V->buf_start)
			q = vi_find_text(V->cursor - 2, "\n\n", 0, true);
		// no empty line: the buffer's first or last character
		V->cursor = q ? q + 1 : c == '}' ? V->buf_end - 1 : V->buf_start;
		return MOTION_OK;
	}
	case '(': case ')':
		return sentence_motion(c, n) ? MOTION_OK : MOTION_FAILED;
	case '|':
		V->cursor = vi_col_pos(V->cursor, V->cmd_count - 1);
		return MOTION_OK;
	case '\'': case '`':
		return to_mark(c) ? MOTION_OK : MOTION_FAILED;
	case '/': case '?':
		return typed_search(c);
	case 'n': case 'N':
		while (n--)
			if (!search(c == 'n'))
				return MOTION_FAILED;
		return MOTION_OK;
	}
	return MOTION_NONE;
}

// How an operator takes a motion: whole lines, or the characters up to
// the place it reaches, with or without the character there.
static int motion_kind(int m)
{
	if (m > 0 && m < 128 && strchr("jk\r\n+-GHLM'", m))
		return 'l';
	if (m == 'g' + 256 || m == KEY_UP || m == KEY_DOWN)
		return 'l';
	if (m > 0 && m < 128 && strchr("eEft$%;,", m))
		return 'i';
	if (m == KEY_END)
		return 'i';
	if (m > 0 && m < 128 && strchr("hlwWbB0^|FT()/?nN`{} \b\x7f", m))
		return 'x';
	if (m == KEY_LEFT || m == KEY_RIGHT || m == KEY_HOME)
		return 'x';
	return 0;
}

static int newlines_in_reg()
{
	int n = 0;
	const char *r = V->reg[V->cur_reg];
	for (size_t i = 0; r && i < V->reg_len[V->cur_reg]; i++)
		n += r[i] == '\n';
	return n;
}

static void shift_lines(int c, char *p, char *q)
{
	int line = vi_lines_between(V->buf_start, V->cursor);
	vi_take_range(p, q, true, false);
	int count = vi_lines_between(p, q);
	char *l = vi_line_start(p);
	for (int i = 0; i < count; i++) {
		if (c == '<') {
			int k = 0;
			if (*l == '\t')
				k = 1;
			else
				while (k < V->tabstop && l + k < V->buf_end - 1 && l[k] == ' ')
					k++;
			if (k)
				vi_delete_range(l, l + k - 1);
		} else {
			char *r = vi_make_room(l, 1);
			if (!r)
				break;
			*r = '\t';
			l = r;
		}
		char *e = vi_eol(l);
		if (e + 1 >= V->buf_end)
			break;
		l = e + 1;
	}
	V->cursor = vi_line_addr(line);
	vi_cur_skip_blanks();
	vi_end_recording();
}

// w and W as the motion of an operator: n words forward, where the last
// one stops at the end of its line instead of going on to the next word
// (dw on a line's last word keeps the line break). Returns the exclusive
// end; a line's end is its newline, or buf_end on a last line without one.
static char *word_end_for_operator(char *p, int n, bool big)
{
	char *last = V->buf_end - 1;
	auto cls = [&](char *x) {
		int c = x < V->buf_end ? (unsigned char)*x : '\n';
		return isspace(c) ? 0 : big || !is_word(c) ? 1 : 2;
	};
	// one step: 1 onto the next line, 2 onto the line's end, -1 at the end
	auto step = [&]() {
		if (p < V->buf_end && *p != '\n') {
			p++;
			return p == V->buf_end || *p == '\n' ? 2 : 0;
		}
		if (p >= last)
			return -1;
		p++;
		return 1;
	};
	while (n-- > 0) {
		int sclass = cls(p);
		bool last_line = vi_eol(p) >= last;
		int i = step();
		if (i == -1 || (i >= 1 && last_line))
			return p < V->buf_end && *p != '\n' ? p + 1 : p;
		if (i >= 1 && n == 0)
			return p;
		if (sclass != 0) {
			while (cls(p) == sclass) {
				i = step();
				if (i == -1 || (i >= 1 && n == 0))
					return i == -1 && p < V->buf_end && *p != '\n' ? p + 1 : p;
			}
		}
		while (cls(p) == 0) {
			if (p < V->buf_end && *p == '\n' && (p == V->buf_start || p[-1] == '\n'))
				break; // an empty line is a word
			i = step();
			if (i == -1 || (i >= 1 && n == 0))
				return p;
		}
	}
	return p;
}

// c, d, y, Y, < and >: the next key is the motion, with a count of its
// own (2d3w is d6w). A key that is no motion cancels the whole command.
static void operate(int c)
{
	int m;
	if (c == 'Y') {
		m = c = 'y';
	} else {
		int count = 0;
		m = vi_next_key();
		while ((m >= '1' && m <= '9') || (m == '0' && count > 0)) {
			if (count < 9999999)
				count = count * 10 + (m - '0');
			m = vi_next_key();
		}
		if (count) {
			long long both = V->cmd_count > 0 ? (long long)count * V->cmd_count : count;
			V->cmd_count = both > 9999999 ? 9999999 : (int)both;
		}
		if (m == 'g') {
			m = vi_next_key() == 'g' ? 'g' + 256 : 0;
			if (!m) {
				vi_alert();
				vi_end_recording();
				return;
			}
		}
	}
	char *save = V->cursor, *p, *q;
	bool lines = false;
	if (m > 0 && m < 128 && strchr("cdy<>", m)) {
		p = vi_line_start(save);
		q = save;
		for (int i = reps(); i > 1; i--)
			q = vi_line_after(q);
		q = vi_eol(q);
		lines = true;
	} else {
		int kind = motion_kind(m);
		if (m == ';' || m == ',')
			kind = (V->find_cmd == 'f' || V->find_cmd == 't') == (m == ';') ? 'i' : 'x';
		if (!kind) {
			if (m != 27)
				vi_alert();
			vi_end_recording();
			return;
		}
		int r = MOTION_OK;
		if (m == 'w' || m == 'W') {
			V->cursor = word_end_for_operator(save, reps(), m == 'W');
		} else if (m == 'l' || m == ' ' || m == KEY_RIGHT) {
			// onto the line's end, which the cursor itself never is
			char *e = vi_eol(save);
			if (*e != '\n')
				e++;
			V->cursor = e - save > reps() ? save + reps() : e;
		} else {
			r = motion(m);
		}
		char *to = V->cursor;
		V->cursor = save;
		if (r != MOTION_OK) {
			vi_end_recording();
			return;
		}
		p = save < to ? save : to;
		q = save < to ? to : save;
		if (kind == 'l') {
			// j, k and the like fail where there is no line to go to
			if (vi_line_start(to) == vi_line_start(save) && m != 'G' && m != 'g' + 256 && m != '\'' &&
			    !strchr("HLM", m)) {
				vi_end_recording();
				return;
			}
			lines = true;
		} else if (kind == 'i') {
			if (*q == '\n' && q > p)
				q--;
		} else {
			if (p == q) { // nowhere to go: nothing to take
				vi_end_recording();
				return;
			}
			// an end at a line's start ends the previous line instead,
			// and from the start of a line takes whole lines
			if (vi_line_start(q) == q && vi_line_start(p) != q) {
				if (p <= vi_skip_blanks(vi_line_start(p))) {
					lines = true;
					q--;
				} else {
					q -= 1;
				}
			}
			if (!lines)
				q--;
			// cw changes the word, not the blanks after it (on a
			// blank: that blank)
			if (c == 'c' && (m == 'w' || m == 'W'))
				while (q > p && isspace((unsigned char)*q))
					q--;
		}
		if (!lines && (q < p || (*p == '\n' && p == q))) {
			vi_end_recording();
			return;
		}
	}
	if (c == '<' || c == '>') {
		shift_lines(c, vi_line_start(p), vi_eol(q));
		return;
	}
	bool del = c != 'y';
	if (!lines) {
		V->cursor = vi_take_range(p, q, true, del);
		V->reg_chars[V->cur_reg] = true;
	} else {
		p = vi_line_start(p);
		q = vi_eol(q);
		V->cursor = vi_take_range(p, q, true, del);
		if (c == 'c') {
			char *r = vi_insert_byte(V->cursor, '\n');
			V->cursor = r != V->buf_end - 1 ? vi_line_before(r) : r;
		} else if (c == 'd') {
			vi_cur_home();
			vi_cur_skip_blanks();
		}
	}
	if (c == 'c') {
		V->input_mode = vi_mode::insert;
		return;
	}
	vi_msg("%s %d lines (%d chars) using [%c]", c == 'd' ? "Delete" : "Yank", newlines_in_reg(),
	       (int)V->reg_len[V->cur_reg], vi_reg_name());
	vi_end_recording();
}

static void put(int c)
{
	char *r = V->reg[V->cur_reg];
	if (!r) {
		vi_msg_error("Nothing in register %c", vi_reg_name());
		return;
	}
	size_t n = V->reg_len[V->cur_reg];
	char *copies = nullptr;
	if (V->cmd_count > 1 && n) {
		size_t times = V->cmd_count;
		if (times > ((size_t)64 << 20) / n) {
			vi_alert();
			return;
		}
		copies = (char *)xmalloc(n * times);
		for (size_t i = 0; i < times; i++)
			memcpy(copies + i * n, r, n);
		r = copies;
		n *= times;
	}
	if (memchr(r, '\n', n) && !V->reg_chars[V->cur_reg]) {
		if (c == 'P') {
			vi_cur_home();
		} else {
			char *e = vi_eol(V->cursor);
			if (e + 1 < V->buf_end) {
				V->cursor = e + 1;
			} else {
				// on the last line: after it, which must end first
				if (*e != '\n')
					vi_insert_byte(V->buf_end, '\n');
				V->cursor = V->buf_end;
			}
		}
	} else if (c == 'p' && *V->cursor != '\n' && V->cursor < V->buf_end) {
		V->cursor++;
	}
	V->cursor = vi_insert_string(V->cursor, r, n);
	free(copies);
	vi_end_recording();
}

static void join()
{
	int n = V->cmd_count > 2 ? V->cmd_count - 1 : 1;
	while (n--) {
		char *e = vi_eol(V->cursor);
		if (e >= V->buf_end - 1)
			break;
		vi_set_byte(e, ' ');
		V->cursor = e + 1;
		while (V->cursor < V->buf_end - 1 && vi_is_blank(*V->cursor))
			vi_delete_range(V->cursor, V->cursor);
	}
	vi_end_recording();
}

static void write_and_leave()
{
	if (!V->modified) {
		V->edit_active = 0;
		return;
	}
	if (V->ro_option || V->ro_file) {
		vi_msg_error("\"%s\" File is read only", V->file_name ? V->file_name : "");
		return;
	}
	long long len = V->buf_end - V->buf_start;
	long long r = vi_save(V->file_name, V->buf_start, V->buf_end - 1);
	if (r == len) {
		V->modified = false;
		V->edit_active = 0;
	} else if (r == -1) {
		vi_msg_error("Write error: %s", strerror(errno));
	}
}

static int next_letter()
{
	int k = vi_next_key();
	return k < 128 ? tolower(k) : k;
}

static void update_context()
{
	char *c = V->cursor;
	if (c >= V->context_start && c <= V->context_end)
		return;
	V->mark[MARK_PREV_CONTEXT] = V->mark[MARK_CONTEXT];
	V->mark[MARK_CONTEXT] = c;
	V->context_start = vi_line_before(vi_line_before(c));
	V->context_end = vi_eol(vi_line_after(vi_line_after(c)));
}

static void command_key(int c)
{
	int n;
	V->insert_count = 0;
	V->insert_open = false;
	V->ins_len = 0;
	switch (c) {
	case 2: case KEY_PAGEUP: scroll(-(V->scr_rows - 2)); break;
	case 3: siglongjmp(V->restart, 1);
	case 4: scroll((V->scr_rows - 2) / 2); break;
	case 5: scroll(1); break;
	case 6: case KEY_PAGEDOWN: scroll(V->scr_rows - 2); break;
	case 7: vi_force_status(); break;
	case 12:
		vi_goto_rc(0, 0, false);
		vi_out("\33[0J");
		vi_input_pending(10);
		memset(V->screen, ' ', (size_t)V->scr_rows * V->scr_cols);
		vi_force_status();
		vi_update_screen(true);
		break;
	case 21: scroll(-(V->scr_rows - 2) / 2); break;
	case 25: scroll(-1); break;
	case 26: vi_suspend(); break;
	case 27:
		if (V->input_mode == vi_mode::command)
			vi_alert();
		V->input_mode = vi_mode::command;
		vi_end_recording();
		vi_force_status();
		break;
	case '"': {
		int k = next_letter();
		if (k >= 'a' && k <= 'z')
			V->cur_reg = k - 'a';
		else
			vi_alert();
		break;
	}
	case '.':
		if (V->last_cmd_len > 0 && !V->replay) {
			// a count given to . takes the place of the command's own
			const char *rec = V->last_modifying_cmd;
			int len = V->last_cmd_len;
			char count[16] = "";
			if (V->cmd_count > 0) {
				while (len > 0 && isdigit((unsigned char)*rec)) {
					rec++;
					len--;
				}
				snprintf(count, sizeof count, "%d", V->cmd_count);
			}
			int cn = strlen(count);
			free(V->replay);
			V->replay = (char *)xmalloc(cn + len + 1);
			memcpy(V->replay, count, cn);
			memcpy(V->replay + cn, rec, len);
			V->replay_len = cn + len;
			V->replay_pos = 0;
			if (!V->replay_len) {
				free(V->replay);
				V->replay = nullptr;
			}
		}
		break;
	case ':':
		vi_ex_line(vi_prompt_line(":"));
		break;
	case 'A':
		vi_cur_eol();
		[[fallthrough]];
	case 'a':
		if (*V->cursor != '\n' && V->cursor < V->buf_end)
			V->cursor++;
		V->input_mode = vi_mode::insert;
		V->insert_count = reps();
		break;
	case 'i': case KEY_INSERT:
		V->input_mode = vi_mode::insert;
		V->insert_count = reps();
		break;
	case 'C':
	case 'D':
		V->cursor = vi_take_range(V->cursor, vi_eol(V->cursor), false, true);
		if (c == 'C')
			V->input_mode = vi_mode::insert;
		else
			vi_end_recording();
		break;
	case 'I':
		line_begin();
		V->input_mode = vi_mode::insert;
		V->insert_count = reps();
		break;
	case 'g':
		if (vi_next_key() == 'g')
			motion('g' + 256);
		else
			vi_alert();
		break;
	case 'J':
		join();
		break;
	case 'O':
		V->insert_count = reps();
		V->insert_open = true;
		if (vi_line_start(V->cursor) == V->buf_start) {
			V->cursor = vi_insert_byte(V->buf_start, '\n') - 1;
			V->input_mode = vi_mode::insert;
			break;
		}
		vi_cur_up();
		[[fallthrough]];
	case 'o': {
		char *e = vi_eol(V->cursor);
		if (*e != '\n')
			e++;
		V->cursor = vi_insert_key(e, '\n');
		V->input_mode = vi_mode::insert;
		V->insert_count = reps();
		V->insert_open = true;
		break;
	}
	case 'P': case 'p':
		put(c);
		break;
	case 'R':
		V->input_mode = vi_mode::replace;
		break;
	case 'U':
		if (V->reg[REG_UNDO]) {
			char *ls = vi_line_start(V->cursor), *e = vi_eol(ls);
			size_t off = ls - V->buf_start;
			if (*e != '\n')
				vi_delete_range(ls, e);
			else if (e > ls)
				vi_delete_range(ls, e - 1);
			vi_insert_string(V->buf_start + off, V->reg[REG_UNDO], V->reg_len[REG_UNDO]);
			V->cursor = V->buf_start + off;
			vi_cur_skip_blanks();
		}
		break;
	case 'X': case 's': case 'x':
		for (n = reps(); n > 0; n--) {
			if (c == 'X') {
				if (V->cursor > V->buf_start && V->cursor[-1] != '\n')
					V->cursor = vi_take_range(V->cursor - 1, V->cursor - 1, false, true);
			} else if (*V->cursor != '\n') {
				V->cursor = vi_take_range(V->cursor, V->cursor, false, true);
			}
		}
		if (c == 's')
			V->input_mode = vi_mode::insert;
		else
			vi_end_recording();
		break;
	case 'Y': case 'y': case 'c': case 'd': case '<': case '>':
		operate(c);
		break;
	case 'Z':
		if (vi_next_key() == 'Z')
			write_and_leave();
		else
			vi_alert();
		break;
	case 'm': {
		int k = next_letter();
		if (k >= 'a' && k <= 'z')
			V->mark[k - 'a'] = V->cursor;
		else
			vi_alert();
		break;
	}
	case 'r': {
		// count characters replaced; Escape cancels, Enter makes them
		// one line break
		int k = vi_next_key();
		n = reps();
		char *e = vi_eol(V->cursor);
		int room = (int)((*e == '\n' ? e : e + 1) - V->cursor);
		if (k == 27) {
		} else if (room < n) {
			vi_alert();
		} else if (k == '\r' || k == '\n') {
			size_t off = V->cursor - V->buf_start;
			vi_delete_range(V->cursor, V->cursor + n - 1);
			V->cursor = vi_insert_byte(V->buf_start + off, '\n');
		} else {
			for (int i = 0; i < n; i++)
				vi_set_byte(V->cursor + i, k);
			V->cursor += n - 1;
		}
		vi_end_recording();
		break;
	}
	case 'u':
		if (!vi_undo(false))
			vi_msg_error("Already at oldest change");
		break;
	case 18:
		if (!vi_undo(true))
			vi_msg_error("Already at newest change");
		break;
	case 'z': {
		int k = vi_next_key();
		V->screen_top = vi_line_start(V->cursor);
		scroll(k == '.' ? -((V->scr_rows - 2) / 2) : k == '-' ? -(V->scr_rows - 2) : 0);
		break;
	}
	case '~':
		for (n = reps(); n > 0; n--) {
			int ch = (unsigned char)*V->cursor;
			if (isalpha(ch))
				vi_set_byte(V->cursor, islower(ch) ? toupper(ch) : tolower(ch));
			vi_cur_right();
		}
		vi_end_recording();
		break;
	case 0:
		break;
	default:
		if (c >= KEY_F1 && c <= KEY_F12)
			break;
		if (!motion(c)) {
			char k = (char)c;
			vi_unknown_cmd(&k, 1);
			vi_end_recording();
		}
		break;
	}
}

// 3ix<Escape>: the text typed goes in two more times (o and O: on lines
// of their own).
static void repeat_insert()
{
	int times = V->insert_count - 1;
	V->insert_count = 0;
	if ((long long)times * (V->ins_len + 1) > (64 << 20)) {
		vi_alert();
		return;
	}
	while (times-- > 0) {
		if (V->insert_open)
			V->cursor = vi_insert_key(V->cursor, '\n');
		for (int i = 0; i < V->ins_len; i++)
			if (V->ins_keys[i] != 22)
				V->cursor = vi_insert_key(V->cursor, (unsigned char)V->ins_keys[i]);
	}
}

void vi_command(int c)
{
	bool text_key = (c >= 0 && c < 128) || c == KEY_INSERT || c > KEY_PAGEDOWN;
	if (V->input_mode != vi_mode::command && text_key) {
		if (c == KEY_INSERT) {
			V->input_mode = V->input_mode == vi_mode::insert ? vi_mode::replace : vi_mode::insert;
		} else if (c != 0) {
			if (V->input_mode == vi_mode::replace) {
				if (c == '\n' || c == '\r' || *V->cursor == '\n' || V->cursor >= V->buf_end)
					V->input_mode = vi_mode::insert;
				else if (c != 27)
					V->cursor = vi_take_range(V->cursor, V->cursor, false, true);
			}
			if (c == 27 && V->insert_count > 1)
				repeat_insert();
			else if (V->insert_count > 1 && V->ins_len < (int)sizeof V->ins_keys)
				V->ins_keys[V->ins_len++] = (char)c;
			V->cursor = vi_insert_key(V->cursor, c);
		}
	} else if (V->input_mode == vi_mode::command && ((c >= '1' && c <= '9') || (c == '0' && V->cmd_count > 0))) {
		if (V->cmd_count < 9999999)
			V->cmd_count = V->cmd_count * 10 + (c - '0');
		return;
	} else {
		command_key(c);
		// a command that did not enter insert mode is complete: the
		// record holds it whole (also when it failed half-way), and
		// never a later key such as '.'
		if (V->input_mode == vi_mode::command && V->recording)
			vi_end_recording();
	}

	// after every key
	if (V->buf_end == V->buf_start) {
		vi_insert_byte(V->buf_start, '\n');
		V->cursor = V->buf_start;
	}
	if (V->cursor != V->buf_end)
		V->cursor = vi_clamp(V->cursor);
	if (c > 0 && c < 128 && strchr(modifying_cmds, c))
		update_context();
	V->cmd_count = 0;
	if (V->input_mode == vi_mode::command && V->cursor < V->buf_end && *V->cursor == '\n' && V->cursor > V->buf_start &&
	    V->cursor[-1] != '\n')
		V->cursor--;
}
