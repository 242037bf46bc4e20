// insmod: load a kernel module. Kernels from 2.5 on link modules
// themselves and take the whole file; for the 2.4 line the object is linked
// here against the symbols of the kernel and of the loaded modules, given
// its module record and parameters, and handed over as a finished image.
#include "libtc.h"
#include "objfile.h"
#include <fcntl.h>
#include <limits.h>

namespace {

// Each bit is the place of a letter in the option string of insmod_main, "sLo:fkvqx": o is the
// third letter, hence 1 << 2. The first two letters, s and L, are accepted but have no constant
// here, so inserting a letter means renumbering.
enum {
	OPT_NAME = 1 << 2,
	OPT_FORCE = 1 << 3,
	OPT_AUTOCLEAN = 1 << 4,
	OPT_VERBOSE = 1 << 5,
	OPT_QUIET = 1 << 6,
	OPT_NO_EXPORT = 1 << 7,
};

enum { QM_MODULES = 1, QM_SYMBOLS = 4, QM_INFO = 5 };

// Where the first taint warning points.
const char tainted_modules_page[] = "https://www.kernel.org/doc/html/latest/admin-guide/tainted-kernels.html";

// The name is borrowed: symbols_from_reply points it into the reply buffer, so that buffer must
// live as long as the table.
struct kernel_symbol {
	uint32_t value;
	const char *name;
};

struct loaded_module {
	const char *name;
	uint32_t addr;
	bool used;
	size_t nsyms;
	kernel_symbol *syms;
};

struct insmod_state {
	const char *wanted;   // the file name searched for
	char *found;          // its path
	bool taint_url_shown;
	// Holds nmodules + 1 entries. The index of a module in it is also what tells its symbols apart
	// in the object, as SHN_MODULE + index, so the table must not be reordered after the merge.
	loaded_module *modules; // the kernel's own table last
	// nused counts the entries with used set, and the size of .kmodtab is computed from it. Both
	// must change together.
	int nmodules, nused;
};

// Allocated zeroed at the start of insmod_main, so a null found means that no file has matched
// yet.
insmod_state *G;

int find_module_file(const char *path, struct stat *st, void *, int)
{
	// Only the last component is compared, and in full, so the file may lie at any depth below the
	// directory searched.
	const char *last = strrchr(path, '/');
	last = last ? last + 1 : path;
	if (S_ISREG(st->st_mode) && !strcmp(last, G->wanted)) {
		G->found = xstrdup(path);
		return 0; // stop at the first
	}
	return 1;
}

void search_modules(const char *dir)
{
	// realpath gives null for a directory that cannot be resolved; the path is then tried as
	// given. A missing directory is skipped silently, which lets the caller go on to the next
	// place.
	char *real = realpath(dir, nullptr);
	if (access(real ? real : dir, F_OK) == 0)
		recursive_action(real ? real : dir, WALK_RECURSE | WALK_FOLLOW_LINKS, find_module_file, nullptr,
				 nullptr, 0);
	free(real);
}

// A query whose reply buffer grows to the size the kernel asks for.
void *query_growing(const char *name, int which, size_t size, size_t *ret, size_t *bufsize)
{
	void *buf = xmalloc(size);
	*bufsize = size;
	// While the reply does not fit, *ret is the size needed in bytes; on success it is the number
	// of entries. The query is repeated in a loop because the table may have grown again between
	// two calls.
	while (tc_query_module(name, which, buf, size, ret) < 0) {
		if (errno != ENOSPC) {
			free(buf);
			return nullptr;
		}
		size = *ret;
		buf = xrealloc(buf, size);
		*bufsize = size;
	}
	return buf;
}

// The name offsets of a symbol reply into pointers.
kernel_symbol *symbols_from_reply(unsigned char *buf, size_t count, size_t bufsize)
{
	// An entry takes 8 bytes, a value and a name offset, so a buffer of 1024 bytes can hold 128 at
	// most. The limit keeps the copy below inside the buffer whatever count was reported.
	if (count > bufsize / 8)
		count = bufsize / 8;
	kernel_symbol *syms = (kernel_symbol *)xmalloc(sizeof(kernel_symbol) * (count ? count : 1));
	for (size_t i = 0; i < count; i++) {
		uint32_t entry[2];
		memcpy(entry, buf + 8 * i, 8);
		syms[i].value = entry[0];
		// The offset counts from the start of the whole reply, not from the entry. A name that
		// starts outside the buffer or has no NUL before its end becomes the empty string, so
		// later string calls cannot run past the reply.
		syms[i].name = entry[1] < bufsize && memchr(buf + entry[1], '\0', bufsize - entry[1])
				       ? (const char *)buf + entry[1]
				       : "";
	}
	return syms;
}

// Fills G->modules for merge_kernel_symbols. The name list and the symbol replies are kept on
// success, since the table points into them. A failure is reported here, and the caller then gives
// up.
bool read_kernel_symbols()
{
	size_t ret, count;
	size_t size = 256;
	char *names = (char *)xmalloc(size);
	while (tc_query_module(nullptr, QM_MODULES, names, size, &ret) < 0) {
		if (errno != ENOSPC) {
			tc_perror_msg("QM_MODULES");
			return false;
		}
		size = ret;
		names = (char *)xrealloc(names, size);
	}
	count = ret;
	// One entry more than there are modules, for the kernel's own symbols.
	G->modules = (loaded_module *)xzalloc(sizeof(loaded_module) * (count + 1));
	const char *name = names;
	int n = 0;
	// The names lie one after another, each ended by a NUL. The step is in the loop header so that
	// a module skipped by "continue" is stepped over as well.
	for (size_t i = 0; i < count; i++, name += strlen(name) + 1) {
		uint32_t info[4];
		size_t r;
		if (tc_query_module(name, QM_INFO, info, sizeof(info), &r) < 0) {
			if (errno == ENOENT)
				continue; // gone meanwhile
			tc_perror_msg("query_module: QM_INFO: %s", name);
			return false;
		}
		size_t nsyms, bufsize;
		unsigned char *syms = (unsigned char *)query_growing(name, QM_SYMBOLS, 1024, &nsyms, &bufsize);
		if (!syms) {
			if (errno == ENOENT)
				continue;
			tc_perror_msg("query_module: QM_SYMBOLS: %s", name);
			return false;
		}
		// n advances only for a module that answered both queries, so the table has no holes even
		// when modules vanish during the walk.
		loaded_module *m = &G->modules[n++];
		m->name = name;
		m->addr = info[0];
		m->nsyms = nsyms;
		m->syms = symbols_from_reply(syms, nsyms, bufsize);
	}
	size_t nsyms, bufsize;
	unsigned char *ksyms = (unsigned char *)query_growing(nullptr, QM_SYMBOLS, 16384, &nsyms, &bufsize);
	if (!ksyms) {
		tc_perror_msg("kernel: QM_SYMBOLS");
		return false;
	}
	// The kernel's entry directly follows the last module kept, at index n rather than at count,
	// because nmodules is how it is found again.
	G->modules[n].name = "";
	G->modules[n].nsyms = nsyms;
	G->modules[n].syms = symbols_from_reply(ksyms, nsyms, bufsize);
	G->nmodules = n;
	return true;
}

const char *const gpl_licenses[] = {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL",
				    "Dual MPL/GPL", nullptr};

// Returns 0 for a license in the list above, 1 when the object names none, and 2 for another one.
// *license is set only when there is a value, so after 2 it can be printed.
int obj_gpl_license(objfile *f, const char **license)
{
	const char *value = modinfo_value(f, "license");
	if (!value)
		return 1;
	if (license)
		*license = value;
	return index_in_str_array(gpl_licenses, value) >= 0 ? 0 : 2;
}

// Adds the table's symbols that the object asks for; true when it takes
// at least one.
bool merge_table(objfile *f, const kernel_symbol *syms, size_t n, unsigned secidx)
{
	bool gpl = obj_gpl_license(f, nullptr) == 0, used = false;
	for (size_t i = 0; i < n; i++) {
		const char *name = syms[i].name;
		// The prefix marks symbols reserved for GPL modules. To such a module "GPLONLY_foo" is
		// offered as "foo"; for others the entry is passed over, and a reference to it stays
		// undefined unless something else supplies it.
		if (!strncmp(name, "GPLONLY_", 8)) {
			if (!gpl)
				continue;
			name += 8;
		}
		objsymbol *sym = objfile_find_symbol(f, name);
		// A name the object does not mention is not added, and a local symbol of the same name is
		// no request for it. The binding is the upper four bits of info.
		if (sym && (sym->info >> 4) != STB_LOCAL_) {
			// When the symbol comes back with another section index, a different definition has
			// stood, and this table does not count as used.
			sym = objfile_add_symbol(f, name, -1, STB_GLOBAL_ << 4 | STT_NOTYPE_, secidx, syms[i].value, 0);
			if (sym->secidx == secidx)
				used = true;
		}
	}
	return used;
}

void merge_kernel_symbols(objfile *f)
{
	for (int i = 0; i < G->nmodules; i++) {
		loaded_module *m = &G->modules[i];
		if (m->nsyms && merge_table(f, m->syms, m->nsyms, SHN_MODULE + i)) {
			m->used = true;
			G->nused++;
		}
	}
	// The result is ignored here: the kernel is not a module, so it gets no entry among the
	// dependencies in .kmodtab.
	loaded_module *k = &G->modules[G->nmodules];
	merge_table(f, k->syms, k->nsyms, SHN_KERNEL);
}

// Reserves the 96-byte module record and defines __this_module at its start. Only the name, at
// offset 8, is arranged now; the rest needs final addresses and is written by fill_module_record
// after relocation.
void make_this_module(objfile *f, const char *name)
{
	objsection *sec = objfile_new_section_first(f, ".this", 4, 96);
	memset(sec->contents, 0, 96);
	objfile_add_symbol(f, "__this_module", -1, STB_LOCAL_ << 4 | STT_OBJECT_, sec->idx, 0, 96);
	objfile_add_string_fixup(f, sec->idx, 8, name);
}

void mark_tainted(int fd, const char *module, const char *reason, const char *extra, int bit)
{
	printf("Warning: loading %s will taint the kernel: %s%s\n", module, reason, extra);
	if (!G->taint_url_shown) {
		printf("  See %s for information about tainted modules\n", tainted_modules_page);
		G->taint_url_shown = true;
	}
	// Without a descriptor the warning above is all that happens.
	if (fd < 0)
		return;
	char buf[80];
	// Reads and writes give offset 0 explicitly, so the function can be called twice on one
	// descriptor. The new bit is added to the old ones: with 1 in the file, a forced load (2)
	// writes 3.
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	int value = 0;
	if (n > 0) {
		buf[n] = '\0';
		value = atoi(buf);
	}
	int len = snprintf(buf, sizeof(buf), "%d\n", value | bit);
	if (ftruncate(fd, 0) == 0)
		pwrite(fd, buf, len, 0);
}

void check_taint(objfile *f, const char *module, bool forced)
{
	const char *path = tc_module_path("/proc/sys/kernel/tainted");
	int fd = open(path, O_RDWR | O_CLOEXEC);
	bool exists = true;
	if (fd < 0) {
		// A file that exists but may not be opened (EACCES) leaves exists true, so a missing
		// license is still reported although nothing can be written. Without the file, a missing
		// license passes silently, while the other two warnings are printed regardless.
		if (errno == ENOENT) {
			exists = false;
		} else if (errno != EACCES) {
			perror("/proc/sys/kernel/tainted");
			exists = false;
		}
	}
	const char *license = nullptr;
	int lic = obj_gpl_license(f, &license);
	if (lic == 1 && exists)
		mark_tainted(fd, module, "no license", "", 1);
	else if (lic == 2)
		mark_tainted(fd, module, "non-GPL license - ", license, 1);
	if (forced)
		mark_tainted(fd, module, "forced load", "", 2);
	if (fd >= 0)
		close(fd);
}

// The text of one string value of a parameter: quoted with escapes, or
// up to the next comma. The position after it in *endp; null after a
// message.
char *parameter_string(const char *p, const char **endp, const char *param)
{
	if (*p != '"') {
		size_t len = strcspn(p, ",");
		*endp = p + len;
		return xstrndup(p, len);
	}
	// An escape sequence shrinks to a single byte, so the length of the input is always enough.
	// Inside quotes a comma is plain text and does not end the value.
	char *out = (char *)xmalloc(strlen(p) + 1), *w = out;
	for (p++; *p != '"'; p++) {
		if (!*p) {
			tc_error_msg("improperly terminated string argument for %s", param);
			free(out);
			return nullptr;
		}
		if (*p != '\\') {
			*w++ = *p;
			continue;
		}
		p++;
		switch (*p) {
		case 'a': *w++ = '\a'; break;
		case 'b': *w++ = '\b'; break;
		case 'e': *w++ = '\033'; break;
		case 'f': *w++ = '\f'; break;
		case 'n': *w++ = '\n'; break;
		case 'r': *w++ = '\r'; break;
		case 't': *w++ = '\t'; break;
		case '\0':
			tc_error_msg("improperly terminated string argument for %s", param);
			free(out);
			return nullptr;
		default:
			// Up to three octal digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter A. The
			// inner loop stops behind the last digit, so p steps back once for the increment in
			// the loop header.
			if (*p >= '0' && *p <= '7') {
				int v = 0;
				for (int k = 0; k < 3 && *p >= '0' && *p <= '7'; k++, p++)
					v = v * 8 + (*p - '0');
				p--;
				*w++ = (char)v;
			} else {
				*w++ = *p;
			}
		}
	}
	*w = '\0';
	*endp = p + 1;
	return out;
}

// Writes each name=value argument into the object's section data, as described by the module's own
// "parm_name" entry. Returns false after a message; earlier arguments are then already stored, so
// the object must not be used further.
bool parse_module_params(objfile *f, char **argv)
{
	for (; *argv; argv++) {
		char *eq = strchr(*argv, '=');
		if (!eq)
			continue;
		char *param = xstrndup(*argv, eq - *argv);
		char *key = xasprintf("parm_%s", param);
		const char *fmt = modinfo_value(f, key);
		free(key);
		if (!fmt) {
			tc_error_msg("invalid parameter %s", param);
			return false;
		}
		objsymbol *sym = objfile_find_symbol(f, param);
		// The variable must be defined in a section of the object itself. Undefined symbols and
		// those with a reserved index have no contents to write to.
		if (!sym || sym->secidx > SHN_HIRESERVE_ || sym->secidx == SHN_UNDEF_ || sym->secidx >= f->e_shnum) {
			tc_error_msg("symbol for parameter %s not found", param);
			return false;
		}
		// Without a leading number exactly one value is expected. "3i" asks for exactly three, and
		// "2-4h" for two to four, leaving fmt at the type letter.
		int min = 1, max = 1;
		if (*fmt >= '0' && *fmt <= '9') {
			char *end;
			min = max = (int)strtoul(fmt, &end, 10);
			if (*end == '-')
				max = (int)strtoul(end + 1, &end, 10);
			fmt = end;
		}
		char type = *fmt;
		long csize = 0;
		if (type == 'c') {
			if (fmt[1] < '0' || fmt[1] > '9') {
				tc_error_msg("parameter type 'c' for %s must be followed by the maximum size", param);
				return false;
			}
			// For "c20" each value fills a field of 20 bytes, which holds 19 characters and the
			// NUL.
			csize = strtol(fmt + 1, nullptr, 10);
		}
		objsection *sec = f->sections[sym->secidx];
		uint32_t at = sym->value;
		const char *p = eq + 1;
		// n counts the values begun. An empty value, as in "name=", counts as none and fails below
		// unless the minimum is 0.
		int n = *p ? 1 : 0;
		while (*p) {
			uint32_t width;
			switch (type) {
			case 's': width = 4; break;
			case 'c': width = (uint32_t)csize; break;
			case 'b': width = 1; break;
			case 'h': width = 2; break;
			case 'i':
			case 'l': width = 4; break;
			default:
				tc_error_msg("unknown parameter type '%c' for %s", type, param);
				return false;
			}
			// the value must lie inside the symbol's section
			if (!sec->contents || at > sec->sh_size || sec->sh_size - at < width) {
				tc_error_msg("parameter %s does not fit its section %s", param, sec->name);
				return false;
			}
			if (type == 's' || type == 'c') {
				char *s = parameter_string(p, &p, param);
				if (!s)
					return false;
				if (type == 's') {
					// The variable is a pointer, and the string has no address before relocation,
					// so a fixup is recorded instead of a value.
					objfile_add_string_fixup(f, sec->idx, at, s);
				} else {
					if ((long)strlen(s) >= csize) {
						tc_error_msg("string too long for %s (max %ld)", param, csize - 1);
						return false;
					}
					memcpy(sec->contents + at, s, strlen(s) + 1);
				}
				free(s);
			} else {
				char *end;
				// Base 0 takes decimal, 0x and leading-0 octal. Text without digits gives 0 and
				// leaves p in place, so "abc" ends as a syntax error below, while the empty item
				// in "1,,3" is stored as 0.
				unsigned long v = strtoul(p, &end, 0);
				p = end;
				unsigned char *place = sec->contents + at;
				if (width == 1)
					place[0] = (unsigned char)v;
				else if (width == 2) {
					// Stored byte by byte with the high byte first, so the result does not depend
					// on the byte order of the machine insmod was built for.
					place[0] = (unsigned char)(v >> 8);
					place[1] = (unsigned char)v;
				} else
					obj_put32(place, (uint32_t)v);
			}
			// Values are packed like the elements of an array: three of type h go to offsets 0, 2
			// and 4 from the symbol.
			at += width;
			p += strspn(p, " \t\r\n");
			if (*p == ',') {
				// Counted before the next value is read, so a value beyond the maximum is never
				// written.
				if (++n > max) {
					tc_error_msg("too many values for %s (max %d)", param, max);
					return false;
				}
				p++;
				continue;
			}
			if (*p) {
				tc_error_msg("invalid argument syntax for %s", param);
				return false;
			}
		}
		if (n < min) {
			tc_error_msg("too few values for %s (min %d)", param, min);
			return false;
		}
		free(param);
	}
	return true;
}

// Adds sections to the object, so it must run after the merge, which sets nused, and before
// objfile_layout fixes the size.
void make_export_table(objfile *f, bool no_export)
{
	if (G->nused) {
		// One entry of 12 bytes per module used: its address, a pointer to our own record, and a
		// word left zero.
		objsection *sec = objfile_new_section(f, ".kmodtab", 4, 12 * G->nused);
		memset(sec->contents, 0, sec->sh_size);
		objsymbol *self = objfile_find_symbol(f, "__this_module");
		uint32_t at = 0;
		for (int i = 0; i < G->nmodules; i++) {
			if (!G->modules[i].used)
				continue;
			obj_put32(sec->contents + at, G->modules[i].addr);
			objfile_add_symbol_fixup(f, sec->idx, at + 4, self);
			at += 12;
		}
	}
	// An object that brings its own __ksymtab has chosen its exports, and nothing is added to
	// them.
	if (no_export || objfile_find_section(f, "__ksymtab"))
		return;
	objsection *sec = objfile_new_section(f, "__ksymtab", 4, 0);
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next) {
			if ((sym->info >> 4) == STB_LOCAL_ || sym->secidx > SHN_HIRESERVE_)
				continue;
			// Symbols in sections that are not loaded have no address in the kernel. A reserved
			// index has no section to look up, so the flag test is left out for it.
			if (sym->secidx < SHN_LORESERVE_ &&
			    (sym->secidx >= f->e_shnum || !(f->sections[sym->secidx]->sh_flags & SHF_ALLOC_)))
				continue;
			// The old size is the offset of the new entry: the second starts at 8, with its
			// address at 8 and its name pointer at 12.
			uint32_t at = sec->sh_size;
			memset(objfile_extend_section(sec, 8), 0, 8);
			objfile_add_symbol_fixup(f, sec->idx, at, sym);
			objfile_add_string_fixup(f, sec->idx, at + 4, sym->name);
		}
}

