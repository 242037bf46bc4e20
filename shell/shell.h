// The shell's internal interfaces: memory and input, the parser's tree, the
// evaluator, expansion, variables, redirection and command lookup. Only the
// shell's own files include this; ash_main is the one public entry.
#pragma once

#include "libtc.h"
#include <setjmp.h>
#include <signal.h>

// ---------------------------------------------------------------------------
// Exceptions and interrupt deferral (main.cpp)

enum {
	EXC_INTERRUPT = 0,
	EXC_ERROR = 1,
	EXC_EXEC = 3,
	EXC_EXIT = 4,
	EXC_SIGNAL = 5,
};

struct jump_point {
	jmp_buf loc;
};

extern jump_point *current_handler;
extern int exception_code;
extern volatile int suppress_count;
extern volatile int interrupt_pending;
extern volatile int pending_signal;
extern volatile char signal_seen[128];
extern volatile int exceptions_on_signal;

TC_NORETURN void throw_exception(int code);
TC_NORETURN void sh_error(const char *fmt, ...) TC_PRINTF(1, 2);
TC_NORETURN void sh_error_with(int code, const char *fmt, ...) TC_PRINTF(2, 3);
void sh_warning(const char *fmt, ...) TC_PRINTF(1, 2);
const char *error_text(int err, const char *text);
TC_NORETURN void handle_interrupt();

extern uintptr_t stack_floor;
void init_stack_guard();
TC_NORETURN void stack_exhausted();
static inline void check_stack()
{
	if ((uintptr_t)__builtin_frame_address(0) < stack_floor)
		stack_exhausted();
}

static inline void hold_interrupts()
{
	suppress_count = suppress_count + 1;
	__asm__ __volatile__("" ::: "memory");
}
void release_interrupts();
void force_release_interrupts();

// ---------------------------------------------------------------------------
// Shell-wide state and options (main.cpp)

enum {
	OPT_errexit, OPT_noglob, OPT_ignoreeof, OPT_interactive, OPT_monitor,
	OPT_noexec, OPT_stdin, OPT_xtrace, OPT_verbose, OPT_noclobber,
	OPT_allexport, OPT_notify, OPT_nounset, OPT_vi, OPT_COUNT
};
extern char option_flags[OPT_COUNT];
extern const char *const option_names[OPT_COUNT];
#define eflag option_flags[OPT_errexit]
#define fflag option_flags[OPT_noglob]
#define iflag option_flags[OPT_interactive]
#define mflag option_flags[OPT_monitor]
#define nflag option_flags[OPT_noexec]
#define sflag option_flags[OPT_stdin]
#define xflag option_flags[OPT_xtrace]
#define vflag option_flags[OPT_verbose]
#define Cflag option_flags[OPT_noclobber]
#define aflag option_flags[OPT_allexport]
#define uflag option_flags[OPT_nounset]

extern const char *shell_arg0;
extern const char *running_name;
extern char *dash_c_text;
extern int is_login_shell;
extern pid_t shell_pid;
extern int subshell_level;
extern int output_to_waiter;    // a command substitution's child
extern int last_status;
extern char **arg_cursor;       // the running built-in's next argument
extern const char *option_arg;  // argument of the last next_option letter
extern char *option_cluster;

void parse_options(char ***argvp, int cmdline);
void set_option_letter(int letter, int value);
void set_option_by_name(const char *name, int value);
void apply_option_changes();
int read_eval_loop(int top);
int run_string(const char *text, int mask);
TC_NORETURN void leave_shell();
void recover_state();
int parse_number(const char *s);
int format_decimal(char *buf, long long n);
int all_digits(const char *s);
int next_option(const char *optstring);
void flush_all();
void out_str(const char *s);
void out_fmt(const char *fmt, ...) TC_PRINTF(1, 2);
extern int options_saw_dashdash; // the last parse_options met "--"
int format_message(char *buf, size_t size, const char *fmt, ...) TC_PRINTF(3, 4);

// ---------------------------------------------------------------------------
// Stack allocator and heap wrappers (memory.cpp)

struct StackPosition {
	struct stack_block *block;
	char *next;
	size_t left;
	StackPosition *prev;
};

extern char *stack_next;
extern size_t stack_left;
extern int spill_fd;

void *sh_malloc(size_t n);
void *sh_realloc(void *p, size_t n);
char *sh_strdup(const char *s);
void *stack_take(size_t n);
void stack_give_back(void *p);
char *stack_copy_string(const char *s);
void mark_stack(StackPosition *mark);
void release_to_mark(StackPosition *mark);
void enlarge_stack_block();
char *make_string_room(size_t n, char *p);
char *on_string_full(char *p);
char *stack_put_string(const char *s, char *p);
char *commit_stack_string(char *p);

