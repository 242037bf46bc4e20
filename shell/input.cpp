// The input stack: the parser reads characters from the top source, which
// is standard input at the bottom, then pushed scripts, strings (eval, -c,
// traps) and alias texts. Input is handed out a line at a time so that
// -v can echo it and an interactive read never runs ahead of the prompt.
#include "shell.h"
#include <fcntl.h>

namespace {

constexpr int EOF_NLEFT = -99;
constexpr int CHUNK = 4095;

InputSource base_source;

}

InputSource *cur_input = &base_source;
// The text handed out last from standard input ended without a newline:
// its line goes on in what follows. And the rest of a dropped line is
// still to be read (see discard_typed_rest).
static int line_open, drop_line_rest;
const char *prompt_text = "";
int prompt_line_kind;

static void init_base()
{
	if (!base_source.buf && base_source.fd == 0 && !base_source.nextc) {
		base_source.buf = tc_common_bufsiz1;
		base_source.nextc = tc_common_bufsiz1;
		base_source.linno = 1;
	}
}

int input_is_stdin()
{
	return cur_input == &base_source && base_source.fd == 0;
}

// The editing state lives for the whole shell so that the history does.
static line_input_t *line_state;

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// The last word of text[0..n) (blanks and operators end words), into *w.
static size_t last_word(const char *text, size_t n, const char **w)
{
	while (n && is_blank(text[n - 1]))
		n--;
	size_t s = n;
	while (s && !is_blank(text[s - 1]) && !strchr(";&|()<>", text[s - 1]))
		s--;
	*w = text + s;
	return n - s;
}

static bool word_is(const char *w, size_t n, const char *name)
{
	return n == strlen(name) && memcmp(w, name, n) == 0;
}

// A reserved word after which a command goes on (the word w of text,
// wl bytes), where a command starts: at the start, after an operator, or
// after another such word there.
static bool wants_more(const char *text, const char *w, size_t wl)
{
	static const char *const reserved[] = {"do", "then", "else", "elif", "if", "while", "until", "!", "{"};
	for (;;) {
		bool is_reserved = false;
		for (const char *r : reserved)
			is_reserved |= word_is(w, wl, r);
		if (!is_reserved)
			return false;
		size_t b = w - text;
		while (b && is_blank(text[b - 1]))
			b--;
		if (!b || strchr(";&|()", text[b - 1]))
			return true;
		wl = last_word(text, b, &w);
	}
}

// What goes between the lines of a command of several lines, so that its
// history entry runs as the lines did: "; " where the line break ended a
// command, a blank after an operator or a reserved word that wants more,
// as bash joins them. Where either could change what runs the line break
// itself is kept: in a quoted word, a here-document (and the line after
// it), after a backslash, a comment, or a ')' that may close a case
// pattern as well as a subshell. kind is the new line's (prompt_line_kind),
// last_kind the line's before it; the test is on the entry's last line.
static const char *history_separator(const char *entry, int kind, int last_kind)
{
	if (kind != 1 || last_kind == 3)
		return "\n";
	const char *nl = strrchr(entry, '\n');
	const char *last = nl ? nl + 1 : entry;
	for (const char *p = last; *p; p++)
		if (*p == '#' && (p == last || is_blank(p[-1])))
			return "\n";
	size_t n = strlen(last);
	while (n && is_blank(last[n - 1]))
		n--;
	if (!n)
		return " ";
	char c = last[n - 1];
	if (c == ')')
		return n >= 2 && last[n - 2] == '(' ? " " : "\n";
	if (strchr(";&|(", c))
		return " ";
	const char *w;
	size_t wl = last_word(last, n, &w);
	const char *w2;
	size_t wl2 = last_word(last, w - last, &w2);
	if (word_is(w, wl, "in")) {
		// case WORD in, for NAME in
		const char *w3;
		size_t wl3 = last_word(last, w2 - last, &w3);
		return wl2 && (word_is(w3, wl3, "case") || word_is(w3, wl3, "for")) ? " " : "; ";
	}
	return wants_more(last, w, wl) ? " " : "; ";
}

// Standard input was read last through the line editor: what it gave is
// one typed text, which an error drops whole.
static bool read_from_editor;

// Reads one line typed at the prompt: through the line editor when
// standard input is a terminal, else with a plain read (a pipe or file
// given to "sh -i"). Returns the length, 0 at end of input, -1 on a
// failed read, or -2 for the interrupt key typed in the editor.
int shell_read_line(const char *prompt, char *buf, int size)
{
	read_from_editor = false;
	if (isatty(0)) {
		if (!line_state)
			line_state = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_USER_COMPLETION
						      | LI_PATH_LOOKUP);
		line_state->command_path = var_value("PATH");
		line_state->list_variables = completion_vars;
		// The lines of one command are kept as one history entry.
		static int last_kind;
		line_state->history_join = nullptr;
		if (prompt_line_kind != 0 && line_state->history_count > 0)
			line_state->history_join = history_separator(
				line_state->history_lines[line_state->history_count - 1], prompt_line_kind, last_kind);
		last_kind = prompt_line_kind;
		read_from_editor = true;
		int n = read_line_input(prompt ? prompt : "", buf, size, line_state);
		if (n == 0)
			return -2; // the editor has moved to a new line already
		if (n < 0 && errno == 0)
			return 0; // Ctrl-D on an empty line
		return n;
	}
	if (prompt && *prompt)
		full_write(2, prompt, strlen(prompt));
	return (int)read(0, buf, (size_t)size - 1);
}

