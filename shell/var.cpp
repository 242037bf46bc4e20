// Variables: the table with its flags and callbacks, the environment for
// programs, local variables of functions, the positional parameters and
// the built-ins that manage them (export, readonly, local, unset, set,
// shift).
#include "shell.h"

namespace {

// var_hash reduces a name to one of these buckets. Each bucket heads a chain linked through the
// next field, and new variables go in at the front.
constexpr int VAR_BUCKETS = 39;

}

static void random_changed(const char *value);
static void optind_changed(const char *value);
// Set by the callback of MAIL and MAILPATH and cleared at the end of poll_mail_files, so the first
// poll after a change records the file times without announcing mail.
static int mail_paths_changed;
static time_t mail_times[10];
static void mail_changed(const char *value) { mail_paths_changed = 1; }

// The built-in variables, linked into the table at start.
static var builtin_vars[] = {
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "IFS= \t\n", nullptr},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT | VAR_UNSET, "MAIL", mail_changed},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT | VAR_UNSET, "MAILPATH", mail_changed},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "PATH=/usr/local/bin:/usr/bin:/sbin:/bin", path_changed},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "PS1=\\w \\$ ", nullptr},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "PS2=> ", nullptr},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "PS4=+ ", nullptr},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT, "OPTIND=1", optind_changed},
	{nullptr, VAR_STATIC_RECORD | VAR_STATIC_TEXT | VAR_UNSET | VAR_DYNAMIC, "RANDOM", random_changed},
};

// These pointers select entries of builtin_vars by position, so inserting or reordering entries
// there means changing the numbers here too.
var *ifs_var = &builtin_vars[0];
var *path_var = &builtin_vars[3];
var *ps1_var = &builtin_vars[4];
var *ps2_var = &builtin_vars[5];
var *ps4_var = &builtin_vars[6];
static var *random_var = &builtin_vars[8];

static var *var_table[VAR_BUCKETS];
shell_params positional;
local_var *local_vars;
str_list *builtin_env;
static unsigned random_seed;

// The hash stops at '=', so a bare name and a whole "NAME=value" text land in the same bucket. For
// "PS1" it starts at 80 * 16 = 1280, adds 80 + 83 + 49 to get 1492, and 1492 % 39 gives bucket 10.
static unsigned var_hash(const char *p)
{
	unsigned h = (unsigned)(unsigned char)*p << 4;
	while (*p && *p != '=')
		h += (unsigned char)*p++;
	return h % VAR_BUCKETS;
}

// Compares only the names: either side may end at '=' or at the terminator, so "PATH" equals
// "PATH=/bin" but not "PATHS=x".
static int names_equal(const char *a, const char *b)
{
	while (*a == *b) {
		if (*a == '\0' || *a == '=')
			return 1;
		a++;
		b++;
	}
	if ((*a == '=' && *b == '\0') || (*a == '\0' && *b == '='))
		return 1;
	return 0;
}

// Returns the link that points at the record instead of the record, so remove_var and
// restore_locals can unlink it without a second walk. When the name is absent, the result is the
// null link at the end of the chain, never a null pointer itself.
static var **find_var_link(const char *name)
{
	var **vpp = &var_table[var_hash(name)];
	for (; *vpp; vpp = &(*vpp)->next)
		if (names_equal((*vpp)->text, name))
			break;
	return vpp;
}

var *find_var(const char *name)
{
	return *find_var_link(name);
}

void init_vars()
{
	for (var &v : builtin_vars) {
		var **vpp = &var_table[var_hash(v.text)];
		v.next = *vpp;
		*vpp = &v;
	}
	// The environment comes after the built-in variables, so an inherited PATH replaces the
	// default text in the existing record and its callback runs. The strings are used in place,
	// and VAR_STATIC_TEXT keeps the table from freeing them.
	for (char **e = environ; e && *e; e++)
		if (strchr(*e, '='))
			assign_var_text(*e, VAR_EXPORT | VAR_STATIC_TEXT);
}

