// gzip, gunzip, zcat: compress or expand files in gzip format.
//
// FILE becomes FILE.gz (and back) with the mode, owner and times of the
// original, which is removed only once the new file is complete; without
// files, or with -c, the data goes from standard input (or the files) to
// standard output. A file being written when a signal arrives is removed.
// Decompression runs in a child process, so that a damaged file ends only
// that file's work and its partial output is removed.
#include "libtc.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

enum {
	OPT_STDOUT = 1 << 0,
	OPT_DECOMPRESS = 1 << 1,
	OPT_FORCE = 1 << 2,
	OPT_KEEP = 1 << 3,
	OPT_TEST = 1 << 4,
	OPT_LEVEL1 = 1 << 5, // -1 to -9: bits 5 to 13
};

enum { STATUS_WARNING = 2 };

// The output being written, removed if a signal ends the run.
static const char *volatile partial_output;

static void remove_partial(int sig)
{
	if (partial_output)
		unlink(partial_output);
	signal(sig, SIG_DFL);
	raise(sig);
}

struct gzip_job {
	uint32_t opt;
	int level;
	int status;
};

// The suffixes that say a file is compressed, and what each becomes.
static const char *const suffixes[][2] = {
	{".gz", ""}, {".tgz", ".tar"}, {".taz", ".tar"}, {"-gz", ""}, {".z", ""}, {"-z", ""}, {"_z", ""},
};

static int suffix_of(const char *name)
{
	size_t len = strlen(name);
	for (unsigned i = 0; i < sizeof(suffixes) / sizeof(suffixes[0]); i++) {
		size_t n = strlen(suffixes[i][0]);
		if (len > n && strcmp(name + len - n, suffixes[i][0]) == 0 && name[len - n - 1] != '/')
			return i;
	}
	return -1;
}

static char *expanded_name(const char *name)
{
	int i = suffix_of(name);
	if (i < 0)
		return nullptr;
	return xasprintf("%.*s%s", (int)(strlen(name) - strlen(suffixes[i][0])), name, suffixes[i][1]);
}

// Expands in_fd into out_fd (-1 for -t) in a child; 0, 1, or
// STATUS_WARNING after garbage behind the data.
static int expand(int in_fd, int out_fd, const char *name, bool force_copy)
{
	fflush(NULL);
	pid_t pid = fork();
	if (pid < 0) {
		tc_perror_msg("fork failed");
		return 1;
	}
	if (pid == 0) {
		unsigned char magic[2];
		ssize_t n = full_read(in_fd, magic, 2);
		if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
			if (force_copy && n >= 0) {
				// -d -c -f passes other data through as it is
				if (full_write(out_fd, magic, n) != n || tc_copyfd_eof(in_fd, out_fd) < 0)
					_exit(1);
				_exit(0);
			}
			tc_error_msg("%s: not in gzip format", name);
			_exit(1);
		}
		check_header_gzip_or_die(in_fd);
		int r = inflate_gunzip(in_fd, out_fd);
		if (r == INFLATE_TRAILING_GARBAGE) {
			tc_error_msg("%s: decompression OK, trailing garbage ignored", name);
			_exit(STATUS_WARNING);
		}
		_exit(r ? 1 : 0);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			tc_perror_msg("waitpid");
			return 1;
		}
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 1;
}

static int compress(int in_fd, int out_fd, int level, const char *name, uint32_t mtime)
{
	return deflate_gzip(in_fd, out_fd, level, name, mtime) ? 1 : 0;
}

static void note(gzip_job *job, int r)
{
	if (r > job->status)
		job->status = r;
}

// Standard input to standard output.
static void do_stream(gzip_job *job)
{
	bool decompress = job->opt & (OPT_DECOMPRESS | OPT_TEST);
	if (!(job->opt & OPT_FORCE)) {
		if (!decompress && isatty(STDOUT_FILENO)) {
			tc_error_msg("compressed data not written to a terminal. Use -f to force compression.");
			note(job, 1);
			return;
		}
		if (decompress && isatty(STDIN_FILENO)) {
			tc_error_msg("compressed data not read from a terminal. Use -f to force decompression.");
			note(job, 1);
			return;
		}
	}
	if (decompress)
		note(job, expand(STDIN_FILENO, (job->opt & OPT_TEST) ? -1 : STDOUT_FILENO, "stdin",
				 job->opt & OPT_FORCE));
	else
		note(job, compress(STDIN_FILENO, STDOUT_FILENO, job->level, nullptr, 0));
}

