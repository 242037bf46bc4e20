// vi: the colon commands — addresses and ranges, files, the file list,
// options, substitution, writing.
#include "vi.h"
#include "version.h"
#include <ctype.h>
#include <regex.h>

static char *skip_blanks(char *p)
{
	while (vi_is_blank(*p))
		p++;
	return p;
}

// The line of the first match of the pattern after the cursor's line
// (forward) or before it, around the buffer's end; -1 when none.
static int search_line(char *pat, bool forward)
{
	if (!*pat) {
		if (!V->search_pattern)
			return -1;
		pat = V->search_pattern + 1;
	}
	char *ls = vi_line_start(V->cursor);
	char *q = nullptr;
	if (forward) {
		char *next = vi_eol(ls) + 1;
		if (next < V->buf_end)
			q = vi_find_text(next, pat, 1, true);
		if (!q)
			q = vi_find_text(V->buf_start, pat, 1, true);
	} else {
		if (ls > V->buf_start)
			q = vi_find_text(ls - 1, pat, 0, true);
		if (!q)
			q = vi_find_text(V->buf_end - 1, pat, 0, true);
	}
	return q ? vi_line_number(q) : -1;
}

// One address: ".", "$", "'x", "/re/", "?re?", a number, or none of these
// (the current line when an offset follows), then any "+N" and "-N".
// *addr is -1 when there is no address, -2 when it names no line.
static char *get_address(char *p, int *addr)
{
	*addr = -1;
	if (*p == '.') {
		*addr = vi_line_number(V->cursor);
		p++;
	} else if (*p == '\'') {
		int c = tolower((unsigned char)p[1]);
		*addr = -2;
		if (c >= 'a' && c <= 'z') {
			char *m = V->mark[c - 'a'];
			if (m && m >= V->buf_start && m < V->buf_end)
				*addr = vi_line_number(m);
			p += 2;
		} else if (p[1]) {
			p++;
		}
	} else if (*p == '/' || *p == '?') {
		int delim = *p;
		char *end = p + 1;
		while (*end && *end != delim) {
			if (*end == '\\' && end[1])
				end++;
			end++;
		}
		bool closed = *end;
		*end = '\0';
		*addr = search_line(p + 1, delim == '/');
		if (*addr < 0)
			*addr = -2;
		p = closed ? end + 1 : end;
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
	while (*p == '+' || *p == '-') {
		int sign = *p++ == '+' ? 1 : -1;
		long n = isdigit((unsigned char)*p) ? 0 : 1;
		while (isdigit((unsigned char)*p)) {
			if (n < 99999999)
				n = n * 10 + (*p - '0');
			p++;
		}
		if (*addr == -1)
			*addr = vi_line_number(V->cursor);
		if (*addr >= 0)
			*addr = (int)(*addr + sign * n);
		if (*addr < 0)
			*addr = -2;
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

// The replacement for one match: & is the match, \1 to \9 its groups,
// a backslash takes the next character as it is.
static void append(char *&out, size_t &n, size_t &cap, const char *t, size_t k)
{
	if (n + k + 1 > cap) {
		cap = (n + k + 1) * 2;
		out = (char *)xrealloc(out, cap);
	}
	memcpy(out + n, t, k);
	n += k;
}

static void expand(const char *repl, const char *line, const regmatch_t *m, char *&out, size_t &n, size_t &cap)
{
	auto add = [&](const char *t, size_t k) { append(out, n, cap, t, k); };
	for (size_t i = 0, rn = strlen(repl); i < rn; i++) {
		char c = repl[i];
		int group = -1;
		if (c == '&')
			group = 0;
		else if (c == '\\' && i + 1 < rn) {
			c = repl[++i];
			if (c >= '0' && c <= '9')
				group = c - '0';
		}
		if (group < 0)
			add(&c, 1);
		else if (m[group].rm_so >= 0)
			add(line + m[group].rm_so, m[group].rm_eo - m[group].rm_so);
	}
}

// The pattern of :s and :g: up to the unescaped delimiter, which becomes
// a NUL; returns what follows, or null without the delimiter.
static char *pattern_end(char *p, int delim)
{
	for (; *p && *p != delim; p++)
		if (*p == '\\' && p[1])
			p++;
	if (!*p)
		return nullptr;
	*p = '\0';
	return p + 1;
}

// The pattern also becomes the one n and N look for, as after a /.
static regex_t *compile(const char *pat, regex_t *re)
{
	if (!V->search_pattern || strcmp(V->search_pattern + 1, pat) != 0) {
		size_t n = strlen(pat);
		char *s = (char *)xmalloc(n + 2);
		s[0] = '/';
		memcpy(s + 1, pat, n + 1);
		free(V->search_pattern);
		V->search_pattern = s;
		pat = s + 1;
	}
	int flags = V->options & VI_IGNORECASE ? REG_ICASE : 0;
	if (regcomp(re, pat, flags) != 0) {
		vi_msg_error("Bad regular expression");
		return nullptr;
	}
	return re;
}

// Each line of the range is rebuilt with its matches replaced, and goes in
// for the old one only when it changed.
static void substitute(char *text, int a1, int a2)
{
	int delim = text[1];
	char *pat = delim ? text + 2 : nullptr;
	char *d1 = pat ? pattern_end(pat, delim) : nullptr;
	char *d2 = d1 ? pattern_end(d1, delim) : nullptr;
	if (!d2) {
		vi_msg(":s expression missing delimiters");
		return;
	}
	const char *repl = d1;
	bool global = *d2 == 'g';
	if (!*pat) {
		if (!V->search_pattern) {
			vi_msg_error("No previous regular expression");
			return;
		}
		pat = V->search_pattern + 1;
	}
	regex_t re;
	if (!compile(pat, &re))
		return;
	int first = a1 >= 0 ? a1 : vi_line_number(V->cursor);
	int last = a2 >= 0 ? a2 : first;
	if (first < 1)
		first = 1;
	int total = vi_count_lines();
	long changed_line = -1;
	char *out = nullptr;
	size_t cap = 0;
	char *ls = vi_line_addr(first);
	for (int ln = first; ln <= last && ln <= total; ln++) {
		char *le = vi_eol(ls);
		if (*le != '\n')
			le++;
		size_t len = le - ls, n = 0;
		char *line = (char *)xmalloc(len + 1);
		memcpy(line, ls, len);
		line[len] = '\0';
		size_t at = 0;
		bool any = false;
		regmatch_t m[10];
		while (at <= len && regexec(&re, line + at, 10, m, at ? REG_NOTBOL : 0) == 0) {
			for (regmatch_t &g : m)
				if (g.rm_so >= 0) {
					g.rm_so += at;
					g.rm_eo += at;
				}
			// the text before the match, then the replacement
			append(out, n, cap, line + at, m[0].rm_so - at);
			expand(repl, line, m, out, n, cap);
			any = true;
			size_t next = m[0].rm_eo;
			if (m[0].rm_eo == m[0].rm_so) { // empty: the next character stays
				if (next < len)
					append(out, n, cap, line + next, 1);
				next++;
			}
			at = next;
			if (!global || at > len || !line[at])
				break;
		}
		if (any) {
			if (at < len)
				append(out, n, cap, line + at, len - at);
			size_t off = ls - V->buf_start;
			// the new line goes in first: without room, the old one stays
			if (!vi_insert_text(ls, out ? out : "", n)) {
				free(line);
				break;
			}
			ls = V->buf_start + off;
			if (len)
				vi_delete_range(ls + n, ls + n + len - 1);
			vi_msg("Put %d lines (%d chars) from [%c]", 0, (int)n, vi_reg_name());
			changed_line = off;
			ls = V->buf_start + off;
			le = ls + n;
			total = vi_count_lines();
		}
		free(line);
		if (le >= V->buf_end || *le != '\n' || le + 1 >= V->buf_end)
			break;
		ls = le + 1;
	}
	free(out);
	regfree(&re);
	if (changed_line >= 0) {
		V->cursor = V->buf_start + changed_line;
		vi_cur_skip_blanks();
	}
}

static void run(char *line);

// :g/re/cmd and :v/re/cmd: the command runs on each line that matches
// (:v: does not), as the lines were before the first ran; lines that the
// command adds or removes shift the rest.
static void global(char *text, int a1, int a2, bool invert)
{
	char *p = text;
	while (*p && !vi_is_blank(*p) && *p != '/' && isalpha((unsigned char)*p))
		p++;
	if (*p == '!') {
		invert = !invert;
		p++;
	}
	int delim = *p;
	if (!delim || isalnum(delim) || delim == '\\') {
		vi_msg_error("Regular expression delimiter missing");
		return;
	}
	char *pat = p + 1;
	char *cmd = pattern_end(pat, delim);
	if (!cmd)
		cmd = pat + strlen(pat);
	if (!*pat) {
		if (!V->search_pattern) {
			vi_msg_error("No previous regular expression");
			return;
		}
		pat = V->search_pattern + 1;
	}
	regex_t re;
	if (!compile(pat, &re))
		return;
	int first = a1 >= 0 ? a1 : 1;
	int last = a2 >= 0 ? a2 : a1 >= 0 ? a1 : vi_count_lines();
	int total = vi_count_lines();
	if (last > total)
		last = total;
	int *hits = (int *)xmalloc(sizeof(int) * (last >= first ? last - first + 1 : 1));
	int nhits = 0;
	char *ls = vi_line_addr(first);
	for (int ln = first; ln <= last; ln++) {
		char *le = vi_eol(ls);
		size_t len = (*le == '\n' ? le : le + 1) - ls;
		char *copy = (char *)xmalloc(len + 1);
		memcpy(copy, ls, len);
		copy[len] = '\0';
		if ((regexec(&re, copy, 0, nullptr, 0) == 0) != invert)
			hits[nhits++] = ln;
		free(copy);
		ls = le + 1;
	}
	regfree(&re);
	char *command = xstrdup(cmd);
	int shift = 0;
	for (int i = 0; i < nhits; i++) {
		int ln = hits[i] + shift, before = vi_count_lines();
		if (ln < 1 || ln > before)
			continue;
		V->cursor = vi_line_addr(ln);
		char *c = xstrdup(command);
		run(c);
		free(c);
		if (V->buf_end == V->buf_start) {
			vi_insert_byte(V->buf_start, '\n');
			V->cursor = V->buf_start;
		}
		shift += vi_count_lines() - before;
		if (!V->edit_active)
			break;
	}
	free(command);
	free(hits);
	V->cursor = vi_clamp(V->cursor);
	vi_cur_skip_blanks();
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
	vi_undo_clear();
	vi_undo_saved();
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
		vi_undo_saved();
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
	if (a1 == -2 || a2 == -2) {
		vi_msg_error("Invalid address");
		return;
	}

	char *text = p; // the command as typed, for !, s, g and v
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

	bool is_global = false, invert = false;
	if ((*text == 'g' || *text == 'v') && text[1] && !isalnum((unsigned char)text[1]) && !vi_is_blank(text[1]))
		is_global = true, invert = *text == 'v';
	else if (strncmp(text, "global", 6) == 0 && text[6] && !isalnum((unsigned char)text[6]))
		is_global = true;
	else if (strncmp(text, "vglobal", 7) == 0 && text[7] && !isalnum((unsigned char)text[7]))
		is_global = true, invert = true;

	if (is_global) {
		if (V->in_global)
			vi_msg_error("Cannot do :global recursively");
		else {
			V->in_global = true;
			global(text, a1, a2, invert);
			V->in_global = false;
		}
	} else if (!wn) {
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