// Completes the record from make_this_module with plain numbers instead of fixups. It therefore
// runs after objfile_relocate, when section addresses are final, and before objfile_copy_image
// takes the contents.
void fill_module_record(objfile *f, const char *name, uint32_t size, bool autoclean)
{
	objsection *sec = objfile_find_section(f, ".this");
	if (!sec || !sec->contents)
		tc_perror_msg_and_die("corrupt module %s?", name);
	unsigned char *r = sec->contents;
	obj_put32(r + 0, 96);
	obj_put32(r + 12, size);
	obj_put32(r + 20, autoclean ? 4 : 0);
	objsection *ksymtab = objfile_find_section(f, "__ksymtab");
	if (ksymtab && ksymtab->sh_size) {
		obj_put32(r + 24, ksymtab->sh_size / 8);
		obj_put32(r + 32, ksymtab->sh_addr);
	}
	if (G->nused) {
		obj_put32(r + 28, G->nused);
		obj_put32(r + 36, objfile_find_section(f, ".kmodtab")->sh_addr);
	}
	objsymbol *init = objfile_find_symbol(f, "init_module");
	objsymbol *cleanup = objfile_find_symbol(f, "cleanup_module");
	// A module may lack either function; its field is then 0.
	obj_put32(r + 44, init ? objfile_symbol_value(f, init) : 0);
	obj_put32(r + 48, cleanup ? objfile_symbol_value(f, cleanup) : 0);
	if (objsection *ex = objfile_find_section(f, "__ex_table")) {
		obj_put32(r + 52, ex->sh_addr);
		obj_put32(r + 56, ex->sh_addr + ex->sh_size);
	}
	// what stays after initialisation: everything before the first init
	// section
	uint32_t runsize = 0;
	static const char *const init_sections[] = {".text.init", ".data.init"};
	// The lower of the two offsets wins, as 0 stands for "none yet": with .text.init at 0x3000 and
	// .data.init at 0x2800 from the base, runsize is 0x2800. Without either section it stays 0.
	for (const char *initsec : init_sections)
		if (objsection *s = objfile_find_section(f, initsec))
			if (!runsize || s->sh_addr - f->baseaddr < runsize)
				runsize = s->sh_addr - f->baseaddr;
	obj_put32(r + 72, runsize);
	static const char *const ranges[] = {"__kallsyms", "__dbe_table"};
	for (int i = 0; i < 2; i++)
		if (objsection *s = objfile_find_section(f, ranges[i]); s && s->sh_size) {
			// Start and end pairs: __kallsyms goes to offsets 76 and 80, __dbe_table to 84 and 88.
			// An absent or empty section leaves its pair zero.
			obj_put32(r + 76 + 8 * i, s->sh_addr);
			obj_put32(r + 80 + 8 * i, s->sh_addr + s->sh_size);
		}
}

