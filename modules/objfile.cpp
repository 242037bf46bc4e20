// The module object loader. An object is checked as it is read: every
// section, symbol and string index and every relocation offset is measured
// against the table or section it points into before it is used, so that a
// malformed file is refused with a message and never read out of bounds.
#include "objfile.h"
#include "libtc.h"

namespace {

// Turns an object file into an image that can be copied out, with all state held in one objfile.
// objfile_load fills the section array, the symbol hash and the local symbol table; symbols,
// sections and fixups can then be added. Next objfile_check_undefined settles weak symbols and
// objfile_place_commons gives commons and NOBITS sections storage. Only then can objfile_layout
// assign offsets, objfile_relocate add the base and patch the contents, and objfile_copy_image
// write them out. Symbol names read from the object point into its section contents, which must
// stay allocated.
constexpr unsigned elf_header_size = 52, section_header_size = 40, symbol_size = 16, rel_size = 8;

enum : unsigned {
	EM_MIPS_ = 8,
	EM_MIPS_RS3_LE_ = 10,
	ET_REL_ = 1,
	R_MIPS_NONE = 0,
	R_MIPS_32 = 2,
	R_MIPS_26 = 4,
	R_MIPS_HI16 = 5,
	R_MIPS_LO16 = 6,
};

uint16_t get16(const unsigned char *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

// The name at offset off of a string table section, or null when the
// offset is outside it or the name runs past its end.
const char *string_at(const objsection *strtab, uint32_t off)
{
	if (!strtab || !strtab->contents || off >= strtab->sh_size)
		return nullptr;
	const char *s = (const char *)strtab->contents + off;
	if (!memchr(s, '\0', strtab->sh_size - off))
		return nullptr;
	return s;
}

// Seeks to an absolute offset each time, so callers need not track the file position. A short read
// counts as failure.
bool read_at(int fd, void *buf, size_t len, uint32_t offset)
{
	if (len == 0)
		return true;
	return lseek(fd, offset, SEEK_SET) == (off_t)offset && full_read(fd, buf, len) == (ssize_t)len;
}

// Sums weights into a sort key; a higher sum is placed earlier. Allocated read-only code scores
// 32+16+8+4+2 = 62, read-only data 58, writable data 50 and writable NOBITS data 48, so
// zero-filled data comes after the rest.
int load_priority(const objsection *s)
{
	int p = 32;
	size_t len = strlen(s->name);
	// Only ten-character names such as .text.init match. Without the base of 32 that one scores 30
	// and lands behind .bss at 48.
	if (len == 10 && s->name[0] == '.' && !strcmp(s->name + len - 5, ".init"))
		p = 0;
	if (s->sh_flags & SHF_ALLOC_)
		p += 16;
	if (!(s->sh_flags & SHF_WRITE_))
		p += 8;
	if (s->sh_flags & SHF_EXECINSTR_)
		p += 4;
	if (s->sh_type != SHT_NOBITS_)
		p += 2;
	return p;
}

// Keeps the list in falling priority, with equals in insertion order. Starting at
// load_order_search_start leaves sections placed by objfile_new_section_first at the front.
void insert_load_order(objfile *f, objsection *sec)
{
	int prio = load_priority(sec);
	objsection **p = f->load_order_search_start;
	while (*p && load_priority(*p) >= prio)
		p = &(*p)->load_next;
	sec->load_next = *p;
	*p = sec;
}

// Appends to the section array only; the caller must link the section into the load order. The
// name is not copied, and the contents start uninitialised, or null for size zero.
objsection *add_section(objfile *f, const char *name, uint32_t align, uint32_t size)
{
	unsigned idx = f->e_shnum++;
	f->sections = (objsection **)xrealloc(f->sections, sizeof(objsection *) * f->e_shnum);
	objsection *sec = (objsection *)xzalloc(sizeof(objsection));
	sec->name = name;
	sec->idx = idx;
	sec->sh_type = SHT_PROGBITS_;
	sec->sh_flags = SHF_WRITE_ | SHF_ALLOC_;
	sec->sh_size = size;
	sec->sh_addralign = align;
	if (size)
		sec->contents = (unsigned char *)xmalloc(size);
	f->sections[idx] = sec;
	return sec;
}

// Also true for SHN_KERNEL and SHN_MODULE + n, which lie above the 16-bit range, so their values
// are used with no section address added.
bool is_reserved(unsigned secidx)
{
	return secidx >= SHN_LORESERVE_;
}

objsymbol *new_symbol(const char *name, long symidx, int info, unsigned secidx, uint32_t value,
		      uint32_t size)
{
	objsymbol *sym = (objsymbol *)xzalloc(sizeof(objsymbol));
	sym->name = name;
	sym->value = value;
	sym->size = size;
	sym->secidx = secidx;
	sym->info = (unsigned char)info;
	sym->ksymidx = -1;
	(void)symidx;
	return sym;
}

// Records a local symbol under its index in the object's symbol table, where objfile_relocate
// looks it up. A negative index means it has no such place.
void set_local(objfile *f, objsymbol *sym, long symidx)
{
	if (symidx < 0)
		return;
	if ((unsigned long)symidx >= f->local_symtab_size) {
		tc_error_msg("local symbol %s with index %ld exceeds local_symtab_size %ld", sym->name, symidx,
			     (long)f->local_symtab_size);
		return;
	}
	f->local_symtab[symidx] = sym;
}

} // namespace

uint32_t obj_get32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void obj_put32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

// Takes in four bits per character and folds the overflow back, so the result stays below 2^28.
// For "ab" it is 0x61 * 16 + 0x62 = 1650, which falls in bucket 1650 % 521 = 87.
unsigned long elf_name_hash(const char *name)
{
	uint32_t h = 0;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		h = (h << 4) + *p;
		uint32_t g = h & 0xf0000000u;
		if (g) {
			h ^= g >> 24;
			h &= ~g;
		}
	}
	return h;
}

