// vi: the screen image, refresh of only what changed, and the status line.
#include "vi.h"

// Output collects in stdout's buffer and appears when vi_read_key or vi_input_pending flushes it,
// so a redraw goes out in large pieces.
void vi_outn(const char *s, size_t n)
{
	fwrite(s, 1, n, stdout);
}

void vi_out(const char *s)
{
	fputs(s, stdout);
}

void vi_erase_eol()
{
	vi_out("\33[0K");
}

// The text of one screen row: the columns hscroll .. hscroll + scr_cols - 1
// of the line at p (null: past the end of the text). Any line length works;
// only the visible columns are stored.
static void format_row(char *p, int row, char *out)
{
	int cols = V->scr_cols, h = V->hscroll, limit = h + cols;
	memset(out, ' ', cols);
	if (!p) {
		if (row > 0)
			out[0] = '~';
		return;
	}
	int co = 0;
	// Counts every column but stores only those inside the window, so tab stops stay right when
	// the row is scrolled sideways.
	auto put = [&](int ch) {
		if (co >= h && co < limit)
			out[co - h] = (char)ch;
		co++;
	};
	for (; p < V->buf_end && *p != '\n' && co < limit; p++) {
		unsigned char c = *p;
		if (c == '\t') {
			// The width is taken once, at the tab's first column: with tabstop 8 and co 3 it gives
			// 5 blanks.
			for (int w = vi_char_width(c, co); w > 0; w--)
				put(' ');
		} else if (c < ' ' || c == 127) {
			put('^');
			put(c == 127 ? '?' : c + 64);
		} else {
			// 0x9B is the one-byte form of ESC [, which a terminal could obey instead of showing.
			put(c == 0x9B ? '.' : c);
		}
	}
}

static char *next_row_line(char *p)
{
	if (!p)
		return nullptr;
	char *e = vi_eol(p);
	// Null after the last line, where vi_line_after would stay in it; format_row turns the null
	// into a '~' row.
	return e + 1 < V->buf_end ? e + 1 : nullptr;
}

static char *lines_up(char *p, int n)
{
	while (n-- > 0)
		p = vi_line_before(p);
	return p;
}

// Brings screen_top and the cursor's row and column up to date with the
// cursor, as the next refresh would.
void vi_sync_cursor()
{
	char *beg = vi_line_start(V->cursor);
	int half = (V->scr_rows - 1) / 2;
	if (beg < V->screen_top) {
		int n = vi_lines_between(beg, V->screen_top);
		V->screen_top = beg;
		if (n > half)
			V->screen_top = lines_up(beg, half);
	} else {
		char *last = vi_screen_last();
		if (beg > last) {
			int n = vi_lines_between(last, beg);
			if (n > half) {
				V->screen_top = lines_up(beg, half);
			} else {
				while (--n > 0)
					V->screen_top = vi_line_after(V->screen_top);
			}
		}
	}
	int row = vi_lines_between(V->screen_top, beg) - 1;
	if (row > V->scr_rows - 2)
		row = V->scr_rows - 2;
	V->cur_row = row < 0 ? 0 : row;

	int co = 0;
	for (char *p = beg; p < V->cursor; p++)
		co += vi_char_width(*p, co);
	// On a tab the cursor stands on the tab's last column: column 7 for a tab at column 0 with
	// tabstop 8.
	if (*V->cursor == '\t')
		co += vi_char_width('\t', co) - 1;
	if (co < V->hscroll)
		V->hscroll = co;
	// Scrolls just far enough to put the cursor in the last column: co 85 on 80 columns gives
	// hscroll 6 and cur_col 79.
	if (co >= V->hscroll + V->scr_cols)
		V->hscroll = co - V->scr_cols + 1;
	if (*V->cursor == '\t' && V->cursor == beg)
		V->hscroll = 0;
	V->cur_col = co - V->hscroll;
}