static inline char *string_start() { return stack_next; }
static inline char *st_putc(int c, char *p)
{
	if (p == stack_next + stack_left)
		p = on_string_full(p);
	*p++ = (char)c;
	return p;
}
// Stores without checking: the caller made room with make_string_room.
static inline char *st_uputc(int c, char *p)
{
	*p++ = (char)c;
	return p;
}
static inline size_t string_offset(const char *p) { return (size_t)(p - stack_next); }

// ---------------------------------------------------------------------------
// Input stack (input.cpp)

enum { CHAR_EOF = -130, CHAR_END_OF_ALIAS = -129 };
enum { OPEN_PUSH = 1, OPEN_MISSING_OK = 2 };

struct alias;

struct PushedText {
	PushedText *prev;
	char *saved_next;
	int saved_left;
	alias *ap;
	char *text;
};

struct InputSource {
	InputSource *prev;
	int linno;
	int fd;
	int nleft;   // characters left in the current line
	int lleft;   // characters left in the buffer after the line
	char *nextc;
	char *buf;
	PushedText *strpush;
	PushedText basestrpush;
};

extern InputSource *cur_input;
extern const char *prompt_text;
// What the next line typed at the prompt is to its command: its start (0),
// a line between its words (1), one inside a word (2), or a line of a
// here-document (3).
extern int prompt_line_kind;

int refill_input();
static inline int next_char()
{
	if (--cur_input->nleft >= 0)
		return (signed char)*cur_input->nextc++;
	return refill_input();
}
static inline void unget_char()
{
	cur_input->nleft++;
	cur_input->nextc--;
}
int next_char_skip_alias_end();
int open_input_file(const char *path, int flags);
void use_input_fd(int fd, int push);
void push_input_string(const char *text);
void push_alias_text(char *text, alias *ap);
void pop_input();
void pop_all_inputs();
void discard_typed_rest();
void drop_script_input();
int input_is_stdin();

// The reading of one interactive line; the line editor replaces the plain
// read behind it. Returns the count, 0 for end of input.
int shell_read_line(const char *prompt, char *buf, int size);
extern int interrupt_line_ended; // an interrupt ended the line being read
void init_input();

// ---------------------------------------------------------------------------
// Command tree (parser.cpp)

enum {
	NODE_COMMAND, NODE_PIPE, NODE_REDIR, NODE_BACKGROUND, NODE_SUBSHELL,
	NODE_AND, NODE_OR, NODE_SEQ, NODE_IF, NODE_WHILE, NODE_UNTIL, NODE_FOR,
	NODE_CASE, NODE_CASE_ITEM, NODE_FUNCDEF, NODE_WORD, NODE_TO, NODE_CLOBBER,
	NODE_FROM, NODE_FROMTO, NODE_APPEND, NODE_TOFD, NODE_FROMFD, NODE_HERE,
	NODE_XHERE, NODE_NOT,
};

union node;
struct node_list {
	node_list *next;
	node *n;
};
struct n_command { int type; node *assign; node *args; node *redirect; };
struct n_pipe { int type; int background; node_list *cmdlist; };
struct n_redir { int type; node *n; node *redirect; };
struct n_binary { int type; node *ch1; node *ch2; };
struct n_if { int type; node *test; node *ifpart; node *elsepart; };
struct n_for { int type; node *args; node *body; char *var; };
struct n_case { int type; node *expr; node *cases; };
struct n_caseitem { int type; node *next; node *pattern; node *body; };
struct n_funcdef { int type; node *body; char *name; };
struct n_word { int type; node *next; char *text; node_list *backquote; };
// Every redirection of descriptor fd: to a file, target the word and
// expfname its expansion at run time; a descriptor copy, dupfd the
// number written (-1 for "-"), or target the word when it is expanded at
// run time; a here-document, target its body.
struct n_file { int type; node *next; int fd; int dupfd; node *target; char *expfname; };
struct n_not { int type; node *com; };

union node {
	int type;
	n_command cmd;
	n_pipe pipe;
	n_redir redir;
	n_binary bin;
	n_if nif;
	n_for nfor;
	n_case ncase;
	n_caseitem item;
	n_funcdef func;
	n_word word;
	n_file file;
	n_not nnot;
};

#define NODE_EOF ((node *)1)

enum : char {
	MARK_ESCAPE = '\x81',
	MARK_VAR = '\x82',
	MARK_END_VAR = '\x83',
	MARK_BACKQ = '\x84',
	MARK_BACKQ_QUOTED = '\x85',
	MARK_ARITH = '\x86',
	MARK_END_ARITH = '\x87',
	MARK_QUOTE = '\x88',
};
enum { VS_TYPE = 0x0f, VS_NUL = 0x10, VS_QUOTED = 0x80 };
enum { VS_NORMAL = 1, VS_MINUS, VS_PLUS, VS_QUESTION, VS_ASSIGN, VS_TRIM_RIGHT,
       VS_TRIM_RIGHT_MAX, VS_TRIM_LEFT, VS_TRIM_LEFT_MAX, VS_LENGTH };

