// ls: list files and directories, in columns, one per line or in the long
// format, optionally recursive, with type characters and colours.
#include "libtc.h"
#include <time.h>
#include <sys/sysmacros.h>

namespace {

// The format word: every choice of the command line in one 32-bit value.
enum : uint32_t {
	LS_INODE = 0x00000001,
	LS_BLOCKS = 0x00000002,
	LS_MODE = 0x00000004,
	LS_NLINK = 0x00000008,
	LS_OWNER_NAME = 0x00000010,
	LS_OWNER_ID = 0x00000020,
	LS_SIZE = 0x00000080,
	LS_DATE = 0x00000200,
	LS_FULLTIME = 0x00000400,
	LS_NAME = 0x00000800,
	LS_LINK = 0x00001000,
	LS_TYPECHAR = 0x00002000,
	LS_EXECCHAR = 0x00004000,
	LS_DIRNAME = 0x00008000,
	LS_HIDDEN = 0x00010000,
	LS_DOTS = 0x00020000,
	LS_NODIRS = 0x00040000,
	LS_RECURSIVE = 0x00080000,
	LS_ACROSS = 0x00100000,
	LS_STYLE_COLUMNS = 0x00200000,
	LS_STYLE_LONG = 0x00400000,
	LS_STYLE_SINGLE = 0x00600000,
	LS_CTIME = 0x00800000,
	LS_ATIME = 0x01000000,
	LS_FOLLOW = 0x02000000,
	LS_REVERSE = 0x08000000,
	LS_SORT_SIZE = 0x10000000,
	LS_SORT_ATIME = 0x20000000,
	LS_SORT_CTIME = 0x30000000,
	LS_SORT_MTIME = 0x40000000,
	LS_SORT_VERSION = 0x50000000, // taken, and ordered as names are
	LS_SORT_EXT = 0x60000000,     // likewise

	LS_STYLE_MASK = 0x00600000,
	LS_SORT_MASK = 0x70000000,
	LS_TIME_MASK = 0x01800000,
	LS_DISPLAY_MASK = 0x001F8000,
};

constexpr char ls_options[] = "Cadil1gnsxAkcetuSXrvFpLR";

// The flag word of each option, in the order of ls_options.
constexpr uint32_t ls_option_flags[] = {
	LS_STYLE_COLUMNS | LS_NAME,                     // C
	LS_HIDDEN | LS_DOTS,                            // a
	LS_NODIRS,                                      // d
	LS_INODE,                                       // i
	LS_STYLE_LONG | LS_MODE | LS_NLINK | LS_OWNER_NAME | LS_SIZE | LS_DATE | LS_NAME |
		LS_LINK,                                // l
	LS_STYLE_SINGLE | LS_NAME,                      // 1
	0,                                              // g
	LS_OWNER_ID,                                    // n
	LS_BLOCKS,                                      // s
	LS_ACROSS,                                      // x
	LS_HIDDEN,                                      // A
	0,                                              // k
	LS_SORT_CTIME | LS_CTIME,                       // c
	LS_FULLTIME,                                    // e
	LS_SORT_MTIME,                                  // t
	LS_SORT_ATIME | LS_ATIME,                       // u
	LS_SORT_SIZE,                                   // S
	LS_SORT_EXT,                                    // X
	LS_REVERSE,                                     // r
	LS_SORT_VERSION,                                // v
	LS_TYPECHAR | LS_EXECCHAR,                      // F
	LS_TYPECHAR,                                    // p
	LS_FOLLOW,                                      // L
	LS_RECURSIVE,                                   // R
};
static_assert(sizeof(ls_option_flags) / sizeof(ls_option_flags[0]) == sizeof(ls_options) - 1);

enum { OPT_COLOR_BIT = sizeof(ls_options) - 1 };

constexpr struct option ls_long_options[] = {
	{"color", optional_argument, nullptr, 0xff},
	{nullptr, 0, nullptr, 0},
};

struct ls_entry {
	const char *name;     // as printed
	char *fullname;       // the path it was examined under
	struct stat st;
	bool allocated;       // fullname belongs to this entry
	bool followed;        // examined with stat: st may be a link's target
};

struct ls_globals {
	uint32_t fmt;
	bool colour;
	bool tty_names;       // standard output is a terminal: mask control bytes
	int status;
	time_t now;
	unsigned width;       // of the terminal, for the columns
};

ls_globals G;

// The ids of the directories being listed with -R -L, so that a link back
// to an ancestor does not recurse for ever.
struct ancestor {
	dev_t dev;
	ino_t ino;
	const ancestor *up;
};

ls_entry *ls_stat(const char *fullname, const char *name, bool follow)
{
	ls_entry *e = (ls_entry *)xzalloc(sizeof(*e));
	e->followed = (G.fmt & LS_FOLLOW) || follow;
	int r = e->followed ? stat(fullname, &e->st) : lstat(fullname, &e->st);
	if (r != 0) {
		tc_perror_msg("%s", fullname);
		G.status = 1;
		free(e);
		return nullptr;
	}
	e->fullname = (char *)fullname;
	e->name = name;
	return e;
}

void free_entries(ls_entry **v, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (v[i]->allocated)
			free(v[i]->fullname);
		free(v[i]);
	}
	free(v);
}

