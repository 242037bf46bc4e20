// Command lookup and execution: the hash table that remembers where
// commands were found, the search order (special built-in, function,
// built-in, PATH), and execve with the exported variables.
#include "shell.h"

namespace {

constexpr int CMD_BUCKETS = 31;

struct tbl_entry {
	tbl_entry *next;
	union {
		int index;
		const builtin_cmd *cmd;
		func_body *func;
	} u;
	short kind;
	char rehash;
	char name[1];
};

tbl_entry *cmd_table[CMD_BUCKETS];
tbl_entry **last_link;

}

const char default_path[] = "/usr/local/bin:/usr/bin:/sbin:/bin";
int lookup_from_table;
int path_option_builtin;
static int builtin_position = -1;
static const char *path_option;

static unsigned cmd_hash(const char *p)
{
	unsigned h = (unsigned)(unsigned char)*p << 4;
	while (*p)
		h += (unsigned char)*p++;
	return (h & 0x7fff) % CMD_BUCKETS;
}

static tbl_entry *find_entry(const char *name, int add)
{
	tbl_entry **pp = &cmd_table[cmd_hash(name)];
	tbl_entry *e;
	for (; (e = *pp) != nullptr; pp = &e->next)
		if (strcmp(e->name, name) == 0)
			break;
	if (!e && add) {
		hold_interrupts();
		size_t n = strlen(name);
		e = (tbl_entry *)sh_malloc(sizeof(tbl_entry) + n);
		e->next = nullptr;
		e->kind = CMD_UNKNOWN;
		e->rehash = 0;
		memcpy(e->name, name, n + 1);
		*pp = e;
		release_interrupts();
	}
	last_link = pp;
	return e;
}

static void delete_last_entry()
{
	tbl_entry *e = *last_link;
	hold_interrupts();
	*last_link = e->next;
	if (e->kind == CMD_FUNCTION)
		release_function(e->u.func);
	free(e);
	release_interrupts();
}

// The next candidate dir/name of a search path, on the stack; an empty
// element is the current directory. A %option after the element is left
// in path_option.
char *next_path_element(const char **cursor, const char *name)
{
	const char *start = *cursor;
	if (!start)
		return nullptr;
	const char *p = start;
	while (*p && *p != ':' && *p != '%')
		p++;
	size_t dlen = (size_t)(p - start);
	size_t nlen = strlen(name);
	char *buf = (char *)stack_take(dlen + nlen + 2);
	if (dlen) {
		memcpy(buf, start, dlen);
		buf[dlen] = '/';
		memcpy(buf + dlen + 1, name, nlen + 1);
	} else {
		memcpy(buf, name, nlen + 1);
	}
	path_option = nullptr;
	if (*p == '%') {
		path_option = p + 1;
		while (*p && *p != ':')
			p++;
	}
	*cursor = *p == ':' ? p + 1 : nullptr;
	return buf;
}

static int option_is(const char *opt, const char *word)
{
	if (!opt)
		return 0;
	size_t n = strlen(word);
	return strncmp(opt, word, n) == 0 && (opt[n] == '\0' || opt[n] == ':');
}

