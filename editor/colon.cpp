// vi: the colon commands — addresses and ranges, files, the file list,
// options, substitution, writing.
#include "vi.h"
#include "version.h"
#include <ctype.h>

static char *skip_blanks(char *p)
{
	while (vi_is_blank(*p))
		p++;
	return p;
}

// One address; -1 when there is none.
static char *get_address(char *p, int *addr)
{
	*addr = -1;
	if (*p == '.') {
		*addr = vi_lines_between(V->buf_start, V->cursor);
		p++;
	} else if (*p == '\'') {
		int c = tolower((unsigned char)p[1]);
		if (c >= 'a' && c <= 'z') {
			char *m = V->mark[c - 'a'];
			if (m && m >= V->buf_start && m < V->buf_end)
				*addr = vi_lines_between(V->buf_start, m);
			p += 2;
		} else if (p[1]) {
			p++;
		}
	} else if (*p == '/') {
		char *end = strchr(p + 1, '/');
		if (end)
			*end = '\0';
		char *q = vi_find_text(V->cursor, p + 1, 1, true);
		if (q)
			*addr = vi_lines_between(V->buf_start, q);
		p = end ? end + 1 : p + strlen(p);
	} else if (*p == '$') {
		*addr = vi_count_lines();
		p++;
	} else if (isdigit((unsigned char)*p)) {
		long n = 0;
		while (isdigit((unsigned char)*p)) {
			if (n < 99999999)
				n = n * 10 + (*p - '0');
			p++;
		}
		*addr = (int)n;
	}
	return p;
}

static bool prefix_of(const char *word, const char *full)
{
	size_t n = strlen(word);
	return n && n <= strlen(full) && strncasecmp(word, full, n) == 0;
}

static bool starts_ci(const char *s, const char *with)
{
	return strncasecmp(s, with, strlen(with)) == 0;
}

static void to_bottom_cooked()
{
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_erase_eol();
	vi_cooked_mode();
}

static int lines_in(const char *s, size_t n)
{
	int lines = 0;
	for (size_t i = 0; i < n; i++)
		lines += s[i] == '\n';
	return lines + (n && s[n - 1] != '\n');
}

static void show_options()
{
	unsigned o = V->options;
	vi_goto_rc(V->scr_rows - 1, 0, false);
	vi_erase_eol();
	vi_out("----------------------------------------\r\n");
	printf("%sautoindent %sflash %signorecase %sshowmatch tabstop=%d \r\n", o & VI_AUTOINDENT ? "" : "no",
	       o & VI_FLASH ? "" : "no", o & VI_IGNORECASE ? "" : "no", o & VI_SHOWMATCH ? "" : "no", V->tabstop);
	vi_wait_return();
}

static void set_options(char *arg)
{
	if (!*arg || strcasecmp(arg, "all") == 0) {
		show_options();
		return;
	}
	for (char *w = strtok(arg, " "); w; w = strtok(nullptr, " ")) {
		bool on = true;
		if (starts_ci(w, "no")) {
			on = false;
			w += 2;
		}
		unsigned bit = 0;
		if (starts_ci(w, "autoindent") || starts_ci(w, "ai"))
			bit = VI_AUTOINDENT;
		else if (starts_ci(w, "flash") || starts_ci(w, "fl"))
			bit = VI_FLASH;
		else if (starts_ci(w, "ignorecase") || starts_ci(w, "ic"))
			bit = VI_IGNORECASE;
		else if (starts_ci(w, "showmatch"))
			bit = VI_SHOWMATCH;
		if (bit) {
			if (on)
				V->options |= bit;
			else
				V->options &= ~bit;
		}
		if (starts_ci(w, "tabstop")) {
			char *eq = strchr(w, '=');
			if (eq) {
				int n = atoi(eq + 1);
				if (n > 0 && n < V->scr_cols - 1)
					V->tabstop = n;
			}
		}
	}
}

