// The shared library of the toolcase executable: dispatch globals, messages,
// the option parser, number parsing, checked wrappers and I/O helpers,
// process helpers and the decoders every applet may use.
#pragma once

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <dirent.h>
#include <unistd.h>

#define TC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define TC_NORETURN [[noreturn]]

// ---------------------------------------------------------------------------
// Applet table and dispatch (core/)

enum : unsigned char {
	APPLET_PRIV_DROP = 0, // run with the real user and group ids
	APPLET_PRIV_KEEP = 1, // keep whatever privileges the process has
	APPLET_PRIV_ROOT = 2, // refuse to run without effective root
};

struct applet_entry {
	const char *name;
	int (*main)(int argc, char **argv);
	unsigned char priv;
};

extern const applet_entry applets[];       // sorted by name, ended by a null name
extern const unsigned applet_count;         // rows before the null row
extern const char *applet_name;             // prefix of every message
extern const applet_entry *current_applet;  // row of the last lookup, or null
extern int *tc_errno;                       // where the current errno lives; null: errno itself
extern uid_t real_uid;

// "Toolcase vX.Y.Z (stamp)" and the same with " multi-call binary".
extern const char tc_banner[];
extern const char tc_msg_full_version[];
#define TC_BANNER tc_banner

const applet_entry *find_applet_by_name(const char *name);
void run_applet_and_exit(const char *name, char **argv);
TC_NORETURN void run_current_applet_and_exit(char **argv);
int multicall_main(char **argv);
void check_applet_privilege(const applet_entry *applet);
TC_NORETURN void tc_show_usage();

// ---------------------------------------------------------------------------
// Messages and fatal exits

enum : unsigned char {
	OUT_NONE = 0,
	OUT_STDERR = 1,
	OUT_SYSLOG = 2,
	OUT_BOTH = 3,
};

extern unsigned char logmode;
extern const char *msg_eol;
extern int xfunc_error_retval;
extern int die_sleep;

extern const char tc_msg_memory_exhausted[];
extern const char tc_msg_invalid_date[];
extern const char tc_msg_write_error[];
extern const char tc_msg_read_error[];
extern const char tc_msg_unknown[];
extern const char tc_msg_can_not_create_raw_socket[];
extern const char tc_msg_perm_denied_are_you_root[];
extern const char tc_msg_requires_arg[];

void tc_verror_msg(const char *fmt, va_list p, const char *strerr);
void tc_error_msg(const char *fmt, ...) TC_PRINTF(1, 2);
TC_NORETURN void tc_error_msg_and_die(const char *fmt, ...) TC_PRINTF(1, 2);
void tc_vperror_msg(const char *fmt, va_list p);
void tc_perror_msg(const char *fmt, ...) TC_PRINTF(1, 2);
TC_NORETURN void tc_perror_msg_and_die(const char *fmt, ...) TC_PRINTF(1, 2);
TC_NORETURN void tc_perror_nomsg_and_die();
void tc_vherror_msg(const char *fmt, va_list p);
void tc_herror_msg(const char *fmt, ...) TC_PRINTF(1, 2);
TC_NORETURN void tc_herror_msg_and_die(const char *fmt, ...) TC_PRINTF(1, 2);
void tc_vinfo_msg(const char *fmt, va_list p);
void tc_info_msg(const char *fmt, ...) TC_PRINTF(1, 2);
void tc_warn_ignoring_args(int n);
TC_NORETURN void xfunc_die();
TC_NORETURN void fflush_stdout_and_exit(int retval);

// ---------------------------------------------------------------------------
// Option parser

#define GETOPT32_CONFLICT 0x80000000u

extern uint32_t option_mask32;
extern const char *opt_complementary;
extern const struct option *applet_long_options;

uint32_t getopt32(int argc, char **argv, const char *optstring, ...);

// ---------------------------------------------------------------------------
// Number parsing. The results are unsigned long and long, whose range is
// 32 bits on the target; both builds keep the target's range.

struct suffix_mult {
	const char *suffix;
	unsigned mult;
};

unsigned long xstrtoul_range_sfx(const char *str, int base, unsigned long lower,
				 unsigned long upper, const suffix_mult *suffixes);