objsymbol *objfile_find_symbol(objfile *f, const char *name)
{
	for (objsymbol *s = f->symtab[elf_name_hash(name) % OBJ_HASH_SIZE]; s; s = s->next)
		if (!strcmp(s->name, name))
			return s;
	return nullptr;
}

// Adds a symbol or merges it with the hash table entry of the same name. Undefined entries yield
// to definitions and weak ones to strong ones. The returned symbol may be an existing entry that
// kept its own value and section, so callers must not assume theirs were taken.
objsymbol *objfile_add_symbol(objfile *f, const char *name, long symidx, int info, unsigned secidx,
			      uint32_t value, uint32_t size)
{
	int binding = info >> 4, type = info & 15;
	unsigned long bucket = elf_name_hash(name) % OBJ_HASH_SIZE;
	objsymbol **link = &f->symtab[bucket], *sym;
	for (sym = *link; sym; link = &sym->next, sym = sym->next)
		if (!strcmp(sym->name, name))
			break;

	if (!sym) {
		sym = new_symbol(name, symidx, info, secidx, value, size);
		sym->next = f->symtab[bucket];
		f->symtab[bucket] = sym;
		if (binding == STB_LOCAL_)
			set_local(f, sym, symidx);
		return sym;
	}
	int old_binding = sym->info >> 4, old_type = sym->info & 15;
	bool overwrite = false;
	if (secidx == SHN_UNDEF_) {
		return sym;
	} else if (sym->secidx == SHN_UNDEF_) {
		overwrite = true;
	} else if (binding == STB_GLOBAL_ && old_binding == STB_LOCAL_) {
		// the local one stays reachable through the local table only
		objsymbol *n = new_symbol(name, symidx, info, secidx, value, size);
		// link is the pointer that led to sym, so the new global takes over its exact place in the
		// chain.
		n->next = sym->next;
		*link = n;
		return n;
	} else if (binding == STB_LOCAL_) {
		objsymbol *n = new_symbol(name, symidx, info, secidx, value, size);
		set_local(f, n, symidx);
		return n;
	} else if (binding == STB_WEAK_) {
		return sym;
	} else if (old_binding == STB_WEAK_) {
		overwrite = true;
	} else if (secidx == SHN_COMMON_ && (old_type == STT_NOTYPE_ || old_type == STT_OBJECT_)) {
		return sym;
	} else if (sym->secidx == SHN_COMMON_ && (type == STT_NOTYPE_ || type == STT_OBJECT_)) {
		overwrite = true;
	} else {
		// Section values above SHN_HIRESERVE_ stand for the kernel and loaded modules; a clash
		// with one of those is silent and the earlier definition stays in use.
		if (secidx <= SHN_HIRESERVE_)
			tc_error_msg("%s multiply defined", name);
		return sym;
	}
	// Changing the entry in place keeps pointers to it valid, such as those held by symbol fixups.
	if (overwrite) {
		sym->secidx = secidx;
		sym->value = value;
		sym->name = name;
		sym->size = size;
		sym->info = (unsigned char)info;
	}
	return sym;
}

