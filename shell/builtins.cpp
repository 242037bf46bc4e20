// The built-in table and the built-ins that scripts need to run at all:
// ., :, true, false, echo, printf, test, eval, exec, exit, return, break,
// continue, cd, pwd, command, read and type.
#include "shell.h"
#include <sys/select.h>
#include <termios.h>

// Heap string with the logical path of the working directory, or getcwd's answer after cd -P and
// where no logical path could be made. change_dir frees and replaces it, so no pointer into it may
// be kept across a cd.
char *current_dir;
// Cache for pwd -P: null until it is first asked for, then kept until change_dir drops it, because
// it would name the directory just left.
static char *physical_dir;

// ---------------------------------------------------------------------------
// Small ones

static int true_builtin(int argc, char **argv) { return 0; }
static int false_builtin(int argc, char **argv) { return 1; }
// Stands in for a command that has assignments or redirections but no name. eval_command zeroes
// back_status before it expands anything, so the result is 0 unless the expansion left another
// status there.
static int nameless_builtin_fn(int argc, char **argv) { return back_status; }

static int echo_builtin(int argc, char **argv)
{
	return tc_echo(argv) ? 1 : 0;
}

static int printf_builtin(int argc, char **argv)
{
	return tc_printf(argv);
}

static int test_builtin(int argc, char **argv)
{
	return tc_test(argc, argv);
}

static int eval_builtin(int argc, char **argv)
{
	if (argc > 1) {
		char **ap = argv + 1;
		char *p = string_start();
		for (;;) {
			p = stack_put_string(*ap, p);
			if (!*++ap)
				break;
			p = st_putc(' ', p);
		}
		p = st_putc('\0', p);
		char *text = commit_stack_string(p);
		run_string(text, ~SKIP_EVAL);
	}
	return last_status;
}

// Not static because eval_command recognises exec by comparing this function's address. A bare
// exec does nothing here and returns 0; its effect comes from eval_command, which then leaves the
// redirections in place.
int exec_builtin(int argc, char **argv)
{
	if (argc > 1) {
		iflag = 0;
		mflag = 0;
		apply_option_changes();
		const char *path = var_text_value(path_var);
		exec_program(argv + 1, path, 0);
	}
	return 0;
}

static int exit_builtin(int argc, char **argv)
{
	if (warn_stopped_jobs())
		return 0;
	if (argc > 1)
		last_status = parse_number(argv[1]);
	// The exit status travels in last_status, which is why it is set before the throw; run_builtin
	// passes EXC_EXIT on without touching it.
	throw_exception(EXC_EXIT);
}

static int return_builtin(int argc, char **argv)
{
	int status = argc > 1 ? parse_number(argv[1]) : last_status;
	// Nothing is unwound here: the evaluator sees skip_state and starts no further commands until
	// the function, or outside one the sourced file, ends. eval_function clears SKIP_FUNC
	// afterwards. The returned value becomes last_status through eval_command.
	skip_state = function_depth ? SKIP_FUNC : SKIP_FILE;
	return status;
}

static int break_builtin(int argc, char **argv)
{
	int n = argc > 1 ? parse_number(argv[1]) : 1;
	if (n <= 0)
		sh_error("Illegal number: %s", argv[1]);
	// Larger counts mean all the loops there are: break 5 inside two loops sets skip_levels to 2.
	// Outside any loop n becomes 0 and the command does nothing.
	if (n > loop_depth)
		n = loop_depth;
	if (n > 0) {
		skip_levels = n;
		skip_state = argv[0][0] == 'c' ? SKIP_CONTINUE : SKIP_BREAK;
	}
	return 0;
}