// The replacement goes in before the match comes out: when there is no
// room for it, the line stays as it was.
static void substitute(char *text, int a1, int a2)
{
	int delim = text[1];
	char *pat = delim ? text + 2 : nullptr;
	char *d1 = pat ? strchr(pat, delim) : nullptr;
	char *d2 = d1 ? strchr(d1 + 1, delim) : nullptr;
	if (!d2) {
		vi_msg(":s expression missing delimiters");
		return;
	}
	*d1 = *d2 = '\0';
	const char *repl = d1 + 1;
	bool global = d2[1] == 'g';
	size_t plen = strlen(pat), rlen = strlen(repl);
	if (!plen) {
		vi_msg_error("No previous regular expression");
		return;
	}
	int first = a1 >= 0 ? a1 : vi_lines_between(V->buf_start, V->cursor);
	int last = a2 >= 0 ? a2 : first;
	if (first < 1)
		first = 1;
	int total = vi_count_lines();
	long changed_line = -1;
	for (int ln = first; ln <= last && ln <= total; ln++) {
		size_t ls = vi_line_addr(ln) - V->buf_start;
		char *m = vi_find_text(V->buf_start + ls, pat, 1, false);
		while (m) {
			size_t at = m - V->buf_start;
			if (!vi_insert_text(m, repl, rlen))
				goto done;
			m = V->buf_start + at;
			vi_delete_range(m + rlen, m + rlen + plen - 1);
			vi_msg("Put %d lines (%d chars) from [%c]", 0, (int)rlen, vi_reg_name());
			changed_line = ls;
			if (!global)
				break;
			char *next = m + rlen;
			if (next >= vi_eol(V->buf_start + ls))
				break;
			m = vi_find_text(next, pat, 1, false);
		}
	}
done:
	if (changed_line >= 0) {
		V->cursor = V->buf_start + changed_line;
		vi_cur_skip_blanks();
	}
}

static void edit_file(char *arg, bool forced)
{
	if (V->modified && !forced) {
		vi_msg_error("No write since last change (:edit! overrides)");
		return;
	}
	if (*arg) {
		struct stat st;
		if (stat(arg, &st) == 0) {
			if (!S_ISREG(st.st_mode)) {
				vi_msg_error("\"%s\" is not a regular file", arg);
				return;
			}
			if (!(st.st_mode & 0444)) {
				vi_msg_error("\"%s\" is not readable", arg);
				return;
			}
		}
		free(V->file_name);
		V->file_name = xstrdup(arg);
	} else if (!V->file_name) {
		vi_msg_error("No current filename");
		return;
	}
	long long size = vi_size_of(V->file_name);
	vi_new_buffer(size);
	long long n = vi_load(V->file_name, V->buf_start, size);
	if (n < 1) {
		vi_insert_byte(V->buf_start, '\n');
		n = 1;
	}
	V->cursor = V->screen_top = V->buf_start;
	V->total_valid = false;
	V->mod_count = 0;
	V->modified = false;
	free(V->reg[REG_UNDO]);
	V->reg[REG_UNDO] = nullptr;
	free(V->reg[V->cur_reg]);
	V->reg[V->cur_reg] = nullptr;
	for (char *&m : V->mark)
		m = nullptr;
	V->context_start = V->context_end = V->buf_start;
	vi_msg("\"%s\"%s%s %dL, %dC", V->file_name, size < 0 ? " [New file]" : "",
	       V->ro_option || V->ro_file ? " [Read only]" : "", vi_count_lines(), (int)n);
}