// The order is fixed by what each step needs. Everything that adds symbols, strings or sections
// comes before objfile_layout; the size from there goes to tc_create_module, which gives the base
// address; relocation needs that base, and the record needs the relocated addresses.
int insmod_old(int fd, const char *name, char **params, unsigned opts)
{
	objfile *f = objfile_load(fd);
	if (!f)
		tc_error_msg_and_die("cannot load the module");
	close(fd);
	size_t ret;
	// An empty query that only tests whether the kernel has this call at all.
	if (tc_query_module(nullptr, 0, nullptr, 0, &ret) < 0)
		tc_error_msg_and_die("not configured to support old kernels");
	if (!read_kernel_symbols())
		return 1;
	merge_kernel_symbols(f);
	make_this_module(f, name);
	if (!objfile_check_undefined(f, opts & OPT_QUIET))
		return 1;
	// Before the parameters are parsed, because a common symbol has no section yet and would be
	// refused there as not found.
	objfile_place_commons(f);
	check_taint(f, name, opts & OPT_FORCE);
	if (*params && !parse_module_params(f, params))
		return 1;
	// Clearing the upper four bits makes these symbols local while keeping their type, so
	// make_export_table passes over them. Every module has such names, and exporting them would
	// offer them to other modules.
	static const char *const never_exported[] = {"cleanup_module", "init_module", "kernel_version"};
	for (const char *local : never_exported)
		if (objsymbol *sym = objfile_find_symbol(f, local))
			sym->info &= 0x0f;
	make_export_table(f, opts & OPT_NO_EXPORT);

	uint32_t size = objfile_layout(f), base;
	if (size == OBJ_TOO_LARGE)
		return 1;
	if (tc_create_module(name, size, &base) < 0) {
		if (errno == ENOMEM)
			tc_error_msg("can't allocate kernel memory for module; needed %lu bytes", (unsigned long)size);
		else if (errno == EEXIST)
			tc_error_msg("a module named %s already exists", name);
		else
			tc_perror_msg("create_module: %s", name);
		return 1;
	}
	int status = 1;
	if (objfile_relocate(f, base)) {
		fill_module_record(f, name, size, opts & OPT_AUTOCLEAN);
		unsigned char *image = (unsigned char *)xzalloc(size ? size : 1);
		objfile_copy_image(f, image);
		if (tc_init_module_old(name, image) == 0)
			status = 0;
		else
			tc_perror_msg("init_module: %s", name);
		free(image);
	}
	// From tc_create_module on, the kernel holds memory under this name. Unless that is given back
	// after a failure, the next attempt would find the name taken.
	if (status)
		tc_delete_module(name, 0);
	return status;
}

} // namespace