const char *var_value(const char *name)
{
	var *v = find_var(name);
	if (!v)
		return nullptr;
	// The callback must run before the unset test: RANDOM starts out unset, and random_changed
	// stores a fresh number, which clears VAR_UNSET.
	if (v->flags & VAR_DYNAMIC)
		v->func(nullptr);
	if (v->flags & VAR_UNSET)
		return nullptr;
	return var_text_value(v);
}

const char *var_value_for_builtin(const char *name)
{
	// Entries of builtin_env hide table variables of the same name, and the first match in the
	// list wins.
	for (str_list *sp = builtin_env; sp; sp = sp->next)
		if (names_equal(sp->text, name))
			return strchrnul(sp->text, '=') + 1;
	return var_value(name);
}

const char *ifs_value()
{
	return (ifs_var->flags & VAR_UNSET) ? nullptr : var_text_value(ifs_var);
}

// The record, its text and its place in the table change together, with
// interrupts held: an interrupt between freeing the old text and storing
// the new one would leave a variable pointing at freed memory.
void assign_var_text(const char *text, int flags)
{
	hold_interrupts();
	var **vpp = find_var_link(text);
	var *v = *vpp;
	if (v) {
		// A dynamic variable passes even when read-only, because random_changed stores each number
		// it generates through this function. The name is copied to the stack for the message,
		// since text itself may be freed before sh_error runs.
		if ((v->flags & VAR_READONLY) && !(v->flags & VAR_DYNAMIC)) {
			size_t n = (size_t)(strchrnul(text, '=') - text);
			char *name = (char *)stack_take(n + 1);
			memcpy(name, text, n);
			name[n] = '\0';
			if (flags & VAR_HEAP_TEXT)
				free((void *)text);
			sh_error("%s: is read only", name);
		}
		if (flags & VAR_CHECK_ONLY) {
			release_interrupts();
			return;
		}
		// The callback sees the new value while the record still holds the old one. A text without
		// '=' gives it an empty string, never null, because null means "about to be read" to
		// random_changed.
		if (v->func && !(flags & VAR_NO_CALLBACK))
			v->func(strchrnul(text, '=') + (strchr(text, '=') ? 1 : 0));
		if (!(v->flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT)))
			free((void *)v->text);
		// Attributes such as export, read-only and static record survive an assignment. The text
		// ownership bits and VAR_UNSET describe the old text, so they must come from the caller's
		// flags instead.
		flags |= v->flags & ~(VAR_STATIC_TEXT | VAR_STACK_TEXT | VAR_HEAP_TEXT | VAR_UNSET);
	} else {
		if (flags & VAR_CHECK_ONLY) {
			release_interrupts();
			return;
		}
		v = (var *)sh_malloc(sizeof(var));
		v->func = nullptr;
		v->next = nullptr;
		vpp = nullptr; // linked in below, once it has a text
	}
	if (aflag)
		flags |= VAR_EXPORT;
	// With none of the three ownership flags the caller keeps its string and the table makes its
	// own copy. VAR_HEAP_TEXT hands over a malloced string, while static and stack texts are
	// stored as they are and never freed here.
	if (!(flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT | VAR_HEAP_TEXT)))
		text = sh_strdup(text);
	v->text = text;
	// Heap ownership is not recorded: a stored text with neither VAR_STATIC_TEXT nor
	// VAR_STACK_TEXT is by that fact the table's to free.
	v->flags = flags & ~(VAR_HEAP_TEXT | VAR_NO_CALLBACK | VAR_CHECK_ONLY);
	if (!vpp) {
		var **head = &var_table[var_hash(text)];
		v->next = *head;
		*head = v;
	}
	release_interrupts();
}

