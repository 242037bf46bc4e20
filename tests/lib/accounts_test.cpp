// Name caches, user:group parsing and the login-session steps, against
// account files of the test bound over /etc/passwd, /etc/group and
// /etc/shadow in a mount namespace of a child process (never the
// machine's own files).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "unit.h"
#include "runner.h"

using namespace tc_run;

namespace {

struct Child {
	int status = -1;
	std::string out, err;
};

// Runs body in a child process with the input on descriptor 0 and the
// child's output and messages captured. body's return value is the exit
// status; the or-die routines end the child themselves.
Child in_child(const std::function<int()> &body, const std::string &input = "")
{
	Scratch files;
	std::string in = files.write("in", input), out = files / "out", err = files / "err";
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(in.c_str(), O_RDONLY);
		dup2(fd, 0);
		fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 2);
		tc_errno = &errno;
		applet_name = "lib";
		// the or-die routines call exit(): leave from the first exit
		// handler, so that none of the parent's (the runner's clean-up)
		// runs in this copy of it
		on_exit([](int status, void *) {
			fflush(stdout);
			_exit(status);
		}, nullptr);
		int status = body();
		fflush(stdout);
		_exit(status);
	}
	Child c;
	int status;
	waitpid(pid, &status, 0);
	c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	c.out = read_file(out);
	c.err = read_file(err);
	return c;
}

std::string hash(const char *method, const char *password)
{
	Result r = run({"mkpasswd", "-m", method, password});
	if (r.status != 0 || r.out.empty())
		return "";
	r.out.pop_back();
	return r.out;
}

// The account files of one test. They live in the test's frame: a child
// that ends through exit() runs the destructors of static objects, never
// those of its parent's frames.
struct AccountFiles {
	Scratch dir;
	bool usable = false;
	std::string why;

	AccountFiles()
	{
		if (getuid() != 0) {
			why = "needs root for a mount namespace";
			return;
		}
		std::string sha = hash("sha512crypt", "secret"), yes = hash("yescrypt", "hunter2"),
			    pw = hash("sha512crypt", "pw");
		if (sha.empty() || yes.empty() || pw.empty()) {
			why = "mkpasswd (whois) is missing";
			return;
		}
		dir.write("passwd",
			  "root:x:0:0:root:/root:/bin/sh\n"
			  "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
			  "bob:x:1002:1002::/home/bob:/bin/sh\n"
			  "carol::1003:1003::/:/bin/sh\n"
			  "dave:x:1004:1004::/:/bin/sh\n"
			  "erin:x:1005:1005::/:/bin/sh\n"
			  "frank:x:1006:1006::/:/bin/sh\n"
			  "gina:" + pw + ":1007:1007::/:/bin/sh\n"
			  "averyverylongname:x:1008:1008::/:/bin/sh\n"
			  "henry:x:1009:4242::/:/bin/sh\n"
			  "ivan:x:1010:1010::/:/bin/sh\n");
		dir.write("group",
			  "root:x:0:\n"
			  "alice:x:1001:\n"
			  "bob:x:1002:\n"
			  "staff:x:50:alice,bob\n"
			  "averyverylonggroup:x:60:\n");
		dir.write("shadow",
			  "root:*:19000:0:99999:7:::\n"
			  "alice:" + sha + ":19000:0:99999:7:::\n"
			  "bob:" + yes + ":19000:0:99999:7:::\n"
			  "dave:!" + sha + ":19000:0:99999:7:::\n"
			  "erin:*:19000:0:99999:7:::\n"
			  "ivan:$9$no-such-method:19000:0:99999:7:::\n",
			  0600);
		usable = true;
	}
};

// In the child: a private mount namespace with the test's files in place.
bool enter_accounts(const std::string &dir)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		perror("mount namespace");
		return false;
	}
	for (const char *f : {"passwd", "group", "shadow"}) {
		std::string src = dir + "/" + f, dst = std::string("/etc/") + f;
		if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			perror((src + " on " + dst).c_str());
			return false;
		}
	}
	return true;
}

// The test's account files, made in each test that uses them.
#define NEED_ACCOUNTS()                               \
	AccountFiles accounts;                       \
	do {                                         \
		if (!accounts.usable)                \
			GTEST_SKIP() << accounts.why; \
	} while (0)