void vi_goto_rc(int row, int col, bool optimise)
{
	if (row < 0)
		row = 0;
	if (row >= V->scr_rows)
		row = V->scr_rows - 1;
	if (col < 0)
		col = 0;
	if (col >= V->scr_cols)
		col = V->scr_cols - 1;
	char abs[32];
	int alen = snprintf(abs, sizeof abs, "\33[%d;%dH", row + 1, col + 1);
	// The bottom row is excluded at both ends, since a newline there would scroll the screen.
	if (optimise && row < V->scr_rows - 1 && V->out_row < V->scr_rows - 1) {
		int up = V->out_row - row, down = row - V->out_row;
		// Bytes for the relative move: 3 for each row up or 1 for each row down, the return, then
		// col characters reprinted. One row down to column 0 costs 2, against 6 for "\33[6;1H".
		int cost = (up > 0 ? 3 * up : down) + 1 + col;
		if (cost < alen) {
			for (; up > 0; up--)
				vi_out("\33[A");
			for (; down > 0; down--)
				putchar('\n');
			putchar('\r');
			// Moves right by printing the image again, so the image must already match the
			// terminal in these columns.
			vi_outn(V->screen + (size_t)row * V->scr_cols, col);
			V->out_row = row;
			return;
		}
	}
	vi_outn(abs, alen);
	V->out_row = row;
}

void vi_update_screen(bool full)
{
	unsigned w = V->scr_cols, h = V->scr_rows;
	get_terminal_width_height(STDIN_FILENO, &w, &h);
	if ((int)w != V->screen_cols || (int)h != V->screen_rows) {
		// the size changed without a signal: a new image, all of it drawn
		V->scr_cols = w;
		V->scr_rows = h;
		vi_new_screen();
		vi_out("\33[1;1H\33[0J");
		vi_force_status();
		full = true;
	}
	// Must come before screen_top and hscroll are read below, as it may change both.
	vi_sync_cursor();
	int cols = V->scr_cols;
	// The scratch row lies just past the image; vi_new_screen allocates it, so this pointer is
	// taken only after a possible resize.
	char *line = V->screen + (size_t)V->scr_rows * cols;
	bool shifted = V->hscroll != V->prev_hscroll;
	// With -1 here, row 0 would pass for the row after one just written.
	int last_written = -2;
	char *p = V->screen_top;
	for (int r = 0; r < V->scr_rows - 1; r++, p = next_row_line(p)) {
		format_row(p, r, line);
		char *img = V->screen + (size_t)r * cols;
		int first = 0, last = cols - 1;
		bool write = full || shifted;
		// Narrows the write to the span from the first to the last differing column: "abcd" to
		// "abXd" sends one byte.
		if (!full) {
			int f = 0;
			while (f < cols && img[f] == line[f])
				f++;
			if (f < cols) {
				int l = cols - 1;
				while (l > f && img[l] == line[l])
					l--;
				first = f;
				last = l;
				write = true;
			}
		}
		if (!write)
			continue;
		memcpy(img + first, line + first, last - first + 1);
		vi_goto_rc(r, first, !shifted && r == last_written + 1);
		vi_outn(line + first, last - first + 1);
		last_written = r;
	}
	vi_goto_rc(V->cur_row, V->cur_col, V->cur_row == V->out_row);
	V->prev_hscroll = V->hscroll;
}

void vi_repaint(bool full)
{
	vi_goto_rc(0, 0, false);
	vi_out("\33[0J");
	// The image is blanked along with the terminal, so a refresh that is not full still finds all
	// the text to draw.
	memset(V->screen, ' ', (size_t)V->scr_rows * V->scr_cols);
	vi_force_status();
	vi_update_screen(full);
	vi_status_line();
}

void vi_force_status()
{
	// A sum of unsigned bytes is not negative, so -1 differs from any real status line.
	V->status_sum = -1;
}

void vi_alert()
{
	if (V->options & VI_FLASH) {
		// the pending message survives the flash
		vi_status kind = V->status_kind;
		V->status_kind = vi_status::none;
		vi_out("\33[7m");
		vi_repaint(true);
		vi_input_pending(10);
		vi_out("\33[0m");
		vi_repaint(true);
		V->status_kind = kind;
	} else {
		putchar('\a');
	}
}