enum { SYN_BASE, SYN_DQ, SYN_SQ, SYN_ARITH };
enum {
	CLS_WORD, CLS_NEWLINE, CLS_BACKSLASH, CLS_SQUOTE, CLS_DQUOTE, CLS_END_QUOTE,
	CLS_BACKQUOTE, CLS_DOLLAR, CLS_END_VAR, CLS_LPAREN, CLS_RPAREN, CLS_EOF,
	CLS_CTL, CLS_SPECIAL, CLS_IGNORE,
};
struct class_tables {
	unsigned char t[4][258];
};
extern const class_tables char_classes;
static inline int char_class(int c, int syntax) { return char_classes.t[syntax][c + 130]; }

extern const char dollar_at_text[];
extern int parser_line;  // line at which the last token began

node *parse_one_command(int interactive);
int peek_is_eof();
const char *token_name(int tok);
int is_keyword(const char *s);
int is_valid_name(const char *s);
const char *end_of_name(const char *s);
char *expand_prompt(const char *text);
void choose_prompt(int which);
void reset_parser();
void save_parser(int *saved);
void restore_parser(const int *saved);
extern int check_flags;  // what the next word is checked for (CHECK_ in parser.cpp)

// Aliases (alias.cpp)
struct alias {
	alias *next;
	char *name;
	char *val;
	int flags;
};
enum { ALIAS_BUSY = 1, ALIAS_REMOVED = 2 };
alias *lookup_alias(const char *name, int check_busy);
void release_alias(alias *ap);
int alias_builtin(int argc, char **argv);
int unalias_builtin(int argc, char **argv);

// ---------------------------------------------------------------------------
// Expansion (expand.cpp) and arithmetic (arith.cpp)

enum {
	EXPAND_FULL = 0x1,
	EXPAND_TILDE = 0x2,
	EXPAND_ASSIGN_TILDE = 0x4,
	EXPAND_REDIR = 0x8,
	EXPAND_CASE = 0x10,
	EXPAND_RECORD = 0x20,
	EXPAND_TILDE_AFTER_COLON = 0x40,
	EXPAND_WORD = 0x80,
	EXPAND_QUOTED_WORD = 0x100,
};

struct str_list {
	str_list *next;
	char *text;
};
struct arg_list {
	str_list *list;
	str_list **lastp;
};

void expand_to_fields(node *arg, arg_list *result, int flags);
void expand_here_document(node *arg, int fd);
int match_case_pattern(node *pattern, const char *subject);
char *strip_quoting(char *s);
int64_t evaluate_arithmetic(const char *expr);
extern int back_status;  // status of the last command substitution

// ---------------------------------------------------------------------------
// Variables, parameters and the built-in table (var.cpp)

enum {
	VAR_EXPORT = 0x1,
	VAR_READONLY = 0x2,
	VAR_STATIC_RECORD = 0x4,
	VAR_STATIC_TEXT = 0x8,
	VAR_STACK_TEXT = 0x10,
	VAR_UNSET = 0x20,
	VAR_NO_CALLBACK = 0x40,
	VAR_CHECK_ONLY = 0x80,
	VAR_HEAP_TEXT = 0x100,
	VAR_DYNAMIC = 0x200,
};

struct var {
	var *next;
	int flags;
	const char *text;
	void (*func)(const char *);
};

struct local_var {
	local_var *next;
	var *vp;
	const char *text;
	int flags;
};

struct shell_params {
	int nparam;
	char malloced;
	char **p;
	int optind;
	int optoff;
};

extern shell_params positional;
extern local_var *local_vars;
extern str_list *builtin_env;  // the running built-in's assignments
extern var *ifs_var;
extern var *path_var;
extern var *ps1_var, *ps2_var, *ps4_var;

void init_vars();
var *find_var(const char *name);
const char *var_value(const char *name);
const char *var_value_for_builtin(const char *name);
// The text after "NAME="; empty for an unset variable, whose text is the
// bare name.
static inline const char *var_text_value(const var *v)
{
	const char *p = strchrnul(v->text, '=');
	return *p ? p + 1 : p;
}
void assign_var(const char *name, const char *value, int flags);
void assign_var_text(const char *text, int flags);
int assign_var_checked(const char *name, const char *value, int flags);
int remove_var(const char *name);
void assign_var_list(str_list *list, int flags);
char **select_vars(int on, int off);
char **completion_vars();
void print_vars(const char *prefix, int on, int off);
void save_local(const char *arg);
void restore_locals(local_var *saved);
void replace_positional(char **argv);
void release_positional(shell_params *p);
void write_quoted(const char *s);
const char *ifs_value();
void poll_mail_files();

