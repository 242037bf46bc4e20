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

static void find_char_forward()
{
	if (!V->find_char)
		return;
	char *e = vi_eol(V->cursor);
	for (char *q = V->cursor + 1; q <= e && q < V->buf_end; q++) {
		if ((unsigned char)*q == V->find_char) {
			V->cursor = q;
			return;
		}
	}
}

static void search(bool same_direction)
{
	if (!V->search_pattern) {
		vi_msg_error("No previous regular expression");
		return;
	}
	bool fwd = V->search_pattern[0] == '/';
	if (!same_direction)
		fwd = !fwd;
	const char *pat = V->search_pattern + 1;
	int len = strlen(pat);
	// backward: the candidates start right before the cursor
	char *q = fwd ? vi_find_text(V->cursor + 1, pat, 1, true)
		      : vi_find_text(V->cursor - 1 + len, pat, 0, true);
	if (!q) {
		q = fwd ? vi_find_text(V->buf_start, pat, 1, true)
			: vi_find_text(V->buf_end - 1 + len, pat, 0, true);
		if (!q) {
			vi_msg_error("Pattern not found");
			return;
		}
		vi_msg_error(fwd ? "search hit BOTTOM, continuing at TOP" : "search hit TOP, continuing at BOTTOM");
	}
	V->cursor = q;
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
		if (isspace((unsigned char)*p))
			p = skip_class(p, dir < 0 ? 1 : 2, dir, 3);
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

// The keys that move the cursor, also the motions of the operators.
static bool motion(int c)
{
	int n = reps();
	switch (c) {
	case 'h': case 8: case 127: case KEY_LEFT:
		while (n--)
			vi_cur_left();
		return true;
	case 'l': case ' ': case KEY_RIGHT:
		while (n--)
			vi_cur_right();
		return true;
	case 'j': case 10: case KEY_DOWN:
	case 'k': case KEY_UP: {
		int col = cursor_column();
		bool down = c == 'j' || c == 10 || c == KEY_DOWN;
		while (n--)
			V->cursor = down ? vi_line_after(V->cursor) : vi_line_before(V->cursor);
		V->cursor = vi_col_pos(V->cursor, col);
		return true;
	}
	case '\r': case '+':
		while (n--)
			vi_cur_down();
		line_begin();
		return true;
	case '-':
		while (n--)
			vi_cur_up();
		line_begin();
		return true;
	case '$': case KEY_END:
		vi_cur_eol();
		return true;
	case '0': case KEY_HOME:
		vi_cur_home();
		return true;
	case '^':
		line_begin();
		return true;
	case '%': {
		char *e = vi_eol(V->cursor);
		for (char *q = V->cursor; q <= e; q++) {
			if (strchr("()[]{}", *q) && *q) {
				char *m = vi_find_pair(q, *q);
				if (m) {
					V->cursor = m;
					return true;
				}
				break;
			}
		}
		vi_alert();
		return true;
	}
	case 'w': case 'b': case 'e': case 'W': case 'B': case 'E':
		while (n--)
			word_motion(c);
		return true;
	case 'f':
	case 't':
		V->find_char = vi_next_key();
		[[fallthrough]];
	case ';':
		while (n--)
			find_char_forward();
		if (c == 't') {
			if (V->find_char && (unsigned char)*V->cursor == V->find_char)
				V->cursor--;
			V->find_char = 0;
		}
		return true;
	case 'G':
		V->cursor = V->cmd_count > 0 ? vi_line_addr(V->cmd_count) : vi_last_line();
		vi_cur_skip_blanks();
		return true;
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
		return true;
	}
	case 'M':
		vi_sync_cursor();
		V->cursor = V->screen_top;
		for (int i = (V->scr_rows - 1) / 2; i > 0; i--)
			vi_cur_down();
		vi_cur_home();
		return true;
	case '{':
	case '}': {
		char *q = c == '{' ? vi_find_text(V->cursor, "\n\n", 0, true)
				   : vi_find_text(V->cursor, "\n\n", 1, true);
		if (q)
			V->cursor = q + 1;
		return true;
	}
	case '|':
		V->cursor = vi_col_pos(V->cursor, V->cmd_count - 1);
		return true;
	}
	return false;
}

