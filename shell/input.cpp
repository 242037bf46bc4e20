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
const char *prompt_text = "";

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

// Reads one line typed at the prompt: through the line editor when
// standard input is a terminal, else with a plain read (a pipe or file
// given to "sh -i"). Returns the length, 0 at end of input, -1 on a
// failed read, or -2 for the interrupt key (the line is started again).
int shell_read_line(const char *prompt, char *buf, int size)
{
	if (isatty(0)) {
		if (!line_state)
			line_state = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_USER_COMPLETION
						      | LI_PATH_LOOKUP);
		line_state->command_path = var_value("PATH");
		int n = read_line_input(prompt ? prompt : "", buf, size, line_state);
		if (n == 0)
			return -2; // the editor has moved to a new line already
		if (n < 0 && errno == 0)
			return 0; // Ctrl-D on an empty line
		return n;
	}
	if (prompt && *prompt)
		full_write(2, prompt, strlen(prompt));
	for (;;) {
		ssize_t n = read(0, buf, (size_t)size - 1);
		if (n < 0 && errno == EINTR) {
			if (pending_signal == SIGINT && !trap_text[SIGINT]) {
				full_write(2, "\n", 1);
				return -2; // the interrupt key: start the line again
			}
			continue;
		}
		return (int)n;
	}
}

static int read_chunk()
{
	InputSource *in = cur_input;
	int n;
again:
	if (!iflag || in->fd != 0) {
		do
			n = (int)read(in->fd, in->buf, CHUNK);
		while (n < 0 && errno == EINTR);
	} else {
		n = shell_read_line(prompt_text, in->buf, CHUNK + 1);
		if (n == -2) {
			if (!trap_text[SIGINT])
				goto again;
			in->buf[0] = '\n';
			n = 1;
			raise(SIGINT);
		}
	}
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
			extern int check_flags;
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

int refill_input()
{
	InputSource *in = cur_input;
	while (in->strpush) {
		if (in->nleft == -1 && in->strpush->ap) {
			const char *v = in->strpush->ap->val;
			size_t len = strlen(v);
			if (len && v[len - 1] != ' ' && v[len - 1] != '\t') {
				// The next read finds -2 and pops the text.
				return CHAR_END_OF_ALIAS;
			}
		}
		pop_pushed_text();
		if (--in->nleft >= 0)
			return (signed char)*in->nextc++;
	}
	if (in->nleft == EOF_NLEFT || !in->buf)
		return CHAR_EOF;
	fflush(stdout);
	fflush(stderr);

	char *p;
	if (in->lleft <= 0) {
		int n = read_chunk();
		if (n <= 0) {
			in->nleft = in->lleft = EOF_NLEFT;
			return CHAR_EOF;
		}
		in->nextc = in->buf;
		in->lleft = n;
	}
	// Hand out one line; NUL bytes are dropped on the way.
	p = in->nextc;
	char *q = p;
	int left = in->lleft;
	for (;;) {
		if (left <= 0)
			break;
		left--;
		char c = *p++;
		if (c == '\0')
			continue;
		*q++ = c;
		if (c == '\n')
			break;
	}
	in->nleft = (int)(q - in->nextc);
	in->lleft = left;
	if (q != p) {
		// Close the gap the dropped bytes left.
		memmove(q, p, (size_t)left);
		in->lleft = left;
	}
	if (in->nleft == 0)
		return refill_input();
	if (option_flags[OPT_verbose])
		full_write(2, in->nextc, (size_t)in->nleft);
	in->nleft--;
	return (signed char)*in->nextc++;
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
// of input stays end of input.
void discard_typed_rest()
{
	if (base_source.nleft > 0) {
		base_source.nextc += base_source.nleft;
		base_source.nleft = 0;
	}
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