unsigned long xstrtoul(const char *str, int base);
unsigned long xatoul_range(const char *str, unsigned long lower, unsigned long upper);
unsigned long xatoul_sfx(const char *str, const suffix_mult *suffixes);
unsigned long xatoul(const char *str);
int xatoi_u(const char *str);
uint16_t xatou16(const char *str);
long xstrtol_range_sfx(const char *str, int base, long lower, long upper,
		       const suffix_mult *suffixes);
long xatol_range(const char *str, long lower, long upper);
long xatol(const char *str);
unsigned long tc_strtoul(const char *str, char **endp, int base);
long tc_strtol(const char *str, char **endp, int base);

// ---------------------------------------------------------------------------
// Checked wrappers and I/O helpers

struct llist_node {
	void *data;
	llist_node *next;
};

extern char tc_common_bufsiz1[4097];
extern void *ptr_to_globals;
extern const int const_int_1;
extern const char tc_str_default[];
extern const char tc_dev_null[];

void *malloc_or_warn(size_t size);
void *xmalloc(size_t size);
void *xzalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);
char *xasprintf(const char *fmt, ...) TC_PRINTF(1, 2);
void xsetenv(const char *name, const char *value);

int xopen3(const char *path, int flags, mode_t mode);
int xopen(const char *path, int flags);
int open3_or_warn(const char *path, int flags, mode_t mode);
int open_or_warn(const char *path, int flags);
FILE *xfopen(const char *path, const char *mode);
DIR *xopendir(const char *path);
DIR *warn_opendir(const char *path);
void xpipe(int fds[2]);
off_t xlseek(int fd, off_t offset, int whence);
void xchdir(const char *path);
void xstat(const char *path, struct stat *st);
int xsocket(int domain, int type, int protocol);
void xbind(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen);
void xsetgid(gid_t gid);
void xsetuid(uid_t uid);
void ndelay_on(int fd);
int device_open(const char *path, int flags);

ssize_t safe_read(int fd, void *buf, size_t count);
ssize_t safe_write(int fd, const void *buf, size_t count);
ssize_t full_read(int fd, void *buf, size_t count);
ssize_t full_write(int fd, const void *buf, size_t count);
void xread(int fd, void *buf, size_t count);
void xwrite(int fd, const void *buf, size_t count);
unsigned char xread_char(int fd);
ssize_t read_close(int fd, void *buf, size_t count);
ssize_t open_read_close(const char *path, void *buf, size_t count);
char *xmalloc_open_read_close(const char *path, size_t *sizep);
char *tc_get_chunk_from_file(FILE *file, int *lenp);
char *xmalloc_getline(FILE *file);
char *xmalloc_readlink_or_warn(const char *path);
// The target of the link name in dirfd (malloc'd), or null with errno set.
char *tc_readlink_at(int dirfd, const char *name);
char *xrealloc_getcwd_or_warn(char *cwd);

char *safe_strncpy(char *dst, const char *src, size_t size);
char *last_char_is(const char *s, int c);
char *skip_whitespace(const char *s);
int index_in_str_array(const char *const strings[], const char *key);
char *utoa_to_buf(unsigned n, char *buf, unsigned buflen);
char *itoa_to_buf(int n, char *buf, unsigned buflen);
char *itoa(int n);
char tc_process_escape_sequence(const char **ptr);
uint32_t *crc32_filltable(uint32_t *table, int endian);

void llist_add_to(llist_node **list, void *data);
void llist_add_to_end(llist_node **list, void *data);

int get_terminal_width_height(int fd, unsigned *width, unsigned *height);
int tc_ask_confirmation();
void tc_do_delay(int seconds);
int get_linux_version_code();

// ---------------------------------------------------------------------------
// File-tree helpers: paths, descriptor copies, copying, removing and
// walking trees, creating directories, file modes