// Comparisons with < and >: a difference in an int overflows for sizes
// and times far apart.
template <typename T> int cmp_desc(T a, T b) { return a < b ? 1 : a > b ? -1 : 0; }

int ls_compare(const void *pa, const void *pb)
{
	const ls_entry *a = *(ls_entry *const *)pa, *b = *(ls_entry *const *)pb;
	int d = 0;
	switch (G.fmt & LS_SORT_MASK) {
	case LS_SORT_SIZE:
		d = cmp_desc(a->st.st_size, b->st.st_size);
		break;
	case LS_SORT_ATIME:
		d = cmp_desc(a->st.st_atime, b->st.st_atime);
		break;
	case LS_SORT_CTIME:
		d = cmp_desc(a->st.st_ctime, b->st.st_ctime);
		break;
	case LS_SORT_MTIME:
		d = cmp_desc(a->st.st_mtime, b->st.st_mtime);
		break;
	}
	if (!d)
		d = strcmp(a->name, b->name);
	return (G.fmt & LS_REVERSE) ? -d : d;
}

int ls_compare_names(const void *pa, const void *pb)
{
	return strcmp((*(ls_entry *const *)pa)->name, (*(ls_entry *const *)pb)->name);
}

void ls_sort(ls_entry **v, unsigned n)
{
	if (n > 1)
		qsort(v, n, sizeof(*v),
		      (G.fmt & (LS_SORT_MASK | LS_REVERSE)) ? ls_compare : ls_compare_names);
}

char type_char(mode_t mode)
{
	if (!(G.fmt & LS_TYPECHAR))
		return 0;
	if (S_ISDIR(mode))
		return '/';
	if (!(G.fmt & LS_EXECCHAR))
		return 0;
	if (S_ISREG(mode))
		return (mode & 0111) ? '*' : 0;
	if (S_ISFIFO(mode))
		return '|';
	if (S_ISLNK(mode))
		return '@';
	if (S_ISSOCK(mode))
		return '=';
	return 0;
}

// Attribute (bold or not) and colour by the file's type.
void colour_of(mode_t mode, int *attr, int *colour)
{
	bool exec = S_ISREG(mode) && (mode & 0111);
	*attr = (S_ISDIR(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISLNK(mode)
		 || S_ISSOCK(mode) || exec) ? 1 : 0;
	if (S_ISDIR(mode))
		*colour = 34;
	else if (S_ISLNK(mode))
		*colour = 36;
	else if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode))
		*colour = 35;
	else if (exec)
		*colour = 32;
	else
		*colour = 0;
}

// Prints a name and returns the columns it takes. On a terminal, control
// bytes show as '?', so that a name cannot move the cursor; the count is
// of characters (UTF-8 continuation bytes take no column), so that the
// columns line up under names with non-ASCII letters.
unsigned print_name(const char *s)
{
	unsigned width = 0;
	if (!G.tty_names) {
		fputs(s, stdout);
		for (; *s; s++)
			width += ((unsigned char)*s & 0xc0) != 0x80;
		return width;
	}
	for (; *s; s++) {
		unsigned char c = *s;
		putchar(c < 0x20 || c == 0x7f ? '?' : c);
		width += (c & 0xc0) != 0x80;
	}
	return width;
}

unsigned name_width(const char *s)
{
	unsigned width = 0;
	for (; *s; s++)
		width += ((unsigned char)*s & 0xc0) != 0x80;
	return width;
}