// Kernels from 2.5 on: the whole file and the parameters as one text.
int insmod_ng_main(int argc, char **argv)
{
	if (argc < 2 || !argv[1])
		tc_show_usage();
	char *params = xstrdup("");
	for (char **a = argv + 2; *a; a++) {
		// An argument with a space is quoted as a whole: a=1 and "b=x y" become the text a=1 "b=x
		// y", with a blank after each.
		char *more = xasprintf(strchr(*a, ' ') ? "%s\"%s\" " : "%s%s ", params, *a);
		free(params);
		params = more;
	}
	// Goes in as the upper limit for the read and is then used as the length of the image.
	size_t len = INT_MAX;
	char *image = xmalloc_open_read_close(argv[1], &len);
	long rc = tc_init_module(image, len, params);
	if (rc == 0)
		return 0;
	const char *reason;
	// For a module load these error numbers have meanings of their own, which the general system
	// texts would not convey.
	switch (errno) {
	case ENOEXEC: reason = "Invalid module format"; break;
	case ENOENT: reason = "Unknown symbol in module"; break;
	case ESRCH: reason = "Module has wrong symbol version"; break;
	case EINVAL: reason = "Invalid parameters"; break;
	default: reason = strerror(errno);
	}
	tc_error_msg_and_die("cannot insert '%s': %s (%li)", argv[1], reason, rc);
}

