// libFuzzer harness for the module object loader: one input is one object
// file, read, linked against no kernel symbols (every undefined one taken
// as weak), laid out, relocated and copied into an image of the laid-out
// size. Not part of the normal build: tests/modules/fuzz-objfile.sh builds
// and runs it, seeded with objects from the cross compiler.
#include "../../modules/objfile.cpp"

#include <stdlib.h>
#include <algorithm>
#include <vector>
#include <sys/mman.h>

const char *applet_name = "insmod";

void *xmalloc(size_t size)
{
	void *p = malloc(size ? size : 1);
	if (!p)
		abort();
	return p;
}
void *xzalloc(size_t size)
{
	void *p = xmalloc(size);
	memset(p, 0, size);
	return p;
}
void *xrealloc(void *ptr, size_t size)
{
	void *p = realloc(ptr, size ? size : 1);
	if (!p)
		abort();
	return p;
}
void tc_error_msg(const char *, ...) {}
void tc_perror_msg(const char *, ...) {}
ssize_t full_read(int fd, void *buf, size_t count)
{
	size_t total = 0;
	while (total < count) {
		ssize_t n = read(fd, (char *)buf + total, count - total);
		if (n <= 0)
			return total ? (ssize_t)total : n;
		total += n;
	}
	return total;
}

// insmod leaves an object to the process's end; the harness, which loads
// millions, gives everything back after each.
static void free_objfile(objfile *f)
{
	// every symbol once, from the chains and the local table
	std::vector<objsymbol *> all;
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next)
			all.push_back(sym);
	for (unsigned i = 0; i < f->local_symtab_size; i++)
		if (f->local_symtab[i])
			all.push_back(f->local_symtab[i]);
	std::sort(all.begin(), all.end());
	all.erase(std::unique(all.begin(), all.end()), all.end());
	for (objsymbol *sym : all)
		free(sym);
	free(f->local_symtab);
	while (string_fixup *p = f->string_patches) {
		f->string_patches = p->next;
		free(p);
	}
	while (symbol_fixup *p = f->symbol_patches) {
		f->symbol_patches = p->next;
		free(p);
	}
	for (unsigned i = 0; i < f->e_shnum; i++) {
		free(f->sections[i]->contents);
		free(f->sections[i]);
	}
	free(f->sections);
	free(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = memfd_create("object", 0);
	if (fd < 0 || write(fd, data, size) != (ssize_t)size)
		abort();
	objfile *f = objfile_load(fd);
	close(fd);
	if (!f)
		return 0;
	// no kernel: every undefined symbol becomes absolute 0
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next)
			if (sym->secidx == SHN_UNDEF_)
				sym->info = (unsigned char)(STB_WEAK_ << 4 | (sym->info & 15));
	objfile_check_undefined(f, true);
	// what the sections ask for must fit this process
	uint64_t asked = 0;
	for (unsigned i = 0; i < f->e_shnum; i++)
		asked += f->sections[i]->sh_size;
	for (objsymbol *chain : f->symtab)
		for (objsymbol *sym = chain; sym; sym = sym->next)
			if (sym->secidx == SHN_COMMON_)
				asked += sym->size + sym->value;
	if (asked > (64u << 20)) {
		free_objfile(f);
		return 0;
	}
	objfile_place_commons(f);
	uint32_t image_size = objfile_layout(f);
	if (image_size == OBJ_TOO_LARGE || image_size > (64u << 20)) {
		free_objfile(f);
		return 0;
	}
	objfile_relocate(f, 0xc0000000u);
	unsigned char *image = (unsigned char *)calloc(1, image_size ? image_size : 1);
	objfile_copy_image(f, image);
	free(image);
	modinfo_value(f, "license");
	free_objfile(f);
	return 0;
}
