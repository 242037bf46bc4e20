// The message layer: shapes, destinations and the fatal exit path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <chrono>
#include <functional>
#include <string>
#include "unit.h"

#pragma GCC diagnostic ignored "-Wformat-zero-length"

using namespace tc_run;

namespace {

using Messages = LibTest;


TEST_F(Messages, Shapes)
{
	// Each row runs in its own EXPECT_EXIT child, so a changed msg_eol or errno never reaches the
	// next row.
	struct Case {
		const char *what;
		std::function<void()> call;
		std::string err;
	} const cases[] = {
		{"error", [] { tc_error_msg("T %d", 5); }, "ls: T 5\n"},
		{"perror", [] { errno = ENOENT; tc_perror_msg("%s", "x"); }, "ls: x: " + sys(ENOENT) + "\n"},
		{"perror, empty format", [] { errno = ENOENT; tc_perror_msg(""); }, "ls: " + sys(ENOENT) + "\n"},
		{"nomsg", [] { errno = EACCES; tc_perror_nomsg_and_die(); }, "ls: " + sys(EACCES) + "\n"},
		{"error and die", [] { tc_error_msg_and_die("bad %s", "thing"); }, "ls: bad thing\n"},
		{"perror and die", [] { errno = EIO; tc_perror_msg_and_die("can't %s", "go"); },
		 "ls: can't go: " + sys(EIO) + "\n"},
		{"msg_eol", [] { msg_eol = "!\n"; tc_error_msg("x"); }, "ls: x!\n"},
		{"ignoring args", [] { tc_warn_ignoring_args(2); }, "ls: ignoring all arguments\n"},
		{"ignoring no args", [] { tc_warn_ignoring_args(0); }, ""},
	};
	for (const Case &c : cases)
		EXPECT_EXIT(
			{
				applet_name = "ls";
				c.call();
				exit(1);
			},
			::testing::ExitedWithCode(1), exact(c.err))
			<< c.what;
}

TEST_F(Messages, InfoGoesToStandardOutputWithoutPrefix)
{
	// EXPECT_EXIT matches standard error only, so descriptor 1 is pointed there to make standard
	// output visible.
	EXPECT_EXIT(
		{
			dup2(2, 1);
			tc_info_msg("note %d", 1);
			exit(1);
		},
		::testing::ExitedWithCode(1), exact("note 1\n"));
}

TEST_F(Messages, LogmodeNoneIsSilentButStillFatal)
{
	// Status 3 can come only from the dying call picking up xfunc_error_retval, as the block has
	// no exit of its own.
	EXPECT_EXIT(
		{
			logmode = OUT_NONE;
			xfunc_error_retval = 3;
			dup2(2, 1);
			tc_error_msg("quiet");
			tc_info_msg("quiet");
			errno = ENOENT;
			tc_perror_msg_and_die("boom");
		},
		::testing::ExitedWithCode(3), "^$");
}

TEST_F(Messages, BufferedOutputComesFirst)
{
	// Full buffering holds "out " back; without a flush before the message, _exit would drop it
	// and only "lib: err" would appear.
	EXPECT_EXIT(
		{
			dup2(2, 1);
			setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
			printf("out ");
			tc_error_msg("err");
			_exit(1); // no exit-time flush: only the message layer's flush counts
		},
		::testing::ExitedWithCode(1), exact("out lib: err\n"));
}

TEST_F(Messages, DieSleepDelaysTheExit)
{
	auto start = std::chrono::steady_clock::now();
	EXPECT_EXIT(
		{
			die_sleep = 1;
			xfunc_error_retval = 4;
			tc_error_msg_and_die("later");
		},
		::testing::ExitedWithCode(4), exact("lib: later\n"));
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Messages, FflushStdoutAndExit)
{
	// Writes to /dev/full fail, but "lost" waits in the stdio buffer, so the error shows at the
	// flush and the status is 7, not the 0 passed in.
	EXPECT_EXIT(
		{
			dup2(open("/dev/full", O_WRONLY), 1);
			xfunc_error_retval = 7;
			printf("lost");
			fflush_stdout_and_exit(0);
		},
		::testing::ExitedWithCode(7), "^$");
	EXPECT_EXIT(
		{
			dup2(2, 1);
			printf("kept");
			fflush_stdout_and_exit(5);
		},
		::testing::ExitedWithCode(5), exact("kept"));
}

// What a child forked for a syslog check hands back.
struct LogResult {
	// The child's exit code, or 128 plus the signal that killed it. 77 means no new mount
	// namespace, 78 to 80 a failed setup or copy step.
	int status = -1;
	std::string err, datagram;
};

// Runs the messages with logmode 3 in a child that has its own mount
// namespace, with a tmpfs over /dev holding a datagram socket at /dev/log:
// the machine's /dev is never touched.
LogResult log_in_namespace(const std::function<void()> &call)
{
	LogResult r;
	int out[2], err[2];
	if (pipe(out) || pipe(err))
		abort();
	// Text pending in stdio buffers would be copied by fork and could be written twice.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		// A hung child dies of SIGALRM, which closes its pipe ends and lets the parent's reads
		// finish; the status is then 128 + 14 = 142.
		alarm(20);
		close(out[0]);
		close(err[0]);
		dup2(err[1], 2);
		if (unshare(CLONE_NEWNS))
			_exit(77);
		// Private first: on a shared tree the tmpfs would spread to the machine's own /dev.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"))
			_exit(78);
		// Bound before the call, the socket queues the datagram, so one process can send first and
		// receive afterwards.
		int s = socket(AF_UNIX, SOCK_DGRAM, 0);
		sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, "/dev/log");
		if (s < 0 || bind(s, (sockaddr *)&sun, sizeof(sun)))
			_exit(79);
		openlog("tcident", 0, LOG_DAEMON);
		applet_name = "lib";
		logmode = OUT_BOTH;
		call();
		timeval tv = {10, 0};
		// If nothing was logged, recv gives up after 10 seconds, inside the alarm's 20, and the
		// child exits 0 with an empty datagram.
		setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		char buf[1024];
		ssize_t n = recv(s, buf, sizeof(buf), 0);
		if (n > 0 && write(out[1], buf, n) != n)
			_exit(80);
		_exit(0);
	}
	// The parent's write ends must go, or the reads below would never see end of file.
	close(out[1]);
	close(err[1]);
	// The pipes are drained in turn, which relies on the child's standard error fitting the pipe
	// buffer while the first is read.
	for (int *fd : {&out[0], &err[0]}) {
		std::string &text = fd == &out[0] ? r.datagram : r.err;
		char buf[1024];
		ssize_t n;
		while ((n = read(*fd, buf, sizeof(buf))) > 0)
			text.append(buf, n);
		close(*fd);
	}
	int status;
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return r;
}