objsection *objfile_find_section(objfile *f, const char *name)
{
	for (unsigned i = 0; i < f->e_shnum; i++)
		if (f->sections[i]->name && !strcmp(f->sections[i]->name, name))
			return f->sections[i];
	return nullptr;
}

// Adds the section's address to the symbol's offset. After objfile_layout this is a position in
// the image; only objfile_relocate makes it a final address. A null symbol counts as zero.
uint32_t objfile_symbol_value(objfile *f, const objsymbol *sym)
{
	if (!sym)
		return 0;
	if (is_reserved(sym->secidx))
		return sym->value;
	if (sym->secidx >= f->e_shnum)
		return sym->value;
	return sym->value + f->sections[sym->secidx]->sh_addr;
}

objsection *objfile_new_section(objfile *f, const char *name, uint32_t align, uint32_t size)
{
	objsection *sec = add_section(f, name, align, size);
	insert_load_order(f, sec);
	return sec;
}

objsection *objfile_new_section_first(objfile *f, const char *name, uint32_t align, uint32_t size)
{
	objsection *sec = add_section(f, name, align, size);
	sec->load_next = f->load_order;
	f->load_order = sec;
	// Moves the search start behind the new head; otherwise a later section of higher priority,
	// such as code at 62, could be inserted before it.
	if (f->load_order_search_start == &f->load_order)
		f->load_order_search_start = &sec->load_next;
	return sec;
}

// Returns the start of the added bytes, which are uninitialised. The contents may move, so
// pointers taken earlier become invalid, while the offsets kept in fixups still hold.
unsigned char *objfile_extend_section(objsection *sec, uint32_t more)
{
	uint32_t old = sec->sh_size;
	sec->contents = (unsigned char *)xrealloc(sec->contents, old + more);
	sec->sh_size = old + more;
	return sec->contents + old;
}

void objfile_add_string_fixup(objfile *f, unsigned secidx, uint32_t offset, const char *string)
{
	objsection *strsec = objfile_find_section(f, ".kstrtab");
	if (!strsec)
		strsec = objfile_new_section(f, ".kstrtab", 1, 0);
	string_fixup *p = (string_fixup *)xzalloc(sizeof(*p));
	p->secidx = secidx;
	p->offset = offset;
	// Must be read before the section grows: with 10 bytes already in .kstrtab, the new string
	// starts at 10.
	p->string_offset = strsec->sh_size;
	size_t len = strlen(string) + 1;
	memcpy(objfile_extend_section(strsec, len), string, len);
	p->next = f->string_patches;
	f->string_patches = p;
}

void objfile_add_symbol_fixup(objfile *f, unsigned secidx, uint32_t offset, objsymbol *sym)
{
	symbol_fixup *p = (symbol_fixup *)xzalloc(sizeof(*p));
	p->secidx = secidx;
	p->offset = offset;
	p->sym = sym;
	p->next = f->symbol_patches;
	f->symbol_patches = p;
}

bool objfile_check_undefined(objfile *f, bool quiet)
{
	bool ok = true;
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next) {
			if (sym->secidx != SHN_UNDEF_)
				continue;
			if ((sym->info >> 4) == STB_WEAK_) {
				// An absolute symbol keeps the value zero. Left undefined, it would count as lying
				// in section 0, whose address objfile_relocate raises by the base, and so would no
				// longer be null.
				sym->secidx = SHN_ABS_;
				sym->value = 0;
			} else {
				if (!quiet)
					tc_error_msg("unresolved symbol %s", sym->name);
				ok = false;
			}
		}
	return ok;
}

