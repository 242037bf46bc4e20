// vi: the editor state and the routines its files share. The buffer,
// input and main loop are vi.cpp, the colon commands colon.cpp, the
// command-mode keys keys.cpp and the screen and status line screen.cpp.
//
// vi recovers from Ctrl-C, a lost terminal and a few fatal key sequences
// with longjmp back to the restart point of vi_edit_one: nothing in the
// editor may keep an object with a destructor in a frame that jump crosses.
#pragma once

#include "libtc.h"
#include <setjmp.h>
#include <signal.h>
#include <termios.h>

enum : unsigned {
	VI_AUTOINDENT = 0x1,
	VI_SHOWMATCH = 0x2,
	VI_IGNORECASE = 0x4,
	VI_FLASH = 0x8,
};

enum : int {
	KEY_UP = 0x80,
	KEY_DOWN,
	KEY_RIGHT,
	KEY_LEFT,
	KEY_HOME,
	KEY_END,
	KEY_INSERT,
	KEY_PAGEUP,
	KEY_PAGEDOWN,
	KEY_F1, // through KEY_F12 = 0x94
	KEY_F12 = 0x94,
};

enum { REG_DEFAULT = 26, REG_UNDO = 27, MARK_CONTEXT = 26, MARK_PREV_CONTEXT = 27 };

// What typed text does; the status line shows it as "-", "I" or "R".
enum class vi_mode : unsigned char { command, insert, replace };

// What the status line holds: the edit status (file, line, percentage), or
// a message, plain or in reverse video, that takes its place once.
enum class vi_status : unsigned char { none, message, highlighted };

struct vi_state {
	// The text: one block, buf_end one past the last byte; the block
	// grows when an insertion needs more than its capacity.
	char *buf_start, *buf_end;
	size_t capacity;
	char *cursor, *screen_top;

	// The image of the terminal's text rows.
	char *screen;
	int screen_rows, screen_cols; // the size the image was made for
	int scr_rows, scr_cols;
	int cur_row, cur_col;
	int hscroll, prev_hscroll;
	int out_row;

	int tabstop;
	unsigned options;
	vi_mode input_mode;
	int cmd_count;

	// Every change raises mod_count (never wraps in practice: 32 bits);
	// whether the file differs from the disk is the separate flag.
	unsigned mod_count;
	bool modified;

	// The line count kept up to date by every change: the newlines in the
	// buffer, and one known place (nl_mark_off) with the newlines before
	// it, so that line numbers are counted from the nearest of the start,
	// that place and the end instead of from the start every time.
	size_t nl_total, nl_mark_off, nl_mark;

	// Undo: every change is a record of the command (group) it belongs
	// to; u takes back the last group, Ctrl-R puts it back.
	struct undo_rec *undo, *redo;
	size_t undo_n, undo_cap, redo_n, redo_cap;
	unsigned undo_group;
	size_t saved_at; // undo_n when the buffer was as the file is
	bool saved_valid;
	bool undo_busy;
	bool in_global;

	int edit_active;
	char *file_name;
	bool ro_option, ro_file;

	// Registers keep their length: text may hold NUL bytes.
	char *reg[28];
	size_t reg_len[28];
	bool reg_chars[28]; // characters, not lines, also when a newline is in it
	int cur_reg;

	char *mark[28];
	char *context_start, *context_end;
	char *undo_line; // line start last copied into the line-undo register

	char *status;    // 200 bytes
	vi_status status_kind;
	int status_sum;  // -1 forces the edit status to be shown

	char last_modifying_cmd[4096];
	int last_cmd_len;
	bool recording;
	char *replay;
	int replay_len, replay_pos;

	char *search_pattern;
	int find_char, find_cmd; // the last f, F, t or T and its character

	// A count on i, a, o and the like: the keys typed in insert mode,
	// typed again count - 1 times at the Escape.
	int insert_count;
	bool insert_open; // o or O: each copy is a line of its own
	char ins_keys[4096];
	int ins_len;
	char *init_cmd[2];

	unsigned char inbuf[4096];
	int inbuf_n;
	char *prompt_copy;

	struct termios term_orig, term_raw;
	bool have_term;
	int erase_char;
	sigjmp_buf restart;

	// The file operands, walked by vi_main and steered by :n, :q, :rew.
	int argc;
	char **argv;
	int first_file;
};

extern vi_state *V;

// Signal handlers only set these; the key input acts on them.
extern volatile sig_atomic_t vi_got_int, vi_got_winch, vi_got_tstp;

// Lines and cursor
char *vi_line_start(char *p);
char *vi_eol(char *p);
char *vi_line_after(char *p);
char *vi_line_before(char *p);
char *vi_line_addr(int n);
char *vi_last_line();
int vi_lines_between(char *p, char *q);
int vi_line_number(char *p);
int vi_count_lines();
char *vi_screen_last();
void vi_cur_left();
void vi_cur_right();
void vi_cur_home();
void vi_cur_eol();
void vi_cur_down();
void vi_cur_up();
void vi_cur_skip_blanks();
char *vi_skip_blanks(char *p);
char *vi_col_pos(char *p, int col);
int vi_char_width(unsigned char c, int col);
char *vi_clamp(char *p);
bool vi_is_blank(int c);

// Buffer changes
char *vi_make_room(char *p, int n);
char *vi_delete_range(char *p, char *q);
char *vi_insert_byte(char *p, int c);
char *vi_insert_text(char *p, const char *s, size_t n);
char *vi_insert_string(char *p, const char *s, size_t n);
void vi_changed();
void vi_set_byte(char *p, int c);
void vi_reset_lines();

// Undo
void vi_undo_clear();
void vi_undo_start();
void vi_undo_saved();
bool vi_undo(bool redo);

// Registers
void vi_copy_to_reg(char *p, char *q, int reg);
char *vi_take_range(char *start, char *stop, bool whole, bool del);
int vi_reg_name();

// Search and brackets: a pattern is a basic regular expression; one
// without special characters is matched as plain text, quickly.
// Forward: the first match starting at or after p; backward: the last
// one starting at or before p. whole: in the whole buffer, else in p's
// line. The match's length goes to *len when asked for.
char *vi_find_text(char *p, const char *pat, int forward, bool whole, size_t *len = nullptr);
bool vi_regex_ok(const char *pat);
char *vi_find_pair(char *p, int c);
void vi_show_match(char *p);

// Files
long long vi_size_of(const char *name);
long long vi_load(const char *name, char *p, long long size);
long long vi_save(const char *name, char *first, char *last);
void vi_new_buffer(long long size);

// Input
int vi_read_key();
int vi_next_key();
char *vi_prompt_line(const char *prompt);
bool vi_input_pending(int hundredths);
void vi_alarm(bool on);
char *vi_insert_key(char *p, int c);
void vi_start_recording(int c);
void vi_end_recording();
void vi_raw_mode();
void vi_cooked_mode();
void vi_suspend();
void vi_new_screen();

// Colon commands and command keys
void vi_ex_line(char *line);
void vi_command(int c);
void vi_print_features();

// Screen and status line
void vi_update_screen(bool full);
void vi_sync_cursor();
void vi_repaint(bool full);
void vi_goto_rc(int row, int col, bool optimise);
void vi_erase_eol();
void vi_alert();
void vi_wait_return();
void vi_status_line();
void vi_force_status();
void vi_msg(const char *fmt, ...) TC_PRINTF(1, 2);
void vi_msg_error(const char *fmt, ...) TC_PRINTF(1, 2);
void vi_unknown_cmd(const char *s, size_t n);
void vi_out(const char *s);
void vi_outn(const char *s, size_t n);