static int dot_builtin(int argc, char **argv)
{
	for (str_list *sp = builtin_env; sp; sp = sp->next)
		assign_var_text(sp->text, VAR_STATIC_RECORD);
	if (argc < 2)
		return 0;
	const char *name = argv[1];
	const char *file = name;
	if (!strchr(name, '/')) {
		const char *cursor = var_text_value(path_var);
		char *cand;
		file = nullptr;
		while ((cand = next_path_element(&cursor, name)) != nullptr) {
			struct stat st;
			if (stat(cand, &st) == 0 && S_ISREG(st.st_mode)) {
				file = cand;
				break;
			}
		}
		if (!file)
			sh_error("%s: not found", name);
	}
	// The file's arguments live in this command's frame: an error or an
	// interrupt that leaves the file, or fails to open it, must not leave
	// them behind as the positional parameters.
	open_input_file(file, OPEN_PUSH);
	shell_params saved = positional;
	// Only arguments after the file name replace the positional parameters. Without them the file
	// works on the caller's own, and changes it makes to them last.
	int replaced = argc > 2;
	const char *saved_name = running_name;
	jump_point jp;
	jump_point *saved_handler = current_handler;
	volatile int failed = 0;
	hold_interrupts();
	if (setjmp(jp.loc)) {
		failed = 1;
	} else {
		current_handler = &jp;
		if (replaced) {
			positional.malloced = 0;
			positional.nparam = argc - 2;
			positional.p = argv + 2;
			positional.optind = 1;
			positional.optoff = -1;
		}
		running_name = file;
		release_interrupts();
		read_eval_loop(0);
	}
	hold_interrupts();
	current_handler = saved_handler;
	running_name = saved_name;
	if (replaced) {
		release_positional(&positional);
		positional = saved;
	}
	release_interrupts();
	// Passed on only now: the outer handler must find the caller's parameters and name, not the
	// file's.
	if (failed)
		longjmp(current_handler->loc, 1);
	pop_input();
	return last_status;
}

// ---------------------------------------------------------------------------
// Directories

void init_current_dir()
{
	// PWD from the environment is used only if it is absolute and names the same inode on the same
	// device as ".". That keeps a path through symbolic links, which getcwd would resolve;
	// otherwise getcwd decides.
	const char *pwd = var_value("PWD");
	struct stat a, b;
	if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
	    a.st_ino == b.st_ino) {
		current_dir = sh_strdup(pwd);
	} else {
		char *cwd = getcwd(nullptr, 0);
		current_dir = cwd ? cwd : sh_strdup("");
	}
	assign_var("PWD", current_dir, VAR_EXPORT);
}

// The logical path of a change to target, or null when it cannot be made.
static char *logical_path(const char *target)
{
	char *p = string_start();
	if (target[0] != '/') {
		if (!current_dir || !*current_dir)
			return nullptr;
		p = stack_put_string(current_dir, p);
	} else {
		// Exactly two leading slashes are kept as a distinct root: //host/x stays //host/x, while
		// ///x becomes /x. The extra slash is written here, and rootlen keeps .. from removing it.
		if (target[1] == '/' && target[2] != '/')
			p = st_putc('/', p);
	}
	char *base = string_start();
	size_t rootlen = (target[0] == '/' && target[1] == '/' && target[2] != '/') ? 1 : 0;
	const char *s = target;
	while (*s) {
		while (*s == '/')
			s++;
		if (!*s)
			break;
		const char *e = strchrnul(s, '/');
		size_t n = (size_t)(e - s);
		if (n == 1 && s[0] == '.') {
			// nothing
		} else if (n == 2 && s[0] == '.' && s[1] == '.') {
			// The string may have moved while it grew, so base is read again. Stepping back is
			// purely textual: from /usr/lib, ../bin first cuts the text to /usr and then gives
			// /usr/bin, whatever lib links to. At the root .. changes nothing.
			base = string_start();
			char *q = p;
			while (q > base + rootlen && q[-1] != '/')
				q--;
			if (q > base + rootlen)
				q--;
			p = q;
		} else {
			p = st_putc('/', p);
			p = make_string_room(n + 1, p);
			memcpy(p, s, n);
			p += n;
		}
		s = e;
	}
	base = string_start();
	if (p == base + rootlen)
		p = st_putc('/', p);
	p = st_putc('\0', p);
	return commit_stack_string(p);
}

