// getopt32: the one option parser of every applet. The C library's
// getopt_long scans the vector; this file maps what it finds onto one
// bit per option and applies the relations written in opt_complementary.
#include "libtc.h"
#include <ctype.h>

uint32_t option_mask32;
const char *opt_complementary;
static const struct option empty_long_options[1] = {};
const struct option *applet_long_options = empty_long_options;

namespace {

struct option_rule {
	int letter;
	int collects;          // every occurrence appends its argument to a list
	uint32_t turns_on;     // its own bit plus the options it implies
	uint32_t turns_off;
	uint32_t excludes;     // options that may not have been seen before it
	uint32_t needs_one_of; // given alone, this is a usage error
	void **arg_target;     // a char * or, for a list, an llist_node *
	int *count_target;
};

enum {
	SHOW_USAGE_ON_CONFLICT = 1,
	ALL_ARGS_ARE_OPTIONS = 2,
	FIRST_ARG_IS_OPTIONS = 4,
};

struct parse_state {
	option_rule rules[32];
	unsigned count;
	uint32_t result;
	unsigned flags;
};

option_rule *find_rule(parse_state *st, int letter)
{
	for (unsigned i = 0; i < st->count; i++)
		if (st->rules[i].letter == letter)
			return &st->rules[i];
	return nullptr;
}

uint32_t bit_of(parse_state *st, const option_rule *r)
{
	return 1u << (r - st->rules);
}

// One occurrence of an option. Arguments walked by ALL_ARGS_ARE_OPTIONS
// have no option argument to give, so they leave the targets alone.
void apply_option(parse_state *st, int c, char *arg, bool has_arg)
{
	if (c == 0) // a long option that stored its value through its flag
		return;
	option_rule *r = find_rule(st, c);
	if (!r)
		tc_show_usage();
	if (st->result & r->excludes) {
		if (st->flags & SHOW_USAGE_ON_CONFLICT)
			tc_show_usage();
		st->result |= GETOPT32_CONFLICT;
	}
	uint32_t on = r->turns_on, off = r->turns_off, both = on & off;
	st->result &= ~(off & ~on);
	st->result |= on & ~off;
	st->result ^= both; // an option listed in both toggles
	if (r->count_target)
		(*r->count_target)++;
	if (!has_arg || !r->arg_target)
		return;
	if (r->collects)
		llist_add_to_end((llist_node **)r->arg_target, arg);
	else
		*r->arg_target = arg;
}

} // namespace

uint32_t getopt32(int argc, char **argv, const char *optstring, ...)
{
	parse_state st;
	uint32_t at_least_one = 0;
	int min_args = 0, max_args = -1;
	va_list p;
	va_start(p, optstring);

	memset(&st, 0, sizeof(st));
	const unsigned char *s = (const unsigned char *)optstring;
	if (*s == '+' || *s == '-')
		s++;
	for (; *s && st.count < 32; s++) {
		option_rule *r = &st.rules[st.count];
		r->letter = *s;
		r->turns_on = 1u << st.count++;
		if (s[1] == ':') {
			r->arg_target = va_arg(p, void **);
			while (s[1] == ':')
				s++;
		}
	}
	for (const struct option *l = applet_long_options; l->name; l++) {
		if (l->flag || find_rule(&st, l->val))
			continue;
		if (st.count == 32)
			break;
		option_rule *r = &st.rules[st.count];
		r->letter = l->val;
		r->turns_on = 1u << st.count++;
		if (l->has_arg)
			r->arg_target = va_arg(p, void **);
	}

	for (s = (const unsigned char *)opt_complementary; s && *s;) {
		unsigned c = *s, next = s[1];
		if (c == ':') {
			s++;
			continue;
		}
		if (c == '?') {
			if (isdigit(next)) {
				max_args = next - '0';
				s += 2;
			} else {
				st.flags |= SHOW_USAGE_ON_CONFLICT;
				s++;
			}
			continue;
		}
		if (c == '-') {
			if (isdigit(next)) {
				min_args = next - '0';
				s += 2;
			} else if (next == '-') {
				st.flags |= FIRST_ARG_IS_OPTIONS;
				s += 2;
			} else {
				st.flags |= ALL_ARGS_ARE_OPTIONS;
				s++;
			}
			continue;
		}
		if (c == '=') {
			if (next) {
				min_args = max_args = next - '0';
				s++;
			}
			s++;
			continue;
		}

		// A group about option c. Its effects on a letter that names no
		// option go to a scratch record, so that the pointers the group
		// asks for are still taken in order.
		option_rule scratch = {};
		option_rule *x = find_rule(&st, c);
		uint32_t bit = x ? bit_of(&st, x) : 0;
		if (!x)
			x = &scratch;
		if (next == ':' && s[2] == ':') {
			x->collects = 1;
			s += 3;
			continue;
		}
		if (next == ':' || next == 0) {
			at_least_one |= bit;
			s++;
			continue;
		}
		if (next == '-' && (s[2] == ':' || s[2] == 0)) {
			st.result |= bit;
			x->excludes |= bit;
			s += 2;
			continue;
		}
		s++;
		if (*s == c) {
			x->count_target = va_arg(p, int *);
			s++;
		}
		uint32_t *target = &x->turns_on;
		for (; *s && *s != ':'; s++) {
			if (*s == '-') {
				target = target == &x->turns_off ? &x->excludes : &x->turns_off;
			} else if (*s == '?') {
				target = &x->needs_one_of;
			} else if (option_rule *o = find_rule(&st, *s)) {
				*target |= bit_of(&st, o);
			}
		}
	}
	va_end(p);

	// "tar xvf f" reads as "tar -xvf f".
	if ((st.flags & FIRST_ARG_IS_OPTIONS) && argc > 1 && argv[1][0] && argv[1][0] != '-')
		argv[1] = xasprintf("-%s", argv[1]);

	// 0 rather than 1: it also makes the C library forget where it was
	// inside a bundle of an earlier call; it then starts at 1.
	optind = 0;
	int c;
	while ((c = getopt_long(argc, argv, optstring, applet_long_options, nullptr)) != -1)
		apply_option(&st, (unsigned char)c, optarg, true);

	if (st.flags & ALL_ARGS_ARE_OPTIONS) {
		for (; optind < argc; optind++)
			while (*argv[optind])
				apply_option(&st, (unsigned char)*argv[optind]++, nullptr, false);
	}

	for (unsigned i = 0; i < st.count; i++) {
		const option_rule *r = &st.rules[i];
		if (r->needs_one_of && (st.result & (1u << i)) && !(st.result & r->needs_one_of))
			tc_show_usage();
	}
	if (at_least_one && !(st.result & at_least_one))
		tc_show_usage();
	int operands = argc - optind;
	if (operands < min_args || (max_args >= 0 && operands > max_args))
		tc_show_usage();

	option_mask32 = st.result;
	return st.result;
}