void vi_wait_return()
{
	vi_out("\33[7m[Hit return to continue]\33[0m");
	int c;
	// Raw mode clears ICRNL, so the Return key arrives as '\r'.
	do
		c = vi_read_key();
	while (c != '\n' && c != '\r');
	vi_repaint(true);
}

// Columns the text takes on the screen: escape sequences take none.
static int visible_length(const char *s)
{
	int n = 0;
	for (; *s; s++) {
		if (*s == 27) {
			// Stops on the 'm', or on the last byte of an unfinished sequence, so the outer loop's
			// step cannot pass the terminator.
			while (s[1] && *s != 'm')
				s++;
			continue;
		}
		n++;
	}
	return n;
}

static void format_edit_status()
{
	int tot = vi_count_lines();
	int cur = vi_lines_between(V->buf_start, V->cursor);
	if (cur > tot)
		cur = tot;
	// The product is widened because 100 times a line count above about 21 million overflows an
	// int.
	int percent = tot ? (int)((long long)cur * 100 / tot) : 100;
	// The status buffer holds 200 bytes, terminator included.
	int width = V->scr_cols < 199 ? V->scr_cols : 199;
	snprintf(V->status, width + 1, "%c %s%s%s %d/%d %d%%", "-IR"[(int)V->input_mode],
		 V->file_name ? V->file_name : "No file",
		 V->ro_option || V->ro_file ? " [Read-only]" : "",
		 V->modified ? " [modified]" : "", cur, tot, percent);
}

void vi_status_line()
{
	// Messages skip the sum check and leave status_sum alone, so a message stays visible until the
	// edit status has a different sum or is forced.
	if (V->status_kind == vi_status::none) {
		format_edit_status();
		int sum = 0;
		for (const char *s = V->status; *s; s++)
			sum += (unsigned char)*s;
		if (sum == V->status_sum)
			return;
		V->status_sum = sum;
	}
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_out(V->status);
	vi_erase_eol();
	// The kind is cleared before waiting because vi_wait_return repaints and so calls this
	// function again; left set, it would prompt again.
	vi_status kind = V->status_kind;
	V->status_kind = vi_status::none;
	if (kind != vi_status::none && visible_length(V->status) > V->scr_cols - 1)
		vi_wait_return();
	vi_goto_rc(V->cur_row, V->cur_col, false);
}

static void vmsg(vi_status kind, const char *fmt, va_list ap)
{
	// Only stores the text; vi_status_line draws it later, and a newer message replaces one not
	// yet drawn. The highlighted form needs at most 4 + 190 + 4 + 1 = 199 bytes.
	if (kind == vi_status::highlighted) {
		char text[200];
		vsnprintf(text, sizeof text, fmt, ap);
		// cut so that the reverse video still ends
		snprintf(V->status, 200, "\33[7m%.190s\33[0m", text);
	} else {
		vsnprintf(V->status, 200, fmt, ap);
	}
	V->status_kind = kind;
}

void vi_msg(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmsg(vi_status::message, fmt, ap);
	va_end(ap);
}

void vi_msg_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmsg(vi_status::highlighted, fmt, ap);
	va_end(ap);
}

void vi_unknown_cmd(const char *s, size_t n)
{
	char buf[160];
	size_t o = 0;
	if (!n) {
		strcpy(buf, "(NULL)");
		o = 6;
	}
	// The longest step adds 9 bytes, so starting from at most 147 leaves room for the terminator
	// in 160.
	for (size_t i = 0; i < n && o < sizeof buf - 12; i++) {
		unsigned char c = s[i];
		if (c == 0x9B) {
			memcpy(buf + o, "\33[0m.\33[7m", 9);
			o += 9;
		} else if (c < ' ' || c == 127) {
			buf[o++] = '^';
			buf[o++] = c == 127 ? '?' : c + 64;
			// A newline shows as "^J$".
			if (c == '\n')
				buf[o++] = '$';
		} else {
			buf[o++] = c;
		}
	}
	buf[o] = '\0';
	vi_msg_error("'%s' is not implemented", buf);
}