// Builds "NAME=value" on the heap and passes its ownership to assign_var_text. A null value stores
// the bare name and marks the variable unset, which differs from an empty value, stored as
// "NAME=".
void assign_var(const char *name, const char *value, int flags)
{
	const char *e = end_of_name(name);
	if (e == name || (*e && *e != '='))
		sh_error("%.*s: bad variable name", (int)(strchrnul(name, '=') - name), name);
	size_t nlen = (size_t)(e - name);
	size_t vlen = value ? strlen(value) : 0;
	hold_interrupts();
	// Two bytes beyond name and value hold the '=' and the terminator: "X" with "ab" needs 1 + 2 +
	// 2 = 5.
	char *text = (char *)sh_malloc(nlen + vlen + 2);
	memcpy(text, name, nlen);
	if (value) {
		text[nlen] = '=';
		memcpy(text + nlen + 1, value, vlen + 1);
	} else {
		text[nlen] = '\0';
		flags |= VAR_UNSET;
	}
	release_interrupts();
	assign_var_text(text, flags | VAR_HEAP_TEXT);
}

// Runs assign_var under an error handler of its own, so a bad name or a read-only variable gives a
// result of 1 instead of unwinding to the outer handler.
int assign_var_checked(const char *name, const char *value, int flags)
{
	jump_point jp;
	jump_point *saved = current_handler;
	int saved_suppress = suppress_count;
	int failed = 0;
	if (setjmp(jp.loc) == 0) {
		current_handler = &jp;
		assign_var(name, value, flags);
	} else {
		failed = 1;
	}
	current_handler = saved;
	// The read-only error is raised while assign_var_text holds interrupts, so its matching
	// release is skipped; putting the count back makes up for that.
	suppress_count = saved_suppress;
	return failed;
}

// Returns 0 when the variable is gone or was already unset, 1 when it is read-only and 2 when
// there is none. unset_builtin relies on telling these apart.
int remove_var(const char *name)
{
	var **vpp = find_var_link(name);
	var *v = *vpp;
	if (!v)
		return 2;
	if (v->flags & VAR_READONLY)
		return 1;
	// Unsetting RANDOM ends its special behaviour: without this flag var_value no longer asks the
	// callback for a number.
	v->flags &= ~VAR_DYNAMIC;
	if (v->flags & VAR_UNSET)
		return 0;
	hold_interrupts();
	// A static record is an element of builtin_vars or is still referenced by a local_var, so it
	// cannot be freed. It stays in its chain as an unset variable.
	if (v->flags & VAR_STATIC_RECORD) {
		size_t n = (size_t)(strchrnul(v->text, '=') - v->text);
		char *nm = (char *)stack_take(n + 1);
		memcpy(nm, v->text, n);
		nm[n] = '\0';
		assign_var(nm, nullptr, 0);
		// assign_var_text carries the export flag over from the old value, so it can only be
		// dropped afterwards.
		v->flags &= ~VAR_EXPORT;
	} else {
		if (!(v->flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT)))
			free((void *)v->text);
		*vpp = v->next;
		free(v);
	}
	release_interrupts();
	return 0;
}

void assign_var_list(str_list *list, int flags)
{
	hold_interrupts();
	for (; list; list = list->next)
		assign_var_text(list->text, flags);
	release_interrupts();
}

// Picks variables that have all the bits in on and none of those in off: on = VAR_EXPORT with off
// = VAR_UNSET gives the exported variables that have a value. The null-terminated array is on the
// shell's stack, and its strings still belong to the table.
char **select_vars(int on, int off)
{
	int mask = on | off;
	int n = 0;
	for (var *head : var_table)
		for (var *v = head; v; v = v->next)
			if ((v->flags & mask) == on)
				n++;
	char **ep = (char **)stack_take(sizeof(char *) * (size_t)(n + 1));
	char **p = ep;
	for (var *head : var_table)
		for (var *v = head; v; v = v->next)
			if ((v->flags & mask) == on)
				*p++ = (char *)v->text;
	*p = nullptr;
	return ep;
}