// Options of copy_file, remove_file and tc_make_directory (one shared set).
enum {
	FT_PRESERVE = 0x01,    // keep times, ownership and permission bits
	FT_DEREFERENCE = 0x02, // follow a symbolic link given as source
	FT_RECURSE = 0x04,     // descend; tc_make_directory: create parents
	FT_FORCE = 0x08,       // remove_file: no questions, missing is no error
	FT_INTERACTIVE = 0x10, // ask before replacing or removing
	FT_HARDLINK = 0x20,    // copy_file makes hard links
	FT_SOFTLINK = 0x40,    // copy_file makes symbolic links
	// copy_file (mv): an existing file (or empty directory) is replaced by
	// a new one, renamed over it once complete, instead of written through
	FT_REPLACE = 0x80,
	// remove_file: the tree is what a failed copy made, taken away whole:
	// a directory whose mode keeps its owner out is opened up to be emptied
	FT_UNDO_COPY = 0x100,
};

// Walk options of recursive_action.
enum {
	WALK_RECURSE = 0x1,      // descend into directories
	WALK_FOLLOW_LINKS = 0x2, // stat instead of lstat
	WALK_DIRS_LAST = 0x4,    // directory action after the contents
};

// An action of recursive_action: 0 is failure, non-zero goes on; a
// directory action called before the contents may return 2 to skip them.
typedef int (*tc_walk_action)(const char *path, struct stat *st, void *user_data, int depth);

char *concat_path_file(const char *path, const char *filename);
char *concat_subpath_file(const char *path, const char *filename);
char *tc_get_last_path_component(char *path);
int is_directory(const char *path, int follow_links, struct stat *st);
off_t tc_copyfd_eof(int fd1, int fd2);
off_t tc_copyfd_size(int fd1, int fd2, off_t size);
void tc_copyfd_exact_size(int fd1, int fd2, off_t size);
void xprint_and_close_file(FILE *file);
int copy_file(const char *source, const char *dest, int flags);
// cp and mv: a fatal signal in the middle of a file removes that file.
void tc_copy_file_removes_partial_on_signals();
int remove_file(const char *path, int flags);
int tc_make_directory(char *path, long mode, int flags);
int recursive_action(const char *path, unsigned flags, tc_walk_action file_action,
		     tc_walk_action dir_action, void *user_data, unsigned depth);
// While an action of recursive_action runs: the directory that holds the
// file (AT_FDCWD for the operand) and its name there, for actions that
// must reach files whose full names are too long for the system calls.
struct tc_walk_position {
	int dirfd;
	const char *name;
};
extern tc_walk_position tc_walk_here;
unsigned long long tc_makedev(unsigned major, unsigned minor);
const char *tc_mode_string(mode_t mode);
int tc_parse_mode(const char *text, mode_t *mode);
char *tc_simplify_path(const char *path);
// Walks down trees of any depth with a bounded number of descriptors
// (lib/recursive_action.cpp), under recursive_action, remove_file and
// copy_file. The directories being visited form a stack; the names of
// each are read in full when it is entered, and only the deepest few keep
// their descriptors: the others are closed and opened again through ".."
// (checked to be the same directory) on the way back up. A copy walks two
// trees side by side: side 0 the source, side 1 the destination.
struct tc_tree_level {
	int fd[2];          // the directory on each side, -1 while closed
	dev_t dev[2];
	ino_t ino[2];
	size_t path_len[2]; // the length of its full name
	char *names;        // the entries left: a type byte (DT_*), then the name
	size_t next, end;
	const char *name;   // the entry being visited
	struct stat st;     // the directory as the caller examined it
	int mark;           // the caller's own
};

struct tc_tree {
	tc_tree_level *level; // level[depth - 1] is the directory being read
	unsigned depth, room, sides, lowest_open;
	char *path[2];        // the full name of the entry being visited
	size_t path_room[2];
	const char *operand[2]; // the operands as the system calls name them,
	const char *shown[2];   // and as path[] does (the same, unless set apart)
	bool given_up;        // a limit was hit and named: the rest fails quietly
};