static int cd_options()
{
	int physical = 0;
	int c, last = 'L';
	while ((c = next_option("LP")) != 0) {
		// Starts as if -L had been given and flips at each change of letter, so the last option
		// wins: -P gives 1, -P -L gives 0, -L -P gives 1.
		if (c != last)
			physical = !physical;
		last = c;
	}
	return physical;
}

static int change_dir(const char *target, int physical)
{
	char *lpath = physical ? nullptr : logical_path(target);
	if (chdir(lpath ? lpath : target) < 0)
		return -1;
	hold_interrupts();
	const char *old = current_dir ? current_dir : "";
	// Has to come before the free, since old points into current_dir.
	assign_var("OLDPWD", old, VAR_EXPORT);
	free(current_dir);
	free(physical_dir);
	physical_dir = nullptr;
	if (lpath) {
		current_dir = sh_strdup(lpath);
	} else {
		char *cwd = getcwd(nullptr, 0);
		current_dir = cwd ? cwd : sh_strdup("");
	}
	assign_var("PWD", current_dir, VAR_EXPORT);
	release_interrupts();
	mark_hash_after_cd();
	return 0;
}

static int cd_builtin(int argc, char **argv)
{
	int physical = cd_options();
	const char *target = *arg_cursor;
	int print = 0;
	if (!target) {
		target = var_value_for_builtin("HOME");
	} else if (target[0] == '-' && target[1] == '\0') {
		target = var_value_for_builtin("OLDPWD");
		print = 1;
	}
	if (!target)
		target = "";
	const char *dir = target;
	if (target[0] == '/' || strcmp(target, ".") == 0 || strcmp(target, "..") == 0 ||
	    strncmp(target, "./", 2) == 0 || strncmp(target, "../", 3) == 0) {
		// used as it stands
	} else {
		if (!*target)
			target = ".";
		const char *cdpath = var_value_for_builtin("CDPATH");
		if (cdpath) {
			const char *cursor = cdpath;
			char *cand;
			dir = nullptr;
			while (cursor) {
				const char *elem = cursor;
				cand = next_path_element(&cursor, target);
				struct stat st;
				if (stat(cand, &st) == 0 && S_ISDIR(st.st_mode)) {
					dir = cand;
					// The new directory is printed only when a non-empty CDPATH element supplied
					// it. An empty element, where elem is at a colon or at the end, is the current
					// directory, which the user expects anyway.
					if (*elem && *elem != ':')
						print = 1;
					break;
				}
			}
			if (!dir)
				sh_error("can't cd to %s", target);
		} else {
			dir = target;
		}
	}
	if (change_dir(dir, physical) < 0)
		sh_error("can't cd to %s", target);
	if (print)
		out_fmt("%s\n", current_dir);
	return 0;
}

static int pwd_builtin(int argc, char **argv)
{
	int physical = cd_options();
	if (!physical) {
		out_fmt("%s\n", current_dir ? current_dir : "");
		return 0;
	}
	if (!physical_dir) {
		physical_dir = getcwd(nullptr, 0);
		if (!physical_dir)
			physical_dir = sh_strdup("");
	}
	out_fmt("%s\n", physical_dir);
	return 0;
}

// ---------------------------------------------------------------------------
// Describing commands (command -v, type)