#define with_accounts(...) in_accounts(accounts, __VA_ARGS__)

Child in_accounts(const AccountFiles &a, const std::function<int()> &body, const std::string &input = "")
{
	const std::string &dir = a.dir.path();
	return in_child([&] { return enter_accounts(dir) ? body() : 99; }, input);
}

// In the child's namespace: another text over one of the files.
bool rebind(const char *path, const char *text)
{
	char name[] = "/tmp/accounts-XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		return false;
	close(fd);
	bool ok = mount(name, path, nullptr, MS_BIND, nullptr) == 0;
	unlink(name);
	return ok;
}

using Accounts = LibTest;

TEST_F(Accounts, NamesAndNumbers)
{
	NEED_ACCOUNTS();
	Child c = with_accounts([] {
		char buf[12];
		printf("[%s]", tc_getpwuid(buf, 1001, sizeof(buf)));
		char *r = tc_getpwuid(buf, 4242, sizeof(buf));
		printf("[%s %s]", r ? r : "null", buf);
		printf("[%s]", tc_getgrgid(buf, 50, sizeof(buf)));
		r = tc_getgrgid(buf, 777, sizeof(buf));
		printf("[%s %s]", r ? r : "null", buf);
		r = tc_getpwuid(nullptr, 4242, 0);
		printf("[%s %s]", tc_getpwuid(nullptr, 0, 0), r ? r : "null");
		printf("[%ld %ld]", xuname2uid("bob"), xgroup2gid("staff"));
		printf("[%lu %lu %lu]", get_ug_id("77", xuname2uid), get_ug_id("alice", xuname2uid),
		       get_ug_id("staff", xgroup2gid));
		fflush(stdout);
		tc_getgrgid(nullptr, 777, -1);
		return 0;
	});
	EXPECT_EQ(c.out, "[alice][null 4242][staff][null 777][root null][1002 50][77 1001 50]");
	EXPECT_EQ(c.err, "lib: unknown gid 777\n");
	EXPECT_EQ(c.status, 1);

	for (auto [text, message] : {std::pair{"nobody_here", "lib: unknown user name: nobody_here\n"}}) {
		c = with_accounts([&] { return (int)xuname2uid(text); });
		EXPECT_EQ(c.err, message);
		EXPECT_EQ(c.status, 1);
	}
	c = with_accounts([] { return (int)xgroup2gid("nogroup_here"); });
	EXPECT_EQ(c.err, "lib: unknown group name: nogroup_here\n");
	c = with_accounts([] { return (int)tc_getpwuid(nullptr, 4242, -1)[0]; });
	EXPECT_EQ(c.err, "lib: unknown uid 4242\n");
}

TEST_F(Accounts, CachedNamesAreLookedUpOnce)
{
	NEED_ACCOUNTS();
	Child c = with_accounts([] {
		const char *a = get_cached_username(1001);
		const char *n = get_cached_username(4242);
		const char *l = get_cached_username(1008);
		const char *g = get_cached_groupname(50);
		const char *lg = get_cached_groupname(60);
		const char *ng = get_cached_groupname(4343);
		printf("%s %s %s %s %s %s\n", a, n, l, g, lg, ng);
		// the database changes under the cache: the cached names stay
		if (!rebind("/etc/passwd", "renamed:x:1001:1001::/:/bin/sh\nnew:x:4242:1:::\n") ||
		    !rebind("/etc/group", "renamed:x:50:\n"))
			return 98;
		printf("%s %s %s\n", get_cached_username(1001), get_cached_username(4242),
		       get_cached_groupname(50));
		printf("%d %d\n", a == get_cached_username(1001), g == get_cached_groupname(50));
		// many owners: the cache grows
		for (unsigned id = 5000; id < 5100; id++)
			get_cached_username(id);
		printf("%s %s\n", get_cached_username(5099), get_cached_username(1001));
		// ids above 2^31 are not negative numbers, also where long has 32 bits
		printf("%s %s\n", get_cached_username(3000000000u), get_cached_groupname(4294967294u));
		return 0;
	});
	EXPECT_EQ(c.out, "alice 4242 averyverylo staff averyverylo 4343\n"
			 "alice 4242 staff\n"
			 "1 1\n"
			 "5099 alice\n"
			 "3000000000 4294967294\n");
	EXPECT_EQ(c.err, "");
}