void tc_tree_init(tc_tree *t, unsigned sides, const char *path0, const char *path1);
void tc_tree_free(tc_tree *t);
// openat, close-on-exec; when the process is out of descriptors, those of
// the shallower levels are given back and the open tried again. When
// none are left to give, the walk gives up: the caller names the error,
// once, and every step after it fails quietly.
int tc_tree_open(tc_tree *t, int dirfd, const char *name, int flags, mode_t mode = 0);
// Pushes the directories opened on each side (the descriptors now belong
// to the walk, also on failure); side 0 must be the file st describes.
// -1 with errno when it is not or its names cannot be read.
int tc_tree_enter(tc_tree *t, const int fd[], const struct stat *st);
// The next entry of the deepest directory, its type in *type, and path[]
// names it; null when there is none left.
const char *tc_tree_next(tc_tree *t, unsigned char *type);
// Pops the deepest directory; path[] names it again and the one above is
// open. -1 (after a message, and the walk gives up) when it cannot be.
int tc_tree_leave(tc_tree *t);
// The directory holding the entry being visited (AT_FDCWD above the
// operand; -1 after giving up) and the entry's name in it.
int tc_tree_dirfd(const tc_tree *t, unsigned side);
const char *tc_tree_name(const tc_tree *t, unsigned side);

// cp and mv: 3 for a directory, 1 for another file, 0 when missing, -1
// after a message for any other failure.
int cp_mv_stat2(const char *path, struct stat *st, int (*examine)(const char *, struct stat *));
int cp_mv_stat(const char *path, struct stat *st);

// ---------------------------------------------------------------------------
// Process and daemon helpers

enum {
	DETACH_CHDIR_ROOT = 1,
	DETACH_CLOSE_EXTRA_FDS = 4,
	DETACH_ONLY_SANITIZE = 8,
};

void tc_daemonize_or_rexec(int flags);
void tc_sanitize_stdio();
void forkexit_or_rexec();
int get_signum(const char *name);
const char *get_signame(int number);

// ---------------------------------------------------------------------------
// Process table scan (lib/procps.cpp)

// What procps_scan reads for each process; any bit of SCAN_STAT_MASK reads
// the whole stat line.
enum {
	SCAN_PID = 0x1,
	SCAN_PPID = 0x2,
	SCAN_PGID = 0x4,
	SCAN_SID = 0x8,
	SCAN_UIDGID = 0x10,
	SCAN_COMM = 0x20,
	SCAN_CMD = 0x40,
	SCAN_STATE = 0x80,
	SCAN_VSZ = 0x100,
	SCAN_STIME = 0x200,
	SCAN_UTIME = 0x400,
	SCAN_TTY = 0x800,
	SCAN_RSS = 0x1000,
	SCAN_STAT_MASK = 0x1fae,
};

// The iterator's state and the process just read, in one block. Kernel
// threads have names longer than the 15 characters of user processes.
struct procps_status {
	DIR *dir;
	char *cmd;            // arguments joined by blanks, or null
	// cleared before each process
	unsigned long vsz;    // kilobytes
	unsigned long stime, utime; // clock ticks
	unsigned pid, ppid, pgid, sid;
	unsigned uid, gid;
	char state[4];
	char tty[16];         // "?" or "major,minor"
	char comm[64];
};

procps_status *alloc_procps_scan();
void free_procps_scan(procps_status *sp);
// The next process, or null (and the record freed) at the end.
procps_status *procps_scan(procps_status *sp, int flags);
// Pids whose name matches in its first 15 characters, ended by 0; freed
// by the caller.
pid_t *find_pid_by_name(const char *name);

// The kernel's reboot call with a Linux command word (platform/reboot.cpp).
int tc_reboot(int cmd);

// The kernel's log call, klogctl (platform/klog.cpp).
int tc_klogctl(int type, char *buf, int len);

// kill and killall (proc/kill.cpp), also the shell's kill built-in: the
// name in applet_name chooses which.
int kill_main(int argc, char **argv);

// ---------------------------------------------------------------------------
// Accounts and login-session helpers (lib/accounts.cpp, lib/login_session.cpp)

struct passwd;

extern const char tc_path_nologin_file[];   // "/etc/nologin"
extern const char tc_path_securetty_file[]; // "/etc/securetty"
extern const char tc_path_motd_file[];      // "/etc/motd"
extern const char tc_default_login_shell[]; // "-/bin/sh"
#define TC_DEFAULT_SHELL (tc_default_login_shell + 1)

// A user id and a group id; (uid_t)-1 / (gid_t)-1 mean "leave unchanged".
struct tc_uidgid {
	uid_t uid;
	gid_t gid;
};