// Set when the interrupt key ended a line in the editor, which has shown
// the new line already: the top-level loop then prints no second one.
int interrupt_line_ended;

// Called with interrupts held, so that a signal never jumps out of the
// line editor (leaving the terminal raw) or out of the C library. A
// caught signal ends a blocking read with EINTR instead, and a held
// interrupt then acts: the top-level loop drops the unfinished command.
static int read_chunk()
{
	InputSource *in = cur_input;
	int n;
again:
	if (interrupt_pending && suppress_count == 1) {
		release_interrupts();
		hold_interrupts();
	}
	if (!iflag || in->fd != 0) {
		n = (int)read(in->fd, in->buf, CHUNK);
	} else {
		n = shell_read_line(prompt_text, in->buf, CHUNK + 1);
		if (n == -2) {
			if (!trap_text[SIGINT]) {
				// The whole unfinished command goes, also at the
				// continuation prompt, as for the signal.
				interrupt_line_ended = 1;
				throw_exception(EXC_INTERRUPT);
			}
			in->buf[0] = '\n';
			n = 1;
			raise(SIGINT);
		}
	}
	if (n < 0 && errno == EINTR)
		goto again;
	if (n < 0 && errno == EAGAIN && in->fd == 0) {
		int fl = fcntl(0, F_GETFL);
		if (fl >= 0 && (fl & O_NONBLOCK)) {
			fcntl(0, F_SETFL, fl & ~O_NONBLOCK);
			full_write(2, "sh: turning off NDELAY mode\n", 28);
			goto again;
		}
	}
	return n;
}

static void pop_pushed_text()
{
	InputSource *in = cur_input;
	PushedText *sp = in->strpush;
	hold_interrupts();
	if (sp->ap) {
		size_t len = strlen(sp->ap->val);
		if (len && (sp->ap->val[len - 1] == ' ' || sp->ap->val[len - 1] == '\t')) {
			check_flags |= 1; // the next word may be an alias too
		}
		sp->ap->flags &= ~ALIAS_BUSY;
		if (sp->ap->flags & ALIAS_REMOVED)
			release_alias(sp->ap);
	}
	in->nextc = sp->saved_next;
	in->nleft = sp->saved_left;
	in->strpush = sp->prev;
	if (sp != &in->basestrpush)
		free(sp);
	release_interrupts();
}

// The counts and the buffer change with interrupts held: an interrupt in
// the middle would leave a line half handed out.
int refill_input()
{
	InputSource *in = cur_input;
	int c;
	hold_interrupts();
	for (;;) {
		if (in->strpush) {
			if (in->nleft == -1 && in->strpush->ap) {
				const char *v = in->strpush->ap->val;
				size_t len = strlen(v);
				if (len && v[len - 1] != ' ' && v[len - 1] != '\t') {
					// The next read finds -2 and pops the text.
					c = CHAR_END_OF_ALIAS;
					break;
				}
			}
			pop_pushed_text();
			if (--in->nleft >= 0) {
				c = (signed char)*in->nextc++;
				break;
			}
			continue;
		}
		if (in->nleft == EOF_NLEFT || !in->buf) {
			c = CHAR_EOF;
			break;
		}
		flush_all();
		if (in->lleft <= 0) {
			int n = read_chunk();
			if (n <= 0) {
				in->nleft = in->lleft = EOF_NLEFT;
				line_open = drop_line_rest = 0;
				c = CHAR_EOF;
				break;
			}
			in->nextc = in->buf;
			in->lleft = n;
			if (drop_line_rest && in == &base_source) {
				char *nl = (char *)memchr(in->buf, '\n', (size_t)n);
				in->nextc = nl ? nl + 1 : in->buf + n;
				in->lleft = (int)(in->buf + n - in->nextc);
				drop_line_rest = !nl;
			}
			// An interrupt that came while the line editor read acts
			// now; the text read is kept for after it.
			if (interrupt_pending && suppress_count == 1) {
				release_interrupts();
				hold_interrupts();
			}
		}
		// Hand out one line; NUL bytes are dropped on the way.
		char *p = in->nextc;
		char *q = p;
		int left = in->lleft;
		while (left > 0) {
			left--;
			char ch = *p++;
			if (ch == '\0')
				continue;
			*q++ = ch;
			if (ch == '\n')
				break;
		}
		if (q != p)
			memmove(q, p, (size_t)left); // close the gap the dropped bytes left
		in->nleft = (int)(q - in->nextc);
		in->lleft = left;
		if (in->nleft == 0)
			continue;
		if (in == &base_source)
			line_open = q[-1] != '\n';
		if (option_flags[OPT_verbose])
			full_write(2, in->nextc, (size_t)in->nleft);
		in->nleft--;
		c = (signed char)*in->nextc++;
		break;
	}
	release_interrupts();
	return c;
}