// Gives each common symbol an aligned slot at the end of the first NOBITS section, then turns
// NOBITS sections into zeroed PROGBITS ones. It changes sizes and alignments, so it must run
// before objfile_layout.
void objfile_place_commons(objfile *f)
{
	// ascending size; equal sizes keep the order they were met in
	struct common {
		common *next;
		objsymbol *sym;
	};
	common *list = nullptr;
	auto add = [&](objsymbol *sym) {
		// A local symbol can be in both the hash table and the local table; without this test it
		// would get two slots.
		for (common *c = list; c; c = c->next)
			if (c->sym == sym)
				return;
		common **p = &list;
		while (*p && (*p)->sym->size < sym->size)
			p = &(*p)->next;
		common *n = (common *)xmalloc(sizeof(common));
		n->sym = sym;
		n->next = *p;
		*p = n;
	};
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next)
			if (sym->secidx == SHN_COMMON_)
				add(sym);
	for (unsigned i = 1; i < f->local_symtab_size; i++)
		if (f->local_symtab[i] && f->local_symtab[i]->secidx == SHN_COMMON_)
			add(f->local_symtab[i]);

	if (list) {
		objsection *bss = nullptr;
		for (unsigned i = 0; i < f->e_shnum && !bss; i++)
			if (f->sections[i]->sh_type == SHT_NOBITS_)
				bss = f->sections[i];
		if (!bss) {
			// add_section is used because the type must become NOBITS before the insertion:
			// load_priority then gives 48, not the 50 of writable PROGBITS.
			bss = add_section(f, ".bss", 0, 0);
			free(bss->contents);
			bss->contents = nullptr;
			bss->sh_type = SHT_NOBITS_;
			insert_load_order(f, bss);
		}
		uint32_t size = bss->sh_size, max_align = bss->sh_addralign ? bss->sh_addralign : 1;
		for (common *c = list; c; c = c->next) {
			// For a common symbol, value holds the required alignment. With size 5 and alignment
			// 4, (5 + 3) & ~3 puts the symbol at 8, and value then becomes that offset in the
			// section.
			uint32_t align = c->sym->value ? c->sym->value : 1;
			size = (size + align - 1) & ~(align - 1);
			c->sym->value = size;
			c->sym->secidx = bss->idx;
			size += c->sym->size;
			if (align > max_align)
				max_align = align;
		}
		bss->sh_size = size;
		bss->sh_addralign = max_align;
		while (list) {
			common *n = list->next;
			free(list);
			list = n;
		}
	}
	for (unsigned i = 0; i < f->e_shnum; i++) {
		objsection *s = f->sections[i];
		if (s->sh_type == SHT_NOBITS_) {
			// Real zeroed bytes let fixups be written here and make objfile_copy_image put the
			// zeros into the image.
			s->contents = s->sh_size ? (unsigned char *)xzalloc(s->sh_size) : nullptr;
			s->sh_type = SHT_PROGBITS_;
		}
	}
}

uint32_t objfile_layout(objfile *f)
{
	// Held in 64 bits so that a large sum does not wrap to a small one before the size test.
	uint64_t offset = 0;
	for (objsection *s = f->load_order; s; s = s->load_next) {
		// Rounding by mask needs a power of two: offset 10 with alignment 4 becomes 12. Zero means
		// no constraint.
		if (s->sh_addralign)
			offset = (offset + s->sh_addralign - 1) & ~(uint64_t)(s->sh_addralign - 1);
		s->sh_addr = (uint32_t)offset;
		offset += s->sh_size;
	}
	// sections that do not fit in the address space
	if (offset >= OBJ_TOO_LARGE) {
		tc_error_msg("module image too large");
		return OBJ_TOO_LARGE;
	}
	return (uint32_t)offset;
}