// size > 0: the name copied into buf (returned), or the number written into
// buf and null returned; size < 0: an unknown id ends the applet; size 0:
// the name or null.
char *tc_getpwuid(char *buf, long uid, int size);
char *tc_getgrgid(char *buf, long gid, int size);
// Cached for listings: the name (at most 11 characters) or the decimal id.
const char *get_cached_username(uid_t uid);
const char *get_cached_groupname(gid_t gid);
long xuname2uid(const char *name);
long xgroup2gid(const char *name);
// A clean decimal number is the id itself; anything else goes to xname2id.
unsigned long get_ug_id(const char *s, long (*xname2id)(const char *));
// "user[:group]" into the pair; 1 on success, 0 when a name is unknown.
int get_uidgid(tc_uidgid *u, const char *ug, int numeric_ok);
// chown-style "user", "user:", ":group", "user:group" or "user.group";
// the text is changed in place.
void parse_chown_usergroup_or_die(tc_uidgid *u, char *user_group);

// Reads a password without echo (timeout 0: none); null on end of input or
// timeout. The text lives in a static buffer the caller clears after use.
char *tc_askpass(int timeout, const char *prompt);
// Asks for the password and checks it; 1 correct, 0 not.
int correct_password(const struct passwd *pw);
void change_identity(const struct passwd *pw);
void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw);
TC_NORETURN void run_shell(const char *shell, int loginshell, const char *command,
			   const char **additional_args);
void print_login_issue(const char *issue_file, const char *tty);
void print_login_prompt();

// Setting the system clock (platform/clock.cpp): clock_settime, behind a
// pointer that unit tests point at a stand-in.
extern int (*tc_clock_settime)(clockid_t clock, const struct timespec *ts);

// ---------------------------------------------------------------------------
// Network address helpers (IPv4 only). Ports given to set_nport and
// returned by get_nport and tc_lookup_port are in network byte order; the
// default port of xhost2sockaddr and xdotted2sockaddr is a plain number,
// as is a port written after the ":" of the text.

struct net_address {
	socklen_t length; // valid bytes of address
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
	} address;
};

struct hostent;
net_address *xhost2sockaddr(const char *host, int port);
net_address *xdotted2sockaddr(const char *host, int port);
void set_nport(net_address *lsa, unsigned port);
int get_nport(const struct sockaddr *sa);
uint16_t tc_lookup_port(const char *port, const char *protocol, unsigned default_port);
char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa, socklen_t salen);
int INET_resolve(const char *name, struct sockaddr_in *s_in, int hostfirst);
int INET_rresolve(char *name, size_t len, struct sockaddr_in *s_in, int numeric, uint32_t netmask);
int create_icmp_socket();
int setsockopt_reuseaddr(int fd);
int setsockopt_broadcast(int fd);
struct hostent *xgethostbyname(const char *name);
void xconnect(int s, const struct sockaddr *addr, socklen_t addrlen);
int xsocket_type(net_address **lsap, int sock_type);

// ---------------------------------------------------------------------------
// Mounting (mount/, platform/mount.cpp)

struct mntent;

extern const char tc_path_mtab_file[];  // "/proc/mounts"
extern const char tc_path_fstab_file[]; // "/etc/fstab"

// The kernel's mount call, with a stand-in for NFS where the kernel has none.
int tc_mount(const char *source, const char *target, const char *type, unsigned long flags,
	     const void *data);
// The flags of a comma-separated option text; the options the table does
// not know are appended to *unrecognized (malloc'd) when it is given.
long mount_options_to_flags(char *options, char **unrecognized);
// 0 when the entry's type passes the list ("nfs,tmpfs", "nonfs"), else -1.
int match_fstype(const struct mntent *mt, const char *types);
// The NFS half of mount: 0 on success, else an error number (negated for a
// failed start in the background), after a message.
int mount_nfs_source(struct mntent *mp, long vfsflags, char *filteropts);

// Interface configuration (net/interface.cpp): the interface records of the
// listing, the address-family and hardware-type tables that ifconfig and
// arp share, and the kernel requests these machines lack
// (platform/netdev.cpp).