TEST_F(Messages, LogmodeBothAlsoSendsToTheSystemLog)
{
	struct Case {
		std::function<void()> call;
		std::string err, logged;
	} const cases[] = {
		{[] { tc_error_msg("hello %d", 42); }, "lib: hello 42\n", "hello 42"},
		{[] { errno = ENOENT; tc_perror_msg("open %s", "x"); },
		 "lib: open x: " + sys(ENOENT) + "\n", "open x: " + sys(ENOENT)},
	};
	for (const Case &c : cases) {
		LogResult r = log_in_namespace(c.call);
		if (r.status == 77)
			GTEST_SKIP() << "no mount namespaces here";
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, c.err);
		// "<27>Mmm dd hh:mm:ss tcident: TEXT": error at facility daemon,
		// the openlog identity and no applet name.
		std::string prio = "<" + std::to_string(LOG_DAEMON | LOG_ERR) + ">";
		EXPECT_EQ(r.datagram.rfind(prio, 0), 0u) << r.datagram;
		std::string tail = " tcident: " + c.logged;
		// A shorter datagram would make the subtraction below wrap, so the test stops here.
		ASSERT_GE(r.datagram.size(), tail.size()) << r.datagram;
		EXPECT_EQ(r.datagram.substr(r.datagram.size() - tail.size()), tail) << r.datagram;
		EXPECT_EQ(r.datagram.find("lib:"), std::string::npos) << r.datagram;
	}
}

} // namespace