// The set variables for the line editor's $NAME completion, in a block of
// its own (the stack may hold a word still growing), the last one freed.
char **completion_vars()
{
	// Only the pointer block belongs to this list. The strings are the table's, so a later
	// assignment may free one that an entry still points to.
	static char **list;
	hold_interrupts();
	free(list);
	size_t n = 0;
	for (var *head : var_table)
		for (var *v = head; v; v = v->next)
			n += !(v->flags & VAR_UNSET);
	list = (char **)sh_malloc(sizeof(char *) * (n + 1));
	char **p = list;
	for (var *head : var_table)
		for (var *v = head; v; v = v->next)
			if (!(v->flags & VAR_UNSET))
				*p++ = (char *)v->text;
	*p = nullptr;
	release_interrupts();
	return list;
}

// Quoted for re-input: single quotes, with runs of single quotes written
// inside double quotes.
void write_quoted(const char *s)
{
	if (!*s) {
		out_str("''");
		return;
	}
	hold_interrupts();
	// Each pass writes one quoted run of ordinary text and one of single quotes, so it's comes out
	// as 'it'"'"'s'.
	while (*s) {
		size_t n = strcspn(s, "'");
		if (n) {
			putchar('\'');
			fwrite(s, 1, n, stdout);
			putchar('\'');
			s += n;
		}
		n = strspn(s, "'");
		if (n) {
			putchar('"');
			fwrite(s, 1, n, stdout);
			putchar('"');
			s += n;
		}
	}
	release_interrupts();
}

// Treats '=' as the end of the name, so "A=1" sorts before "A1=x". A plain byte comparison would
// reverse them, because '1' is lower than '='.
static int compare_names(const void *a, const void *b)
{
	const unsigned char *p = *(const unsigned char *const *)a;
	const unsigned char *q = *(const unsigned char *const *)b;
	for (;; p++, q++) {
		int c = *p == '=' ? 0 : *p;
		int d = *q == '=' ? 0 : *q;
		if (c != d || c == 0)
			return c - d;
	}
}

void print_vars(const char *prefix, int on, int off)
{
	StackPosition mark;
	mark_stack(&mark);
	char **ep = select_vars(on, off);
	size_t n = 0;
	while (ep[n])
		n++;
	qsort(ep, n, sizeof *ep, compare_names);
	for (size_t i = 0; i < n; i++) {
		const char *p = ep[i];
		const char *eq = strchr(p, '=');
		// The length includes the '=', so only the value goes through write_quoted. An unset
		// variable prints as its bare name.
		int len = eq ? (int)(eq - p + 1) : (int)strlen(p);
		out_fmt("%s%s%.*s", prefix, *prefix ? " " : "", len, p);
		if (eq)
			write_quoted(eq + 1);
		out_str("\n");
	}
	release_to_mark(&mark);
}

// ---------------------------------------------------------------------------
// Local variables

void save_local(const char *arg)
{
	hold_interrupts();
	local_var *lv = (local_var *)sh_malloc(sizeof(local_var));
	// "local -" saves the whole option set instead of a variable; a null vp tells restore_locals
	// which kind of record it has.
	if (arg[0] == '-' && arg[1] == '\0') {
		char *p = (char *)sh_malloc(OPT_COUNT);
		memcpy(p, option_flags, OPT_COUNT);
		lv->text = p;
		lv->vp = nullptr;
		lv->flags = 0;
	} else {
		var **vpp = find_var_link(arg);
		var *v = *vpp;
		const char *eq = strchr(arg, '=');
		// A new variable gets a static record so that unsetting it inside the function does not
		// free what vp points to. The saved flags, exactly VAR_UNSET, tell restore_locals to
		// delete it.
		if (!v) {
			if (eq)
				assign_var_text(arg, VAR_STATIC_RECORD);
			else
				assign_var(arg, nullptr, VAR_STATIC_RECORD);
			v = *find_var_link(arg);
			lv->flags = VAR_UNSET;
		} else {
			// The old text now belongs to the saved record. Marking it static in the table stops
			// the next assignment from freeing it, and the static record mark keeps unset from
			// freeing the variable.
			lv->text = v->text;
			lv->flags = v->flags;
			v->flags |= VAR_STATIC_RECORD | VAR_STATIC_TEXT;
			if (eq)
				assign_var_text(arg, 0);
		}
		lv->vp = v;
	}
	lv->next = local_vars;
	local_vars = lv;
	release_interrupts();
}

