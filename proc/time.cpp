// time: run a command and report on standard error the real time and the
// resources it used, in one of three formats of percent directives.
#include "libtc.h"
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

struct resources {
	int status;
	struct rusage ru;
	struct timeval elapsed;
};

constexpr char default_format[] = "real\t%E\nuser\t%u\nsys\t%T";
constexpr char posix_format[] = "real %e\nuser %U\nsys %S";
// %G is the elapsed time in the form its label names.
constexpr char long_format[] =
	"\tCommand being timed: \"%C\"\n"
	"\tUser time (seconds): %U\n"
	"\tSystem time (seconds): %S\n"
	"\tPercent of CPU this job got: %P\n"
	"\tElapsed (wall clock) time (h:mm:ss or m:ss): %G\n"
	"\tAverage shared text size (kbytes): %X\n"
	"\tAverage unshared data size (kbytes): %D\n"
	"\tAverage stack size (kbytes): %p\n"
	"\tAverage total size (kbytes): %K\n"
	"\tMaximum resident set size (kbytes): %M\n"
	"\tAverage resident set size (kbytes): %t\n"
	"\tMajor (requiring I/O) page faults: %F\n"
	"\tMinor (reclaiming a frame) page faults: %R\n"
	"\tVoluntary context switches: %w\n"
	"\tInvoluntary context switches: %c\n"
	"\tSwaps: %W\n"
	"\tFile system inputs: %I\n"
	"\tFile system outputs: %O\n"
	"\tSocket messages sent: %s\n"
	"\tSocket messages received: %r\n"
	"\tSignals delivered: %k\n"
	"\tPage size (bytes): %Z\n"
	"\tExit status: %x";

unsigned long page_size;

// Pages in kilobytes, without overflowing a 32-bit long on the way.
unsigned long kb(unsigned long pages)
{
	if (pages && page_size > (unsigned long)INT_MAX / pages)
		return pages / 1024 * page_size;
	return pages * page_size / 1024;
}

// In 64 bits: a 32-bit long holds only 24 days of milliseconds, and a
// hundred times the CPU time only 12 hours.
unsigned long long ms(const struct timeval &tv)
{
	return (unsigned long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// "1h 2m 03s" from an hour on, else "2m 3.45s".
void print_clock(const struct timeval &tv)
{
	long s = tv.tv_sec;
	if (s >= 3600)
		printf("%ldh %ldm %02lds", s / 3600, s % 3600 / 60, s % 60);
	else
		printf("%ldm %ld.%02lds", s / 60, s % 60, (long)tv.tv_usec / 10000);
}

// "1:02:03" from an hour on, else "2:03.45", as the -v label says.
void print_hms(const struct timeval &tv)
{
	long s = tv.tv_sec;
	if (s >= 3600)
		printf("%ld:%02ld:%02ld", s / 3600, s % 3600 / 60, s % 60);
	else
		printf("%ld:%02ld.%02ld", s / 60, s % 60, (long)tv.tv_usec / 10000);
}

void print_seconds(const struct timeval &tv)
{
	printf("%ld.%02ld", (long)tv.tv_sec, (long)tv.tv_usec / 10000);
}

void summarize(const char *fmt, char **command, const resources &res)
{
	const struct rusage &ru = res.ru;
	unsigned long long v = ms(ru.ru_utime) + ms(ru.ru_stime);
	unsigned long ticks = v / 10;
	unsigned long long r = ms(res.elapsed);
	// Average sizes are integrals over ticks; without a tick there is none.
	auto per_tick = [ticks](unsigned long pages) { return ticks ? kb(pages) / ticks : 0; };

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			putchar(*fmt);
			continue;
		}
		switch (*++fmt) {
		case '\0':
			return;
		case 'C':
			for (char **a = command; *a; a++)
				printf(a == command ? "%s" : " %s", *a);
			break;
		case 'D':
			printf("%lu", per_tick(ru.ru_idrss) + per_tick(ru.ru_isrss));
			break;
		case 'E':
			print_clock(res.elapsed);
			break;
		case 'F':
			printf("%ld", (long)ru.ru_majflt);
			break;
		case 'G':
			print_hms(res.elapsed);
			break;
		case 'I':
			printf("%ld", (long)ru.ru_inblock);
			break;
		case 'K':
			printf("%lu", per_tick(ru.ru_idrss) + per_tick(ru.ru_isrss) + per_tick(ru.ru_ixrss));
			break;
		case 'M':
			// Linux reports the peak resident size in kilobytes already
			printf("%lu", (unsigned long)ru.ru_maxrss);
			break;
		case 'O':
			printf("%ld", (long)ru.ru_oublock);
			break;
		case 'P':
			if (r)
				printf("%lu%%", (unsigned long)(v * 100 / r));
			else
				fputs("?%", stdout);
			break;
		case 'R':
			printf("%ld", (long)ru.ru_minflt);
			break;
		case 'S':
			print_seconds(ru.ru_stime);
			break;
		case 'T':
			print_clock(ru.ru_stime);
			break;
		case 'U':
			print_seconds(ru.ru_utime);
			break;
		case 'W':
			printf("%ld", (long)ru.ru_nswap);
			break;
		case 'X':
			printf("%lu", per_tick(ru.ru_ixrss));
			break;
		case 'Z':
			printf("%d", (int)page_size);
			break;
		case 'c':
			printf("%ld", (long)ru.ru_nivcsw);
			break;
		case 'e':
			print_seconds(res.elapsed);
			break;
		case 'k':
			printf("%ld", (long)ru.ru_nsignals);
			break;
		case 'p':
			printf("%lu", per_tick(ru.ru_isrss));
			break;
		case 'r':
			printf("%ld", (long)ru.ru_msgrcv);
			break;
		case 's':
			printf("%ld", (long)ru.ru_msgsnd);
			break;
		case 't':
			printf("%lu", per_tick(ru.ru_idrss));
			break;
		case 'u':
			print_clock(ru.ru_utime);
			break;
		case 'w':
			printf("%ld", (long)ru.ru_nvcsw);
			break;
		case 'x':
			printf("%d", WEXITSTATUS(res.status));
			break;
		default:
			break;
		}
	}
}