static void read_file(char *arg, int a1)
{
	if (!*arg) {
		vi_msg_error("No filename given");
		return;
	}
	char *at;
	if (a1 < 0)
		at = vi_eol(V->cursor) + 1;
	else if (a1 == 0)
		at = V->buf_start;
	else
		at = vi_eol(vi_line_addr(a1)) + 1;
	if (at > V->buf_end)
		at = V->buf_end;
	long long size = vi_size_of(arg);
	// after a last line without a newline: end that line first, so that
	// the file comes in as lines of its own instead of extending it
	bool ended = false;
	if (at == V->buf_end && at[-1] != '\n' && size > 0) {
		size_t used = V->buf_end - V->buf_start;
		vi_insert_byte(at, '\n'); // may move the buffer
		ended = (size_t)(V->buf_end - V->buf_start) > used;
		at = V->buf_end;
	}
	size_t off = at - V->buf_start, coff = V->cursor - V->buf_start;
	bool ro = V->ro_file;
	long long n = vi_load(arg, at, size);
	bool opened_ro = V->ro_file;
	V->ro_file = ro;
	if (n <= 0 && ended)
		vi_delete_range(V->buf_start + off - 1, V->buf_start + off - 1);
	if (n < 0)
		return;
	at = V->buf_start + off;
	vi_msg("\"%s\"%s %dL, %dC", arg, V->ro_option || opened_ro ? " [Read only]" : "", lines_in(at, n), (int)n);
	if (n > 0) {
		V->cursor = V->buf_start + coff;
		if (coff >= off)
			V->cursor += n;
		vi_changed();
	}
}

static void write_file(char *word, char *arg, bool forced, char *q, char *r)
{
	const char *name = *arg ? arg : V->file_name;
	if ((V->ro_option || V->ro_file) && !forced) {
		vi_msg_error("\"%s\" File is read only", name ? name : "");
		return;
	}
	long long len = r - q + 1;
	long long n = vi_save(name, q, r);
	if (n == -1) {
		vi_msg_error("Write error: %s", strerror(errno));
		return;
	}
	if (n < 0)
		return;
	vi_msg("\"%s\" %dL, %dC", name, vi_lines_between(q, r), (int)n);
	bool whole = q == V->buf_start && r == V->buf_end - 1;
	// another name keeps the current file's changes pending
	if (whole && n == len && V->file_name && strcmp(name, V->file_name) == 0) {
		V->modified = false;
		V->total_valid = false;
	}
	int second = tolower((unsigned char)word[1]);
	if ((strcasecmp(word, "x") == 0 || second == 'q' || second == 'n') && n == len)
		V->edit_active = 0;
}

