// Built-ins about the shell process itself: the file creation mask, the
// resource limits, the process times, and let for arithmetic.
#include "shell.h"
#include <sys/resource.h>
#include <sys/times.h>

namespace {

// Kernel limits are in units of 1 << factor_shift: print_limit shifts right to show them and
// ulimit_builtin shifts left to set them, so with shift 9 `ulimit -f 8` stores 4096.
struct limit_row {
	char letter;
	unsigned char factor_shift; // the factor is 1 << factor_shift
	short resource;
	const char *name;
};

// The second row is what ulimit_builtin uses when no resource letter is given, so its position
// matters; a new letter must also go into the option string there.
constexpr limit_row limits[] = {
	{'t', 0, RLIMIT_CPU, "time(seconds)"},
	{'f', 9, RLIMIT_FSIZE, "file(blocks)"},
	{'d', 10, RLIMIT_DATA, "data(kbytes)"},
	{'s', 10, RLIMIT_STACK, "stack(kbytes)"},
	{'c', 9, RLIMIT_CORE, "coredump(blocks)"},
	{'m', 10, RLIMIT_RSS, "memory(kbytes)"},
	{'l', 10, RLIMIT_MEMLOCK, "locked memory(kbytes)"},
	{'p', 0, RLIMIT_NPROC, "process"},
	{'n', 0, RLIMIT_NOFILE, "nofiles"},
	{'v', 10, RLIMIT_AS, "vmemory(kbytes)"},
	{'w', 0, RLIMIT_LOCKS, "locks"},
};

enum { LIMIT_HARD = 1, LIMIT_SOFT = 2 };

void print_limit(const limit_row *l, int how)
{
	struct rlimit rl;
	getrlimit(l->resource, &rl);
	rlim_t v = how == LIMIT_HARD ? rl.rlim_max : rl.rlim_cur;
	if (v == RLIM_INFINITY)
		out_str("unlimited\n");
	else
		out_fmt("%lld\n", (long long)(v >> l->factor_shift));
}

mode_t current_umask()
{
	// umask can only be read by setting it. Interrupts are held so that none can unwind between
	// the two calls and leave the mask at 0.
	hold_interrupts();
	mode_t m = umask(0);
	umask(m);
	release_interrupts();
	return m;
}

void print_time(clock_t ticks, long per_second, char after)
{
	long t = (long)ticks;
	// With 100 ticks a second, 12345 ticks leave 45 over, which gives 450 ms and prints as
	// 2m3.450s.
	long ms = (long)((long long)(t % per_second) * 1000 / per_second);
	out_fmt("%ldm%ld.%.3lds%c", t / per_second / 60, t / per_second % 60, ms, after);
}

}

int umask_builtin(int, char **)
{
	int symbolic = 0;
	while (next_option("S"))
		symbolic = 1;
	const char *arg = *arg_cursor;
	mode_t mask = current_umask();
	if (!arg) {
		if (symbolic) {
			char buf[20], *p = buf;
			mode_t allowed = ~mask;
			// The shifts 6, 3, 0 pick u, g, o. Mask 022 prints u=rwx,g=rx,o=rx; the longest result
			// is 18 characters plus the terminator.
			for (int shift = 6; shift >= 0; shift -= 3) {
				*p++ = "ugo"[2 - shift / 3];
				*p++ = '=';
				for (int b = 2; b >= 0; b--)
					if (allowed & (1u << (shift + b)))
						*p++ = "xwr"[b];
				*p++ = shift ? ',' : '\n';
			}
			*p = '\0';
			out_str(buf);
		} else {
			out_fmt("%.4o\n", (unsigned)mask);
		}
		return 0;
	}
	// The cast turns characters below '0' into large values. 8 and 9 pass here and are refused by
	// the octal loop.
	if ((unsigned char)(*arg - '0') < 10) {
		mode_t v = 0;
		for (const char *p = arg; *p; p++) {
			if (*p < '0' || *p > '7' || v > 07777)
				sh_error("Illegal number: %s", arg);
			v = v * 8 + (mode_t)(*p - '0');
		}
		umask(v & 07777);
		return 0;
	}
	// Symbolic modes work on the permissions allowed, the complement of the mask, so it is
	// inverted here and again when stored.
	mode_t mode = ~mask & 0777;
	if (!tc_parse_mode(arg, &mode))
		sh_error("illegal mode: %s", arg);
	umask(~mode & 0777);
	return 0;
}

int ulimit_builtin(int, char **)
{
	int how = LIMIT_HARD | LIMIT_SOFT, all = 0;
	const limit_row *l = &limits[1];
	int c;
	while ((c = next_option("HSatfdscmlpnvw")) != 0) {
		if (c == 'H')
			how = LIMIT_HARD;
		else if (c == 'S')
			how = LIMIT_SOFT;
		else if (c == 'a')
			all = 1;
		else
			for (const limit_row &r : limits)
				if (r.letter == c)
					l = &r;
	}
	const char *arg = *arg_cursor;
	if (!arg) {
		// Without -H or -S both bits are set: that shows the soft limit but sets both.
		int show = how == LIMIT_HARD ? LIMIT_HARD : LIMIT_SOFT;
		if (!all) {
			print_limit(l, show);
			return 0;
		}
		for (const limit_row &r : limits) {
			out_fmt("%-20s ", r.name);
			print_limit(&r, show);
		}
		return 0;
	}
	if (all || arg_cursor[1])
		sh_error("too many arguments");
	rlim_t v;
	if (strncmp(arg, "unlimited", 9) == 0) {
		v = RLIM_INFINITY;
	} else {
		if (!*arg)
			sh_error("bad number");
		// A value past what the limit type holds is refused rather than
		// wrapped into some other limit.
		unsigned long long n = 0;
		for (const char *p = arg; *p; p++) {
			if (*p < '0' || *p > '9')
				sh_error("bad number");
			n = n * 10 + (unsigned)(*p - '0');
			// Capping n at 52 bits keeps the next multiplication and the later shift of at most 10
			// from overflowing.
			if (n > (~0ull >> 12))
				sh_error("bad number");
		}
		n <<= l->factor_shift;
		v = (rlim_t)n;
		// Refuses a value that narrowing changed, or a number that would mean unlimited.
		if ((unsigned long long)v != n || v == RLIM_INFINITY)
			sh_error("bad number");
	}
	struct rlimit rl;
	// Read first so that the limit not selected keeps its value.
	getrlimit(l->resource, &rl);
	if (how & LIMIT_HARD)
		rl.rlim_max = v;
	if (how & LIMIT_SOFT)
		rl.rlim_cur = v;
	if (setrlimit(l->resource, &rl) < 0)
		sh_error("error setting limit (%s)", strerror(errno));
	return 0;
}

int times_builtin(int, char **)
{
	struct tms t;
	times(&t);
	long per_second = sysconf(_SC_CLK_TCK);
	if (per_second <= 0)
		per_second = 100;
	print_time(t.tms_utime, per_second, ' ');
	print_time(t.tms_stime, per_second, '\n');
	print_time(t.tms_cutime, per_second, ' ');
	print_time(t.tms_cstime, per_second, '\n');
	return 0;
}

int let_builtin(int argc, char **argv)
{
	if (argc < 2)
		sh_error("expression expected");
	int64_t v = 0;
	for (int i = 1; i < argc; i++)
		v = evaluate_arithmetic(argv[i]);
	// The last expression decides, inverted into an exit status: `let 1 0` returns 1.
	return v == 0;
}