// Pops records newest first until the list is back at saved, so a variable made local twice ends
// up with its oldest value.
void restore_locals(local_var *saved)
{
	while (local_vars != saved) {
		hold_interrupts();
		local_var *lv = local_vars;
		local_vars = lv->next;
		var *v = lv->vp;
		if (!v) {
			memcpy(option_flags, lv->text, OPT_COUNT);
			free((void *)lv->text);
			apply_option_changes();
		} else if (lv->flags == VAR_UNSET) {
			// New in the function: it goes again.
			var **vpp = find_var_link(v->text);
			if (!(v->flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT)))
				free((void *)v->text);
			*vpp = v->next;
			free(v);
		} else {
			if (v->func)
				v->func(strchrnul(lv->text, '=') + (strchr(lv->text, '=') ? 1 : 0));
			// Frees the value assigned inside the function. If nothing was assigned, the text is
			// still the saved one and its static mark protects it.
			if (!(v->flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT)))
				free((void *)v->text);
			v->flags = lv->flags;
			v->text = lv->text;
		}
		free(lv);
		release_interrupts();
	}
}

// ---------------------------------------------------------------------------
// Positional parameters

void release_positional(shell_params *p)
{
	// Frees the strings and the array only when replace_positional made them; the fields are left
	// as they are, for the caller to overwrite.
	if (p->malloced) {
		for (char **ap = p->p; *ap; ap++)
			free(*ap);
		free(p->p);
	}
}

void replace_positional(char **argv)
{
	int n = 0;
	while (argv[n])
		n++;
	// All strings are copied before the old list is released, so argv may contain strings from the
	// current parameters.
	hold_interrupts();
	char **ap = (char **)sh_malloc(sizeof(char *) * (size_t)(n + 1));
	for (int i = 0; i < n; i++)
		ap[i] = sh_strdup(argv[i]);
	ap[n] = nullptr;
	release_positional(&positional);
	positional.malloced = 1;
	positional.nparam = n;
	positional.p = ap;
	positional.optind = 1;
	positional.optoff = -1;
	release_interrupts();
}

// ---------------------------------------------------------------------------
// Callbacks

void seed_random(unsigned seed)
{
	random_seed = seed;
}

// A null value means a read: step the generator and store its low 15 bits, 0 to 32767. Otherwise
// the value becomes the seed, so after RANDOM=0 the first read gives 12345.
static void random_changed(const char *value)
{
	if (value) {
		random_seed = (unsigned)strtoul(value, nullptr, 10);
		return;
	}
	random_seed = random_seed * 1103515245u + 12345u;
	char buf[24];
	snprintf(buf, sizeof buf, "%d", (int)(random_seed & 32767));
	int keep = random_var->flags & VAR_EXPORT;
	// Without VAR_NO_CALLBACK the store would call back into this function and reseed the
	// generator with its own output.
	assign_var("RANDOM", buf, VAR_NO_CALLBACK | VAR_DYNAMIC | keep);
	random_var->flags |= VAR_DYNAMIC;
}

static void optind_changed(const char *value)
{
	positional.optind = parse_number(value);
	positional.optoff = -1;
}

// ---------------------------------------------------------------------------
// Built-ins of the variable table

int export_builtin(int argc, char **argv)
{
	// One function serves both built-ins, and the first letter of the command name decides: 'r'
	// for readonly, anything else for export.
	int flag = argv[0][0] == 'r' ? VAR_READONLY : VAR_EXPORT;
	int listing = 0;
	while (next_option("p") == 'p')
		listing = 1;
	if (listing || !*arg_cursor) {
		print_vars(argv[0], flag, 0);
		return 0;
	}
	for (char **ap = arg_cursor; *ap; ap++) {
		const char *name = *ap;
		if (strchr(name, '=')) {
			const char *e = end_of_name(name);
			if (e == name || *e != '=')
				sh_error("%.*s: bad variable name", (int)(strchrnul(name, '=') - name), name);
			assign_var_text(name, flag);
		} else {
			// Without '=' only the flag changes and the value stays. An unknown name is entered as
			// unset with the flag, which a later assignment then inherits.
			var *v = find_var(name);
			if (v) {
				v->flags |= flag;
			} else {
				assign_var(name, nullptr, flag);
			}
		}
	}
	return 0;
}