unsigned print_coloured(const char *s, mode_t mode)
{
	if (!G.colour)
		return print_name(s);
	int attr, colour;
	colour_of(mode, &attr, &colour);
	printf("\33[%d;%dm", attr, colour);
	unsigned n = print_name(s);
	fputs("\33[0m", stdout);
	return n;
}

// The date field from the ctime text of the chosen time. There is no text
// for a time whose year does not fit: then the seconds are printed as a
// number in a field of the same width.
// ctime's text, made with localtime_r: glibc's localtime looks at the
// zone file again on every call when TZ is not set, which doubles the
// system calls of a long listing.
const char *ctime_text(time_t t, char *buf, size_t size)
{
	static const char days[] = "SunMonTueWedThuFriSat";
	static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
	struct tm tm;
	if (!localtime_r(&t, &tm))
		return nullptr;
	snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", days + 3 * tm.tm_wday,
		 months + 3 * tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		 tm.tm_year + 1900LL);
	return buf;
}

unsigned print_date(time_t t)
{
	char buf[64];
	const char *text = ctime_text(t, buf, sizeof(buf));
	if (G.fmt & LS_FULLTIME) {
		if (!text)
			return printf("%24lld ", (long long)t);
		return printf("%24.24s ", text);
	}
	if (!text)
		return printf("%12lld ", (long long)t);
	unsigned n = printf("%6.6s ", text + 4);
	long long age = (long long)G.now - (long long)t;
	if (age < 15768000 && -age < 900)
		n += printf("%5.5s ", text + 11);
	else
		n += printf(" %4.4s ", text + 20);
	return n;
}

// One entry's fields; returns the columns printed.
unsigned list_single(const ls_entry *e)
{
	const struct stat *st = &e->st;
	uint32_t fmt = G.fmt;
	unsigned n = 0;

	// The sizes are printed in 64 bits: on the 32-bit device a long would
	// turn files over 2 GiB and large inode numbers negative.
	if (fmt & LS_INODE)
		n += printf("%7llu ", (unsigned long long)st->st_ino);
	if (fmt & LS_BLOCKS)
		n += printf("%4lld ", (long long)st->st_blocks / 2);
	if (fmt & LS_MODE)
		n += printf("%-10s ", tc_mode_string(st->st_mode));
	if (fmt & LS_NLINK)
		n += printf("%4ld ", (long)st->st_nlink);
	if (fmt & LS_OWNER_NAME) {
		printf("%-8.8s ", get_cached_username(st->st_uid));
		printf("%-8.8s", get_cached_groupname(st->st_gid));
		n += 17;
	}
	if (fmt & LS_OWNER_ID)
		n += printf("%-8u %-8u", (unsigned)st->st_uid, (unsigned)st->st_gid);
	if (fmt & LS_SIZE) {
		if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode))
			n += printf("%4u, %3u ", major(st->st_rdev), minor(st->st_rdev));
		else
			n += printf("%9lld ", (long long)st->st_size);
	}
	if (fmt & (LS_DATE | LS_FULLTIME)) {
		time_t t = st->st_mtime;
		if (fmt & LS_ATIME)
			t = st->st_atime;
		else if (fmt & LS_CTIME)
			t = st->st_ctime;
		n += print_date(t);
	}

	mode_t own_mode = st->st_mode, shown_mode = st->st_mode;
	if ((fmt & LS_NAME) && G.colour && e->followed) {
		// the colour is that of the file itself, a link if it is one
		struct stat lst;
		if (lstat(e->fullname, &lst) == 0)
			own_mode = lst.st_mode;
	}
	if (fmt & LS_NAME)
		n += print_coloured(e->name, own_mode);
	if ((fmt & LS_LINK) && S_ISLNK(st->st_mode)) {
		char *target = xmalloc_readlink_or_warn(e->fullname);
		if (target) {
			struct stat tst;
			mode_t target_mode = st->st_mode;
			if (stat(e->fullname, &tst) == 0)
				target_mode = shown_mode = tst.st_mode;
			fputs(" -> ", stdout);
			n += 4 + print_coloured(target, target_mode);
			free(target);
		}
	}
	if (char c = type_char(shown_mode)) {
		putchar(c);
		n++;
	}
	return n;
}