TEST_F(Accounts, ChownStyleUserAndGroup)
{
	NEED_ACCOUNTS();
	struct Case {
		const char *text;
		long uid, gid;
	} cases[] = {
		{"1234", 1234, -1},
		{"alice", 1001, -1},
		{"alice:", 1001, 1001},
		{"alice.", 1001, 1001},
		{":50", -1, 50},
		{":staff", -1, 50},
		{".staff", -1, 50},
		{"12:34", 12, 34},
		{"alice.staff", 1001, 50},
		{"alice:staff", 1001, 50},
		{"1234:staff", 1234, 50},
		{"1002:", 1002, 1002}, // a number with a password entry: its group
		{"4321:", 4321, 4321}, // without one: the same number
		{"bob:1001", 1002, 1001},
	};
	for (const auto &k : cases) {
		Child c = with_accounts([&] {
			tc_uidgid u;
			char *text = strdup(k.text);
			parse_chown_usergroup_or_die(&u, text);
			printf("%ld %ld", u.uid == (uid_t)-1 ? -1L : (long)u.uid,
			       u.gid == (gid_t)-1 ? -1L : (long)u.gid);
			return 0;
		});
		SCOPED_TRACE(k.text);
		EXPECT_EQ(c.out, std::to_string(k.uid) + " " + std::to_string(k.gid));
		EXPECT_EQ(c.err, "");
	}
	struct Bad {
		const char *text, *err;
	} bad[] = {
		{"nobody_here", "lib: unknown user name: nobody_here\n"},
		{"nobody_here:staff", "lib: unknown user/group nobody_here:staff\n"},
		{"alice:nosuchgroup", "lib: unknown user/group alice:nosuchgroup\n"},
		{"nobody_here.staff", "lib: unknown user/group nobody_here:staff\n"},
		{"nobody_here:", "lib: unknown user/group nobody_here\n"},
		{":nosuchgroup", "lib: unknown group name: nosuchgroup\n"},
	};
	for (const auto &k : bad) {
		Child c = with_accounts([&] {
			tc_uidgid u;
			parse_chown_usergroup_or_die(&u, strdup(k.text));
			return 0;
		});
		SCOPED_TRACE(k.text);
		EXPECT_EQ(c.err, k.err);
		EXPECT_EQ(c.status, 1);
	}
	// get_uidgid without numbers: a number is a name, and none has it
	Child c = with_accounts([] {
		tc_uidgid u = {7, 7};
		int a = get_uidgid(&u, "1001", 0);
		int b = get_uidgid(&u, "bob:staff", 0);
		printf("%d %d %u %u", a, b, (unsigned)u.uid, (unsigned)u.gid);
		return 0;
	});
	EXPECT_EQ(c.out, "0 1 1002 50");
}

// correct_password with the typed text on standard input; prints the
// result, and whether the whole password buffer was cleared afterwards.
Child check_password(const AccountFiles &accounts, const char *user, const std::string &typed)
{
	return with_accounts([user] {
		// learn where the buffer is
		int probe[2];
		if (pipe(probe))
			return 98;
		int saved = dup(0);
		if (write(probe[1], "probe\n", 6) != 6)
			return 98;
		close(probe[1]);
		dup2(probe[0], 0);
		char *buf = tc_askpass(0, "");
		memset(buf, 0, 64);
		dup2(saved, 0);
		fflush(stdout);
		// only what correct_password prints from here on
		if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0)
			return 98;
		struct passwd *pw = user ? getpwnam(user) : nullptr;
		int ok = correct_password(pw);
		bool cleared = true;
		for (int i = 0; i < 64; i++)
			cleared &= buf[i] == 0;
		printf("[%d %s]", ok, cleared ? "cleared" : "NOT CLEARED");
		return 0;
	}, typed);
}