static int describe_command(const char *name, int verbose)
{
	if (verbose)
		out_str(name);
	if (is_keyword(name)) {
		out_str(verbose ? " is a shell keyword\n" : "");
		if (!verbose)
			out_fmt("%s\n", name);
		return 0;
	}
	alias *ap = lookup_alias(name, 0);
	if (ap) {
		if (verbose) {
			out_fmt(" is an alias for %s\n", ap->val);
		} else {
			out_fmt("alias %s=", ap->name);
			write_quoted(ap->val);
			out_str("\n");
		}
		return 0;
	}
	cmd_entry e;
	lookup_command(name, &e, FIND_ABSOLUTE | FIND_NO_ENTER, var_text_value(path_var));
	// a name with a slash never goes through the table
	int tracked = lookup_from_table && !strchr(name, '/');
	switch (e.kind) {
	case CMD_PROGRAM: {
		const char *full = name;
		if (!strchr(name, '/')) {
			const char *cursor = var_text_value(path_var);
			char *cand = nullptr;
			// index counts PATH elements from 0, and next_path_element yields one candidate a
			// call, so index + 1 calls rebuild the full path: for index 2 the third element's
			// candidate is kept. A negative index makes no call and the name is shown as it is.
			for (int i = 0; i <= e.u.index; i++)
				cand = next_path_element(&cursor, name);
			if (cand)
				full = cand;
		}
		if (verbose)
			out_fmt(" is%s %s\n", tracked ? " a tracked alias for" : "", full);
		else
			out_fmt("%s\n", full);
		return 0;
	}
	case CMD_FUNCTION:
		if (verbose)
			out_str(" is a shell function\n");
		else
			out_fmt("%s\n", name);
		return 0;
	case CMD_BUILTIN:
		if (verbose)
			out_fmt(" is a %sshell builtin\n", (builtin_flags(e.u.cmd) & BUILTIN_SPECIAL) ? "special " : "");
		else
			out_fmt("%s\n", name);
		return 0;
	default:
		if (verbose)
			out_str(": not found\n");
		return 127;
	}
}

// eval_command strips "command" and its -p from the front of an ordinary call and runs the rest
// itself, knowing this function by its address. What gets here is a call with another option, or
// with no name after it.
int command_builtin(int argc, char **argv)
{
	int verbose = 0, describe = 0;
	int c;
	while ((c = next_option("pvV")) != 0) {
		if (c == 'v')
			describe = describe ? describe : 1;
		else if (c == 'V')
			describe = 2;
	}
	verbose = describe == 2;
	if (describe && *arg_cursor)
		return describe_command(*arg_cursor, verbose);
	return 0;
}

static int type_builtin(int argc, char **argv)
{
	char **ap = argv + 1;
	int verbose = 1;
	if (*ap && **ap == '-') {
		ap++;
		verbose = 0;
	}
	int status = 0;
	for (; *ap; ap++)
		status |= describe_command(*ap, verbose);
	return status;
}

// ---------------------------------------------------------------------------
// getopts

static int getopts_builtin(int argc, char **argv)
{
	if (argc < 3)
		sh_error("usage: getopts optstring var [arg]");
	const char *optstr = argv[1];
	const char *varname = argv[2];
	char **args = argc > 3 ? argv + 3 : positional.p;
	int nargs = 0;
	while (args[nargs])
		nargs++;
	if (positional.optind > nargs + 1) {
		positional.optind = 1;
		positional.optoff = -1;
	}
	int ind = positional.optind;
	int off = positional.optoff;
	if (ind < 1)
		return 1;
	char result = '?';
	const char *optarg_val = nullptr;
	int unset_optarg = 0;
	int status = 0;
	const char *p = nullptr;
	// off is a place inside args[ind - 2], since ind already points past the word being read. With
	// arguments -ab x the first call returns a and leaves ind 2 and off 2; the second finds b
	// there, returns it and sets off to -1; the third meets x and ends with status 1. The length
	// test covers a word that is shorter than last time.
	if (ind > 1 && off >= 0 && ind - 2 < nargs && off < (int)strlen(args[ind - 2]))
		p = args[ind - 2] + off;
	if (!p || !*p) {
		const char *a = ind - 1 < nargs ? args[ind - 1] : nullptr;
		if (!a || a[0] != '-' || a[1] == '\0') {
			off = -1;
			status = 1;
			goto done;
		}
		ind++;
		if (a[1] == '-' && a[2] == '\0') {
			off = -1;
			status = 1;
			goto done;
		}
		p = a + 1;
	}
	{
		char c = *p++;
		const char *q = strchr(optstr[0] == ':' ? optstr + 1 : optstr, c);
		if (c == ':' || !q) {
			if (optstr[0] == ':') {
				// Static because optarg_val is read after this block has ended; the second byte is
				// never written and stays the terminator.
				static char letter[2];
				letter[0] = c;
				optarg_val = letter;
			} else {
				flush_all();
				fprintf(stderr, "Illegal option -%c\n", c);
				unset_optarg = 1;
			}
			result = '?';
		} else if (q[1] == ':') {
			if (*p) {
				optarg_val = p;
				p = "";
			} else if (ind - 1 < nargs) {
				optarg_val = args[ind - 1];
				ind++;
			} else if (optstr[0] == ':') {
				static char letter[2];
				letter[0] = c;
				optarg_val = letter;
				result = ':';
				goto store;
			} else {
				flush_all();
				fprintf(stderr, "No arg for -%c option\n", c);
				unset_optarg = 1;
				result = '?';
				goto store;
			}
			result = c;
		} else {
			optarg_val = "";
			result = c;
		}
	store:
		off = *p ? (int)(p - args[ind - 2]) : -1;
	}
done:
	{
		positional.optind = ind;
		positional.optoff = off;
		char num[24];
		num[format_decimal(num, ind)] = '\0';
		char res[2] = {result, '\0'};
		int failed = assign_var_checked("OPTIND", num, VAR_NO_CALLBACK);
		failed |= assign_var_checked(varname, res, 0);
		if (optarg_val)
			failed |= assign_var_checked("OPTARG", optarg_val, 0);
		else if (unset_optarg)
			remove_var("OPTARG");
		if (failed) {
			positional.optind = 1;
			positional.optoff = -1;
			throw_exception(EXC_ERROR);
		}
	}
	return status;
}