namespace {

enum reloc_result { RELOC_OK, RELOC_OVERFLOW, RELOC_DANGEROUS, RELOC_UNHANDLED };

// Applies one relocation at place (inside a target section of the given
// address, the offset already checked); v is the symbol's final value.
reloc_result mips_apply_reloc(objfile *f, unsigned type, unsigned char *place, uint32_t address, uint32_t v)
{
	uint32_t word = obj_get32(place);
	switch (type) {
	case R_MIPS_32:
		// The addend is in the word itself, as REL entries carry none, so the value is added to
		// it.
		obj_put32(place, word + v);
		return RELOC_OK;
	case R_MIPS_26: {
		reloc_result r = RELOC_OK;
		// A jump keeps the top four bits of the address of the following instruction, so the
		// target must share them. It stores a word index, so the target's low two bits must be
		// zero.
		if (((address + 4) & 0xf0000000u) != (v & 0xf0000000u))
			r = RELOC_OVERFLOW;
		else if (v & 3)
			r = RELOC_DANGEROUS;
		// The word is patched even when an error is returned. With a zero addend, v = 0x80001000
		// gives the field 0x400.
		obj_put32(place, (word & 0xfc000000u) | ((word + (v >> 2)) & 0x03ffffffu));
		return r;
	}
	case R_MIPS_HI16: {
		// The upper half depends on a carry from the lower half, which is known only at the LO16
		// entry, so the work is queued. place points into section contents, which must not be
		// extended meanwhile.
		mips_hi16 *h = (mips_hi16 *)xmalloc(sizeof(*h));
		h->place = place;
		h->value = v;
		h->next = f->pending_hi16;
		f->pending_hi16 = h;
		return RELOC_OK;
	}
	case R_MIPS_LO16: {
		int32_t lo = (int16_t)(word & 0xffff);
		// every pending HI16 takes its own symbol value with the
		// low half of the addend that this LO16 carries
		while (mips_hi16 *h = f->pending_hi16) {
			uint32_t insn = obj_get32(h->place);
			uint32_t ahl = ((insn & 0xffff) << 16) + (uint32_t)lo;
			uint32_t val = ahl + h->value;
			// The low half is later added as a signed number, so a set bit 15 must raise the upper
			// half. For 0x80128000 that gives 0x8013, and 0x80130000 - 0x8000 is the address
			// again.
			uint32_t hi = ((val >> 16) + ((val >> 15) & 1)) & 0xffff;
			obj_put32(h->place, (insn & 0xffff0000u) | hi);
			f->pending_hi16 = h->next;
			free(h);
		}
		uint32_t a = v + (uint32_t)lo;
		obj_put32(place, (word & 0xffff0000u) | (a & 0xffff));
		return RELOC_OK;
	}
	default:
		printf("Warning: unhandled reloc %d\n", (int)type);
		return RELOC_UNHANDLED;
	}
}

} // namespace

// Adds the base to the section addresses, applies the relocations, then writes the fixups. Run it
// once only, as a second pass would add the base and the values again. A failed relocation is
// reported and the rest still go on, but the result is false.
bool objfile_relocate(objfile *f, uint32_t base)
{
	f->baseaddr = base;
	// Every address must be final before the first relocation, since an entry may refer to a later
	// section.
	for (unsigned i = 0; i < f->e_shnum; i++)
		f->sections[i]->sh_addr += base;

	bool ok = true;
	for (unsigned i = 0; i < f->e_shnum; i++) {
		objsection *rel = f->sections[i];
		if (rel->sh_type != SHT_REL_ || !rel->contents)
			continue;
		// indexes already checked when the object was read
		objsection *symtab = f->sections[rel->sh_link];
		objsection *target = f->sections[rel->sh_info];
		objsection *strtab = f->sections[symtab->sh_link];
		for (uint32_t off = 0; off + rel_size <= rel->sh_size; off += rel_size) {
			uint32_t r_offset = obj_get32(rel->contents + off);
			uint32_t r_info = obj_get32(rel->contents + off + 4);
			uint32_t symidx = r_info >> 8, type = r_info & 0xff;
			if (type == R_MIPS_NONE)
				continue;
			const char *name = nullptr;
			objsymbol *sym = nullptr;
			uint32_t v = 0;
			if (symidx) {
				const unsigned char *es = symtab->contents + symidx * symbol_size;
				unsigned char info = es[12];
				if ((info >> 4) != STB_LOCAL_) {
					name = string_at(strtab, obj_get32(es));
					// objfile_load enters an unnamed symbol under its section's name, so the
					// lookup has to use that name too.
					if (!name || !*name) {
						unsigned shndx = get16(es + 14);
						name = shndx < f->e_shnum ? f->sections[shndx]->name : "";
					}
					sym = objfile_find_symbol(f, name);
				} else {
					// Locals are found by index because a name may be repeated or taken by a
					// global.
					sym = symidx < f->local_symtab_size ? f->local_symtab[symidx] : nullptr;
					name = sym ? sym->name : "";
				}
				if (sym) {
					v = objfile_symbol_value(f, sym);
					sym->referenced = true;
				}
			}
			reloc_result r = mips_apply_reloc(f, type, target->contents + r_offset,
							  target->sh_addr + r_offset, v);
			if (r != RELOC_OK) {
				static const char *const kinds[] = {"", "Relocation overflow", "Dangerous relocation",
								    "Unhandled relocation"};
				if (symidx)
					tc_error_msg("%s of type %ld for %s", kinds[r], (long)type, name);
				else
					tc_error_msg("%s of type %ld", kinds[r], (long)type);
				ok = false;
			}
		}
	}
	while (mips_hi16 *h = f->pending_hi16) {
		f->pending_hi16 = h->next;
		free(h);
	}

	objsection *strsec = objfile_find_section(f, ".kstrtab");
	// If this list has entries, objfile_add_string_fixup has already created .kstrtab. Fixups come
	// after the relocations and replace the whole word, so a fixup wins where both touch one
	// place.
	for (string_fixup *p = f->string_patches; p; p = p->next)
		obj_put32(f->sections[p->secidx]->contents + p->offset, strsec->sh_addr + p->string_offset);
	for (symbol_fixup *p = f->symbol_patches; p; p = p->next)
		obj_put32(f->sections[p->secidx]->contents + p->offset, objfile_symbol_value(f, p->sym));
	return ok;
}

