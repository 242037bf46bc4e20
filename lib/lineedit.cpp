// The line editor: one line from a VT100-style terminal, with in-place
// editing, a short history, tab completion and prompt escapes. The terminal
// is in non-canonical mode only while a call runs; the editor does its own
// echo and keeps track of where the cursor is on screen, so that lines
// longer than the terminal wrap over several rows, and a command of several
// lines from the history (newlines in the text) takes a row for each.
#include "libtc.h"

#include <ctype.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>

enum { LE_MAX_SIZE = 4096 };

// Completion kinds.
enum { COMPLETE_COMMAND = 1, COMPLETE_DIRECTORY = 2, COMPLETE_FILE = 3 };

namespace {

// The state of the call in progress, and what is kept between calls (one
// set per process: the editor is not re-entrant).
struct editor_state {
	line_input_t *st;
	char *command;       // the caller's buffer
	int maxsize;         // at most LE_MAX_SIZE
	int cursor, line_len;
	int screen_col, screen_row;
	int prompt_width;
	char *expanded_prompt;
	char *user_name, *home_dir;
	bool echo;
	bool last_was_tab;
	bool host_known;
	char host_name[256];
	char **candidates;
	int candidate_count;
	struct termios saved_termios, edit_termios;
	struct sigaction old_winch;
};

editor_state E;
int term_width = 80;
int history_line_number = 1; // shown by the prompt escape '!'
line_input_t no_state;
volatile sig_atomic_t winch_pending;

// The handler only notes the change: the redraw is done by the read loop,
// outside the signal, where printing is safe.
void winch_handler(int)
{
	winch_pending = 1;
}

void beep()
{
	putchar('\a');
}

// Prints the character at the cursor (a blank at the end) and advances.
// At the right margin the next character and a backspace force the
// terminal to wrap now rather than at the next output.
// UTF-8: a character is a lead byte and the continuation bytes after it;
// it takes one cell, or two when wide, counted at its last byte.
bool continuation(int i)
{
	return i < E.line_len && ((unsigned char)E.command[i] & 0xc0) == 0x80;
}

// The bytes of the character before the cursor, and of the one at it.
int prev_char_len()
{
	int i = E.cursor;
	while (i > 0 && continuation(i - 1))
		i--;
	return i > 0 ? E.cursor - i + 1 : 0;
}

int char_len_at(int i)
{
	if (i >= E.line_len)
		return 0;
	int j = i + 1;
	while (continuation(j))
		j++;
	return j - i;
}

// East Asian wide and fullwidth characters take two cells. The table is
// the editor's own, so that no locale data is needed on the device.
constexpr struct {
	uint32_t first, last;
} wide_ranges[] = {
	{0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x2e80, 0x303e},
	{0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
	{0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
	{0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
	{0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

// The cells of the character whose first byte is at i.
int char_cells(int i)
{
	const unsigned char *s = (const unsigned char *)E.command + i;
	if (i >= E.line_len || s[0] < 0xe1)
		return 1; // nothing below U+1100 is wide
	int n = s[0] >= 0xf0 ? 3 : 2;
	uint32_t cp = s[0] & (s[0] >= 0xf0 ? 0x07 : 0x0f);
	for (int k = 1; k <= n; k++) {
		if (!continuation(i + k))
			return 1;
		cp = cp << 6 | (s[k] & 0x3f);
	}
	for (const auto &r : wide_ranges)
		if (cp >= r.first && cp <= r.last)
			return 2;
	return 1;
}

// Where the cursor is on the screen before byte k, counted from the start
// of the prompt's row. A wide character that would start in the last
// column goes to the next row, as the terminal puts it, after a blank.
void position_of(int k, int *row, int *col)
{
	int r = E.prompt_width / term_width, c = E.prompt_width % term_width;
	for (int i = 0; i < k; i++) {
		if (continuation(i))
			continue;
		if (E.command[i] == '\n') {
			r++;
			c = 0;
			continue;
		}
		int w = char_cells(i);
		if (c + w > term_width) {
			r++;
			c = 0;
		}
		if ((c += w) >= term_width) {
			r++;
			c = 0;
		}
	}
	*row = r;
	*col = c;
}

void put_cur_char()
{
	int c = E.cursor < E.line_len ? (unsigned char)E.command[E.cursor] : ' ';
	if (c == '\n') {
		// a line of a command of several: what was on the rest of this
		// row goes, and the next line starts a row of its own
		if (E.echo)
			fputs("\033[K\r\n", stdout);
		E.screen_row++;
		E.screen_col = 0;
		E.cursor++;
		return;
	}
	if (E.screen_col == term_width - 1 && !continuation(E.cursor) && char_cells(E.cursor) == 2) {
		if (E.echo)
			putchar(' '); // the terminal wraps before the character
		E.screen_row++;
		E.screen_col = 0;
	}
	if (E.echo)
		putchar(c);
	if (continuation(E.cursor + 1)) {
		E.cursor++; // the character goes on
		return;
	}
	int first = E.cursor;
	while (first > 0 && continuation(first))
		first--;
	E.screen_col += char_cells(first);
	if (E.screen_col >= term_width) {
		E.screen_row++;
		E.screen_col = 0;
		if (E.echo) {
			// a plain byte may stand in for a character of several
			c = E.cursor + 1 < E.line_len ? (unsigned char)E.command[E.cursor + 1] : ' ';
			putchar(c < 0x80 && c != '\n' ? c : ' ');
			putchar('\b');
		}
	}
	E.cursor++;
}

void input_end()
{
	while (E.cursor < E.line_len)
		put_cur_char();
}

void goto_new_line()
{
	input_end();
	if (E.screen_col)
		putchar('\n');
}

// Back n bytes (a whole number of characters).
void input_backward(int n)
{
	if (n > E.cursor)
		n = E.cursor;
	if (n <= 0)
		return;
	E.cursor -= n;
	int row, col;
	position_of(E.cursor, &row, &col);
	if (row == E.screen_row) {
		n = E.screen_col - col;
		E.screen_col = col;
		if (n <= 4)
			while (n--)
				putchar('\b');
		else
			printf("\033[%uD", (unsigned)n);
		return;
	}
	// Up to an earlier row; "ESC [ 0 C" would still move one column.
	printf("\r\033[%dA", E.screen_row - row);
	E.screen_row = row;
	E.screen_col = col;
	if (col)
		printf("\033[%dC", col);
}

void put_prompt()
{
	fputs(E.expanded_prompt, stdout);
	// A prompt wider than the terminal already wrapped.
	E.screen_col = E.prompt_width % term_width;
	E.screen_row = E.prompt_width / term_width;
	E.cursor = 0;
}

// Reprints prompt and line from y rows up, then puts the cursor back
// cells before the end.
void redraw(int y, int back)
{
	if (y > 0)
		printf("\033[%dA", y);
	putchar('\r');
	put_prompt();
	input_end();
	fputs("\033[J", stdout);
	input_backward(back);
}

void input_delete()
{
	int j = E.cursor;
	if (j >= E.line_len)
		return;
	int n = char_len_at(j);
	int w = char_cells(j);
	// with a line break at or after it the rows below may move up
	bool rows = memchr(E.command + j, '\n', E.line_len - j) != nullptr;
	memmove(E.command + j, E.command + j + n, E.line_len - j - n + 1);
	E.line_len -= n;
	input_end();
	if (rows)
		fputs("\033[J", stdout);
	else
		while (w--)
			put_cur_char(); // blanks over the cells freed at the end
	input_backward(E.cursor - j);
}

void input_backspace()
{
	if (E.cursor > 0) {
		input_backward(prev_char_len());
		input_delete();
	}
}

void input_forward()
{
	for (int n = char_len_at(E.cursor); n > 0; n--)
		put_cur_char();
}

// Deletes the bytes from..to (to > from) and puts the cursor at from.
void delete_range(int from, int to)
{
	if (to <= from)
		return;
	input_backward(E.cursor - from);
	memmove(E.command + from, E.command + to, E.line_len - to + 1);
	E.line_len -= to - from;
	input_end();
	fputs("\033[J", stdout); // the cells the text no longer covers
	input_backward(E.cursor - from);
}

bool word_char(int i)
{
	return isalnum((unsigned char)E.command[i]) || (unsigned char)E.command[i] >= 0x80;
}

// Where a word motion lands: back to the start of this or the previous
// word, or on to the end of this or the next one.
int word_start()
{
	int i = E.cursor;
	while (i > 0 && !word_char(i - 1))
		i--;
	while (i > 0 && word_char(i - 1))
		i--;
	return i;
}

int word_end()
{
	int i = E.cursor;
	while (i < E.line_len && !word_char(i))
		i++;
	while (i < E.line_len && word_char(i))
		i++;
	return i;
}

void input_forward_to(int i)
{
	while (E.cursor < i)
		put_cur_char();
}

void clear_screen()
{
	fputs("\033[H\033[J", stdout);
	redraw(0, E.line_len - E.cursor);
}

// Inserts one character of n bytes.
void insert_char(const unsigned char *c, int n)
{
	if (E.line_len + n > E.maxsize - 2)
		return;
	int sc = E.cursor;
	memmove(E.command + sc + n, E.command + sc, E.line_len - sc + 1);
	memcpy(E.command + sc, c, n);
	E.line_len += n;
	if (sc + n == E.line_len) {
		for (int i = 0; i < n; i++)
			put_cur_char();
		return;
	}
	input_end();
	input_backward(E.cursor - sc - n);
}

void win_changed(bool redraw_now)
{
	unsigned width;
	get_terminal_width_height(0, &width, nullptr);
	if (!redraw_now) {
		term_width = width;
		return;
	}
	term_width = width;
	int new_y, new_x;
	position_of(E.cursor, &new_y, &new_x);
	redraw(new_y >= E.screen_row ? new_y : E.screen_row, E.line_len - E.cursor);
	fflush(stdout);
}

// ---------------------------------------------------------------------------
// Prompt

struct growbuf {
	char *s;
	size_t len, cap;
};

void gb_add(growbuf *b, const char *text, size_t n)
{
	if (b->len + n + 1 > b->cap) {
		b->cap = (b->len + n + 1) * 2;
		b->s = (char *)xrealloc(b->s, b->cap);
	}
	memcpy(b->s + b->len, text, n);
	b->len += n;
	b->s[b->len] = '\0';
}

const char *host_short_name()
{
	if (!E.host_known) {
		E.host_known = true;
		if (gethostname(E.host_name, sizeof(E.host_name)) < 0)
			strcpy(E.host_name, "?");
		E.host_name[sizeof(E.host_name) - 1] = '\0';
		char *dot = strchr(E.host_name, '.');
		if (dot)
			*dot = '\0';
	}
	return E.host_name;
}

void parse_prompt(const char *p)
{
	growbuf b = {nullptr, 0, 0};
	gb_add(&b, "", 0);
	char *cwd = nullptr;
	bool cwd_read = false;
	bool hidden = false;
	int width = 0;
	char one[2] = {0, 0};

	while (*p) {
		const char *text = one;
		size_t n = 1;
		char c = *p++;
		one[0] = c;
		if (c == '\\') {
			const char *before = p;
			c = tc_process_escape_sequence(&p);
			one[0] = c;
			if (p == before) {
				if (!*p)
					break;
				c = *p++;
				one[0] = c;
				char num[12];
				switch (c) {
				case '!':
					snprintf(num, sizeof(num), "%d", history_line_number);
					gb_add(&b, num, strlen(num));
					if (!hidden)
						width += strlen(num);
					continue;
				case '$':
					one[0] = geteuid() == 0 ? '#' : '$';
					break;
				case 'e':
				case 'E':
					one[0] = '\033';
					break;
				case 'u':
					text = E.user_name;
					n = strlen(text);
					break;
				case 'h':
					text = host_short_name();
					n = strlen(text);
					break;
				case 'w':
				case 'W':
					if (!cwd_read) {
						cwd_read = true;
						cwd = xrealloc_getcwd_or_warn(nullptr);
					}
					text = cwd ? cwd : tc_msg_unknown;
					if (cwd && c == 'w') {
						size_t l = strlen(E.home_dir);
						if (l && strncmp(cwd, E.home_dir, l) == 0
						    && (cwd[l] == '\0' || cwd[l] == '/') && strlen(cwd + l) < LE_MAX_SIZE) {
							gb_add(&b, "~", 1);
							if (!hidden)
								width++;
							text = cwd + l;
						}
					} else if (cwd) {
						char *slash = strrchr(cwd, '/');
						if (slash && slash != cwd)
							text = slash + 1;
					}
					n = strlen(text);
					break;
				case 'x':
				case 'X': {
					unsigned v = 0;
					for (int k = 0; k < 3; k++) {
						int d = *p;
						if (isdigit(d))
							d -= '0';
						else if (isxdigit(d))
							d = (d | 0x20) - 'a' + 10;
						else
							break;
						if (v * 16 + d > 255)
							break;
						v = v * 16 + d;
						p++;
					}
					one[0] = v ? (char)v : '?';
					break;
				}
				case '[':
					if (hidden)
						break;
					hidden = true;
					continue;
				case ']':
					if (!hidden)
						break;
					hidden = false;
					continue;
				}
			}
		}
		gb_add(&b, text, n);
		if (!hidden)
			width += n;
	}
	free(cwd);
	E.expanded_prompt = b.s;
	E.prompt_width = width;
}

// ---------------------------------------------------------------------------
// History

void show_history_line()
{
	const char *line = E.st->history_lines[E.st->history_index];
	// The line may come from a call with a larger buffer.
	safe_strncpy(E.command, line ? line : "", E.maxsize - 1);
	E.line_len = strlen(E.command);
	redraw(E.screen_row, 0);
}

void save_edited_line()
{
	char **slot = &E.st->history_lines[E.st->history_index];
	if (E.command[0] || !*slot) {
		free(*slot);
		*slot = xstrdup(E.command);
	}
}

void history_prev()
{
	if (!(E.st->flags & LI_HISTORY) || E.st->history_index <= 0) {
		beep();
		return;
	}
	save_edited_line();
	E.st->history_index--;
	show_history_line();
}

void history_next()
{
	if (!(E.st->flags & LI_HISTORY) || E.st->history_index >= E.st->history_count) {
		beep();
		return;
	}
	save_edited_line();
	E.st->history_index++;
	show_history_line();
}

void remember_in_history(const char *line)
{
	line_input_t *st = E.st;
	if (!(st->flags & LI_HISTORY))
		return;
	int i = st->history_count;
	const char *sep = st->history_join;
	// An empty line counts only where the line breaks are kept (a blank
	// line of a quoted word or a here-document).
	if (!*line && !(sep && i > 0 && strchr(sep, '\n')))
		return;
	if (sep && i > 0) {
		// The joined command must come back whole into a buffer like this one.
		char *last = st->history_lines[i - 1];
		if (strlen(last) + strlen(sep) + strlen(line) <= (size_t)E.maxsize - 2) {
			st->history_lines[i - 1] = xasprintf("%s%s%s", last, sep, line);
			free(last);
			free(st->history_lines[i]); // a browsing copy
			st->history_lines[i] = nullptr;
			st->history_index = i;
			return;
		}
		if (!*line)
			return;
	}
	free(st->history_lines[LI_MAX_HISTORY]);
	st->history_lines[LI_MAX_HISTORY] = nullptr;
	if (i >= LI_MAX_HISTORY) {
		free(st->history_lines[0]);
		for (i = 0; i < LI_MAX_HISTORY - 1; i++)
			st->history_lines[i] = st->history_lines[i + 1];
	} else {
		// The slot after the last may hold the browsing copy.
		free(st->history_lines[i]);
	}
	st->history_lines[i++] = xstrdup(line);
	st->history_count = i;
	st->history_index = i;
	history_line_number++;
}

// ---------------------------------------------------------------------------
// Completion

void free_candidates()
{
	for (int i = 0; i < E.candidate_count; i++)
		free(E.candidates[i]);
	free(E.candidates);
	E.candidates = nullptr;
	E.candidate_count = 0;
}

void add_candidate(char *s)
{
	E.candidates = (char **)xrealloc(E.candidates, (E.candidate_count + 1) * sizeof(char *));
	E.candidates[E.candidate_count++] = s;
}

// A character of the text before the cursor, with where it came from.
enum { QUOT = 0x100 };
struct word_scan {
	int n;
	uint16_t ch[LE_MAX_SIZE];    // the character, | QUOT when quoted
	uint16_t start[LE_MAX_SIZE]; // its first byte in the line (a backslash before it included)
	uint16_t end[LE_MAX_SIZE];   // one past its last byte
};

// Removes the elements [from, to).
void collapse(word_scan *w, int from, int to)
{
	if (to > w->n)
		to = w->n;
	if (from >= to)
		return;
	int tail = w->n - to;
	memmove(w->ch + from, w->ch + to, tail * sizeof(w->ch[0]));
	memmove(w->start + from, w->start + to, tail * sizeof(w->start[0]));
	memmove(w->end + from, w->end + to, tail * sizeof(w->end[0]));
	w->n -= to - from;
}

int at(const word_scan *w, int i)
{
	return i >= 0 && i < w->n ? w->ch[i] : 0;
}

bool blank(int c)
{
	return c == ' ' || c == '\t';
}

// Finds the word before the cursor in text (len bytes): copies it, without
// quoting, back into text, and returns its kind; *len_in_line is its
// length in the line, quotes and backslashes counted.
int find_word(char *text, int len, int *len_in_line)
{
	word_scan *w = (word_scan *)xmalloc(sizeof(word_scan));
	int i, j, c, c2;

	w->n = 0;
	for (i = 0; i < len; i++) {
		int s = i;
		c = (unsigned char)text[i];
		if (c == '\\' && i + 1 < len)
			c = (unsigned char)text[++i] | QUOT;
		w->ch[w->n] = c;
		w->start[w->n] = s;
		w->end[w->n] = i + 1;
		w->n++;
	}
	// Inside quotes everything but '$' is quoted; the quotes stay.
	c2 = 0;
	for (i = 0; i < w->n; i++) {
		c = w->ch[i];
		if (c == '\'' || c == '"') {
			if (!c2)
				c2 = c;
			else if (c == c2)
				c2 = 0;
			else
				w->ch[i] |= QUOT;
		} else if (c2 && c != '$') {
			w->ch[i] |= QUOT;
		}
	}
	// Only the last command of a list counts; ">&", "<&" and ">|" are
	// redirections.
	for (i = 0; i < w->n; i++) {
		c = w->ch[i];
		int prev = at(w, i - 1);
		int sep = 0;
		if (c == ';' || c == '&' || c == '|' || c == '\n') {
			sep = 1 + (c == at(w, i + 1));
			if (c == '&' && (prev == '>' || prev == '<'))
				sep = 0;
			else if (c == '|' && prev == '>')
				sep = 0;
		}
		if (sep) {
			collapse(w, 0, i + sep);
			i = -1;
		}
	}
	// `command` goes; after an unclosed backquote only what follows.
	for (i = 0; i < w->n; i++) {
		if (w->ch[i] != '`')
			continue;
		for (j = i + 1; j < w->n && w->ch[j] != '`'; j++)
			;
		if (j < w->n) {
			collapse(w, i, j + 1);
			i--;
		} else {
			collapse(w, 0, i + 1);
			break;
		}
	}
	// Only what follows the last '(' or '{', less as many closers.
	int parens = 0, braces = 0;
	for (i = 0; i < w->n; i++) {
		if (w->ch[i] == '(' || w->ch[i] == '{') {
			if (w->ch[i] == '(')
				parens++;
			else
				braces++;
			collapse(w, 0, i + 1);
			i = -1;
		}
	}
	for (i = 0; i < w->n && (parens > 0 || braces > 0); i++) {
		if ((w->ch[i] == ')' && parens > 0) || (w->ch[i] == '}' && braces > 0)) {
			if (w->ch[i] == ')')
				parens--;
			else
				braces--;
			collapse(w, i, i + 1);
			i--;
		}
	}
	for (i = 0; i < w->n && blank(w->ch[i]); i++)
		;
	collapse(w, 0, i);

	int kind = COMPLETE_COMMAND;
	for (i = 0; i < w->n; i++) {
		c = w->ch[i];
		if (blank(c) || c == '<' || c == '>') {
			if (blank(c) && kind == COMPLETE_COMMAND && (at(w, 0) & 0xff) == 'c'
			    && (at(w, 1) & 0xff) == 'd' && i >= 2) {
				kind = COMPLETE_DIRECTORY;
			} else {
				kind = COMPLETE_FILE;
				break;
			}
		}
	}
	for (i = w->n - 1; i >= 0; i--) {
		c = w->ch[i];
		if (blank(c) || c == '<' || c == '>' || c == '|' || c == '&') {
			collapse(w, 0, i + 1);
			break;
		}
	}
	for (i = 0; i < w->n && (w->ch[i] == '"' || w->ch[i] == '\''); i++)
		;
	while (i + 1 < w->n && (w->ch[i] & 0xff) == '/'
	       && ((w->ch[i + 1] & 0xff) == '/' || (w->ch[i + 1] & 0xff) == '~'))
		i++;
	*len_in_line = w->n ? w->end[w->n - 1] - w->start[0] : 0;
	for (j = 0; i < w->n; i++)
		text[j++] = (char)w->ch[i];
	text[j] = '\0';
	free(w);
	return kind;
}

// "~" or "~name" at the front of dir (which ends in '/') replaced by the
// home directory, when the result stays under LE_MAX_SIZE.
char *expand_tilde(const char *dir)
{
	const char *slash = strchr(dir, '/');
	const char *home = nullptr;
	if (slash == dir + 1) {
		home = E.home_dir;
	} else {
		char *name = xstrndup(dir + 1, slash - dir - 1);
		struct passwd *pw = getpwnam(name);
		free(name);
		if (pw)
			home = pw->pw_dir;
	}
	if (home && strlen(home) + strlen(slash) < LE_MAX_SIZE)
		return xasprintf("%s%s", home, slash);
	return xstrdup(dir);
}

void collect_users(const char *word)
{
	const char *prefix = word + 1;
	size_t l = strlen(prefix);
	struct passwd pwbuf, *pw;
	char buf[256];
	setpwent();
	while (getpwent_r(&pwbuf, buf, sizeof(buf), &pw) == 0 && pw)
		if (strncmp(pw->pw_name, prefix, l) == 0)
			add_candidate(xasprintf("~%s/", pw->pw_name));
	endpwent();
}

void scan_dir(const char *dir, const char *rest, bool keep_dir, int kind)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	size_t l = strlen(rest);
	struct dirent *de;
	while ((de = readdir(d)) != nullptr) {
		const char *name = de->d_name;
		if (strncmp(name, rest, l) != 0)
			continue;
		if (name[0] == '.' && !*rest) {
			// Hidden names need a typed '.'; "/" itself is offered.
			if (strcmp(dir, "/") != 0 || name[1])
				continue;
			name = "";
		}
		char *path = concat_path_file(dir, name);
		struct stat sb;
		if (stat(path, &sb) < 0) {
			free(path);
			continue;
		}
		bool is_dir = S_ISDIR(sb.st_mode);
		if (!is_dir && kind == COMPLETE_DIRECTORY) {
			free(path);
			continue;
		}
		const char *shown = keep_dir ? path : name;
		size_t sl = strlen(shown);
		char *cand = (char *)xmalloc(sl + 2);
		memcpy(cand, shown, sl + 1);
		if (is_dir && (sl == 0 || cand[sl - 1] != '/')) {
			cand[sl] = '/';
			cand[sl + 1] = '\0';
		}
		free(path);
		add_candidate(cand);
	}
	closedir(d);
}

void collect_files(const char *word, int kind)
{
	const char *slash = strrchr(word, '/');
	if (slash) {
		char *dir = xstrndup(word, slash - word + 1);
		if (dir[0] == '~') {
			char *exp = expand_tilde(dir);
			free(dir);
			dir = exp;
		}
		scan_dir(dir, slash + 1, true, kind);
		free(dir);
		return;
	}
	if (kind != COMPLETE_COMMAND) {
		scan_dir(".", word, false, kind);
		return;
	}
	const char *path = (E.st->flags & LI_PATH_LOOKUP) ? E.st->command_path : getenv("PATH");
	if (!path || !path[0] || (path[0] == ':' && !path[1])) {
		scan_dir(".", word, false, kind);
		return;
	}
	char *list = xstrdup(path);
	for (char *p = list;;) {
		char *colon = strchr(p, ':');
		if (colon)
			*colon = '\0';
		if (*p)
			scan_dir(p, word, false, kind);
		if (!colon || !colon[1])
			break;
		p = colon + 1;
	}
	free(list);
}

int compare_candidates(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

// Room for a blank after the text, as a single candidate gets one.
char *quote_for_insertion(const char *s)
{
	static const char special[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
	char *q = (char *)xmalloc(strlen(s) * 2 + 2);
	char *o = q;
	for (; *s; s++) {
		if (strchr(special, *s))
			*o++ = '\\';
		*o++ = *s;
	}
	*o = '\0';
	return q;
}

void list_candidates()
{
	int width = 0;
	for (int i = 0; i < E.candidate_count; i++) {
		int l = strlen(E.candidates[i]);
		if (l > width)
			width = l;
	}
	width += 2;
	int cols = term_width / width;
	if (cols < 1)
		cols = 1;
	int rows = (E.candidate_count + cols - 1) / cols;
	for (int r = 0; r < rows; r++) {
		int n = r;
		for (int nc = 1; nc < cols && n + rows < E.candidate_count; n += rows, nc++)
			printf("%s%-*s", E.candidates[n], (int)(width - strlen(E.candidates[n])), "");
		puts(E.candidates[n]);
	}
}

void complete()
{
	if (!(E.st->flags & LI_TAB_COMPLETION))
		return;
	if (E.last_was_tab) {
		if (E.candidate_count > 0) {
			int saved = E.cursor;
			goto_new_line();
			list_candidates();
			redraw(0, E.line_len - saved);
		}
		return;
	}
	E.last_was_tab = true;
	int len_in_line;
	free_candidates();
	// $NAME and ${NAME: the caller's variables, inserted as they are
	int v = E.cursor;
	while (v > 0 && (isalnum((unsigned char)E.command[v - 1]) || E.command[v - 1] == '_'))
		v--;
	bool braced = v >= 2 && E.command[v - 1] == '{' && E.command[v - 2] == '$';
	bool variable = E.st->list_variables && (braced || (v >= 1 && E.command[v - 1] == '$'))
			&& !(v < E.cursor && isdigit((unsigned char)E.command[v]));
	if (variable) {
		len_in_line = E.cursor - v;
		for (char **vp = E.st->list_variables(); vp && *vp; vp++) {
			const char *eq = strchrnul(*vp, '=');
			if (eq - *vp >= len_in_line && strncmp(*vp, E.command + v, len_in_line) == 0)
				add_candidate(xstrndup(*vp, eq - *vp));
		}
	} else {
		char *word = (char *)xmalloc(LE_MAX_SIZE);
		memcpy(word, E.command, E.cursor);
		int kind = find_word(word, E.cursor, &len_in_line);
		if ((E.st->flags & LI_USER_COMPLETION) && word[0] == '~' && !strchr(word, '/'))
			collect_users(word);
		if (!E.candidate_count)
			collect_files(word, kind);
		free(word);
	}
	if (E.candidate_count > 1) {
		qsort(E.candidates, E.candidate_count, sizeof(char *), compare_candidates);
		int n = 1;
		for (int i = 1; i < E.candidate_count; i++) {
			if (strcmp(E.candidates[i], E.candidates[n - 1]) == 0)
				free(E.candidates[i]);
			else
				E.candidates[n++] = E.candidates[i];
		}
		E.candidate_count = n;
	}

	char *insert;
	if (E.candidate_count == 1) {
		insert = variable ? (char *)xmalloc(strlen(E.candidates[0]) + 2) : quote_for_insertion(E.candidates[0]);
		if (variable)
			strcpy(insert, E.candidates[0]);
		E.last_was_tab = false;
		size_t l = strlen(insert);
		if (variable)
			strcpy(insert + l, braced ? "}" : " ");
		else if (!l || insert[l - 1] != '/')
			strcpy(insert + l, " ");
	} else {
		beep();
		if (!E.candidate_count)
			return;
		const char *first = E.candidates[0];
		size_t common = strlen(first);
		for (int i = 1; i < E.candidate_count; i++) {
			size_t k = 0;
			while (k < common && E.candidates[i][k] == first[k])
				k++;
			common = k;
		}
		if (!common)
			return;
		char *prefix = xstrndup(first, common);
		insert = variable ? prefix : quote_for_insertion(prefix);
		if (!variable)
			free(prefix);
	}
	// The completed line must still fit the caller's buffer.
	int ins_len = strlen(insert);
	int start = E.cursor - len_in_line;
	int new_len = E.line_len - len_in_line + ins_len;
	if (new_len <= E.maxsize - 2) {
		int tail = E.line_len - E.cursor;
		memmove(E.command + start + ins_len, E.command + E.cursor, tail + 1);
		memcpy(E.command + start, insert, ins_len);
		input_backward(len_in_line);
		int new_pos = E.cursor + ins_len;
		E.line_len = new_len;
		redraw(E.screen_row, E.line_len - new_pos);
	}
	free(insert);
}

// ---------------------------------------------------------------------------
// Reading

// One byte from standard input. SIGWINCH is blocked except inside pselect,
// so a window change either shows up as the flag before the wait or ends
// the wait; the redraw happens here, between reads.
sigset_t wait_mask;

ssize_t read_byte(unsigned char *c)
{
	for (;;) {
		if (winch_pending) {
			winch_pending = 0;
			win_changed(true);
		}
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(STDIN_FILENO, &fds);
		if (pselect(STDIN_FILENO + 1, &fds, nullptr, nullptr, nullptr, &wait_mask) < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		errno = 0;
		return safe_read(STDIN_FILENO, c, 1);
	}
}

void refresh_user()
{
	struct passwd *pw = getpwuid(geteuid());
	free(E.user_name);
	free(E.home_dir);
	E.user_name = xstrdup(pw ? pw->pw_name : "");
	// \w and ~/ stand for $HOME (the caller's own when it has
	// variables), the account's directory only without one
	const char *home = nullptr;
	if (E.st->list_variables)
		for (char **vp = E.st->list_variables(); vp && *vp; vp++)
			if (strncmp(*vp, "HOME=", 5) == 0)
				home = *vp + 5;
	if (!home)
		home = getenv("HOME");
	E.home_dir = xstrdup(home && *home ? home : pw ? pw->pw_dir : "");
}

// Standard input is no terminal: the prompt, then bytes up to a newline,
// one at a time so that nothing after the line is taken from the caller.
int read_plain_line()
{
	fputs(E.expanded_prompt, stdout);
	fflush(stdout);
	int len = 0;
	while (len < E.maxsize - 2) {
		unsigned char c;
		errno = 0;
		ssize_t n = safe_read(STDIN_FILENO, &c, 1);
		if (n <= 0) {
			if (!len)
				return -1;
			break;
		}
		E.command[len++] = c;
		if (c == '\n')
			break;
	}
	E.command[len] = '\0';
	return len;
}

// The main loop: the length to return.
int edit_line()
{
	for (;;) {
		fflush(stdout);
		unsigned char c;
		if (read_byte(&c) <= 0)
			return -1;
		bool tab = false;
		switch (c) {
		case 3: // Ctrl-C
			goto_new_line();
			E.line_len = 0;
			return 0;
		case 4: // Ctrl-D
			if (E.line_len == 0) {
				errno = 0;
				return -1;
			}
			input_delete();
			break;
		case 8:
		case 127:
			input_backspace();
			break;
		case '\t':
			complete();
			tab = true;
			break;
		case '\n':
		case '\r':
			goto_new_line();
			return E.line_len + 1;
		case 14: // Ctrl-N
			history_next();
			break;
		case 16: // Ctrl-P
			history_prev();
			break;
		case 23: // Ctrl-W
			while (E.cursor > 0 && isspace((unsigned char)E.command[E.cursor - 1]))
				input_backspace();
			while (E.cursor > 0 && !isspace((unsigned char)E.command[E.cursor - 1]))
				input_backspace();
			break;
		case 1: // Ctrl-A
			input_backward(E.cursor);
			break;
		case 2: // Ctrl-B
			input_backward(prev_char_len());
			break;
		case 5: // Ctrl-E
			input_end();
			break;
		case 6: // Ctrl-F
			input_forward();
			break;
		case 11: // Ctrl-K
			delete_range(E.cursor, E.line_len);
			break;
		case 12: // Ctrl-L
			clear_screen();
			break;
		case 21: // Ctrl-U
			delete_range(0, E.cursor);
			break;
		case 27: {
			if (read_byte(&c) <= 0)
				return -1;
			int key = 0, param = 0, modifier = 0;
			if (c == '[') {
				// a control sequence, read to its final byte:
				// parameters, intermediates, then 0x40..0x7e
				int *field = &param;
				for (;;) {
					if (read_byte(&c) <= 0)
						return -1;
					if (c >= '0' && c <= '9')
						*field = *field * 10 + (c - '0');
					else if (c == ';')
						field = &modifier;
					else if (c >= 0x40 && c <= 0x7e)
						break;
					else if (c < 0x20 || c > 0x3f)
						break; // not a sequence after all
				}
				key = c == '~' ? param : c;
			} else if (c == 'O') {
				if (read_byte(&c) <= 0)
					return -1;
				key = c;
			} else if (strchr("ABCDHF", c)) {
				key = c; // ESC A without '[' works as well
			} else if (c >= '1' && c <= '9') {
				unsigned char t;
				if (read_byte(&t) <= 0)
					return -1;
				key = t == '~' ? c - '0' : 0;
			} else {
				// Alt and a key
				if (c == 'b')
					input_backward(E.cursor - word_start());
				else if (c == 'f')
					input_forward_to(word_end());
				else if (c == 127 || c == 8)
					delete_range(word_start(), E.cursor);
				else if (c == '\t') {
					complete();
					tab = true;
				}
				break;
			}
			bool ctrl = modifier == 5 || modifier == 3; // Ctrl or Alt
			switch (key) {
			case 1:
			case 7:
			case 'H':
				input_backward(E.cursor);
				break;
			case 3:
				input_delete();
				break;
			case 4:
			case 8:
			case 'F':
				input_end();
				break;
			case 'A':
				history_prev();
				break;
			case 'B':
				history_next();
				break;
			case 'C':
				if (ctrl)
					input_forward_to(word_end());
				else
					input_forward();
				break;
			case 'D':
				if (ctrl)
					input_backward(E.cursor - word_start());
				else
					input_backward(prev_char_len());
				break;
			default:
				break; // an unknown key does nothing
			}
			break;
		}
		default:
			if (c >= 0xc0 && c < 0xf8) {
				// the rest of a UTF-8 character, then all of it
				unsigned char ch[4] = {c};
				int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2, got = 1;
				while (got < n && read_byte(&ch[got]) > 0 && (ch[got] & 0xc0) == 0x80)
					got++;
				if (got == n)
					insert_char(ch, n);
			} else if (c >= 32 && c < 0x80) {
				insert_char(&c, 1);
			}
			break;
		}
		if (!tab)
			E.last_was_tab = false;
	}
}

} // namespace

line_input_t *new_line_input_t(int flags)
{
	line_input_t *st = (line_input_t *)xzalloc(sizeof(line_input_t));
	st->flags = flags;
	return st;
}

int read_line_input(const char *prompt, char *command, int size, line_input_t *state)
{
	if (!command || size < 2) {
		errno = EINVAL;
		return -1;
	}
	E.st = state ? state : &no_state;
	E.command = command;
	E.maxsize = size < LE_MAX_SIZE ? size : LE_MAX_SIZE;
	E.cursor = E.line_len = 0;
	E.last_was_tab = false;
	command[0] = '\0';
	// A call left while browsing starts again on the new line.
	E.st->history_index = E.st->history_count;

	refresh_user();
	if (tcgetattr(STDIN_FILENO, &E.saved_termios) < 0) {
		parse_prompt(prompt ? prompt : "");
		int len = read_plain_line();
		free(E.expanded_prompt);
		E.expanded_prompt = nullptr;
		return len;
	}
	E.echo = E.saved_termios.c_lflag & ECHO;
	E.edit_termios = E.saved_termios;
	E.edit_termios.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
	E.edit_termios.c_cc[VMIN] = 1;
	E.edit_termios.c_cc[VTIME] = 0;
	E.edit_termios.c_cc[VINTR] = 0;
	tcsetattr(STDIN_FILENO, TCSANOW, &E.edit_termios);

	struct sigaction sa = {};
	sa.sa_handler = winch_handler;
	sigemptyset(&sa.sa_mask);
	sigset_t block, old_mask;
	sigemptyset(&block);
	sigaddset(&block, SIGWINCH);
	sigprocmask(SIG_BLOCK, &block, &old_mask);
	wait_mask = old_mask;
	sigdelset(&wait_mask, SIGWINCH);
	winch_pending = 0;
	sigaction(SIGWINCH, &sa, &E.old_winch);
	win_changed(false);

	parse_prompt(prompt ? prompt : "");
	put_prompt();

	int len = edit_line();

	if (len > 0 || (len < 0 && E.line_len > 0)) {
		E.command[E.line_len] = '\0';
		remember_in_history(E.command);
	}
	if (len > 0) {
		E.command[E.line_len] = '\n';
		E.command[E.line_len + 1] = '\0';
	}
	free(E.expanded_prompt);
	E.expanded_prompt = nullptr;
	tcsetattr(STDIN_FILENO, TCSANOW, &E.saved_termios);
	sigaction(SIGWINCH, &E.old_winch, nullptr);
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
	fflush(stdout);
	return len;
}
