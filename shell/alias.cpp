// Aliases: a word in command position is replaced by its alias text,
// which the parser reads as pushed input.
#include "shell.h"

namespace {

constexpr int ALIAS_BUCKETS = 39;
alias *alias_table[ALIAS_BUCKETS];

}

// Returns the link that points at the entry, or the null link that ends its chain, so that callers
// can insert or unlink through it. The first byte counts sixteen times extra: "ll" gives 108 * 16
// + 216 = 1944, bucket 33.
static alias **alias_link(const char *name)
{
	unsigned h = (unsigned)(unsigned char)*name << 4;
	for (const char *p = name; *p; p++)
		h += (unsigned char)*p;
	alias **app = &alias_table[h % ALIAS_BUCKETS];
	for (; *app; app = &(*app)->next)
		if (strcmp((*app)->name, name) == 0)
			break;
	return app;
}

// A non-zero check_busy also hides an alias whose text is still being read, so that a name inside
// its own text is not expanded again.
alias *lookup_alias(const char *name, int check_busy)
{
	alias *ap = *alias_link(name);
	if (!ap || (ap->flags & ALIAS_REMOVED))
		return nullptr;
	if (check_busy && (ap->flags & ALIAS_BUSY))
		return nullptr;
	return ap;
}

void release_alias(alias *ap)
{
	free(ap->name);
	free(ap->val);
	free(ap);
}

static void set_alias(const char *name, size_t nlen, const char *val)
{
	char *n = (char *)stack_take(nlen + 1);
	memcpy(n, name, nlen);
	n[nlen] = '\0';
	alias **app = alias_link(n);
	hold_interrupts();
	alias *ap = *app;
	if (ap) {
		// The old text of a busy alias may still be the parser's input, so it must not be freed
		// here.
		if (!(ap->flags & ALIAS_BUSY))
			free(ap->val);
		ap->val = sh_strdup(val);
		ap->flags &= ~ALIAS_REMOVED;
	} else {
		ap = (alias *)sh_malloc(sizeof(alias));
		ap->name = sh_strdup(n);
		ap->val = sh_strdup(val);
		ap->flags = 0;
		ap->next = nullptr;
		*app = ap;
	}
	release_interrupts();
}

static int remove_alias(const char *name)
{
	alias **app = alias_link(name);
	alias *ap = *app;
	if (!ap || (ap->flags & ALIAS_REMOVED))
		return 1;
	hold_interrupts();
	*app = ap->next;
	if (ap->flags & ALIAS_BUSY) {
		ap->flags |= ALIAS_REMOVED; // freed when its text has been read
		ap->next = nullptr;
	} else {
		release_alias(ap);
	}
	release_interrupts();
	return 0;
}

static void print_alias(const alias *ap)
{
	out_fmt("%s=", ap->name);
	write_quoted(ap->val);
	out_str("\n");
}

int alias_builtin(int argc, char **argv)
{
	if (argc == 1) {
		for (alias *head : alias_table)
			for (alias *ap = head; ap; ap = ap->next)
				if (!(ap->flags & ALIAS_REMOVED))
					print_alias(ap);
		return 0;
	}
	int status = 0;
	for (char **a = argv + 1; *a; a++) {
		// The search starts at the second character, so a leading "=" belongs to the name; the
		// test for an empty argument keeps it from starting past the terminator.
		const char *eq = (*a)[0] ? strchr(*a + 1, '=') : nullptr;
		if (eq) {
			set_alias(*a, (size_t)(eq - *a), eq + 1);
		} else {
			alias *ap = lookup_alias(*a, 0);
			if (ap) {
				print_alias(ap);
			} else {
				flush_all();
				fprintf(stderr, "%s: %s not found\n", "alias", *a);
				status = 1;
			}
		}
	}
	return status;
}

int unalias_builtin(int argc, char **argv)
{
	int c;
	int all = 0;
	while ((c = next_option("a")) != 0)
		all = 1;
	if (all) {
		// By reference, since remove_alias changes the bucket's head and so moves the loop on.
		// This relies on removed entries being unlinked: one left in the table would be refused
		// and the loop would not end.
		for (alias *&head : alias_table) {
			while (head)
				remove_alias(head->name);
		}
		return 0;
	}
	int status = 0;
	for (char **a = arg_cursor; *a; a++) {
		if (remove_alias(*a)) {
			flush_all();
			fprintf(stderr, "%s: %s not found\n", "unalias", *a);
			status = 1;
		}
	}
	return status;
}