// Needs objfile_layout and objfile_relocate first. Subtracting the base gives the offset in image,
// which must have the size that objfile_layout returned. Alignment gaps are not written, so their
// content is up to the caller.
void objfile_copy_image(objfile *f, unsigned char *image)
{
	for (objsection *s = f->load_order; s; s = s->load_next)
		if (s->contents && s->sh_size)
			memcpy(image + (s->sh_addr - f->baseaddr), s->contents, s->sh_size);
}

// Searches a run of zero-terminated key=value entries and returns a pointer into the section, not
// a copy. A bare key gives an empty string, a missing one null.
const char *modinfo_value(objfile *f, const char *key)
{
	objsection *sec = objfile_find_section(f, ".modinfo");
	if (!sec || !sec->contents)
		return nullptr;
	size_t keylen = strlen(key);
	const char *p = (const char *)sec->contents, *end = p + sec->sh_size;
	while (p < end) {
		const char *entry_end = (const char *)memchr(p, '\0', end - p);
		if (!entry_end)
			break;
		if (!strncmp(p, key, keylen)) {
			// The character after the key decides; otherwise the key "parm" would also match an
			// entry "parm_x=1".
			if (p[keylen] == '=')
				return p + keylen + 1;
			if (p[keylen] == '\0')
				return p + keylen;
		}
		p = entry_end + 1;
	}
	return nullptr;
}