int next_char_skip_alias_end()
{
	int c;
	do
		c = next_char();
	while (c == CHAR_END_OF_ALIAS);
	return c;
}

void push_alias_text(char *text, alias *ap)
{
	InputSource *in = cur_input;
	hold_interrupts();
	PushedText *sp;
	if (!in->strpush)
		sp = &in->basestrpush;
	else
		sp = (PushedText *)sh_malloc(sizeof(PushedText));
	sp->prev = in->strpush;
	sp->saved_next = in->nextc;
	sp->saved_left = in->nleft;
	sp->ap = ap;
	sp->text = text;
	if (ap)
		ap->flags |= ALIAS_BUSY;
	in->strpush = sp;
	in->nextc = text;
	in->nleft = (int)strlen(text);
	release_interrupts();
}

static InputSource *push_source()
{
	hold_interrupts();
	InputSource *in = (InputSource *)sh_malloc(sizeof(InputSource));
	memset(in, 0, sizeof *in);
	in->prev = cur_input;
	in->fd = -1;
	in->linno = 1;
	cur_input = in;
	release_interrupts();
	return in;
}

void push_input_string(const char *text)
{
	InputSource *in = push_source();
	in->nextc = (char *)text;
	in->nleft = (int)strlen(text);
	in->linno = in->prev->linno;
}

void pop_input()
{
	InputSource *in = cur_input;
	if (in == &base_source)
		return;
	hold_interrupts();
	if (in->fd >= 0)
		close(in->fd);
	if (in->buf)
		free(in->buf);
	while (in->strpush)
		pop_pushed_text();
	cur_input = in->prev;
	free(in);
	release_interrupts();
}

void pop_all_inputs()
{
	while (cur_input != &base_source)
		pop_input();
	while (base_source.strpush)
		pop_pushed_text();
}

// After an error at the prompt the rest of that line is dropped: the user
// saw the whole line fail. Lines after it (piped input) are kept, and end
// of input stays end of input. A line handed out in parts (longer than
// one read) goes on after what was handed out, in the buffer or in input
// still to come: that part goes too, never to be run as a command.
void discard_typed_rest()
{
	InputSource *in = &base_source;
	if (in->nleft > 0) {
		in->nextc += in->nleft;
		in->nleft = 0;
	}
	if (read_from_editor && in->lleft > 0 && in->nextc != in->buf) {
		// a command of several lines from the history: all of it (an
		// interrupt while the editor read keeps what it read, untouched)
		in->nextc += in->lleft;
		in->lleft = 0;
		line_open = drop_line_rest = 0;
		return;
	}
	if (!line_open || in->lleft < 0)
		return;
	line_open = 0;
	char *nl = in->lleft ? (char *)memchr(in->nextc, '\n', (size_t)in->lleft) : nullptr;
	char *end = nl ? nl + 1 : in->nextc + in->lleft;
	in->lleft -= (int)(end - in->nextc);
	in->nextc = end;
	drop_line_rest = !nl;
}

void drop_script_input()
{
	pop_all_inputs();
	if (base_source.fd > 0) {
		close(base_source.fd);
		base_source.fd = 0;
		base_source.buf = tc_common_bufsiz1;
		base_source.nleft = base_source.lleft = 0;
	}
}

void use_input_fd(int fd, int push)
{
	init_base();
	InputSource *in;
	if (push) {
		in = push_source();
	} else {
		in = cur_input;
		if (in->fd > 0)
			close(in->fd);
	}
	in->fd = fd;
	if (!in->buf)
		in->buf = (char *)sh_malloc(CHUNK + 2);
	in->nleft = in->lleft = 0;
	in->linno = 1;
}

int open_input_file(const char *path, int flags)
{
	init_base();
	hold_interrupts();
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		release_interrupts();
		if (flags & OPEN_MISSING_OK)
			return -1;
		sh_error("can't open %s", path);
	}
	if (fd < 10) {
		int fd2 = fcntl(fd, F_DUPFD_CLOEXEC, 10);
		close(fd);
		if (fd2 < 0) {
			release_interrupts();
			sh_error("out of file descriptors");
		}
		fd = fd2;
	}
	use_input_fd(fd, flags & OPEN_PUSH);
	release_interrupts();
	return fd;
}

void init_input()
{
	init_base();
}
