// The module object loader: reads a big-endian 32-bit MIPS ELF relocatable
// object, merges its symbols with the kernel's, lays the allocated
// sections out in one block, relocates it for the address the kernel gives
// and copies the image. Every field of the file is read with its byte order
// stated, so the same code links MIPS modules on any host.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : unsigned {
	SHN_UNDEF_ = 0,
	SHN_LORESERVE_ = 0xff00,
	SHN_ABS_ = 0xfff1,
	SHN_COMMON_ = 0xfff2,
	SHN_HIRESERVE_ = 0xffff,
	SHN_KERNEL = 0x10000, // a symbol of the running kernel
	SHN_MODULE = 0x10001, // + n: of the n-th loaded module
};

enum : unsigned {
	SHT_NULL_ = 0,
	SHT_PROGBITS_ = 1,
	SHT_SYMTAB_ = 2,
	SHT_STRTAB_ = 3,
	SHT_RELA_ = 4,
	SHT_NOTE_ = 7,
	SHT_NOBITS_ = 8,
	SHT_REL_ = 9,
	SHF_WRITE_ = 1,
	SHF_ALLOC_ = 2,
	SHF_EXECINSTR_ = 4,
	STB_LOCAL_ = 0,
	STB_GLOBAL_ = 1,
	STB_WEAK_ = 2,
	STT_NOTYPE_ = 0,
	STT_OBJECT_ = 1,
	STT_SECTION_ = 3,
};

struct objsection {
	uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size;
	uint32_t sh_link, sh_info, sh_addralign, sh_entsize;
	const char *name;
	unsigned char *contents; // the bytes as in the file (big-endian)
	objsection *load_next;
	int idx;
};

struct objsymbol {
	objsymbol *next;
	const char *name;
	uint32_t value, size;
	unsigned secidx;
	unsigned char info; // binding << 4 | type
	int ksymidx;
	bool referenced;
};

struct string_fixup {
	string_fixup *next;
	unsigned secidx;
	uint32_t offset, string_offset;
};

struct symbol_fixup {
	symbol_fixup *next;
	unsigned secidx;
	uint32_t offset;
	objsymbol *sym;
};

struct mips_hi16 {
	mips_hi16 *next;
	unsigned char *place;
	uint32_t value;
};

enum { OBJ_HASH_SIZE = 521 };

struct objfile {
	uint32_t e_shoff;
	unsigned e_shnum, e_shstrndx, e_machine, e_type;
	objsection **sections;
	uint32_t baseaddr;
	objsection *load_order;
	objsection **load_order_search_start;
	string_fixup *string_patches;
	symbol_fixup *symbol_patches;
	unsigned local_symtab_size;
	objsymbol **local_symtab;
	objsymbol *symtab[OBJ_HASH_SIZE];
	mips_hi16 *pending_hi16;
};

// Big-endian words of the object and the image.
uint32_t obj_get32(const unsigned char *p);
void obj_put32(unsigned char *p, uint32_t v);

unsigned long elf_name_hash(const char *name);
objfile *objfile_load(int fd);
objsection *objfile_find_section(objfile *f, const char *name);
objsymbol *objfile_find_symbol(objfile *f, const char *name);
objsymbol *objfile_add_symbol(objfile *f, const char *name, long symidx, int info, unsigned secidx,
			      uint32_t value, uint32_t size);
uint32_t objfile_symbol_value(objfile *f, const objsymbol *sym);
objsection *objfile_new_section(objfile *f, const char *name, uint32_t align, uint32_t size);
objsection *objfile_new_section_first(objfile *f, const char *name, uint32_t align, uint32_t size);
unsigned char *objfile_extend_section(objsection *sec, uint32_t more);
void objfile_add_string_fixup(objfile *f, unsigned secidx, uint32_t offset, const char *string);
void objfile_add_symbol_fixup(objfile *f, unsigned secidx, uint32_t offset, objsymbol *sym);
bool objfile_check_undefined(objfile *f, bool quiet);
void objfile_place_commons(objfile *f);
// The image size, or OBJ_TOO_LARGE after a message.
constexpr uint32_t OBJ_TOO_LARGE = 0xffffffffu;
uint32_t objfile_layout(objfile *f);
bool objfile_relocate(objfile *f, uint32_t base);
void objfile_copy_image(objfile *f, unsigned char *image);
const char *modinfo_value(objfile *f, const char *key);