struct aftype_entry {
	const char *name;
	const char *title;
	int af;
	int alen;
	const char *(*print)(const unsigned char *addr);
	const char *(*sprint)(const struct sockaddr *sa, int numeric);
	int (*input)(const char *text, struct sockaddr *sa);
};

struct hwtype_entry {
	const char *name;
	const char *title;
	int type;
	int alen;
	const char *(*print)(const unsigned char *addr);
	int (*input)(const char *text, struct sockaddr *sa);
	int suppress_null_addr;
};

extern int interface_opt_a; // ifconfig -a: list interfaces that are down too

const aftype_entry *get_aftype(const char *name);
const aftype_entry *find_aftype_by_family(int af);
const hwtype_entry *get_hwtype(const char *name);
const hwtype_entry *get_hwntype(int type);
const char *inet_sprint(const struct sockaddr *sa, int numeric);
int inet_input(const char *text, struct sockaddr *sa);
const char *print_ether_addr(const unsigned char *addr);
int parse_ether_addr(const char *text, struct sockaddr *sa);
// 1 when the text is a dotted IPv4 address cut short ("1.2.3", "10"),
// which the C library would take as another address.
int inet_shorthand(const char *text);
int display_interfaces(const char *name);

// Interface names fit the kernel's 16-byte field with its NUL.
enum { TC_IFNAMSIZ = 16 };

// The 56-byte request of SIOCSIFVLAN.
struct vlan_request {
	int32_t cmd;
	char device1[24];
	union {
		char device2[24];
		int32_t value;
	} u;
	int16_t vlan_qos;
	int16_t pad;
};
static_assert(sizeof(vlan_request) == 56);

// The 56-byte request of the device's private virtual-device ioctl.
struct vnet_request {
	int32_t cmd; // 0 add, 1 delete
	char name[24];
	char device[24];
	int32_t pad;
};
static_assert(sizeof(vnet_request) == 56);

enum : unsigned long { TC_SIOCVNET = 0x89c0 };

// The kernel's VLAN request, the private virtual-device request and the
// path of the kernel's VLAN configuration, "/proc/net/vlan/config"
// (platform/netdev.cpp).
int tc_ioctl_vlan(int fd, vlan_request *req);
int tc_ioctl_vnet(int fd, vnet_request *req);
const char *tc_vlan_config_path();

// Kernel modules (modules/, platform/modules.cpp): the module calls of the
// 2.4 line and of newer kernels, and the files that describe the modules

int tc_query_module(const char *name, int which, void *buf, size_t bufsize, size_t *ret);
// The load address the kernel gives in *address; 0 or -1.
int tc_create_module(const char *name, size_t size, uint32_t *address);
// 2.4: the finished image, its module record first.
int tc_init_module_old(const char *name, const void *image);
int tc_init_module(const void *image, unsigned long len, const char *params);
int tc_delete_module(const char *name, unsigned flags);
// /proc/modules, /proc/sys/kernel/tainted or /lib/modules, or where a
// stand-in kernel keeps them.
const char *tc_module_path(const char *path);
void tc_kernel_release(char *buf, size_t size);
int insmod_ng_main(int argc, char **argv);

// ---------------------------------------------------------------------------
// Facility and severity names of the system log (syslogd, logger): name and
// value pairs, ended by a row with no name and the value -1. Lookups by
// value take the first matching row.

struct syslog_code {
	const char *c_name;
	int c_val;
};

extern const syslog_code prioritynames[];
extern const syslog_code facilitynames[];

// ---------------------------------------------------------------------------
// bzip2 decoder

enum {
	BZ_LAST_BLOCK = -1,     // end of data; not an error by itself
	BZ_NOT_BZIP_DATA = -2,
	BZ_UNEXPECTED_EOF = -3,
	BZ_CRC_ERROR = -4,      // a block or the stream failed its CRC
	BZ_DATA_ERROR = -5,
	BZ_OBSOLETE_INPUT = -7, // randomised blocks
};

struct bunzip_state;
int start_bunzip(bunzip_state **bdp, int in_fd, const unsigned char *inbuf, int len);
int read_bunzip(bunzip_state *bd, char *outbuf, int len);
void dealloc_bunzip(bunzip_state *bd);

