// login on a terminal (driven by python3-pexpect): both password hashes,
// accounts without a password and locked ones, the log lines, securetty,
// nologin, motd, the options and who may give them, the environment.
#include "services_support.h"

using namespace services;

namespace {

using Login = ServicesTest;

// Runs a pexpect script; `login` names our login, want() waits for a text.
Result drive(const std::string &body, int timeout_ms = 60000)
{
	// The preamble defines the helpers every script shares. want() treats end of output and
	// time-out as failures too: it prints what came before and exits with 1, so no later line of
	// the script runs. start() hands login only PATH, TERM and the variables the test names, never
	// the environment of the test run. ended() reads to the end of output before it closes the
	// terminal, then returns login's exit status.
	std::string script = "import pexpect, sys, os, time\n"
			     "login = " + shell_quote(applet_link("login")) + "\n"
			     "def want(c, text, t=20):\n"
			     "    i = c.expect([text, pexpect.EOF, pexpect.TIMEOUT], timeout=t)\n"
			     "    if i != 0:\n"
			     "        print('FAILED:', text, repr(c.before[-300:] if c.before else b''))\n"
			     "        sys.exit(1)\n"
			     "def start(*args, **env):\n"
			     "    e = {'PATH': '/usr/bin:/bin', 'TERM': 'vt100'}\n"
			     "    e.update(env)\n"
			     "    return pexpect.spawn(login, list(args), env=e, dimensions=(24, 80))\n"
			     "def ended(c):\n"
			     "    c.expect(pexpect.EOF, timeout=20)\n"
			     "    c.close()\n"
			     "    return c.exitstatus\n" +
			     body;
	return run({"python3", "-c", script}, {.timeout_ms = timeout_ms});
}

// A script prints its mark only after the want() calls before it have passed, so finding the mark
// vouches for those steps as well.
#define EXPECT_DRIVEN(r, mark) EXPECT_NE((r).out.find(mark), std::string::npos) << (r).out << (r).err

TEST_F(Login, BothHashesNoPasswordAndTheEnvironment)
{
	// FOO is passed in but missing from the list of names the shell prints, which shows that login
	// drops the caller's environment when -p is not given. The blanks before bob must be skipped
	// for his password to be accepted.
	Result r = drive(R"(
c = start(FOO='bar')
want(c, 'login: ')
c.send('alice\r')
want(c, 'Password: ')
c.send('secret\r')
want(c, r'\$ ')
c.send('echo [$0] $(id -u) $(id -G); pwd; env | cut -d= -f1 | sort | tr "\\n" " "; echo; exit\r')
want(c, r'\[-sh\] 1001 1001 50')
want(c, '/home\r\n')
# PWD is the shell's own
want(c, 'HOME LOGNAME PATH PWD SHELL TERM USER \r\n')
print('alice', ended(c))
c = start()
want(c, 'login: ')
c.send('  bob\r')
want(c, 'Password: ')
c.send('hunter2\r')
want(c, r'\$ ')
c.send('echo $USER:$PATH; exit\r')
want(c, 'bob:/bin:/usr/bin')
print('bob', ended(c))
c = start('carol')
want(c, r'\$ ')
if b'Password' in c.before: print('asked carol')
c.send('exit\r')
print('carol', ended(c))
)",
			 60000);
	std::string out = r.out;
	EXPECT_NE(out.find("alice 0"), std::string::npos) << out << r.err;
	EXPECT_NE(out.find("bob 0"), std::string::npos) << out;
	EXPECT_NE(out.find("carol 0"), std::string::npos) << out;
	// carol's script looks at what came before her shell prompt, so this line would appear had
	// login asked her for a password.
	EXPECT_EQ(out.find("asked carol"), std::string::npos) << out;
}

TEST_F(Login, ThreeFailuresLogOnlyNamesOfAccounts)
{
	// The third name stands for a password typed at the wrong prompt. login still asks for a
	// password each time, and ends with status 1 after the third failure.
	Result r = drive(R"(
c = start()
for name, pw in [('alice', 'wrong'), ('dave', 'secret'), ('Tr0ub4dor&3', 'x')]:
    want(c, 'login: ')
    c.send(name + '\r')
    want(c, 'Password: ')
    c.send(pw + '\r')
    want(c, 'Login incorrect', 10)
print('status', ended(c))
)");
	EXPECT_DRIVEN(r, "status 1");
	// Waiting for the message comes first: a search for the typed name in a log not yet written
	// would pass without proving anything.
	EXPECT_TRUE(wait_for_log("invalid password for 'UNKNOWN' on 'pts/")) << read_file("/var/log/messages");
	EXPECT_EQ(read_file("/var/log/messages").find("Tr0ub4dor"), std::string::npos);
}