void run_command(char **command, resources *res)
{
	struct timeval start, end;
	gettimeofday(&start, nullptr);
	pid_t pid = vfork();
	if (pid < 0)
		tc_perror_msg_and_die("cannot fork");
	if (pid == 0) {
		execvp(command[0], command);
		int err = errno;
		tc_error_msg("cannot run %s", command[0]);
		_exit(err == ENOENT ? 127 : 126);
	}

	// the terminal's ^C and ^\ are for the command, not for us
	void (*old_int)(int) = signal(SIGINT, SIG_IGN);
	void (*old_quit)(int) = signal(SIGQUIT, SIG_IGN);
	for (;;) {
		pid_t got = wait3(&res->status, 0, &res->ru);
		if (got == pid)
			break;
		if (got < 0 && errno != EINTR) {
			tc_perror_msg("error waiting for child process");
			break;
		}
	}
	gettimeofday(&end, nullptr);
	res->elapsed.tv_sec = end.tv_sec - start.tv_sec;
	res->elapsed.tv_usec = end.tv_usec - start.tv_usec;
	if (res->elapsed.tv_usec < 0) {
		res->elapsed.tv_usec += 1000000;
		res->elapsed.tv_sec--;
	}
	signal(SIGINT, old_int);
	signal(SIGQUIT, old_quit);
}

} // namespace

int time_main(int argc, char **argv)
{
	const char *fmt = default_format;
	char **command = argv + 1;

	for (; *command && (*command)[0] == '-'; command++) {
		if (strcmp(*command, "--") == 0) {
			command++;
			break;
		}
		for (const char *p = *command + 1; *p; p++) {
			if (*p == 'p')
				fmt = posix_format;
			else if (*p == 'v')
				fmt = long_format;
			else
				tc_show_usage();
		}
	}
	if (!*command)
		tc_show_usage();

	page_size = getpagesize();
	resources res = {};
	run_command(command, &res);

	// the report goes to standard error, out of the command's output
	fflush(stdout);
	dup2(STDERR_FILENO, STDOUT_FILENO);
	int status = res.status;
	if (WIFSTOPPED(status))
		printf("Command stopped by signal %d\n", WSTOPSIG(status));
	else if (WIFSIGNALED(status))
		printf("Command terminated by signal %d\n", WTERMSIG(status));
	else if (WEXITSTATUS(status))
		printf("Command exited with non-zero status %d\n", WEXITSTATUS(status));
	summarize(fmt, command, res);
	putchar('\n');
	fflush(stdout);
	// as a shell reports a command that a signal ended
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