static void do_file(gzip_job *job, const char *name)
{
	bool decompress = job->opt & (OPT_DECOMPRESS | OPT_TEST);
	bool to_stdout = job->opt & (OPT_STDOUT | OPT_TEST);
	bool force = job->opt & OPT_FORCE;
	if (strcmp(name, "-") == 0) {
		do_stream(job);
		return;
	}
	struct stat st;
	if ((force || to_stdout ? stat(name, &st) : lstat(name, &st)) < 0) {
		tc_perror_msg("%s", name);
		note(job, 1);
		return;
	}
	if (S_ISDIR(st.st_mode)) {
		tc_error_msg("%s is a directory -- ignored", name);
		note(job, STATUS_WARNING);
		return;
	}
	if (!to_stdout && !S_ISREG(st.st_mode)) {
		tc_error_msg("%s is not a directory or a regular file - ignored", name);
		note(job, STATUS_WARNING);
		return;
	}
	char *out_name = nullptr;
	if (!to_stdout) {
		if (decompress) {
			out_name = expanded_name(name);
			if (!out_name) {
				tc_error_msg("%s: unknown suffix -- ignored", name);
				note(job, STATUS_WARNING);
				return;
			}
		} else {
			if (suffix_of(name) >= 0) {
				tc_error_msg("%s already has %s suffix -- unchanged", name, suffixes[suffix_of(name)][0]);
				note(job, STATUS_WARNING);
				return;
			}
			if (st.st_nlink > 1 && !force) {
				tc_error_msg("%s has %u other link%s -- unchanged", name, (unsigned)st.st_nlink - 1,
					     st.st_nlink > 2 ? "s" : "");
				note(job, STATUS_WARNING);
				return;
			}
			out_name = xasprintf("%s.gz", name);
		}
	}
	int in_fd = open(name, O_RDONLY);
	if (in_fd < 0) {
		tc_perror_msg("%s", name);
		note(job, 1);
		free(out_name);
		return;
	}
	int out_fd = (job->opt & OPT_TEST) ? -1 : STDOUT_FILENO;
	if (out_name) {
		if (force)
			unlink(out_name);
		out_fd = open(out_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
		if (out_fd < 0) {
			if (errno == EEXIST)
				tc_error_msg("%s already exists; not overwritten", out_name);
			else
				tc_perror_msg("%s", out_name);
			note(job, errno == EEXIST ? STATUS_WARNING : 1);
			close(in_fd);
			free(out_name);
			return;
		}
		partial_output = out_name;
	}

	const char *base = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
	int r = decompress ? expand(in_fd, out_fd, name, force && to_stdout)
			   : compress(in_fd, out_fd, job->level, to_stdout ? nullptr : base, st.st_mtime);
	close(in_fd);
	note(job, r);
	if (out_name) {
		if (r != 1) {
			// the original's owner, mode and times; then it goes
			if (fchown(out_fd, st.st_uid, st.st_gid) < 0) {
				// not root: the file stays ours
			}
			fchmod(out_fd, st.st_mode & 07777);
			struct timespec ts[2] = {st.st_atim, st.st_mtim};
			futimens(out_fd, ts);
		}
		if (close(out_fd) < 0 && r != 1) {
			tc_perror_msg("%s: %s", out_name, tc_msg_write_error);
			r = 1;
			note(job, 1);
		}
		partial_output = nullptr;
		if (r == 1)
			unlink(out_name);
		else if (!(job->opt & OPT_KEEP) && unlink(name) < 0)
			tc_perror_msg("%s", name);
		free(out_name);
	}
}

static int gzip_run(int argc, char **argv, uint32_t extra)
{
	gzip_job job = {};
	// of several levels the last one given counts: each clears the others
	opt_complementary = "1-23456789:2-13456789:3-12456789:4-12356789:5-12346789:"
			    "6-12345789:7-12345689:8-12345679:9-12345678";
	job.opt = getopt32(argc, argv, "cdfkt123456789") | extra;
	job.level = 6;
	for (int l = 1; l <= 9; l++)
		if (job.opt & (OPT_LEVEL1 << (l - 1)))
			job.level = l;
	if (!(job.opt & (OPT_STDOUT | OPT_TEST))) {
		signal(SIGINT, remove_partial);
		signal(SIGTERM, remove_partial);
		signal(SIGHUP, remove_partial);
	}
	argv += optind;
	if (!*argv)
		do_stream(&job);
	for (; *argv; argv++)
		do_file(&job, *argv);
	if (fflush(stdout) || ferror(stdout))
		tc_perror_msg_and_die("%s", tc_msg_write_error);
	return job.status;
}

int gunzip_main(int argc, char **argv)
{
	return gzip_run(argc, argv, OPT_DECOMPRESS);
}

int zcat_main(int argc, char **argv)
{
	return gzip_run(argc, argv, OPT_DECOMPRESS | OPT_STDOUT);
}

int gzip_main(int argc, char **argv)
{
	return gzip_run(argc, argv, 0);
}