// ---------------------------------------------------------------------------
// read

namespace {

// Where read takes its bytes from. A regular file is read a block at a
// time and its offset set back to just after the last byte used, so that
// the next command finds the rest; anything else (a pipe, a terminal) is
// read a byte at a time, the only way not to take bytes meant for others.
struct read_input {
	int is_file;
	int len, pos;
	char buf[512];
};

}

// The next byte, or -1 at end of input, on an error or when a signal with
// a trap (or a held interrupt) cut the read short.
static int read_byte(read_input *in)
{
	if (in->pos < in->len)
		return (unsigned char)in->buf[in->pos++];
	for (;;) {
		ssize_t n = read(0, in->buf, in->is_file ? sizeof in->buf : 1);
		if (n > 0) {
			in->len = (int)n;
			in->pos = 1;
			return (unsigned char)in->buf[0];
		}
		if (n < 0 && errno == EINTR && !traps_pending && !interrupt_pending)
			continue;
		in->len = in->pos = 0;
		return -1;
	}
}

// Reads seconds with up to six decimals: 1.25 gives tv_sec 1 and tv_usec 200000 + 50000. scale
// falls to 0 after the sixth decimal, so a seventh is refused, as are signs, a value with no
// digits and a wait of zero.
static void parse_timeout(const char *s, struct timeval *tv)
{
	long long sec = 0;
	long usec = 0, scale = 100000;
	int digits = 0;
	const char *p = s;
	for (; *p >= '0' && *p <= '9'; p++, digits++)
		if (sec < 100000000) // beyond three years the wait is as good as endless
			sec = sec * 10 + (*p - '0');
	if (*p == '.') {
		for (p++; *p >= '0' && *p <= '9'; p++, digits++) {
			if (!scale)
				sh_error("invalid timeout");
			usec += (*p - '0') * scale;
			scale /= 10;
		}
	}
	if (*p || !digits || (sec == 0 && usec == 0))
		sh_error("invalid timeout");
	tv->tv_sec = (time_t)sec;
	tv->tv_usec = usec;
}

static int is_ifs_space(const char *ifs, char c)
{
	return (c == ' ' || c == '\t' || c == '\n') && strchr(ifs, c);
}

// The end of the field at p: the first unescaped IFS character.
static char *field_end(const char *ifs, char *p)
{
	while (*p) {
		// An escaped byte is data whatever its value, so the pair is passed over together; p[1] is
		// tested so that a mark at the very end cannot carry p past the terminator.
		if (*p == MARK_ESCAPE && p[1]) {
			p += 2;
			continue;
		}
		if (strchr(ifs, *p))
			break;
		p++;
	}
	return p;
}