void show_entries(ls_entry **v, unsigned n)
{
	if (!n)
		return;
	uint32_t style = G.fmt & LS_STYLE_MASK;
	if (style != LS_STYLE_COLUMNS) {
		for (unsigned i = 0; i < n; i++) {
			list_single(v[i]);
			putchar('\n');
		}
		return;
	}

	unsigned longest = 0;
	for (unsigned i = 0; i < n; i++) {
		unsigned w = name_width(v[i]->name);
		if (w > longest)
			longest = w;
	}
	unsigned width = longest + ((G.fmt & LS_INODE) ? 10 : 2) + ((G.fmt & LS_BLOCKS) ? 5 : 0);
	unsigned cols = G.width / width;
	if (cols < 2)
		cols = 1;
	unsigned rows = (n + cols - 1) / cols;
	for (unsigned r = 0; r < rows; r++) {
		unsigned printed = 0;
		for (unsigned c = 0; c < cols; c++) {
			unsigned i = (G.fmt & LS_ACROSS) ? r * cols + c : r + c * rows;
			if (i >= n)
				continue;
			if (c) {
				for (; printed < c * width; printed++)
					putchar(' ');
			}
			printed += list_single(v[i]);
		}
		putchar('\n');
	}
}

// True when what is printed, or the order, needs more of an entry than
// its name: otherwise a directory is listed without a stat per entry.
bool entries_need_stat()
{
	return (G.fmt & (LS_INODE | LS_BLOCKS | LS_MODE | LS_NLINK | LS_OWNER_NAME | LS_OWNER_ID |
			 LS_SIZE | LS_DATE | LS_FULLTIME | LS_LINK | LS_TYPECHAR | LS_RECURSIVE |
			 LS_SORT_MASK)) ||
	       G.colour;
}

// An entry known by its name alone; the type, where the directory gives
// it, goes into the mode.
ls_entry *name_only(const char *name, unsigned char type)
{
	size_t len = strlen(name);
	ls_entry *e = (ls_entry *)xmalloc(sizeof(*e) + len + 1);
	char *copy = (char *)(e + 1);
	memcpy(copy, name, len + 1);
	e->name = e->fullname = copy;
	e->allocated = e->followed = false;
	e->st.st_mode = type == DT_DIR ? S_IFDIR : type == DT_LNK ? S_IFLNK : type == DT_REG ? S_IFREG : 0;
	return e;
}

// Reads a directory into an array of entries; *count gets their number.
ls_entry **ls_read_dir(const char *path, unsigned *count)
{
	bool need_stat = entries_need_stat();
	*count = 0;
	DIR *dir = warn_opendir(path);
	if (!dir) {
		G.status = 1;
		return nullptr;
	}
	ls_entry **v = nullptr;
	unsigned n = 0, cap = 0;
	while (struct dirent *d = readdir(dir)) {
		const char *name = d->d_name;
		if (name[0] == '.') {
			if (!(G.fmt & LS_HIDDEN))
				continue;
			bool dots = !name[1] || (name[1] == '.' && !name[2]);
			if (dots && !(G.fmt & LS_DOTS))
				continue;
		}
		ls_entry *e;
		if (!need_stat) {
			e = name_only(name, d->d_type);
		} else {
			char *full = concat_path_file(path, name);
			e = ls_stat(full, nullptr, false);
			if (!e) {
				free(full);
				continue;
			}
			// the printed name is the tail of the full path
			e->name = full + strlen(full) - strlen(name);
			e->allocated = true;
		}
		if (n == cap) {
			cap = cap ? cap * 2 : 64;
			v = (ls_entry **)xrealloc(v, cap * sizeof(*v));
		}
		v[n++] = e;
	}
	closedir(dir);
	*count = n;
	return v;
}