int unset_builtin(int argc, char **argv)
{
	int mode = 0;
	int c;
	while ((c = next_option("vf")) != 0)
		mode = c;
	for (char **ap = arg_cursor; *ap; ap++) {
		int r = 2;
		if (mode != 'f') {
			// a special built-in's error: a script ends here
			r = remove_var(*ap);
			if (r == 1)
				sh_error("%s: is read only", *ap);
		}
		// Without an option a function is removed only if no variable had the name; -f goes
		// straight to functions and -v never touches them.
		if ((r == 2 || mode == 'f') && mode != 'v')
			remove_function(*ap);
	}
	return 0;
}

int local_builtin(int argc, char **argv)
{
	for (char **ap = argv + 1; *ap; ap++)
		save_local(*ap);
	return 0;
}

int set_builtin(int argc, char **argv)
{
	if (argc == 1) {
		print_vars("", 0, VAR_UNSET);
		return 0;
	}
	hold_interrupts();
	char **ap = argv + 1;
	if (ap[0] && (strcmp(ap[0], "-o") == 0 || strcmp(ap[0], "+o") == 0) && !ap[1]) {
		release_interrupts();
		set_option_by_name(nullptr, 0);
		return 0;
	}
	parse_options(&ap, 0);
	apply_option_changes();
	// "set --" without operands must still clear the parameters, which an empty operand list alone
	// would not show.
	if (*ap || options_saw_dashdash)
		replace_positional(ap);
	release_interrupts();
	return 0;
}

int shift_builtin(int argc, char **argv)
{
	int n = 1;
	if (argc > 1)
		n = parse_number(argv[1]);
	if (n > positional.nparam)
		sh_error("can't shift that many");
	hold_interrupts();
	positional.nparam -= n;
	char **ap1 = positional.p;
	for (int i = 0; i < n; i++) {
		if (positional.malloced)
			free(*ap1);
		ap1++;
	}
	// Moves the remaining pointers down together with the closing null. After "shift 2" on a b c
	// d, the first two strings are dropped and c, d and the null move to the front.
	char **ap2 = positional.p;
	while ((*ap2++ = *ap1++) != nullptr)
		;
	positional.optind = 1;
	positional.optoff = -1;
	release_interrupts();
	return 0;
}

// ---------------------------------------------------------------------------
// Mail

void poll_mail_files()
{
	const char *list = var_value("MAILPATH");
	if (!list)
		list = var_value("MAIL");
	if (list) {
		const char *p = list;
		// mail_times has ten slots matched to paths by position, so at most ten paths are watched.
		for (int i = 0; i < 10 && *p; i++) {
			const char *e = strchrnul(p, ':');
			size_t n = (size_t)(e - p);
			char *file = (char *)stack_take(n + 1);
			memcpy(file, p, n);
			file[n] = '\0';
			const char *msg = "you have mail";
			// An entry may carry its own message after '%': "/tmp/box%New post" watches /tmp/box
			// and prints "New post".
			char *pct = strchr(file, '%');
			if (pct) {
				*pct = '\0';
				msg = pct + 1;
			}
			struct stat st;
			if (stat(file, &st) < 0) {
				// A missing file counts as time 0, so its later appearance is announced as a
				// change.
				mail_times[i] = 0;
			} else {
				if (!mail_paths_changed && st.st_mtime != mail_times[i]) {
					flush_all();
					fprintf(stderr, "%s\n", msg);
					fflush(stderr);
				}
				mail_times[i] = st.st_mtime;
			}
			p = *e ? e + 1 : e;
		}
	}
	mail_paths_changed = 0;
}