TEST_F(Login, RootOnlyOnSecureTerminals)
{
	// pexpect's terminal is a pts, which this table does not list, so root is turned away before
	// any password prompt.
	put("/etc/securetty", "# the console alone\nconsole\n\n");
	Result r = drive(R"(
c = start('root')
want(c, 'Login incorrect', 10)
if b'Password' in c.before: print('asked root')
want(c, 'login: ')
c.close(force=True)
print('refused')
)");
	EXPECT_DRIVEN(r, "refused");
	EXPECT_EQ(r.out.find("asked root"), std::string::npos) << r.out;
	// With the table gone, the same kind of terminal lets root in.
	unlink("/etc/securetty");
	put("/etc/motd", "Message of the day\n");
	r = drive(R"(
c = start()
want(c, 'login: ')
c.send('root\r')
want(c, 'Password: ')
c.send('rootpw\r')
want(c, 'Message of the day')
want(c, r'\$ |# ')
c.send('id -u; exit\r')
want(c, '0\r\n')
print('root', ended(c))
)");
	EXPECT_DRIVEN(r, "root 0");
	EXPECT_TRUE(wait_for_log("root login on 'pts/")) << read_file("/var/log/messages");
}

TEST_F(Login, NologinKeepsOutAllButRoot)
{
	put("/etc/nologin", "Closed for the night\n");
	Result r = drive(R"(
c = start('carol')
want(c, 'Closed for the night\r')
print('carol', ended(c))
c = start('-f', 'root')
want(c, r'\[Disconnect bypassed -- root login allowed.\]')
want(c, r'\$ |# ')
c.send('exit\r')
print('root', ended(c))
)");
	EXPECT_DRIVEN(r, "carol 1");
	EXPECT_DRIVEN(r, "root 0");
}

// Nothing but the right password opens an account: not the end of input
// at the password prompt, not a name that looks like an option (typed, or
// given after "--"), not the time-out (here its signal, sent early).
TEST_F(Login, EndOfInputOddNamesAndTheTimeOutAreNoEntry)
{
	// The session in c fails only twice before the signal, one short of the three failures that
	// end login, so its end comes from the time-out. That end gives status 0, where three failures
	// give 1.
	Result r = drive(R"(
import signal
# after "--" a name like an option is only a name
other = start('--', '-froot')
want(other, 'Password: ')
other.send('\r')
c = start('alice')
want(c, 'Password: ')
c.sendeof()
want(c, 'Login incorrect', 10)
want(c, 'login: ')
c.send('-froot\r')
want(c, 'Password: ')
c.send('\r')
want(c, 'Login incorrect', 10)
want(c, 'login: ')
c.send('alice\r')
want(c, 'Password: ')
c.kill(signal.SIGALRM)
want(c, 'Login timed out after 60 seconds')
print('status', ended(c))
if b'$ ' in c.before: print('got a shell')
want(other, 'Login incorrect', 10)
want(other, 'login: ')
other.close(force=True)
print('other refused')
)");
	EXPECT_DRIVEN(r, "status 0");
	EXPECT_DRIVEN(r, "other refused");
	EXPECT_EQ(r.out.find("got a shell"), std::string::npos) << r.out;
}

TEST_F(Login, TenEmptyLinesEndIt)
{
	// Each empty line brings the name prompt back until the tenth, after which login exits.
	Result r = drive(R"(
c = start()
for i in range(10):
    want(c, 'login: ')
    c.send('\r')
print('status', ended(c))
)");
	EXPECT_DRIVEN(r, "status 1");
}

TEST_F(Login, OptionsOfRoot)
{
	Result r = drive(R"(
c = start('-p', '-h', '203.0.113.7', '-f', 'alice', FOO='kept')
want(c, r'\$ ')
c.send('echo $FOO $USER; exit\r')
want(c, 'kept alice')
print('alice', ended(c))
)");
	EXPECT_DRIVEN(r, "alice 0");
	// not on a terminal: nothing said
	Result plain = run_applet("login", {"alice"});
	EXPECT_EQ(plain.status, 1);
	EXPECT_EQ(plain.out + plain.err, "");
}

// A set-user-id copy run by nobody: login keeps effective root, but -f and
// -h belong to a real root.
TEST_F(Login, FAndHAreForRealRootOnly)
{
	std::string dir = etc / "suid";
	mkdir(dir.c_str(), 0755);
	// The scratch directory must be open to others, or nobody could not reach the copy inside it.
	chmod(etc.path().c_str(), 0755);
	std::string copy = dir + "/toolcase";
	ASSERT_EQ(run({"cp", binary(), copy}).status, 0);
	chmod(copy.c_str(), 04755);
	// The link's name selects the applet, and its relative target is the copy beside it.
	symlink("toolcase", (dir + "/login").c_str());
	// setpriv changes the real and the effective ids; the set-user-id bit then gives back only the
	// effective one when the copy starts.
	auto as_nobody = [&](std::vector<std::string> args) {
		std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir + "/login"};
		argv.insert(argv.end(), args.begin(), args.end());
		return run(argv);
	};
	Result r = as_nobody({"-f", "alice"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "login: -f is for root only\n");
	r = as_nobody({"-h", "203.0.113.7", "alice"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "login: -h is for root only\n");
	// without set-user-id, the applet itself refuses
	r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", applet_link("login")});
	EXPECT_EQ(r.err, "login: applet requires root privileges!\n");
}

} // namespace
