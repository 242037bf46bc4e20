// login: asks for a user name and password on the terminal, checks them,
// refuses root on terminals not listed as secure and everyone but root
// while logins are disabled, then becomes the user and runs the user's
// shell as a login shell.
#include "libtc.h"
#include <ctype.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>

namespace {

enum {
	OPT_f = 1 << 0,
	OPT_h = 1 << 1,
	OPT_p = 1 << 2,
};

enum {
	TIMEOUT = 60,
	MAX_ATTEMPTS = 3,
	MAX_EMPTY_LINES = 10,
	FAIL_DELAY = 3,
	USERNAME_SIZE = 32,
};

void on_timeout(int)
{
	char buf[64];
	ndelay_on(1);
	ndelay_on(2);
	int n = snprintf(buf, sizeof(buf), "\r\nLogin timed out after %d seconds\r\n", TIMEOUT);
	if (write(1, buf, n) < 0)
		_exit(0);
	_exit(0);
}

// Reads a user name into buf: blanks skipped, Enter asks again, the
// tenth empty line or the end of input ends login.
void get_username_or_die(char *buf, int size)
{
	int c, empty = 0;
prompt:
	print_login_prompt();
	do {
		c = getchar();
		if (c == EOF)
			exit(1);
		if (c == '\n') {
			if (++empty == MAX_EMPTY_LINES)
				exit(1);
			goto prompt;
		}
	} while (isspace(c));
	buf[0] = c;
	if (!fgets(buf + 1, size - 2, stdin) || !strchr(buf + 1, '\n'))
		exit(1);
	char *p = buf;
	while (isgraph((unsigned char)*p))
		p++;
	*p = '\0';
}

bool is_tty_secure(const char *short_tty)
{
	FILE *fp = fopen(tc_path_securetty_file, "r");
	if (!fp)
		return true;
	char *line = (char *)xmalloc(4096);
	bool found = false;
	while (fgets(line, 4096, fp)) {
		size_t len = strlen(line);
		while (len && isspace((unsigned char)line[len - 1]))
			line[--len] = '\0';
		if (!line[0] || line[0] == '#')
			continue;
		if (strcmp(line, short_tty) == 0) {
			found = true;
			break;
		}
	}
	free(line);
	fclose(fp);
	return found;
}

// /etc/nologin: its text, then the end of the session for all but root.
void check_nologin(uid_t uid)
{
	FILE *fp = fopen(tc_path_nologin_file, "r");
	if (!fp) {
		if (errno == ENOENT)
			return;
		fputs("\r\nSystem closed for routine maintenance\r\n", stdout);
	} else {
		int c;
		while ((c = getc(fp)) != EOF)
			putchar(c == '\n' ? '\r' : c);
		fclose(fp);
	}
	fflush(stdout);
	if (uid != 0)
		exit(1);
	puts("\r\n[Disconnect bypassed -- root login allowed.]\r");
}

} // namespace

int login_main(int argc, char **argv)
{
	char username[USERNAME_SIZE];
	char full_tty[32];
	char from[512];
	const char *opt_user = nullptr, *opt_host = nullptr;
	uid_t run_by = real_uid;

	signal(SIGALRM, on_timeout);
	alarm(TIMEOUT);
	tc_daemonize_or_rexec(DETACH_ONLY_SANITIZE | DETACH_CLOSE_EXTRA_FDS);

	uint32_t opts = getopt32(argc, argv, "f:h:p", &opt_user, &opt_host);
	// Both trust the caller: a set-user-id login must not let anyone skip
	// the password or write a host of their choosing into the log.
	if ((opts & OPT_f) && run_by != 0)
		tc_error_msg_and_die("-f is for root only");
	if ((opts & OPT_h) && run_by != 0)
		tc_error_msg_and_die("-h is for root only");
	username[0] = '\0';
	if (opt_user)
		safe_strncpy(username, opt_user, sizeof(username));
	else if (argv[optind])
		safe_strncpy(username, argv[optind], sizeof(username));

	if (!isatty(0) || !isatty(1) || !isatty(2))
		return 1;

	const char *tty = ttyname(0);
	safe_strncpy(full_tty, tty ? tty : "UNKNOWN", sizeof(full_tty));
	const char *short_tty = full_tty;
	if (strncmp(full_tty, "/dev/", 5) == 0)
		short_tty = full_tty + 5;
	if (opt_host)
		snprintf(from, sizeof(from), " on '%.100s' from '%.200s'", short_tty, opt_host);
	else
		snprintf(from, sizeof(from), " on '%.100s'", short_tty);

	openlog(applet_name, LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_AUTH);

	struct passwd *pw = nullptr;
	bool skip_password = opts & OPT_f;
	for (int attempt = 1;; attempt++) {
		if (!username[0])
			get_username_or_die(username, sizeof(username));
		pw = getpwnam(username);
		bool ok = false;
		if (!pw) {
			correct_password(nullptr);
		} else if (pw->pw_passwd[0] == '!' || pw->pw_passwd[0] == '*') {
			// locked
		} else if (skip_password) {
			ok = true;
		} else if (pw->pw_uid == 0 && !is_tty_secure(short_tty)) {
			// root only where the terminal is listed
		} else if (!pw->pw_passwd[0]) {
			ok = true;
		} else {
			ok = correct_password(pw);
		}
		if (ok)
			break;
		tc_do_delay(FAIL_DELAY);
		puts("Login incorrect");
		if (attempt == MAX_ATTEMPTS) {
			// What was typed at the name prompt may be a password: only
			// names of real accounts go into the log.
			syslog(LOG_WARNING, "invalid password for '%s'%s", pw ? username : "UNKNOWN", from);
			return 1;
		}
		username[0] = '\0';
		skip_password = false;
	}
	alarm(0);

	check_nologin(pw->pw_uid);

	if (fchown(0, pw->pw_uid, pw->pw_gid) < 0 || fchmod(0, 0600) < 0) {
		// a terminal that cannot be given to the user still works
	}
	change_identity(pw);
	const char *shell = pw->pw_shell && pw->pw_shell[0] ? pw->pw_shell : TC_DEFAULT_SHELL;
	if (opts & OPT_p) {
		if (chdir(pw->pw_dir) != 0) {
			xchdir("/");
			fputs("warning: cannot change to home directory\n", stderr);
		}
		setup_environment(shell, 0, 1, pw);
	} else {
		setup_environment(shell, 1, 1, pw);
	}

	int motd = open(tc_path_motd_file, O_RDONLY);
	if (motd >= 0) {
		fflush(stdout);
		tc_copyfd_eof(motd, 1);
		close(motd);
	}
	if (pw->pw_uid == 0)
		syslog(LOG_INFO, "root login%s", from);

	signal(SIGALRM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	run_shell(shell, 1, nullptr, nullptr);
}