TEST_F(Accounts, PasswordChecks)
{
	NEED_ACCOUNTS();
	struct Case {
		const char *user;
		std::string typed, out, err;
	} cases[] = {
		{"alice", "secret\n", "Password: \n[1 cleared]", ""},             // sha-512 in shadow
		{"alice", "secret\nsecond line\n", "Password: \n[1 cleared]", ""}, // more than one line read
		{"alice", "Secret\n", "Password: \n[0 cleared]", ""},
		{"alice", "secret\r\n", "Password: \n[1 cleared]", ""},
		{"bob", "hunter2\n", "Password: \n[1 cleared]", ""},              // yescrypt
		{"bob", "hunter3\n", "Password: \n[0 cleared]", ""},
		{"gina", "pw\n", "Password: \n[1 cleared]", ""},                  // hash in passwd itself
		{"carol", "", "[1 cleared]", ""},                                 // no password: no prompt
		{"dave", "secret\n", "Password: \n[0 cleared]", ""},              // "!" locks the account
		{"erin", "\n", "Password: \n[0 cleared]", ""},                    // "*": no password opens it
		{"erin", "*\n", "Password: \n[0 cleared]", ""},
		// a hash crypt cannot use: no result (or a failure text), never a match
		{"ivan", "$9$no-such-method\n", "Password: \n[0 cleared]", ""},
		{"frank", "x\n", "Password: \n[0 cleared]",
		 "lib: no valid shadow password, checking ordinary one\n"},
		{"alice", "", "Password: \n[0 cleared]", ""},                     // end of input
		{nullptr, "aa\n", "Password: \n[0 cleared]", ""},                 // no such user: asked anyway
	};
	for (const auto &k : cases) {
		Child c = check_password(accounts, k.user, k.typed);
		SCOPED_TRACE(std::string(k.user ? k.user : "(none)") + " " + k.typed);
		EXPECT_EQ(c.out, k.out);
		EXPECT_EQ(c.err, k.err);
		EXPECT_EQ(c.status, 0);
	}
}

TEST_F(Accounts, ChangeIdentityTakesUserGroupAndGroupList)
{
	NEED_ACCOUNTS();
	Child c = with_accounts([] {
		change_identity(getpwnam("alice"));
		gid_t groups[16];
		int n = getgroups(16, groups);
		std::sort(groups, groups + (n > 0 ? n : 0));
		printf("%u %u %u %u", getuid(), geteuid(), getgid(), getegid());
		for (int i = 0; i < n; i++)
			printf(" %u", groups[i]);
		return 0;
	});
	EXPECT_EQ(c.out, "1001 1001 1001 1001 50 1001");
	EXPECT_EQ(c.err, "");
}

struct passwd entry(const char *name, uid_t uid, const char *home)
{
	struct passwd pw = {};
	pw.pw_name = (char *)name;
	pw.pw_passwd = (char *)"x";
	pw.pw_uid = uid;
	pw.pw_gid = uid;
	pw.pw_dir = (char *)home;
	pw.pw_shell = (char *)"/bin/sh";
	return pw;
}

extern "C" char **environ;

std::string environment_and_cwd()
{
	std::vector<std::string> v;
	for (char **e = environ; *e; e++)
		v.push_back(*e);
	std::sort(v.begin(), v.end());
	std::string s;
	for (auto &x : v)
		s += x + "\n";
	char cwd[4096];
	return s + "cwd=" + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
}