// ---------------------------------------------------------------------------
// Archives: the tar reader's handle (archive/archive.cpp) and gzip inflate
// (archive/inflate.cpp). Sizes and offsets are 64-bit on every target.

enum : unsigned char {
	ARCHIVE_RESTORE_MTIME = 0x01, // give created members the header's mtime
	ARCHIVE_MAKE_PARENTS = 0x02,  // create missing parent directories first
	ARCHIVE_REPLACE_OLD = 0x04,   // remove an existing non-directory first
};

// The tar header block, one layout for the reader and the writer. A name
// field that a name fills to its last byte has no terminating NUL.
enum { TAR_BLOCK = 512 };
struct tar_header {
	char name[100] __attribute__((nonstring));
	char mode[8], uid[8], gid[8], size[12], mtime[12], chksum[8];
	char typeflag;
	char linkname[100] __attribute__((nonstring));
	char magic[8], uname[32], gname[32];
	char devmajor[8], devminor[8];
	char prefix[155] __attribute__((nonstring));
	char padding[12];
};
static_assert(sizeof(tar_header) == TAR_BLOCK);

// A piece of a sparse member's data: length bytes at offset in the file.
struct sparse_chunk {
	uint64_t offset, length;
};

// The decoded header of one member.
struct entry_header {
	char *name;              // trailing "/" of directories removed before the data action
	char *link_to;           // link target of symbolic and hard links, or null
	uint64_t size;           // bytes of data in the archive
	uint32_t uid, gid;
	uint32_t mode;           // permission bits and file type
	int64_t mtime;
	uint32_t mtime_nsec;
	unsigned long long device;
	// sparse members: the data holds the chunks in order, the file is
	// real_size bytes long with holes elsewhere
	sparse_chunk *sparse;
	unsigned sparse_count;
	uint64_t real_size;
};

// The state of one pass over an archive.
struct archive_ctx {
	int (*filter)(archive_ctx *ctx);            // 0 takes the member
	llist_node *accept_list;                    // patterns of the wanted members
	llist_node *extracted_list;                 // names that passed the filter, newest first
	entry_header *entry;
	void (*header_action)(const entry_header *entry);
	void (*data_action)(archive_ctx *ctx);
	int fd;
	int64_t offset;                             // archive bytes consumed
	void (*seek)(archive_ctx *ctx, uint64_t amount);
	unsigned char flags;
	unsigned char failed;                       // a member could not be created
	pid_t transformer_pid;                      // the decompressing child, or 0
	struct gunzip_state *gz;                    // the gzip decoder the archive comes from, or null
	// read-ahead: buf[buf_pos, buf_len) are the next archive bytes, in
	// ahead (read from fd) or in the decoder's buffer
	unsigned buf_pos, buf_len;
	const unsigned char *buf;
	unsigned char *ahead;
	llist_node *delayed_dirs;                   // directories whose mode and time come last
};

archive_ctx *init_handle();
int get_header_tar(archive_ctx *ctx);
int get_header_tar_gz(archive_ctx *ctx);
int get_header_tar_bz2(archive_ctx *ctx);
// A bzip2 stream (or several in a row) into out_fd: 0, or -1 after a
// message.
int unpack_bz2_stream(int in_fd, int out_fd);
int filter_accept_all(archive_ctx *ctx);
int filter_accept_reject_list(archive_ctx *ctx);
const llist_node *find_list_entry(const llist_node *list, const char *name);
const llist_node *find_list_entry2(const llist_node *list, const char *name);
void header_skip(const entry_header *entry);
void header_list(const entry_header *entry);
void header_verbose_list(const entry_header *entry);
void data_skip(archive_ctx *ctx);
void data_extract_to_stdout(archive_ctx *ctx);
void data_extract_all(archive_ctx *ctx);
void seek_by_jump(archive_ctx *ctx, uint64_t amount);
void seek_by_read(archive_ctx *ctx, uint64_t amount);
void data_align(archive_ctx *ctx, unsigned boundary);
// Runs transformer(fd, pipe) in a child; returns the pipe's read end and
// the child's pid in *pid.
int open_transformer(int fd, int (*transformer)(int in_fd, int out_fd), pid_t *pid);
// Strips leading "/" from a member name (saying so once per process).
const char *tc_strip_leading_slashes(const char *name);

