// The steps of a login session: the password prompt without echo, the
// password check, taking on the user's identity, the environment, the
// shell, and the issue text and login prompt of a terminal.
#include "libtc.h"
#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>

static char askpass_buf[64];

static void askpass_timeout(int) {}

char *tc_askpass(int timeout, const char *prompt)
{
	struct termios old, tio;
	struct sigaction sa, oldsa;
	bool have_tty = tcgetattr(STDIN_FILENO, &old) == 0;
	char *ret = nullptr;

	tcflush(STDIN_FILENO, TCIFLUSH);
	explicit_bzero(askpass_buf, sizeof(askpass_buf));
	// Echo goes off before the prompt shows: a password typed (or
	// pasted) the moment the prompt appears must not be echoed.
	if (have_tty) {
		tio = old;
		tio.c_iflag &= ~(IUCLC | IXON | IXANY | IXOFF);
		tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
		tcsetattr(STDIN_FILENO, TCSANOW, &tio);
	}
	fputs(prompt, stdout);
	fflush(stdout);
	if (timeout) {
		// no SA_RESTART, so that the alarm cuts the read short
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = askpass_timeout;
		sigaction(SIGALRM, &sa, &oldsa);
		alarm(timeout);
	}

	ssize_t n = read(STDIN_FILENO, askpass_buf, sizeof(askpass_buf) - 1);
	// A line longer than the buffer: its rest would be read as what comes
	// next (a login name, echoed), so it goes while echo is still off.
	if (have_tty && n == (ssize_t)sizeof(askpass_buf) - 1 && !memchr(askpass_buf, '\n', n))
		tcflush(STDIN_FILENO, TCIFLUSH);
	if (n > 0) {
		askpass_buf[n] = '\0';
		askpass_buf[strcspn(askpass_buf, "\r\n")] = '\0';
		ret = askpass_buf;
	} else {
		explicit_bzero(askpass_buf, sizeof(askpass_buf));
	}

	if (timeout) {
		alarm(0);
		sigaction(SIGALRM, &oldsa, nullptr);
	}
	if (have_tty)
		tcsetattr(STDIN_FILENO, TCSANOW, &old);
	fputc('\n', stdout);
	fflush(stdout);
	return ret;
}

int correct_password(const struct passwd *pw)
{
	const char *stored = "aa"; // no entry: ask anyway, then fail
	struct spwd spw, *result;
	char buffer[256];

	if (pw) {
		stored = pw->pw_passwd;
		if (!strcmp(stored, "x") || !strcmp(stored, "*")) {
			if (getspnam_r(pw->pw_name, &spw, buffer, sizeof(buffer), &result) == 0 && result)
				stored = result->sp_pwdp;
			else
				tc_error_msg("no valid shadow password, checking ordinary one");
		}
		if (!stored[0])
			return 1;
	}

	char *typed = tc_askpass(0, "Password: ");
	if (!typed)
		return 0;
	// A hash that starts with '!' or '*' marks a locked account: no typed
	// text may open it, whatever crypt makes of such a salt.
	const char *encrypted = crypt(typed, stored);
	// all of the buffer: a read may have brought more than one line
	explicit_bzero(askpass_buf, sizeof(askpass_buf));
	if (stored[0] == '!' || stored[0] == '*')
		return 0;
	// crypt gives null (or a short failure token) for a salt it cannot use:
	// that is a wrong password, never a crash
	return encrypted && strcmp(encrypted, stored) == 0;
}

void change_identity(const struct passwd *pw)
{
	if (initgroups(pw->pw_name, pw->pw_gid) == -1)
		tc_perror_msg_and_die("%s", "cannot set groups");
	endgrent();
	xsetgid(pw->pw_gid);
	xsetuid(pw->pw_uid);
}

void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw)
{
	if (loginshell) {
		if (chdir(pw->pw_dir) != 0) {
			xchdir("/");
			fputs("warning: cannot change to home directory\n", stderr);
		}
		const char *term = getenv("TERM");
		char *saved_term = term ? xstrdup(term) : nullptr;
		clearenv();
		if (saved_term)
			xsetenv("TERM", saved_term);
		xsetenv("HOME", pw->pw_dir);
		xsetenv("SHELL", shell);
		xsetenv("USER", pw->pw_name);
		xsetenv("LOGNAME", pw->pw_name);
		xsetenv("PATH", pw->pw_uid == 0 ? "/sbin:/usr/sbin:/bin:/usr/bin" : "/bin:/usr/bin");
	} else if (changeenv) {
		xsetenv("HOME", pw->pw_dir);
		xsetenv("SHELL", shell);
		if (pw->pw_uid != 0) {
			xsetenv("USER", pw->pw_name);
			xsetenv("LOGNAME", pw->pw_name);
		}
	}
}

void run_shell(const char *shell, int loginshell, const char *command, const char **additional_args)
{
	unsigned n = 0;
	if (additional_args)
		while (additional_args[n])
			n++;
	const char **args = (const char **)xmalloc((n + 4) * sizeof(char *));
	const char *name = tc_get_last_path_component(xstrdup(shell));
	unsigned i = 0;

	args[i++] = loginshell ? xasprintf("-%s", name) : name;
	if (command) {
		args[i++] = "-c";
		args[i++] = command;
	}
	for (unsigned k = 0; k < n; k++)
		args[i++] = additional_args[k];
	args[i] = nullptr;
	execv(shell, (char **)args);
	tc_perror_msg_and_die("cannot run %s", shell);
}

void print_login_issue(const char *issue_file, const char *tty)
{
	time_t t = time(nullptr);
	struct utsname uts;
	char buf[256];

	uname(&uts);
	puts("\r");
	FILE *fp = fopen(issue_file, "r");
	if (!fp)
		return;

	int c;
	while ((c = getc(fp)) != EOF) {
		if (c == '\n') {
			fputs("\n\r", stdout);
			continue;
		}
		if (c != '\\' && c != '%') {
			putchar(c);
			continue;
		}
		c = getc(fp);
		if (c == EOF)
			break;
		const char *out = buf;
		buf[0] = '\0';
		switch (c) {
		case 's':
			out = uts.sysname;
			break;
		case 'n':
			out = uts.nodename;
			break;
		case 'r':
			out = uts.release;
			break;
		case 'v':
			out = uts.version;
			break;
		case 'm':
			out = uts.machine;
			break;
		case 'h':
			if (gethostname(buf, sizeof(buf)) != 0)
				buf[0] = '\0';
			buf[sizeof(buf) - 1] = '\0';
			break;
		case 'D':
		case 'o':
			if (getdomainname(buf, sizeof(buf)) != 0)
				buf[0] = '\0';
			buf[sizeof(buf) - 1] = '\0';
			break;
		case 'd':
			strftime(buf, sizeof(buf), "%A, %d %B %Y", localtime(&t));
			break;
		case 't':
			strftime(buf, sizeof(buf), "%H:%M:%S", localtime(&t));
			break;
		case 'l':
			out = tty ? tty : "";
			break;
		default:
			buf[0] = c;
			buf[1] = '\0';
			break;
		}
		fputs(out, stdout);
	}
	fclose(fp);
	fflush(stdout);
}

void print_login_prompt()
{
	char host[64];
	if (gethostname(host, sizeof(host)) == 0) {
		host[sizeof(host) - 1] = '\0';
		fputs(host, stdout);
	}
	fputs(" login: ", stdout);
	fflush(stdout);
}