// Skips one separator: IFS white space around at most one other IFS
// character.
static char *skip_separator(const char *ifs, char *p)
{
	int other = 0;
	// The test of *p comes first because strchr also matches the null that ends ifs. With IFS
	// holding a space and a colon, "a : :b" gives a, then an empty field, then b: the second colon
	// stops the first separator.
	for (; *p && *p != MARK_ESCAPE && strchr(ifs, *p); p++) {
		if (!is_ifs_space(ifs, *p)) {
			if (other)
				break;
			other = 1;
		}
	}
	return p;
}

static int read_builtin(int argc, char **argv)
{
	int raw = 0, silent = 0, nchars = 0;
	const char *prompt = nullptr;
	struct timeval timeout;
	int timed = 0;
	int c;
	while ((c = next_option("p:rt:n:s")) != 0) {
		if (c == 'p') {
			prompt = option_arg;
		} else if (c == 'r') {
			raw = 1;
		} else if (c == 't') {
			parse_timeout(option_arg, &timeout);
			timed = 1;
		} else if (c == 'n') {
			if (!all_digits(option_arg))
				sh_error("invalid count");
			long long n = 0;
			for (const char *q = option_arg; *q && n <= 0x7fffffff; q++)
				n = n * 10 + (*q - '0');
			if (n > 0x7fffffff)
				sh_error("invalid count");
			nchars = (int)n;
		} else {
			silent = 1;
		}
	}
	char **names = arg_cursor;
	if (!*names)
		sh_error("arg count");
	const char *ifs = var_value_for_builtin("IFS");
	if (!ifs)
		ifs = " \t\n";

	// Interrupts are held while reading, so that every way out passes here
	// and gives the terminal back its settings.
	struct termios saved_tio;
	int tio_changed = 0;
	if ((nchars > 0 || silent) && tcgetattr(0, &saved_tio) == 0) {
		struct termios t = saved_tio;
		if (nchars > 0) {
			t.c_lflag &= ~ICANON;
			t.c_cc[VMIN] = (cc_t)(nchars < 255 ? nchars : 255);
			t.c_cc[VTIME] = 0;
		}
		if (silent)
			t.c_lflag &= ~(ECHO | ECHOK | ECHONL);
		tio_changed = tcsetattr(0, TCSANOW, &t) == 0;
	}
	// After the change, so that what is typed once the prompt shows is
	// read with the new settings.
	if (prompt && isatty(0)) {
		flush_all();
		full_write(2, prompt, strlen(prompt));
	}
	hold_interrupts();
	read_input in;
	struct stat st;
	in.is_file = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
	in.len = in.pos = 0;
	int status = 0;
	int ready = 1;
	if (timed) {
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(0, &fds);
		// select gets 1, the highest descriptor plus one. When nothing arrives in time the loop is
		// skipped and the command returns 1 with the variables untouched.
		ready = select(1, &fds, nullptr, nullptr, &timeout) > 0;
	}
	char *p = string_start();
	int count = 0, backslash = 0;
	while (ready && (nchars <= 0 || count < nchars)) {
		c = read_byte(&in);
		if (c < 0) {
			status = 1;
			break;
		}
		if (c == '\0')
			continue;
		if (backslash) {
			// A backslash and newline vanish together and join two lines; any other byte after a
			// backslash falls to the escaped branch, where IFS no longer applies to it.
			backslash = 0;
			if (c == '\n')
				continue;
		} else if (!raw && c == '\\') {
			backslash = 1;
			continue;
		} else if (c == '\n') {
			break;
		} else if (c < (unsigned char)MARK_ESCAPE || c > (unsigned char)MARK_QUOTE) {
			p = st_putc(c, p);
			count++;
			continue;
		}
		// escaped, or a byte that looks like one of our quoting marks
		p = st_putc(MARK_ESCAPE, p);
		p = st_putc(c, p);
		count++;
	}
	p = st_putc('\0', p);
	char *line = commit_stack_string(p);
	// Gives back what was read ahead: with 512 bytes in the buffer and 20 used, the offset moves
	// by -492.
	if (in.is_file && in.pos < in.len)
		lseek(0, in.pos - in.len, SEEK_CUR);
	if (tio_changed)
		tcsetattr(0, TCSANOW, &saved_tio);
	release_interrupts();
	if (!ready)
		return 1;

	// Field splitting as for words: leading IFS white space goes; each
	// variable but the last takes one field; the last takes the rest
	// without trailing IFS white space, and without its closing separator
	// when the rest is a single field.
	p = line;
	while (*p && is_ifs_space(ifs, *p))
		p++;
	for (; names[1]; names++) {
		char *e = field_end(ifs, p);
		// Found before the next statement writes the null over the separator, where skip_separator
		// would stop at once.
		char *next = *e ? skip_separator(ifs, e) : e;
		*e = '\0';
		assign_var(*names, strip_quoting(p), 0);
		p = next;
	}
	// keep ends up just past the last byte that is not IFS white space; escaped bytes count as
	// data, so an escaped blank at the end survives.
	char *keep = p;
	for (char *q = p; *q;) {
		if (*q == MARK_ESCAPE && q[1]) {
			q += 2;
			keep = q;
			continue;
		}
		if (!is_ifs_space(ifs, *q))
			keep = q + 1;
		q++;
	}
	*keep = '\0';
	// With IFS a colon, "a:" gives the last variable a, since nothing follows the separator, while
	// "a:b:" is kept whole, as b follows the first one.
	char *e = field_end(ifs, p);
	if (*e && !*skip_separator(ifs, e))
		*e = '\0';
	assign_var(*names, strip_quoting(p), 0);
	while (*++names)
		assign_var(*names, "", 0);
	return status;
}