// gzip: the member header after the two magic bytes; inflate of the members
// that follow (0, or -1 after a write failure or a trailer mismatch, or
// INFLATE_TRAILING_GARBAGE when all is well but other bytes follow; a
// damaged stream ends the process after its message).
enum { INFLATE_TRAILING_GARBAGE = 2, INFLATE_BROKEN = -2 };
void check_header_gzip_or_die(int fd);
int inflate_gunzip(int in_fd, int out_fd);
// The same over a whole gzip file in memory (magic included).
int inflate_gunzip_mem(const unsigned char *data, size_t len, int out_fd);
// The decoder under both, for a reader in the same process: start_gunzip
// takes in_fd after the first member's header (start_gunzip_mem a whole
// file); read_gunzip points *data at up to max (at least 1) next decoded
// bytes, which stay there until the next call, and returns their count: 0
// at the end, or after a damaged stream once what came before the damage
// has been read (its message said then). end_gunzip frees the decoder and
// gives the result as above, or INFLATE_BROKEN after damage.
struct gunzip_state;
gunzip_state *start_gunzip(int in_fd);
gunzip_state *start_gunzip_mem(const unsigned char *data, size_t len);
size_t read_gunzip(gunzip_state *s, const unsigned char **data, size_t max);
int end_gunzip(gunzip_state *s);
// gzip's CRC-32 through tables made by the first: sixteen bytes per step,
// or 64 where an x86-64 CPU multiplies without carries.
void gzip_crc_init(uint32_t t[16][256]);
uint32_t gzip_crc_update(const uint32_t t[16][256], uint32_t crc, const unsigned char *p, size_t n);

// deflate (archive/deflate.cpp): in_fd into one gzip member on out_fd at
// level 1 to 9, with the name (or null) and time in its header. 0, or -1
// after a message naming what failed.
int deflate_gzip(int in_fd, int out_fd, int level, const char *name, uint32_t mtime);

// ---------------------------------------------------------------------------
// Routines shared by applets and the shell's built-ins

// mkfifo's and mknod's -m MODE (fileutils/mkfifo.cpp): the mode to create
// with, 0666 unless a valid MODE was given (the umask is then set to 0).
mode_t getopt_mk_fifo_nod(int argc, char **argv);
int tc_test(int argc, char **argv);
int tc_cat(char **argv);
int tc_echo(char **argv);
int tc_printf(char **argv);
// ---------------------------------------------------------------------------
// Line editor (lib/lineedit.cpp): reads one line from a terminal on
// standard input with editing, history and completion. Not re-entrant.

enum {
	LI_HISTORY = 0x01,         // keep and browse the last lines
	LI_TAB_COMPLETION = 0x04,  // complete commands and file names on TAB
	LI_USER_COMPLETION = 0x08, // complete "~name" from the password database
	LI_PATH_LOOKUP = 0x20,     // commands from command_path, not $PATH
};

enum { LI_MAX_HISTORY = 15 };

struct line_input_t {
	int flags;
	const char *command_path;  // ':'-separated, with LI_PATH_LOOKUP
	// the caller's variables as "NAME=value", null-terminated, for
	// completing $NAME (none: no such completion)
	char **(*list_variables)();
	// set by the caller for one call: the line read is added to the last
	// stored line after this text (a command of several lines is kept as
	// one), not stored apart. With a newline in it an empty line is added
	// too; a stored line with newlines is shown on a row for each of its
	// lines and edited and returned whole.
	const char *history_join;
	int history_count;         // stored lines, 0..LI_MAX_HISTORY
	int history_index;         // line shown; == history_count on the new line
	// oldest first; the slot after the last holds the line being edited
	// while the user browses
	char *history_lines[LI_MAX_HISTORY + 1];
};

line_input_t *new_line_input_t(int flags);
// The length of the accepted line with its newline (stored with a NUL
// after it), 0 after Ctrl-C, -1 at end of input (errno 0 for Ctrl-D on an
// empty line or end of file). size is taken as at most 4096; the line holds
// at most size - 2 characters. A null state: no history, no completion.
int read_line_input(const char *prompt, char *command, int size, line_input_t *state);