void lookup_command(const char *name, cmd_entry *entry, int act, const char *path)
{
	if (strchr(name, '/')) {
		entry->u.index = -1;
		entry->kind = CMD_PROGRAM;
		if (act & FIND_ABSOLUTE) {
			struct stat st;
			if (stat(name, &st) < 0)
				entry->kind = CMD_UNKNOWN;
		}
		return;
	}
	lookup_from_table = 0;
	const char *real_path = var_text_value(path_var);
	if (path_var->flags & VAR_UNSET)
		real_path = "";
	if (path != real_path && strcmp(path, real_path) != 0) {
		act |= FIND_ALT_PATH;
		if (strstr(path, "%builtin"))
			act |= FIND_ALT_BUILTIN;
	}
	tbl_entry *e = find_entry(name, 0);
	int bltin_pos = -1;
	if (e) {
		int ignore = (e->kind == CMD_PROGRAM && (act & FIND_ALT_PATH)) ||
			     (e->kind == CMD_FUNCTION && (act & FIND_NO_FUNCTIONS)) ||
			     (e->kind == CMD_BUILTIN && (act & FIND_ALT_BUILTIN));
		if (!ignore) {
			if (!e->rehash) {
				lookup_from_table = 1;
				entry->kind = e->kind;
				entry->u.func = e->u.func;
				if (e->kind == CMD_PROGRAM)
					entry->u.index = e->u.index;
				else if (e->kind == CMD_BUILTIN)
					entry->u.cmd = e->u.cmd;
				return;
			}
		} else {
			// the entry stays as it is: a function hidden by "command"
			// must still be there afterwards
			e = nullptr;
			act |= FIND_NO_ENTER;
		}
	}
	int prev = -1;
	if (e && e->rehash) {
		if (e->kind == CMD_BUILTIN)
			prev = builtin_position;
		else if (e->kind == CMD_PROGRAM)
			prev = e->u.index;
	}
	const builtin_cmd *b = search_builtins(name);
	if (b) {
		if (builtin_flags(b) & BUILTIN_REGULAR)
			goto found_builtin;
		if (act & FIND_ALT_PATH) {
			if (!(act & FIND_ALT_BUILTIN))
				goto found_builtin;
		} else if (builtin_position <= 0) {
			goto found_builtin;
		}
	}
	{
		StackPosition mark;
		mark_stack(&mark);
		const char *cursor = path;
		int idx = -1;
		int err = ENOENT;
		char *cand;
		while ((cand = next_path_element(&cursor, name)) != nullptr) {
			idx++;
			int func_dir = 0;
			if (path_option) {
				if (option_is(path_option, "builtin")) {
					if (b) {
						release_to_mark(&mark);
						bltin_pos = idx;
						goto found_builtin;
					}
					continue;
				}
				if (!option_is(path_option, "func") || (act & FIND_NO_FUNCTIONS))
					continue;
				func_dir = 1;
			}
			if (cand[0] == '/' && idx < prev)
				continue;
			if (cand[0] == '/' && idx == prev && prev >= 0) {
				release_to_mark(&mark);
				entry->kind = CMD_PROGRAM;
				entry->u.index = idx;
				if (e)
					e->rehash = 0;
				return;
			}
			struct stat st;
			if (stat(cand, &st) < 0) {
				if (errno != ENOENT && errno != ENOTDIR)
					err = errno;
				continue;
			}
			if (!S_ISREG(st.st_mode)) {
				err = EACCES;
				continue;
			}
			if (func_dir) {
				// a directory of function files: the file named
				// like the command must define it
				if (open_input_file(cand, OPEN_PUSH) >= 0) {
					read_eval_loop(0);
					pop_input();
				}
				tbl_entry *fe = find_entry(name, 0);
				if (!fe || fe->kind != CMD_FUNCTION)
					sh_error("%s not defined in %s", name, cand);
				release_to_mark(&mark);
				entry->kind = CMD_FUNCTION;
				entry->u.func = fe->u.func;
				return;
			}
			release_to_mark(&mark);
			if (!(act & (FIND_ALT_PATH | FIND_NO_ENTER))) {
				tbl_entry *ne = find_entry(name, 1);
				if (ne->kind == CMD_FUNCTION)
					release_function(ne->u.func);
				ne->kind = CMD_PROGRAM;
				ne->u.index = idx;
				ne->rehash = 0;
			}
			entry->kind = CMD_PROGRAM;
			entry->u.index = idx;
			return;
		}
		release_to_mark(&mark);
		if (e && e->rehash && find_entry(name, 0))
			delete_last_entry();
		if (act & FIND_REPORT)
			sh_warning("%s: %s", name, error_text(err, "not found"));
		entry->kind = CMD_UNKNOWN;
		return;
	}
found_builtin:
	(void)bltin_pos;
	if (!(act & (FIND_ALT_PATH | FIND_NO_ENTER))) {
		tbl_entry *ne = find_entry(name, 1);
		if (ne->kind == CMD_FUNCTION)
			release_function(ne->u.func);
		ne->kind = CMD_BUILTIN;
		ne->u.cmd = b;
		ne->rehash = 0;
	}
	entry->kind = CMD_BUILTIN;
	entry->u.cmd = b;
}

void hash_set_function(const char *name, func_body *f)
{
	tbl_entry *e = find_entry(name, 1);
	if (e->kind == CMD_FUNCTION)
		release_function(e->u.func);
	e->kind = CMD_FUNCTION;
	e->u.func = f;
	e->rehash = 0;
}

void remove_function(const char *name)
{
	tbl_entry *e = find_entry(name, 0);
	if (e && e->kind == CMD_FUNCTION)
		delete_last_entry();
}

void hash_delete(const char *name)
{
	if (find_entry(name, 0))
		delete_last_entry();
}

static void clear_hash_from(int pos, int builtins_too)
{
	hold_interrupts();
	for (tbl_entry *&head : cmd_table) {
		tbl_entry **pp = &head;
		while (*pp) {
			tbl_entry *e = *pp;
			if ((e->kind == CMD_PROGRAM && e->u.index >= pos) ||
			    (e->kind == CMD_BUILTIN && builtins_too)) {
				*pp = e->next;
				free(e);
			} else {
				pp = &e->next;
			}
		}
	}
	release_interrupts();
}

static int find_builtin_position(const char *path)
{
	int idx = 0;
	for (const char *p = path;; idx++) {
		const char *end = strchrnul(p, ':');
		const char *pct = (const char *)memchr(p, '%', (size_t)(end - p));
		if (pct && option_is(pct + 1, "builtin"))
			return idx;
		if (!*end)
			return -1;
		p = end + 1;
	}
}

void path_changed(const char *value)
{
	const char *old = var_text_value(path_var);
	if (path_var->flags & VAR_UNSET)
		old = "";
	int idx = 0;
	const char *o = old, *n = value;
	int firstchange = 9999;
	for (;;) {
		if (*o != *n) {
			firstchange = idx;
			if ((*o == '\0' && *n == ':') || (*o == ':' && *n == '\0'))
				firstchange++;
			break;
		}
		if (*o == '\0')
			break;
		if (*o == ':')
			idx++;
		o++;
		n++;
	}
	int newpos = find_builtin_position(value);
	if (newpos >= 0 && builtin_position < 0 && newpos < firstchange)
		firstchange = newpos;
	if (newpos < 0 && builtin_position >= 0)
		firstchange = 0;
	clear_hash_from(firstchange, builtin_position >= firstchange);
	builtin_position = newpos;
}