TEST_F(Accounts, SetupEnvironment)
{
	Scratch home;
	struct Case {
		const char *name;
		uid_t uid;
		std::string home;
		int login, change;
		std::string out, err;
	} cases[] = {
		{"alice", 1001, home.path(), 1, 0,
		 "HOME=" + home.path() + "\nLOGNAME=alice\nPATH=/bin:/usr/bin\nSHELL=/bin/ash\nTERM=vt102\n"
		 "USER=alice\ncwd=" + home.path() + "\n", ""},
		{"root", 0, home.path(), 1, 1,
		 "HOME=" + home.path() + "\nLOGNAME=root\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nSHELL=/bin/ash\n"
		 "TERM=vt102\nUSER=root\ncwd=" + home.path() + "\n", ""},
		{"alice", 1001, home / "missing", 1, 0,
		 "HOME=" + home / "missing" + "\nLOGNAME=alice\nPATH=/bin:/usr/bin\nSHELL=/bin/ash\nTERM=vt102\n"
		 "USER=alice\ncwd=/\n", "warning: cannot change to home directory\n"},
		{"alice", 1001, home.path(), 0, 1,
		 "FOO=bar\nHOME=" + home.path() + "\nLOGNAME=alice\nPATH=/x\nSHELL=/bin/ash\nTERM=vt102\n"
		 "USER=alice\ncwd=/\n", ""},
		{"root", 0, home.path(), 0, 1,
		 "FOO=bar\nHOME=" + home.path() + "\nLOGNAME=someone\nPATH=/x\nSHELL=/bin/ash\nTERM=vt102\n"
		 "USER=someone\ncwd=/\n", ""},
		{"root", 0, home.path(), 0, 0,
		 "FOO=bar\nHOME=/old\nLOGNAME=someone\nPATH=/x\nTERM=vt102\nUSER=someone\ncwd=/\n", ""},
	};
	for (const auto &k : cases) {
		Child c = in_child([&] {
			clearenv();
			setenv("TERM", "vt102", 1);
			setenv("FOO", "bar", 1);
			setenv("PATH", "/x", 1);
			setenv("HOME", "/old", 1);
			setenv("USER", "someone", 1);
			setenv("LOGNAME", "someone", 1);
			if (chdir("/"))
				return 98;
			struct passwd pw = entry(k.name, k.uid, k.home.c_str());
			setup_environment("/bin/ash", k.login, k.change, &pw);
			fputs(environment_and_cwd().c_str(), stdout);
			return 0;
		});
		SCOPED_TRACE(std::string(k.name) + " login " + std::to_string(k.login));
		EXPECT_EQ(c.out, k.out);
		EXPECT_EQ(c.err, k.err);
	}
	// without TERM, none is made up
	Child c = in_child([&] {
		clearenv();
		struct passwd pw = entry("alice", 1001, "/");
		setup_environment("/bin/sh", 1, 0, &pw);
		return getenv("TERM") ? 1 : 0;
	});
	EXPECT_EQ(c.status, 0);
}

TEST_F(Accounts, RunShell)
{
	Child c = in_child([] {
		const char *extra[] = {"one", "two", nullptr};
		run_shell("/bin/sh", 0, "echo \"$0|$1\"", extra);
		return 0;
	});
	EXPECT_EQ(c.out, "one|two\n");
	c = in_child([] {
		setenv("HOME", "/nonexistent", 1);
		setenv("ENV", "", 1);
		run_shell("/bin/sh", 1, "echo \"$0\"", nullptr);
		return 0;
	});
	EXPECT_EQ(c.out, "-sh\n");
	c = in_child([] { run_shell("/bin/sh", 0, nullptr, nullptr); return 0; }, "echo \"$0\" from stdin\n");
	EXPECT_EQ(c.out, "sh from stdin\n");
	c = in_child([] { run_shell("/nonexistent/sh", 1, nullptr, nullptr); return 0; });
	EXPECT_EQ(c.err, "lib: cannot run /nonexistent/sh: " + sys(ENOENT) + "\n");
	EXPECT_EQ(c.status, 1);
}

TEST_F(Accounts, LoginIssueAndPrompt)
{
	Scratch dir;
	std::string issue = dir.write("issue", "Host \\n %s %m %r\nTty \\l, pct %%, bs \\\\, other \\q%");
	struct utsname u;
	uname(&u);
	Child c = in_child([&] {
		print_login_issue(issue.c_str(), "ttyS0");
		return 0;
	});
	EXPECT_EQ(c.out, std::string("\r\nHost ") + u.nodename + " " + u.sysname + " " + u.machine + " " +
				 u.release + "\n\rTty ttyS0, pct %, bs \\, other q");
	c = in_child([&] {
		print_login_issue(issue.c_str(), nullptr);
		return 0;
	});
	EXPECT_NE(c.out.find("Tty , pct"), std::string::npos) << c.out;
	// the date and time letters, checked against strftime of the same
	// moment (any second from before the child to after it: a slow
	// machine may take more than one)
	std::string dt = dir.write("dt", "\\d|\\t");
	time_t before = time(nullptr);
	c = in_child([&] {
		print_login_issue(dt.c_str(), nullptr);
		return 0;
	});
	time_t after = time(nullptr);
	bool matched = false;
	for (time_t t = before; t <= after && !matched; t++) {
		char expect[128];
		strftime(expect, sizeof(expect), "\r\n%A, %d %B %Y|%H:%M:%S", localtime(&t));
		matched = c.out == expect;
	}
	EXPECT_TRUE(matched) << c.out;
	c = in_child([&] {
		print_login_issue((dir / "missing").c_str(), nullptr);
		return 0;
	});
	EXPECT_EQ(c.out, "\r\n");

	c = in_child([] {
		print_login_prompt();
		return 0;
	});
	char host[64];
	gethostname(host, sizeof(host));
	EXPECT_EQ(c.out, std::string(host) + " login: ");
}