// ---------------------------------------------------------------------------
// The table, sorted by name; the flag digit: 1 special, 2 regular,
// 4 takes assignments.

static const builtin_cmd builtin_table[] = {
	{"3.", dot_builtin},
	{"3:", true_builtin},
	{"2[", test_builtin},
	{"2[[", test_builtin},
	{"6alias", alias_builtin},
	{"2bg", fg_builtin},
	{"3break", break_builtin},
	{"2cd", cd_builtin},
	{"0chdir", cd_builtin},
	{"2command", command_builtin},
	{"3continue", break_builtin},
	{"2echo", echo_builtin},
	{"3eval", eval_builtin},
	{"3exec", exec_builtin},
	{"3exit", exit_builtin},
	{"7export", export_builtin},
	{"2false", false_builtin},
	{"2fg", fg_builtin},
	{"2getopts", getopts_builtin},
	{"0hash", hash_builtin},
	{"2jobs", jobs_builtin},
	{"2kill", kill_builtin},
	{"0let", let_builtin},
	{"4local", local_builtin},
	{"2printf", printf_builtin},
	{"0pwd", pwd_builtin},
	{"2read", read_builtin},
	{"7readonly", export_builtin},
	{"3return", return_builtin},
	{"3set", set_builtin},
	{"3shift", shift_builtin},
	{"3source", dot_builtin},
	{"2test", test_builtin},
	{"3times", times_builtin},
	{"3trap", trap_builtin},
	{"2true", true_builtin},
	{"0type", type_builtin},
	{"0ulimit", ulimit_builtin},
	{"2umask", umask_builtin},
	{"2unalias", unalias_builtin},
	{"3unset", unset_builtin},
	{"2wait", wait_builtin},
};

const builtin_cmd nameless_builtin = {"0", nameless_builtin_fn};

// Binary search by strcmp on the name after its flag digit, so new entries must go in at their
// place in byte order. With 42 entries the probes for cd are jobs, command, alias, break, cd.
// Returns null when the name is not in the table.
const builtin_cmd *search_builtins(const char *name)
{
	int lo = 0, hi = (int)(sizeof builtin_table / sizeof builtin_table[0]) - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int d = strcmp(name, builtin_table[mid].name + 1);
		if (d == 0)
			return &builtin_table[mid];
		if (d < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}