void mark_hash_after_cd()
{
	for (tbl_entry *head : cmd_table) {
		for (tbl_entry *e = head; e; e = e->next) {
			if (e->kind == CMD_PROGRAM ||
			    (e->kind == CMD_BUILTIN && !(builtin_flags(e->u.cmd) & BUILTIN_REGULAR) && builtin_position > 0))
				e->rehash = 1;
		}
	}
}

// Tries every candidate; returns only when none could be executed, with
// errno set for the status.
static int try_exec(const char *file, char **argv, char **envp)
{
	execve(file, argv, envp);
	if (errno == ENOEXEC) {
		int n = 0;
		while (argv[n])
			n++;
		char **nargv = (char **)alloca(sizeof(char *) * (size_t)(n + 2));
		nargv[0] = (char *)(tc_default_login_shell + 1);
		nargv[1] = (char *)file;
		for (int i = 1; i <= n; i++)
			nargv[i + 1] = argv[i];
		execve(nargv[0], nargv, envp);
		errno = ENOEXEC;
	}
	return errno;
}

static int exec_status(int err)
{
	return err == EACCES ? 126 : err == ENOENT ? 127 : 2;
}

// Runs in a vforked child: only execve, write and _exit.
void exec_prepared(const char *path, int index, char **argv, char **envp)
{
	int err = ENOENT;
	if (strchr(argv[0], '/')) {
		err = try_exec(argv[0], argv, envp);
	} else {
		const char *cursor = path;
		size_t nlen = strlen(argv[0]);
		char buf[4096];
		int idx = -1;
		while (cursor) {
			idx++;
			const char *p = cursor;
			while (*p && *p != ':' && *p != '%')
				p++;
			size_t dlen = (size_t)(p - cursor);
			int has_opt = *p == '%';
			while (*p && *p != ':')
				p++;
			const char *next = *p == ':' ? p + 1 : nullptr;
			if (!has_opt && idx >= index && dlen + nlen + 2 <= sizeof buf) {
				if (dlen) {
					memcpy(buf, cursor, dlen);
					buf[dlen] = '/';
					memcpy(buf + dlen + 1, argv[0], nlen + 1);
				} else {
					memcpy(buf, argv[0], nlen + 1);
				}
				int e = try_exec(buf, argv, envp);
				if (e != ENOENT && e != ENOTDIR)
					err = e;
			}
			cursor = next;
		}
	}
	char msg[600];
	int n = format_message(msg, sizeof msg, "%s: %s", argv[0], error_text(err, "not found"));
	if (n > 0)
		write(2, msg, (size_t)n);
	_exit(exec_status(err));
}

void exec_program(char **argv, const char *path, int index)
{
	undo_all_redirections(1);
	char **envp = select_vars(VAR_EXPORT, VAR_UNSET);
	int err = ENOENT;
	if (strchr(argv[0], '/')) {
		err = try_exec(argv[0], argv, envp);
	} else {
		const char *cursor = path;
		int idx = -1;
		char *cand;
		while ((cand = next_path_element(&cursor, argv[0])) != nullptr) {
			idx++;
			if (idx < index || path_option)
				continue;
			int e = try_exec(cand, argv, envp);
			if (e != ENOENT && e != ENOTDIR)
				err = e;
		}
	}
	last_status = exec_status(err);
	sh_error_with(EXC_EXEC, "%s: %s", argv[0], error_text(err, "not found"));
}

int hash_builtin(int, char **)
{
	if (next_option("r")) {
		clear_hash_from(0, builtin_position >= 0);
		return 0;
	}
	char **names = arg_cursor;
	if (!*names) {
		for (tbl_entry *head : cmd_table) {
			for (tbl_entry *e = head; e; e = e->next) {
				if (e->kind != CMD_PROGRAM)
					continue;
				const char *full = e->name;
				StackPosition mark;
				mark_stack(&mark);
				if (!strchr(e->name, '/')) {
					const char *cursor = var_text_value(path_var);
					char *cand = nullptr;
					for (int i = 0; i <= e->u.index; i++)
						cand = next_path_element(&cursor, e->name);
					if (cand)
						full = cand;
				}
				out_fmt("%s%s\n", full, e->rehash ? "*" : "");
				release_to_mark(&mark);
			}
		}
		return 0;
	}
	int status = 0;
	for (; *names; names++) {
		tbl_entry *e = find_entry(*names, 0);
		if (e && (e->kind == CMD_PROGRAM || (e->kind == CMD_BUILTIN && builtin_position >= 0)))
			delete_last_entry();
		cmd_entry entry;
		lookup_command(*names, &entry, FIND_REPORT, var_text_value(path_var));
		if (entry.kind == CMD_UNKNOWN)
			status = 1;
	}
	return status;
}