// Reading: the header, the section headers and contents, the names, the
// load order, the symbols; then every relocation is checked once.
objfile *objfile_load(int fd)
{
	unsigned char h[elf_header_size];
	// A stale errno would otherwise be reported as the cause of a short read.
	errno = 0;
	if (!read_at(fd, h, sizeof(h), 0)) {
		// a file too short for the header has no error to name
		if (errno)
			tc_perror_msg("error reading ELF header");
		else
			tc_error_msg("error reading ELF header");
		return nullptr;
	}
	if (memcmp(h, "\177ELF", 4)) {
		tc_error_msg("not an ELF file");
		return nullptr;
	}
	objfile *f = (objfile *)xzalloc(sizeof(objfile));
	f->e_type = get16(h + 16);
	f->e_machine = get16(h + 18);
	f->e_shoff = obj_get32(h + 32);
	unsigned shentsize = get16(h + 46);
	f->e_shnum = get16(h + 48);
	f->e_shstrndx = get16(h + 50);
	f->load_order_search_start = &f->load_order;
	if (h[4] != 1 || h[5] != 2 || h[6] != 1 || (f->e_machine != EM_MIPS_ && f->e_machine != EM_MIPS_RS3_LE_)) {
		tc_error_msg("ELF file not for this architecture");
		return nullptr;
	}
	if (f->e_type != ET_REL_) {
		tc_error_msg("ELF file not a relocatable object");
		return nullptr;
	}
	if (shentsize != section_header_size) {
		tc_error_msg("section header size mismatch: %lu != %lu", (unsigned long)shentsize,
			     (unsigned long)section_header_size);
		return nullptr;
	}
	if (f->e_shnum == 0 || f->e_shstrndx >= f->e_shnum) {
		tc_error_msg("bad section table in ELF header");
		return nullptr;
	}

	size_t table = (size_t)f->e_shnum * section_header_size;
	unsigned char *sh = (unsigned char *)xmalloc(table);
	if (!read_at(fd, sh, table, f->e_shoff)) {
		tc_error_msg("error reading ELF section headers");
		return nullptr;
	}
	off_t file_size = lseek(fd, 0, SEEK_END);
	f->sections = (objsection **)xzalloc(sizeof(objsection *) * f->e_shnum);
	for (unsigned i = 0; i < f->e_shnum; i++) {
		const unsigned char *e = sh + i * section_header_size;
		objsection *s = (objsection *)xzalloc(sizeof(objsection));
		f->sections[i] = s;
		s->idx = i;
		uint32_t *fields[] = {&s->sh_name, &s->sh_type, &s->sh_flags, &s->sh_addr, &s->sh_offset,
				      &s->sh_size, &s->sh_link, &s->sh_info, &s->sh_addralign, &s->sh_entsize};
		for (int k = 0; k < 10; k++)
			*fields[k] = obj_get32(e + 4 * k);
		// Zero passes, while 12 is refused because 12 & 11 = 8. The mask rounding in
		// objfile_layout relies on this.
		if (s->sh_addralign & (s->sh_addralign - 1)) {
			tc_error_msg("section %u: alignment %lu is not a power of two", i,
				     (unsigned long)s->sh_addralign);
			return nullptr;
		}
		// An empty section keeps null contents whatever its type, so later code tests contents
		// before use.
		if (s->sh_size == 0)
			continue;
		switch (s->sh_type) {
		case SHT_NULL_:
		case SHT_NOTE_:
		case SHT_NOBITS_:
			break;
		case SHT_PROGBITS_:
		case SHT_SYMTAB_:
		case SHT_STRTAB_:
		case SHT_REL_:
			// Comparing with the file size first keeps a false size from causing a huge
			// allocation.
			if ((off_t)s->sh_offset + s->sh_size > file_size) {
				tc_error_msg("error reading ELF section data");
				return nullptr;
			}
			s->contents = (unsigned char *)xmalloc(s->sh_size);
			if (!read_at(fd, s->contents, s->sh_size, s->sh_offset)) {
				tc_error_msg("error reading ELF section data");
				return nullptr;
			}
			break;
		case SHT_RELA_:
			tc_error_msg("RELA relocations not supported on this architecture");
			return nullptr;
		default:
			// the system- and processor-specific kinds (GNU attributes,
			// MIPS register information) carry nothing to load
			if (s->sh_type >= 0x60000000u)
				break;
			tc_error_msg("can't handle sections of type %ld", (long)s->sh_type);
			return nullptr;
		}
	}
	free(sh);

	objsection *shstr = f->sections[f->e_shstrndx];
	// All names must be set before the next loop, where unnamed symbols may take the name of a
	// later section.
	for (unsigned i = 0; i < f->e_shnum; i++) {
		objsection *s = f->sections[i];
		s->name = i ? string_at(shstr, s->sh_name) : "";
		if (!s->name) {
			tc_error_msg("section %u: name outside the section name table", i);
			return nullptr;
		}
	}

	for (unsigned i = 0; i < f->e_shnum; i++) {
		objsection *s = f->sections[i];
		// With the flag cleared the section stays out of the load order and the image, yet
		// modinfo_value can still read its contents.
		if (!strcmp(s->name, ".modinfo"))
			s->sh_flags &= ~SHF_ALLOC_;
		if (s->sh_flags & SHF_ALLOC_)
			insert_load_order(f, s);
		if (s->sh_type == SHT_SYMTAB_) {
			if (s->sh_entsize != symbol_size) {
				tc_error_msg("symbol size mismatch: %lu != %lu", (unsigned long)s->sh_entsize,
					     (unsigned long)symbol_size);
				return nullptr;
			}
			if (s->sh_link >= f->e_shnum || f->sections[s->sh_link]->sh_type != SHT_STRTAB_) {
				tc_error_msg("symbol table %s: bad string table index %lu", s->name,
					     (unsigned long)s->sh_link);
				return nullptr;
			}
			uint32_t n = s->sh_size / symbol_size;
			if (s->sh_info > n) {
				tc_error_msg("symbol table %s: %lu locals in %lu entries", s->name,
					     (unsigned long)s->sh_info, (unsigned long)n);
				return nullptr;
			}
			// sh_info counts the local entries, the null entry 0 included, so local symbol indexes
			// lie below it.
			f->local_symtab_size = s->sh_info;
			f->local_symtab = (objsymbol **)xzalloc(sizeof(objsymbol *) * (s->sh_info + 1));
			objsection *strtab = f->sections[s->sh_link];
			for (uint32_t j = 1; j < n; j++) {
				const unsigned char *es = s->contents + j * symbol_size;
				uint32_t value = obj_get32(es + 4), size = obj_get32(es + 8);
				unsigned char info = es[12];
				unsigned shndx = get16(es + 14);
				const char *name = string_at(strtab, obj_get32(es));
				if (!name) {
					tc_error_msg("symbol %lu: name outside its string table", (unsigned long)j);
					return nullptr;
				}
				if (shndx && shndx < SHN_LORESERVE_ && shndx >= f->e_shnum) {
					tc_error_msg("symbol %s: section index %u out of range", name, shndx);
					return nullptr;
				}
				if (!*name && shndx && shndx < f->e_shnum)
					name = f->sections[shndx]->name;
				objfile_add_symbol(f, name, j, info, shndx, value, size);
			}
		} else if (s->sh_type == SHT_REL_ && s->sh_entsize != rel_size) {
			tc_error_msg("relocation entry size mismatch: %lu != %lu", (unsigned long)s->sh_entsize,
				     (unsigned long)rel_size);
			return nullptr;
		}
	}

	// every relocation: its tables, its symbol and its place
	for (unsigned i = 0; i < f->e_shnum; i++) {
		objsection *rel = f->sections[i];
		if (rel->sh_type != SHT_REL_ || !rel->contents)
			continue;
		if (rel->sh_link >= f->e_shnum || f->sections[rel->sh_link]->sh_type != SHT_SYMTAB_ ||
		    !f->sections[rel->sh_link]->contents) {
			tc_error_msg("%s: bad symbol table index %lu", rel->name, (unsigned long)rel->sh_link);
			return nullptr;
		}
		if (rel->sh_info == 0 || rel->sh_info >= f->e_shnum) {
			tc_error_msg("%s: bad target section index %lu", rel->name, (unsigned long)rel->sh_info);
			return nullptr;
		}
		objsection *target = f->sections[rel->sh_info];
		uint32_t nsyms = f->sections[rel->sh_link]->sh_size / symbol_size;
		for (uint32_t off = 0; off + rel_size <= rel->sh_size; off += rel_size) {
			uint32_t r_offset = obj_get32(rel->contents + off);
			uint32_t r_info = obj_get32(rel->contents + off + 4);
			if ((r_info >> 8) >= nsyms) {
				tc_error_msg("%s: symbol index %lu out of range", rel->name, (unsigned long)(r_info >> 8));
				return nullptr;
			}
			// a NOBITS target has its contents only after the commons
			// are placed, and so also its size
			if ((r_info & 0xff) != R_MIPS_NONE &&
			    (target->sh_type == SHT_NOBITS_ || !target->contents || r_offset > target->sh_size ||
			     target->sh_size - r_offset < 4)) {
				// In a 16-byte section a word at offset 12 fits, while offset 13 leaves 3 bytes
				// and is refused. The offset is compared first, so the subtraction cannot wrap.
				tc_error_msg("%s: relocation at 0x%lx outside %s", rel->name, (unsigned long)r_offset,
					     target->name);
				return nullptr;
			}
		}
	}
	return f;
}