static void run(char *line)
{
	char *p = skip_blanks(line);
	int a1 = -1, a2 = -1;
	if (*p == '%') {
		a1 = 1;
		a2 = vi_count_lines();
		p++;
	} else {
		p = skip_blanks(get_address(p, &a1));
		if (*p == ',') {
			p = skip_blanks(p + 1);
			p = get_address(p, &a2);
		}
	}
	p = skip_blanks(p);

	char *text = p; // the command as typed, for ! and s
	char word[64];
	size_t wn = 0;
	while (*p && !vi_is_blank(*p)) {
		if (wn < sizeof word - 1)
			word[wn++] = *p;
		p++;
	}
	word[wn] = '\0';
	char *arg = skip_blanks(p);
	bool forced = false;
	if (wn > 1 && word[wn - 1] == '!') {
		word[--wn] = '\0';
		forced = true;
	}

	// The range: the whole buffer unless addressed.
	char *q = V->buf_start, *r = V->buf_end - 1;
	if (a1 >= 0) {
		q = vi_line_addr(a1);
		r = vi_eol(q);
	}
	if (a2 >= 0)
		r = vi_eol(vi_line_addr(a2));
	if (q > r) {
		char *t = vi_line_start(r);
		r = vi_eol(q);
		q = t;
	}
	// the line commands work on the cursor's line without an address
	char *lq = q, *lr = r;
	if (a1 < 0) {
		lq = vi_line_start(V->cursor);
		lr = vi_eol(V->cursor);
	}

	if (!wn) {
		if (a1 >= 0) {
			V->cursor = vi_line_addr(a1);
			vi_cur_skip_blanks();
		}
	} else if (word[0] == '!') {
		vi_alarm(false);
		to_bottom_cooked();
		if (system(text + 1) < 0) { /* the shell's own messages say why */ }
		vi_raw_mode();
		vi_wait_return();
		vi_alarm(true);
	} else if (strcmp(word, "=") == 0) {
		vi_msg("%d", a1 >= 0 ? a1 : vi_lines_between(V->buf_start, V->cursor));
	} else if (prefix_of(word, "delete")) {
		V->cursor = vi_take_range(lq, lr, true, true);
		vi_cur_skip_blanks();
	} else if (prefix_of(word, "edit")) {
		edit_file(arg, forced);
	} else if (prefix_of(word, "file")) {
		if (a1 >= 0 || a2 >= 0) {
			const char *t = "No address allowed on this command";
			vi_unknown_cmd(t, strlen(t));
		} else if (*arg) {
			free(V->file_name);
			V->file_name = xstrdup(arg);
		} else {
			vi_force_status();
		}
	} else if (prefix_of(word, "features")) {
		to_bottom_cooked();
		vi_print_features();
		fflush(stdout);
		vi_raw_mode();
		vi_wait_return();
	} else if (prefix_of(word, "list")) {
		vi_goto_rc(V->scr_rows - 1, 0, false);
		vi_erase_eol();
		vi_out("\r\n");
		for (char *c = lq; c <= lr && c < V->buf_end; c++) {
			unsigned char ch = *c;
			if (ch == 0x9B)
				vi_out("\33[7m.\33[0m");
			else if (ch == '\n')
				vi_out("$\r\n");
			else if (ch < ' ' || ch == 127)
				printf("^%c", ch == 127 ? '?' : ch + 64);
			else
				putchar(ch);
		}
		vi_wait_return();
	} else if (prefix_of(word, "quit") || prefix_of(word, "next")) {
		bool quit = word[0] == 'q';
		int more = V->argc - optind - 1;
		if (forced) {
			if (quit)
				optind = V->argc;
			V->edit_active = 0;
		} else if (V->modified) {
			vi_msg_error("No write since last change (:%s! overrides)", quit ? "quit" : "next");
		} else if (quit) {
			if (more > 0)
				vi_msg_error("%d more file to edit", more);
			else
				V->edit_active = 0;
		} else if (more <= 0) {
			vi_msg_error("No more files to edit");
		} else {
			V->edit_active = 0;
		}
	} else if (prefix_of(word, "read")) {
		read_file(arg, a1);
	} else if (prefix_of(word, "rewind")) {
		if (V->modified && !forced) {
			vi_msg_error("No write since last change (:rewind! overrides)");
		} else {
			V->edit_active = 0;
			optind = V->first_file - 1;
		}
	} else if (prefix_of(word, "set")) {
		set_options(arg);
	} else if (tolower((unsigned char)word[0]) == 's') {
		substitute(text, a1, a2);
	} else if (prefix_of(word, "version")) {
		vi_msg("%s", TC_VERSION " " TC_BUILD_STAMP);
	} else if (prefix_of(word, "write") || strcasecmp(word, "wq") == 0 || strcasecmp(word, "wn") == 0 ||
		   strcasecmp(word, "x") == 0) {
		write_file(word, arg, forced, q, r);
	} else if (prefix_of(word, "yank")) {
		vi_copy_to_reg(lq, lr, V->cur_reg);
		vi_msg("Yank %d lines (%d chars) into [%c]", vi_lines_between(lq, lr),
		       (int)V->reg_len[V->cur_reg], vi_reg_name());
	} else {
		vi_msg_error("'%s' is not implemented", word);
	}
}

void vi_ex_line(char *line)
{
	if (*line == ':')
		line++;
	run(line);
	if (V->buf_end == V->buf_start) {
		vi_insert_byte(V->buf_start, '\n');
		V->cursor = V->buf_start;
	}
	V->cursor = vi_clamp(V->cursor);
}
