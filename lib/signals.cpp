// Signal names and numbers, in this platform's numbering.
#include "libtc.h"
#include <limits.h>
#include <signal.h>
#include <strings.h>

namespace {

constexpr int NSIGNAMES = 32;

struct signal_row {
	int number;
	const char *name;
};

// The order is free, but a number may appear only once, or make_signal_names would write one name
// over another.
constexpr signal_row signal_rows[] = {
	{0, "EXIT"},
	{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
	{SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGFPE, "FPE"}, {SIGKILL, "KILL"},
	{SIGBUS, "BUS"}, {SIGSEGV, "SEGV"}, {SIGSYS, "SYS"}, {SIGPIPE, "PIPE"},
	{SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
	{SIGCHLD, "CHLD"}, {SIGPWR, "PWR"}, {SIGWINCH, "WINCH"}, {SIGURG, "URG"},
	{SIGIO, "POLL"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGCONT, "CONT"},
	{SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},
	{SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
};

// Evaluated at compile time: six letters, as in "VTALRM", and a NUL fill the seven bytes of a row.
constexpr bool rows_fit()
{
	for (const signal_row &row : signal_rows) {
		if (row.number < 0 || row.number >= NSIGNAMES)
			return false;
		const char *s = row.name;
		while (*s)
			s++;
		if (s - row.name > 6)
			return false;
	}
	return true;
}

static_assert(rows_fit(), "every signal needs a number below 32 and a name of at most 6 characters");

// Fixed-width rows indexed by number; a number without a name has "".
struct signal_names {
	char name[NSIGNAMES][7];
};

constexpr signal_names make_signal_names()
{
	// The zeroed table supplies the terminators and the empty names of the gaps.
	signal_names t{};
	for (const signal_row &row : signal_rows)
		for (int i = 0; row.name[i]; i++)
			t.name[row.number][i] = row.name[i];
	return t;
}

constexpr signal_names signames = make_signal_names();

} // namespace

// Takes a number, or a name in any case with or without "SIG": "9" gives 9, "SIGhup" gives the
// value of SIGHUP, an unknown name -1. A number is not checked against the table, so "200" gives
// 200.
int get_signum(const char *name)
{
	unsigned long n = tc_strtoul(name, nullptr, 10);
	if (errno == 0)
		return n <= INT_MAX ? (int)n : -1;
	if (strncasecmp(name, "SIG", 3) == 0)
		name += 3;
	for (int i = 0; i < NSIGNAMES; i++)
		if (signames.name[i][0] && strcasecmp(name, signames.name[i]) == 0)
			return i;
	return -1;
}

const char *get_signame(int number)
{
	// The cast turns a negative number into a huge one, so one comparison covers both ends.
	if ((unsigned)number < NSIGNAMES && signames.name[number][0])
		return signames.name[number];
	// This text sits in itoa's static buffer, which the next itoa call overwrites; 40 gives "40".
	return itoa(number);
}