// tc_askpass on a terminal: no echo while the password is typed, the
// settings restored afterwards, and a timeout that gives null.
TEST_F(Accounts, AskpassOnATerminal)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	std::string slave = ptsname(master);

	auto ask = [&](int timeout, bool report_rest = false) {
		return in_child([&] {
			setsid();
			int fd = open(slave.c_str(), O_RDWR);
			if (fd < 0)
				return 98;
			int report = dup(1);
			dup2(fd, 0);
			dup2(fd, 1);
			auto start = std::chrono::steady_clock::now();
			char *p = tc_askpass(timeout, "Pass: ");
			double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			struct termios tio;
			tcgetattr(0, &tio);
			std::string got = p ? p : "null";
			if (report_rest) {
				// what is left to read after the password
				char rest[256];
				fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
				ssize_t left = read(0, rest, sizeof(rest));
				dprintf(report, "[%zu chars] rest %zd", got.size(), left < 0 ? 0 : left);
				return 0;
			}
			dprintf(report, "[%s] echo %s after %.3f", got.c_str(),
				(tio.c_lflag & ECHO) ? "on" : "off", secs);
			return 0;
		});
	};

	// the parent types the moment the prompt has appeared (as a paste
	// would), and collects what the terminal showed
	std::string shown;
	pid_t typist = fork();
	if (typist == 0) {
		std::string seen;
		char buf[256];
		pollfd p = {master, POLLIN, 0};
		while (seen.find("Pass: ") == std::string::npos && poll(&p, 1, 20000) == 1) {
			ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0)
				break;
			seen.append(buf, n);
		}
		if (write(master, "s3cret\n", 7) != 7)
			_exit(1);
		_exit(0);
	}
	// what came back, and after how many seconds
	auto answer = [](const std::string &out) { return out.substr(0, out.rfind(" after ")); };
	auto seconds = [](const std::string &out) {
		size_t at = out.rfind(" after ");
		return at == std::string::npos ? -1.0 : atof(out.c_str() + at + 7);
	};
	Child c = ask(0);
	int status;
	waitpid(typist, &status, 0);
	// no timeout: the line typed, as soon as it was typed (a loaded
	// machine may take a while to pass it on)
	EXPECT_EQ(answer(c.out), "[s3cret] echo on");
	EXPECT_GE(seconds(c.out), 0.0) << c.out;
	EXPECT_LT(seconds(c.out), 5.0) << c.out;
	// nothing of the password came back: only the newline after it
	int flags = fcntl(master, F_GETFL);
	fcntl(master, F_SETFL, flags | O_NONBLOCK);
	char buf[256];
	ssize_t n;
	while ((n = read(master, buf, sizeof(buf))) > 0)
		shown.append(buf, n);
	EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
	EXPECT_EQ(shown, "\r\n");

	// a password longer than the buffer: its tail is not left to be read
	// (and echoed) as the next line
	typist = fork();
	if (typist == 0) {
		// until the prompt shows: before the child opens the terminal
		// the master reads nothing (a hang-up), so poll again
		std::string seen;
		char b[256];
		for (int tries = 0; seen.find("Pass: ") == std::string::npos && tries < 2000; tries++) {
			ssize_t m = read(master, b, sizeof(b));
			if (m > 0)
				seen.append(b, m);
			else
				usleep(10000);
		}
		std::string line = std::string(100, 'p') + "\n";
		_exit(write(master, line.data(), line.size()) == (ssize_t)line.size() ? 0 : 1);
	}
	c = ask(0, true);
	waitpid(typist, &status, 0);
	EXPECT_EQ(c.out, "[63 chars] rest 0");
	while (read(master, buf, sizeof(buf)) > 0) {
	}

	// nothing typed: null once the second is up (and not much later)
	c = ask(1);
	EXPECT_EQ(answer(c.out), "[null] echo on");
	EXPECT_GE(seconds(c.out), 0.9) << c.out;
	EXPECT_LT(seconds(c.out), 5.0) << c.out;
	close(master);
}

} // namespace
