// The shell's stack allocator: parser, expander and evaluator take their
// short-lived memory here and drop it wholesale by popping back to a mark,
// so no command needs a free per node. Heap wrappers turn a failed
// allocation into a shell error instead of ending the process.
#include "shell.h"

namespace {

constexpr size_t MIN_BLOCK = 504;

}

struct alignas(8) stack_block {
	stack_block *prev;
};

static struct {
	stack_block head;
	char space[MIN_BLOCK];
} first_block;

static stack_block *stack_top = &first_block.head;
char *stack_next = first_block.space;
size_t stack_left = MIN_BLOCK;
int spill_fd = -1;
static StackPosition *mark_head;

static inline char *block_space(stack_block *b) { return (char *)(b + 1); }

// An interrupt that jumps out of the C library's allocator would leave
// the heap half-changed: the calls run with interrupts held.
void *sh_malloc(size_t n)
{
	hold_interrupts();
	void *p = malloc(n);
	if (!p)
		sh_error("%s", tc_msg_memory_exhausted);
	release_interrupts();
	return p;
}

void *sh_realloc(void *p, size_t n)
{
	hold_interrupts();
	p = realloc(p, n);
	if (!p)
		sh_error("%s", tc_msg_memory_exhausted);
	release_interrupts();
	return p;
}

char *sh_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	return (char *)memcpy(sh_malloc(n), s, n);
}

// The next free byte and the bytes left change together: an interrupt
// between the two stores would leave room that is not there.
void *stack_take(size_t n)
{
	n = (n + 7) & ~(size_t)7;
	hold_interrupts();
	if (n > stack_left) {
		size_t size = n > MIN_BLOCK ? n : MIN_BLOCK;
		if (size >= 0xfffffffcu - sizeof(stack_block))
			sh_error("%s", tc_msg_memory_exhausted);
		stack_block *b = (stack_block *)sh_malloc(sizeof(stack_block) + size);
		b->prev = stack_top;
		stack_top = b;
		stack_next = block_space(b);
		stack_left = size;
	}
	char *p = stack_next;
	stack_next += n;
	stack_left -= n;
	release_interrupts();
	return p;
}

void stack_give_back(void *p)
{
	hold_interrupts();
	stack_left += (size_t)(stack_next - (char *)p);
	stack_next = (char *)p;
	release_interrupts();
}

char *stack_copy_string(const char *s)
{
	size_t n = strlen(s) + 1;
	return (char *)memcpy(stack_take(n), s, n);
}

void mark_stack(StackPosition *mark)
{
	mark->block = stack_top;
	mark->next = stack_next;
	mark->left = stack_left;
	mark->prev = mark_head;
	mark_head = mark;
}

void release_to_mark(StackPosition *mark)
{
	if (!mark->block)
		return;
	hold_interrupts();
	mark_head = mark->prev;
	while (stack_top != mark->block) {
		stack_block *b = stack_top;
		stack_top = b->prev;
		free(b);
	}
	stack_next = mark->next;
	stack_left = mark->left;
	release_interrupts();
}

void enlarge_stack_block()
{
	size_t newlen = stack_left * 2;
	if (newlen < stack_left || newlen >= 0xfffffffcu - sizeof(stack_block))
		sh_error("%s", tc_msg_memory_exhausted);
	if (newlen < 128)
		newlen += 128;
	if (stack_next == block_space(stack_top) && stack_top != &first_block.head) {
		// The block holds nothing but the string being built: grow it in
		// place, and move the marks that point into it along.
		hold_interrupts();
		stack_block *old = stack_top;
		stack_block *b = (stack_block *)sh_realloc(old, sizeof(stack_block) + newlen);
		stack_top = b;
		stack_next = block_space(b);
		stack_left = newlen;
		for (StackPosition *m = mark_head; m && m->block == old; m = m->prev) {
			m->block = b;
			m->next = stack_next;
			m->left = stack_left;
		}
		release_interrupts();
	} else {
		hold_interrupts();
		char *old = stack_next;
		size_t oldlen = stack_left;
		char *p = (char *)stack_take(newlen);
		memcpy(p, old, oldlen);
		stack_next = p;
		stack_left += newlen;
		release_interrupts();
	}
}

char *make_string_room(size_t n, char *p)
{
	size_t len = (size_t)(p - stack_next);
	while (stack_left - len < n)
		enlarge_stack_block();
	return stack_next + len;
}

char *on_string_full(char *p)
{
	// Here-document bodies spill to their pipe between expansions (see
	// the expander), never in the middle of one, where offsets into the
	// text are still live.
	size_t len = (size_t)(p - stack_next);
	enlarge_stack_block();
	return stack_next + len;
}

char *stack_put_string(const char *s, char *p)
{
	size_t n = strlen(s);
	p = make_string_room(n, p);
	memcpy(p, s, n);
	return p + n;
}

// Commits the string built up to p (its terminator included by the
// caller) and returns its start.
char *commit_stack_string(char *p)
{
	char *s = stack_next;
	stack_take((size_t)(p - s));
	return s;
}