int insmod_main(int argc, char **argv)
{
	const char *opt_name = nullptr;
	unsigned opts = getopt32(argc, argv, "sLo:fkvqx", &opt_name);
	argv += optind;
	argc -= optind;
	if (!*argv)
		tc_show_usage();
	G = (insmod_state *)xzalloc(sizeof(*G));

	char release[65];
	tc_kernel_release(release, sizeof(release));
	// 2.5 and later, and every kernel from 3 on, link modules themselves
	int major = atoi(release), minor = 0;
	const char *dot = strchr(release, '.');
	if (dot)
		minor = atoi(dot + 1);
	// "2.4.37" is old; "2.6.32" and "5.10" are not.
	bool old = !(major >= 3 || (major == 2 && minor >= 5));
	bool search_release = !old || (major == 2 && minor > 0);

	char *name = xstrdup(tc_get_last_path_component(argv[0]));
	size_t len = strlen(name);
	// The length tests keep a file named just ".ko" or ".o" from ending up with an empty name. A
	// ".o" is also dropped on newer kernels, where foo.o is then searched for as foo.ko.
	if (!old && len > 3 && !strcmp(name + len - 3, ".ko"))
		name[len - 3] = '\0';
	else if (len > 2 && !strcmp(name + len - 2, ".o"))
		name[len - 2] = '\0';
	// Built before -o replaces the name: the search goes by the file's name, while the old loader
	// registers the module under the name given.
	char *wanted = xasprintf(old ? "%s.o" : "%s.ko", name);
	G->wanted = wanted;
	if (opts & OPT_NAME)
		name = xstrdup(opt_name);

	int fd = -1;
	struct stat st;
	// A regular file that can be opened as given is used directly. If any of the tests fails, fd
	// is still -1 and the module directories are searched.
	if (stat(argv[0], &st) == 0 && S_ISREG(st.st_mode) && (fd = open(argv[0], O_RDONLY | O_CLOEXEC)) >= 0) {
		G->found = xstrdup(argv[0]);
	} else {
		const char *modules = tc_module_path("/lib/modules");
		if (search_release) {
			char *dir = concat_path_file(modules, release);
			search_modules(dir);
			free(dir);
		}
		// The whole tree is the second choice, so a module of the running release is preferred to
		// one of the same name for another kernel.
		if (!G->found)
			search_modules(modules);
		if (!G->found)
			tc_error_msg_and_die("%s: no module by that name found", wanted);
		fd = open(G->found, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			tc_error_msg("%s: no module by that name found", wanted);
			return 1;
		}
	}
	if (opts & OPT_VERBOSE)
		printf("Using %s\n", G->found);
	if (!old) {
		close(fd);
		// Rebuilds the arguments as insmod_ng_main expects them: a program name, the path found,
		// then the parameters. The slot at argv[-1] exists because argv was moved past at least
		// the program name, and argc grows by one for it.
		argv[0] = G->found;
		argv[-1] = (char *)"insmod";
		fflush(stdout);
		return insmod_ng_main(argc + 1, argv - 1);
	}
	fflush(stdout);
	return insmod_old(fd, name, argv + 1, opts);
}