static int char_class(int c)
{
	return isspace(c) ? 0 : is_word(c) ? 2 : 1;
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

// c, d, y, Y, < and >: the next key is the motion.
static void operate(int c)
{
	int m = c == 'Y' ? 'y' : vi_next_key();
	if (c == 'Y')
		c = 'y';
	char *save = V->cursor, *p, *q;
	if (m && strchr("cdy<>", m)) {
		p = vi_line_start(save);
		q = save;
		for (int i = reps(); i > 1; i--)
			q = vi_line_after(q);
		q = vi_eol(q);
	} else if (m && strchr("^%$0bBeEft", m)) {
		motion(m);
		p = save;
		q = V->cursor;
		// A search that found nothing, or a motion that could not
		// leave the cursor's place, cancels: the character under the
		// cursor stays.
		if (q == p && strchr("^%0bBft", m)) {
			vi_end_recording();
			return;
		}
		// a motion backward stops before the character it started on
		if (q < p && m != '%')
			p--;
	} else if (m == 'w' || m == 'W') {
		motion(m);
		p = save;
		q = V->cursor;
		if (q > save) {
			if (char_class((unsigned char)q[-1]) != char_class((unsigned char)*q))
				q--;
			if (*q == '\n' && q > save)
				q--;
		}
	} else if (m && strchr("H-k{", m)) {
		motion(m);
		p = vi_line_start(V->cursor);
		q = vi_eol(save);
	} else if (m == '\r' || m == '\n' || (m && strchr("L+j}", m))) {
		motion(m == '\n' ? 'j' : m);
		p = vi_line_start(save);
		q = vi_eol(V->cursor);
	} else {
		V->cursor = save;
		vi_end_recording();
		return;
	}
	V->cursor = save;
	if (p > q) {
		char *t = p;
		p = q;
		q = t;
	}
	if (c == '<' || c == '>') {
		shift_lines(c, p, q);
		return;
	}
	bool del = c != 'y';
	if (c == 'c' && (m == 'w' || m == 'W'))
		while (q > p && vi_is_blank(*q) && q[-1] != '\n')
			q--;
	if (m == 'w' || m == 'W' || strchr("^0bBeEft$", m)) {
		V->cursor = vi_take_range(p, q, false, del);
	} else if (strchr("cdykjHL%+-{}\r\n", m)) {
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
	} else {
		vi_alert();
		vi_end_recording();
		return;
	}
	if (c == 'c') {
		V->input_mode = 1;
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
	if (memchr(r, '\n', n)) {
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
	vi_end_recording();
}

static void join()
{
	int n = V->cmd_count > 2 ? V->cmd_count - 1 : 1;
	while (n--) {
		char *e = vi_eol(V->cursor);
		if (e >= V->buf_end - 1)
			break;
		*e = ' ';
		vi_changed();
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

static bool inside(char *p)
{
	return p && p >= V->buf_start && p < V->buf_end;
}

static void command_key(int c)
{
	int n;
	switch (c) {
	case 2: case KEY_PAGEUP: scroll(-(V->scr_rows - 2)); break;
	case 3: siglongjmp(V->restart, 1);
	case 4: scroll((V->scr_rows - 2) / 2); break;
	case 5: scroll(1); break;
	case 6: case KEY_PAGEDOWN: scroll(V->scr_rows - 2); break;
	case 7: vi_force_status(); break;
	case 12: case 18:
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
		if (V->input_mode == 0)
			vi_alert();
		V->input_mode = 0;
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
	case '\'': {
		int k = next_letter();
		if (k >= 'a' && k <= 'z') {
			char *m = V->mark[k - 'a'];
			if (inside(m)) {
				V->cursor = m;
				line_begin();
			}
		} else if (k == '\'') {
			char *m = V->mark[MARK_PREV_CONTEXT];
			if (inside(m)) {
				V->mark[MARK_PREV_CONTEXT] = V->mark[MARK_CONTEXT];
				V->mark[MARK_CONTEXT] = m;
				char *s = m, *e = m;
				for (int i = 0; i < 3; i++) {
					s = vi_line_before(s);
					e = vi_line_after(e);
				}
				V->context_start = s;
				V->context_end = vi_eol(e);
				V->cursor = m;
			}
		} else {
			vi_alert();
		}
		break;
	}
	case '.':
		if (V->last_cmd_len > 0 && !V->replay) {
			free(V->replay);
			V->replay = (char *)xmalloc(V->last_cmd_len);
			memcpy(V->replay, V->last_modifying_cmd, V->last_cmd_len);
			V->replay_len = V->last_cmd_len;
			V->replay_pos = 0;
		}
		break;
	case '/':
	case '?': {
		char *s = vi_prompt_line(c == '/' ? "/" : "?");
		if (!*s)
			break;
		if (s[1]) {
			free(V->search_pattern);
			V->search_pattern = xstrdup(s);
		}
		search(true);
		break;
	}
	case ':':
		vi_ex_line(vi_prompt_line(":"));
		break;
	case 'A':
		vi_cur_eol();
		[[fallthrough]];
	case 'a':
		if (*V->cursor != '\n' && V->cursor < V->buf_end)
			V->cursor++;
		V->input_mode = 1;
		break;
	case 'i': case KEY_INSERT:
		V->input_mode = 1;
		break;
	case 'C':
	case 'D':
		V->cursor = vi_take_range(V->cursor, vi_eol(V->cursor), false, true);
		if (c == 'C')
			V->input_mode = 1;
		else
			vi_end_recording();
		break;
	case 'I':
		line_begin();
		V->input_mode = 1;
		break;
	case 'J':
		join();
		break;
	case 'n': case 'N':
		for (n = reps(); n > 0; n--)
			search(c == 'n');
		break;
	case 'O':
		if (vi_line_start(V->cursor) == V->buf_start) {
			V->cursor = vi_insert_byte(V->buf_start, '\n') - 1;
			V->input_mode = 1;
			break;
		}
		vi_cur_up();
		[[fallthrough]];
	case 'o': {
		char *e = vi_eol(V->cursor);
		if (*e != '\n')
			e++;
		V->cursor = vi_insert_key(e, '\n');
		V->input_mode = 1;
		break;
	}
	case 'P': case 'p':
		put(c);
		break;
	case 'R':
		V->input_mode = 2;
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
			V->input_mode = 1;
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
		int k = vi_next_key();
		if (*V->cursor != '\n' && V->cursor < V->buf_end) {
			*V->cursor = (char)k;
			vi_changed();
		}
		vi_end_recording();
		break;
	}
	case 'z': {
		int k = vi_next_key();
		V->screen_top = vi_line_start(V->cursor);
		scroll(k == '.' ? -((V->scr_rows - 2) / 2) : k == '-' ? -(V->scr_rows - 2) : 0);
		break;
	}
	case '~':
		for (n = reps(); n > 0; n--) {
			int ch = (unsigned char)*V->cursor;
			if (isalpha(ch)) {
				*V->cursor = (char)(islower(ch) ? toupper(ch) : tolower(ch));
				vi_changed();
			}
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

void vi_command(int c)
{
	bool text_key = (c >= 0 && c < 128) || c == KEY_INSERT || c > KEY_PAGEDOWN;
	if (V->input_mode && text_key) {
		if (c == KEY_INSERT) {
			V->input_mode = V->input_mode == 1 ? 2 : 1;
		} else if (c != 0) {
			if (V->input_mode == 2) {
				if (c == '\n' || c == '\r' || *V->cursor == '\n' || V->cursor >= V->buf_end)
					V->input_mode = 1;
				else if (c != 27)
					V->cursor = vi_take_range(V->cursor, V->cursor, false, true);
			}
			V->cursor = vi_insert_key(V->cursor, c);
		}
	} else if (!V->input_mode && ((c >= '1' && c <= '9') || (c == '0' && V->cmd_count > 0))) {
		if (V->cmd_count < 9999999)
			V->cmd_count = V->cmd_count * 10 + (c - '0');
		return;
	} else {
		command_key(c);
		// a command that did not enter insert mode is complete: the
		// record holds it whole (also when it failed half-way), and
		// never a later key such as '.'
		if (!V->input_mode && V->recording)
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
	if (!V->input_mode && V->cursor < V->buf_end && *V->cursor == '\n' && V->cursor > V->buf_start &&
	    V->cursor[-1] != '\n')
		V->cursor--;
}