bool is_dot_or_dotdot(const char *name)
{
	return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

void show_dirs(ls_entry **dirs, unsigned n, bool blank_before_first, const ancestor *up)
{
	for (unsigned i = 0; i < n; i++) {
		const ls_entry *d = dirs[i];
		if (G.fmt & (LS_DIRNAME | LS_RECURSIVE)) {
			if (i || blank_before_first)
				putchar('\n');
			printf("%s:\n", d->fullname);
		}
		unsigned count;
		ls_entry **v = ls_read_dir(d->fullname, &count);
		if (!count) {
			free(v);
			continue;
		}
		ls_sort(v, count);
		show_entries(v, count);
		if (G.fmt & LS_RECURSIVE) {
			ancestor here = {d->st.st_dev, d->st.st_ino, up};
			ls_entry **subs = (ls_entry **)xmalloc(count * sizeof(*subs));
			unsigned nsub = 0;
			for (unsigned k = 0; k < count; k++) {
				ls_entry *e = v[k];
				if (!S_ISDIR(e->st.st_mode) || is_dot_or_dotdot(e->name))
					continue;
				bool loop = false;
				for (const ancestor *a = &here; a; a = a->up)
					if (a->dev == e->st.st_dev && a->ino == e->st.st_ino)
						loop = true;
				if (loop) {
					// only reachable through followed links
					tc_error_msg("%s: directory loop", e->fullname);
					G.status = 1;
					continue;
				}
				subs[nsub++] = e;
			}
			show_dirs(subs, nsub, true, &here);
			free(subs);
		}
		free_entries(v, count);
	}
}

uint32_t build_format(uint32_t opts)
{
	uint32_t fmt = LS_NAME;
	for (unsigned i = 0; i < OPT_COLOR_BIT; i++) {
		if (!(opts & (1u << i)))
			continue;
		uint32_t f = ls_option_flags[i];
		if (f & LS_STYLE_MASK)
			fmt &= ~LS_STYLE_MASK;
		if (f & LS_SORT_MASK)
			fmt &= ~LS_SORT_MASK;
		if (f & LS_ACROSS)
			fmt &= ~LS_DISPLAY_MASK;
		if (f & LS_TIME_MASK)
			fmt &= ~LS_TIME_MASK;
		fmt |= f;
	}
	return fmt;
}

} // namespace

int ls_main(int argc, char **argv)
{
	const char *color_when = nullptr;

	G.fmt = LS_NAME;
	G.colour = false;
	G.status = 0;
	G.now = time(nullptr);
	tzset();

	applet_long_options = ls_long_options;
	uint32_t opts = getopt32(argc, argv, ls_options, &color_when);
	uint32_t fmt = build_format(opts);

	if (opts & (1u << OPT_COLOR_BIT)) {
		if (!color_when || !strcmp(color_when, "always"))
			G.colour = true;
		else if (!strcmp(color_when, "auto"))
			G.colour = isatty(STDOUT_FILENO);
	}
	if (fmt & LS_NODIRS)
		fmt &= ~LS_RECURSIVE;
	if (fmt & LS_CTIME)
		fmt = (fmt & ~LS_SORT_MASK) | LS_SORT_CTIME;
	if (fmt & LS_ATIME)
		fmt = (fmt & ~LS_SORT_MASK) | LS_SORT_ATIME;
	if ((fmt & LS_STYLE_MASK) != LS_STYLE_LONG)
		fmt &= ~(LS_OWNER_NAME | LS_OWNER_ID | LS_FULLTIME);
	else if (fmt & LS_OWNER_ID)
		fmt &= ~LS_OWNER_NAME;
	G.tty_names = isatty(STDOUT_FILENO);
	// the terminal's width, else COLUMNS, else 80
	get_terminal_width_height(STDOUT_FILENO, &G.width, nullptr);
	if (!(fmt & LS_STYLE_MASK))
		fmt |= G.tty_names ? LS_STYLE_COLUMNS : LS_STYLE_SINGLE;

	argv += optind;
	argc -= optind;
	static const char *const dot[] = {".", nullptr};
	if (!argc) {
		argv = (char **)dot;
		argc = 1;
	}
	if (argc > 1)
		fmt |= LS_DIRNAME;
	G.fmt = fmt;

	// Operands: followed unless the style is long or one per line.
	bool follow = !(fmt & LS_STYLE_LONG);
	ls_entry **all = (ls_entry **)xmalloc(argc * sizeof(*all));
	unsigned n = 0;
	for (int i = 0; i < argc; i++)
		if (ls_entry *e = ls_stat(argv[i], argv[i], follow))
			all[n++] = e;

	if (fmt & LS_NODIRS) {
		ls_sort(all, n);
		show_entries(all, n);
	} else {
		ls_entry **files = (ls_entry **)xmalloc((n + 1) * sizeof(*files));
		ls_entry **dirs = (ls_entry **)xmalloc((n + 1) * sizeof(*dirs));
		unsigned nf = 0, nd = 0;
		for (unsigned i = 0; i < n; i++) {
			if (S_ISDIR(all[i]->st.st_mode))
				dirs[nd++] = all[i];
			else
				files[nf++] = all[i];
		}
		ls_sort(files, nf);
		show_entries(files, nf);
		ls_sort(dirs, nd);
		show_dirs(dirs, nd, nf != 0, nullptr);
	}
	fflush_stdout_and_exit(G.status);
}