struct builtin_cmd {
	const char *name;  // with the leading flag digit
	int (*fn)(int argc, char **argv);
};
enum { BUILTIN_SPECIAL = 1, BUILTIN_REGULAR = 2, BUILTIN_ASSIGN = 4 };
static inline int builtin_flags(const builtin_cmd *b) { return b->name[0] - '0'; }
static inline const char *builtin_name(const builtin_cmd *b) { return b->name + 1; }
const builtin_cmd *search_builtins(const char *name);
extern const builtin_cmd nameless_builtin;
void seed_random(unsigned seed);  // of $RANDOM
int export_builtin(int argc, char **argv);
int unset_builtin(int argc, char **argv);
int local_builtin(int argc, char **argv);
int set_builtin(int argc, char **argv);
int shift_builtin(int argc, char **argv);

// ---------------------------------------------------------------------------
// Evaluator (eval.cpp)

enum { EVAL_EXIT = 1, EVAL_TESTED = 2 };
enum { SKIP_BREAK = 1, SKIP_CONTINUE = 2, SKIP_FUNC = 4, SKIP_FILE = 8, SKIP_EVAL = 0x10 };

struct func_body {
	int refcount;
	node n;  // followed by the rest of the copied tree and its texts
};

extern int skip_state;
extern int skip_levels;
extern int loop_depth;
extern int function_depth;
extern int trace_fd;

void run_node(node *n, int flags);
void define_function(const char *name, node *body);
void remove_function(const char *name);
void release_function(func_body *f);
struct job;
void run_backquote(node *n, int *fdp, job **jpp);

// ---------------------------------------------------------------------------
// Jobs and signals (jobs.cpp)

enum { CHILD_FOREGROUND = 0, CHILD_BACKGROUND = 1, CHILD_NO_JOB = 2 };

struct job;
extern char *trap_text[128];
extern pid_t last_background_pid;
extern volatile int traps_pending;

job *new_job(node *n, int nprocs);
void free_job(job *jp);
pid_t fork_child(job *jp, node *n, int mode);
int await_job(job *jp);
void apply_signal_mode(int signo);
void run_pending_traps();
int any_trap_set();
void signal_caught(int signo);
int wait_builtin(int argc, char **argv);
int kill_builtin(int argc, char **argv);
void vfork_exec(node *n, char **argv, const char *path, int index, int *statusp);
int trap_builtin(int argc, char **argv);

// ---------------------------------------------------------------------------
// Job control (jobs.cpp): process groups, the terminal, stopped jobs

extern int job_control_on;
extern int stopped_warning;  // 2 just after the warning, 1 for one more command
void switch_job_control(int on);
int warn_stopped_jobs();
void report_changed_jobs();
char *tree_text(node *n);
job *resolve_job_spec(const char *text, int require_control);
int jobs_builtin(int argc, char **argv);
int fg_builtin(int argc, char **argv);

// ---------------------------------------------------------------------------
// Redirection, command lookup and execution (redir.cpp, exec.cpp)

enum { REDIR_SAVE = 1 };
enum { FIND_REPORT = 1, FIND_ABSOLUTE = 2, FIND_NO_FUNCTIONS = 4, FIND_ALT_PATH = 8,
       FIND_ALT_BUILTIN = 0x20, FIND_NO_ENTER = 0x40 };
extern int lookup_from_table;  // the last lookup was answered by the table
enum { CMD_UNKNOWN = -1, CMD_PROGRAM = 0, CMD_FUNCTION = 1, CMD_BUILTIN = 2 };

struct cmd_entry {
	int kind;
	union {
		int index;
		const builtin_cmd *cmd;
		func_body *func;
	} u;
};

void apply_redirections(node *list, int flags);
void undo_redirections(int drop);
void undo_all_redirections(int drop);
int apply_redirections_checked(node *list, int flags);

extern const char default_path[];
extern int path_option_builtin;  // set by next_path_element for %builtin
void lookup_command(const char *name, cmd_entry *entry, int act, const char *path);
char *next_path_element(const char **cursor, const char *name);
TC_NORETURN void exec_program(char **argv, const char *path, int index);
void exec_prepared(const char *path, int index, char **argv, char **envp);
void path_changed(const char *value);
void mark_hash_after_cd();
void hash_set_function(const char *name, func_body *f);
void hash_delete(const char *name);
int hash_builtin(int argc, char **argv);

// limits.cpp
int umask_builtin(int argc, char **argv);
int ulimit_builtin(int argc, char **argv);
int times_builtin(int argc, char **argv);
int let_builtin(int argc, char **argv);

// ---------------------------------------------------------------------------
// Built-ins (builtins.cpp)

extern char *current_dir;
void init_current_dir();
int command_builtin(int argc, char **argv);
int exec_builtin(int argc, char **argv);
