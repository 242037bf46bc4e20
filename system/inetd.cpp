// inetd: the super-server. Listens on the sockets of /etc/inetd.conf and,
// per connection or datagram, runs the configured server on it or answers
// itself for echo, discard, chargen, time and daytime. SIGHUP rereads the
// configuration, SIGALRM retries sockets that could not be bound, SIGCHLD
// reaps servers. The handlers only record the signal: the loop does the
// work with the signals blocked, and unblocks them only while it waits.
#include "libtc.h"
#include <arpa/inet.h>
#include <ctype.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

namespace {

enum {
	OPT_R = 1 << 0,
	OPT_f = 1 << 1,
};

// CHARGEN_LINE is 72 characters plus "\r\n", 74 bytes. FD_MARGIN is how close a new socket may
// come to the descriptor limit before setup_socket tries to raise it.
enum {
	MAXARGV = 20,
	LISTEN_BACKLOG = 128,
	RETRYTIME = 600,        // seconds before sockets that failed are tried again
	CNT_INTERVAL = 60,      // the start limit counts per minute
	DEFAULT_MAX_PER_MINUTE = 40,
	BUFSIZE = 4096,
	LINESIZ = 72,
	CHARGEN_LINE = LINESIZ + 2,
	FD_MARGIN = 8,
	FD_CHUNK = 32,
	FD_LIMIT_CAP = 1024,
};

struct service_entry;
typedef void (*bi_handler)(int fd, service_entry *sep);

struct builtin {
	const char *name;
	int socktype;
	bool fork;     // runs in a child of its own
	bi_handler fn;
};

// Large enough for either address family, so one buffer serves both bind and the datagram replies.
union control_address {
	struct sockaddr sa;
	struct sockaddr_in sin;
	struct sockaddr_un sun;
};

// One listening socket and what to run on it. The entry owns all its strings, so a new string
// field also needs handling in free_entry, enter_copy and enter_entry.
struct service_entry {
	char *svc_hostaddr;
	char *svc_service;
	int svc_socktype;
	int svc_family;
	char *svc_proto;
	// Storing the pid here is how reap_children finds the entry to put back under watch when its
	// server ends.
	int svc_wait;        // 0 nowait; 1 wait and idle; else the server's pid
	char *svc_user;
	char *svc_group;
	const builtin *svc_bi;
	char *svc_server;
	// The extra slot is never filled and stays null, so execv finds the end of the list even with
	// 20 arguments.
	char *svc_argv[MAXARGV + 1];
	// -1 while the entry has no socket, which is what makes it a candidate for retry_sockets.
	int svc_fd;
	control_address svc_ctrladdr;
	socklen_t svc_ctrladdr_size;
	int svc_max;
	int svc_count;
	time_t svc_time;
	// Cleared for every entry at the start of a reread and set by enter_entry; entries still at 0
	// afterwards are removed.
	int svc_checked;
	service_entry *svc_next;
};

struct inetd_globals {
	service_entry *serv_list;
	const char *config_filename;
	FILE *fconfig;
	char *default_host;
	int max_per_minute;
	fd_set allsock;
	// Must equal the number of descriptors in allsock, because the loop waits for signals alone
	// when it reaches 0.
	int nsock;
	// Only ever grows. A bound that is higher than needed costs pselect some scanning but changes
	// no result.
	int maxsock;
	rlim_t open_file_limit;
	// The limit inetd was started with, given back to servers before they are executed.
	struct rlimit rlim_ofmax;
	bool alarm_pending;
	struct sigaction sa_pipe;
	sigset_t blocked;      // the signals the loop handles
	sigset_t wait_mask;    // the mask while the loop waits
	char *title_start;
	char *title_end;
	unsigned char ring[128];
	unsigned ring_len;
	unsigned dg_chargen_pos;
};

inetd_globals *G;

constexpr int handled_signals[] = {SIGHUP, SIGALRM, SIGCHLD, SIGTERM, SIGINT};

volatile sig_atomic_t got_hup, got_alrm, got_chld, got_quit;

// ---------------------------------------------------------------------------
// Small helpers

void set_proc_title(const char *service, const struct sockaddr *peer, socklen_t len)
{
	if (!G->title_start)
		return;
	char buf[80];
	int n = snprintf(buf, sizeof(buf), "-%s", service);
	if (peer && peer->sa_family == AF_INET) {
		char *dotted = xmalloc_sockaddr2dotted_noport(peer, len);
		if (dotted) {
			snprintf(buf + n, sizeof(buf) - n, " [%s]", dotted);
			free(dotted);
		}
	}
	size_t room = G->title_end - G->title_start;
	size_t l = strlen(buf);
	if (l >= room)
		l = room - 1;
	memcpy(G->title_start, buf, l);
	memset(G->title_start + l, ' ', room - 1 - l);
	G->title_start[room - 1] = '\0';
}

// Counts without checking membership, so a descriptor must not be added twice. A negative one is
// ignored, which reap_children needs when the socket was closed while its server ran.
void add_fd(int fd)
{
	if (fd < 0)
		return;
	FD_SET(fd, &G->allsock);
	G->nsock++;
	if (fd > G->maxsock)
		G->maxsock = fd;
}

void remove_fd(int fd)
{
	// The membership test keeps nsock right when a socket is closed that was already taken out for
	// a running wait server.
	if (fd < 0 || !FD_ISSET(fd, &G->allsock))
		return;
	FD_CLR(fd, &G->allsock);
	G->nsock--;
}

void close_service_socket(service_entry *sep)
{
	if (sep->svc_fd < 0)
		return;
	remove_fd(sep->svc_fd);
	close(sep->svc_fd);
	sep->svc_fd = -1;
	// A Unix socket leaves its path in the file system after close, so the path is removed as
	// well.
	if (sep->svc_family == AF_UNIX)
		unlink(sep->svc_service);
}

void arm_retry()
{
	// alarm() replaces a pending alarm, so without this flag each new failure would push the retry
	// further away.
	if (!G->alarm_pending) {
		G->alarm_pending = true;
		alarm(RETRYTIME);
	}
}

void bump_nofile()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
		tc_perror_msg("getrlimit");
		return;
	}
	rlim_t want = rl.rlim_cur + FD_CHUNK;
	if (want > rl.rlim_max)
		want = rl.rlim_max;
	want += FD_CHUNK;
	if (want > FD_LIMIT_CAP)
		want = FD_LIMIT_CAP;
	if (want <= G->open_file_limit) {
		tc_error_msg("bump_nofile: cannot extend file limit, max = %d", (int)rl.rlim_cur);
		return;
	}
	rl.rlim_cur = want;
	if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
		tc_perror_msg("setrlimit");
		return;
	}
	// Recorded only after setrlimit succeeded; exec_server compares this value with the starting
	// limit to see whether the latter must be restored.
	G->open_file_limit = rl.rlim_cur;
}

void setup_socket(service_entry *sep)
{
	int fd = socket(sep->svc_family, sep->svc_socktype | SOCK_CLOEXEC, 0);
	if (fd >= FD_SETSIZE) {
		// beyond what select can watch, however high the limit is
		close(fd);
		fd = -1;
		errno = EMFILE;
	}
	if (fd < 0) {
		tc_perror_msg("%s/%s: socket", sep->svc_service, sep->svc_proto);
		return;
	}
	if (setsockopt_reuseaddr(fd) < 0)
		tc_perror_msg("setsockopt(SO_REUSEADDR)");
	// Another process may still hold the address, so a failed bind arms the retry alarm. svc_fd
	// stays -1, and retry_sockets picks the entry up again.
	if (bind(fd, &sep->svc_ctrladdr.sa, sep->svc_ctrladdr_size) < 0) {
		tc_perror_msg("%s/%s (%d): bind", sep->svc_service, sep->svc_proto, sep->svc_family);
		close(fd);
		arm_retry();
		return;
	}
	// Datagram sockets are ready once bound; only stream sockets need a queue for connections.
	if (sep->svc_socktype == SOCK_STREAM)
		listen(fd, LISTEN_BACKLOG);
	sep->svc_fd = fd;
	add_fd(fd);
	// With a limit of 64, descriptor 56 is the first to trigger the attempt to raise it.
	if (fd >= (int)G->open_file_limit - FD_MARGIN)
		bump_nofile();
}

// ---------------------------------------------------------------------------
// The built-in services

// A datagram from a privileged port or the broadcast address could be
// another such service answering: two of them would bounce forever.
bool dg_refused(const control_address *from, unsigned lowest_port)
{
	return from->sa.sa_family == AF_INET &&
	       (ntohs(from->sin.sin_port) < lowest_port || from->sin.sin_addr.s_addr == INADDR_BROADCAST);
}

// Runs in its own process, so it may block on a slow client. It ends at end of input, on an error
// or when a reply cannot be written in full.
void echo_stream(int fd, service_entry *sep)
{
	char buf[BUFSIZE];
	for (;;) {
		ssize_t n = safe_read(fd, buf, sizeof(buf));
		if (n <= 0 || full_write(fd, buf, n) != n)
			break;
	}
	_exit(0);
}

void echo_dg(int fd, service_entry *sep)
{
	char buf[BUFSIZE];
	control_address from; // a Unix sender's path does not fit an IPv4 address
	socklen_t len = sizeof(from);
	// Runs inside inetd itself, so neither call may block. The datagram is taken off the queue
	// before the sender is checked; a refused one left there would keep the socket readable.
	ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, &from.sa, &len);
	if (n < 0 || dg_refused(&from, 1024))
		return;
	sendto(fd, buf, n, MSG_DONTWAIT, &from.sa, len);
}

void discard_stream(int fd, service_entry *sep)
{
	char buf[BUFSIZE];
	while (read(fd, buf, sizeof(buf)) > 0 || errno == EINTR)
		continue;
	_exit(0);
}

void discard_dg(int fd, service_entry *sep)
{
	char buf[BUFSIZE];
	recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
}

// Collects the printable characters once. In the C locale these are the 95 from space to '~'. It
// must run before chargen_line, which divides by ring_len.
void init_ring()
{
	if (G->ring_len)
		return;
	for (int c = 0; c <= 128; c++)
		if (isprint(c))
			G->ring[G->ring_len++] = c;
}

// 72 characters of the ring from pos on, and "\r\n".
void chargen_line(char *line, unsigned pos)
{
	// Indexes wrap around the ring: with 95 characters, pos 94 starts the line with '~' and goes
	// on with a space.
	for (unsigned i = 0; i < LINESIZ; i++)
		line[i] = G->ring[(pos + i) % G->ring_len];
	line[LINESIZ] = '\r';
	line[LINESIZ + 1] = '\n';
}

void chargen_stream(int fd, service_entry *sep)
{
	char line[CHARGEN_LINE];
	init_ring();
	// Each line starts one character further than the one before, until a write fails because the
	// client has gone.
	for (unsigned pos = 0;; pos = (pos + 1) % G->ring_len) {
		chargen_line(line, pos);
		if (full_write(fd, line, sizeof(line)) != (ssize_t)sizeof(line))
			break;
	}
	_exit(0);
}

void chargen_dg(int fd, service_entry *sep)
{
	char line[CHARGEN_LINE];
	control_address from;
	socklen_t len = sizeof(from);
	if (recvfrom(fd, line, sizeof(line), MSG_DONTWAIT, &from.sa, &len) < 0 ||
	    dg_refused(&from, 1024))
		return;
	init_ring();
	chargen_line(line, G->dg_chargen_pos);
	// Requests are answered in inetd itself, so the position lives in G and each reply starts one
	// character after the last.
	G->dg_chargen_pos = (G->dg_chargen_pos + 1) % G->ring_len;
	sendto(fd, line, sizeof(line), MSG_DONTWAIT, &from.sa, len);
}

// Seconds since 1900, big-endian.
uint32_t machtime()
{
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts) < 0) {
		fputs("Unable to get time of day\n", stderr);
		return 0;
	}
	// The constant is the number of seconds from 1900 to 1970: 25567 days of 86400 seconds. A
	// clock at 0 thus gives 2208988800.
	return htonl((uint32_t)(ts.tv_sec + 2208988800u));
}

void machtime_stream(int fd, service_entry *sep)
{
	// Four bytes fit in the send buffer of a new connection, so this needs no child.
	// handle_request closes the connection afterwards.
	uint32_t t = machtime();
	full_write(fd, &t, sizeof(t));
}

void machtime_dg(int fd, service_entry *sep)
{
	uint32_t t;
	control_address from;
	socklen_t len = sizeof(from);
	if (recvfrom(fd, &t, sizeof(t), MSG_DONTWAIT, &from.sa, &len) < 0 ||
	    dg_refused(&from, 512))
		return;
	t = machtime();
	sendto(fd, &t, sizeof(t), MSG_DONTWAIT, &from.sa, len);
}

int daytime_text(char *buf, size_t size)
{
	time_t t = time(nullptr);
	// ctime returns 24 characters and a newline; the precision cuts the newline off so that "\r\n"
	// can end the line, 26 bytes in all.
	return snprintf(buf, size, "%.24s\r\n", ctime(&t));
}

void daytime_stream(int fd, service_entry *sep)
{
	char buf[64];
	int n = daytime_text(buf, sizeof(buf));
	full_write(fd, buf, n);
}

void daytime_dg(int fd, service_entry *sep)
{
	char buf[256];
	control_address from;
	socklen_t len = sizeof(from);
	if (recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, &from.sa, &len) < 0 ||
	    dg_refused(&from, 1024))
		return;
	int n = daytime_text(buf, sizeof(buf));
	sendto(fd, buf, n, MSG_DONTWAIT, &from.sa, len);
}

// Stream services that go on for as long as the client likes run in a child, while those with a
// single short answer run in the loop. parse_line matches both name and socket type.
constexpr builtin builtins[] = {
	{"echo", SOCK_STREAM, true, echo_stream},
	{"echo", SOCK_DGRAM, false, echo_dg},
	{"discard", SOCK_STREAM, true, discard_stream},
	{"discard", SOCK_DGRAM, false, discard_dg},
	{"time", SOCK_STREAM, false, machtime_stream},
	{"time", SOCK_DGRAM, false, machtime_dg},
	{"daytime", SOCK_STREAM, false, daytime_stream},
	{"daytime", SOCK_DGRAM, false, daytime_dg},
	{"chargen", SOCK_STREAM, true, chargen_stream},
	{"chargen", SOCK_DGRAM, false, chargen_dg},
};

// ---------------------------------------------------------------------------
// The configuration file

const char *const socktype_names[] = {"stream", "dgram", "rdm", "seqpacket", "raw", nullptr};
// Parallel to socktype_names: the index found for a name there selects the value here, so both
// must keep the same order.
constexpr int socktype_values[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RDM, SOCK_SEQPACKET, SOCK_RAW};

// Frees memory only. An entry with an open socket has to go through close_service_socket first.
void free_entry(service_entry *sep)
{
	free(sep->svc_hostaddr);
	free(sep->svc_service);
	free(sep->svc_proto);
	free(sep->svc_user);
	free(sep->svc_group);
	free(sep->svc_server);
	for (int i = 0; i < MAXARGV; i++)
		free(sep->svc_argv[i]);
	free(sep);
}

// The next logical line: a line and the lines after it that begin with a
// blank or a tab, joined. Comments and empty lines are skipped.
char *next_line()
{
	char *buf = tc_common_bufsiz1;
	for (;;) {
		if (!fgets(buf, sizeof(tc_common_bufsiz1), G->fconfig))
			return nullptr;
		buf[strcspn(buf, "\n")] = '\0';
		if (buf[0] == '#' || !*skip_whitespace(buf))
			continue;
		break;
	}
	size_t len = strlen(buf);
	for (;;) {
		int c = getc(G->fconfig);
		if (c == EOF)
			break;
		// One character is peeked at and put back to see whether the next line continues this one,
		// so fgets later reads that line whole.
		ungetc(c, G->fconfig);
		if (c != ' ' && c != '\t')
			break;
		if (len + 2 >= sizeof(tc_common_bufsiz1))
			break;
		buf[len++] = ' ';
		if (!fgets(buf + len, sizeof(tc_common_bufsiz1) - len, G->fconfig))
			break;
		buf[len + strcspn(buf + len, "\n")] = '\0';
		len = strlen(buf);
	}
	return buf;
}

// Cuts the field out in place and moves the cursor past it: from "echo  stream" it returns "echo"
// and leaves the cursor at the second blank. Returns null when only blanks are left.
char *next_field(char **cpp)
{
	char *p = *cpp;
	while (*p == ' ' || *p == '\t')
		p++;
	if (!*p)
		return nullptr;
	char *start = p;
	while (*p && *p != ' ' && *p != '\t')
		p++;
	if (*p)
		*p++ = '\0';
	*cpp = p;
	return start;
}

// One configuration line as a template entry (no address yet), or null
// when the line is to be skipped; *host_list gets the hosts to bind.
service_entry *parse_line(char *line, char **host_list)
{
	// Room for the six fixed fields and MAXARGV server arguments; fields beyond that are not read.
	char *fields[MAXARGV + 6];
	int n = 0;
	char *p = line;
	while (n < (int)(sizeof(fields) / sizeof(fields[0])) && (fields[n] = next_field(&p)) != nullptr)
		n++;
	if (n == 0)
		return nullptr;

	// [host[,host]...:]service
	char *svc = fields[0];
	char *colon = strrchr(svc, ':');
	*host_list = nullptr;
	if (colon) {
		*colon = '\0';
		if (!colon[1] && n == 1) {
			// "host:" alone: the default host of the lines that follow
			free(G->default_host);
			G->default_host = xstrdup(svc);
			return nullptr;
		}
		*host_list = svc;
		svc = colon + 1;
	}
	if (n < 4)
		return nullptr;
	if (!*svc) {
		tc_error_msg("%s: missing service", fields[0]);
		return nullptr;
	}
	if (n < 6) {
		tc_error_msg("%s: missing fields", svc);
		return nullptr;
	}

	int ti = index_in_str_array(socktype_names, fields[1]);
	if (ti < 0) {
		tc_error_msg("%s: unknown socket type %s", svc, fields[1]);
		return nullptr;
	}
	const char *proto = fields[2];
	int family = AF_INET;
	if (strcmp(proto, "unix") == 0) {
		family = AF_UNIX;
	} else if (last_char_is(proto, '6')) {
		tc_error_msg("%s: IPV6 not supported", proto);
		return nullptr;
	} else if (strncmp(proto, "rpc/", 4) == 0) {
		tc_error_msg("%s: rpc services not supported", svc);
		return nullptr;
	} else if (strcmp(proto, "tcp") != 0 && strcmp(proto, "udp") != 0) {
		tc_error_msg("%s: unknown protocol %s", svc, proto);
		return nullptr;
	}

	// A suffix overrides the limit set with -R: "nowait.100" allows 100 starts per minute. Zero or
	// less turns the limit off in count_start.
	int max = G->max_per_minute;
	char *dot = strchr(fields[3], '.');
	if (dot) {
		*dot++ = '\0';
		max = xatol(dot);
	}
	int wait = strcmp(fields[3], "wait") == 0;

	char *user = fields[4];
	char *group = strpbrk(user, ".:");
	if (group)
		*group++ = '\0';
	// Checked here so that a bad name is reported when the configuration is read; exec_server
	// looks the accounts up again at each start.
	if (!getpwnam(user)) {
		tc_error_msg("getpwnam: %s: no such user", user);
		return nullptr;
	}
	if (group && !getgrnam(group)) {
		tc_error_msg("getgrnam: %s: no such group", group);
		return nullptr;
	}

	const builtin *bi = nullptr;
	if (strcmp(fields[5], "internal") == 0) {
		// Both socket type and name must match, since each built-in service has a stream and a
		// datagram variant.
		for (const builtin &b : builtins)
			if (b.socktype == socktype_values[ti] && strcmp(b.name, svc) == 0)
				bi = &b;
		if (!bi) {
			tc_error_msg("internal service %s unknown", svc);
			return nullptr;
		}
		// No server process takes over the socket of a built-in service, so it is never waited
		// for.
		wait = 0;
	}

	service_entry *sep = (service_entry *)xzalloc(sizeof(*sep));
	sep->svc_service = xstrdup(svc);
	sep->svc_socktype = socktype_values[ti];
	sep->svc_family = family;
	sep->svc_proto = xstrdup(proto);
	sep->svc_wait = wait;
	sep->svc_max = max;
	sep->svc_user = xstrdup(user);
	sep->svc_group = group ? xstrdup(group) : nullptr;
	sep->svc_bi = bi;
	sep->svc_server = xstrdup(fields[5]);
	// The arguments start at the seventh field, which becomes argv[0] of the server; the program
	// path itself is in the sixth.
	for (int i = 6, k = 0; i < n && k < MAXARGV; i++, k++)
		sep->svc_argv[k] = xstrdup(fields[i]);
	sep->svc_fd = -1;
	return sep;
}

service_entry *find_same(const service_entry *cp)
{
	for (service_entry *sep = G->serv_list; sep; sep = sep->svc_next) {
		if (strcmp(sep->svc_service, cp->svc_service) || strcmp(sep->svc_hostaddr, cp->svc_hostaddr) ||
		    strcmp(sep->svc_proto, cp->svc_proto) || sep->svc_socktype != cp->svc_socktype)
			continue;
		// A host name can resolve to several addresses, each with an entry of its own, so equal
		// names alone do not identify a service.
		if (sep->svc_family == AF_INET && cp->svc_family == AF_INET &&
		    sep->svc_ctrladdr.sin.sin_addr.s_addr != cp->svc_ctrladdr.sin.sin_addr.s_addr)
			continue;
		return sep;
	}
	return nullptr;
}

// Moves a string into the kept entry and nulls its source, so the free_entry call that follows
// does not free it a second time.
template <typename T> void take(T *&old, T *&fresh)
{
	free(old);
	old = fresh;
	fresh = nullptr;
}

// Keeps the entry of the same service or adds this one; gives the entry
// its socket. cp is consumed.
void enter_entry(service_entry *cp)
{
	service_entry *sep = find_same(cp);
	if (sep) {
		if (!cp->svc_bi && (sep->svc_wait == 1 || cp->svc_wait == 0))
			sep->svc_wait = cp->svc_wait;
		sep->svc_max = cp->svc_max;
		take(sep->svc_user, cp->svc_user);
		take(sep->svc_group, cp->svc_group);
		take(sep->svc_server, cp->svc_server);
		sep->svc_bi = cp->svc_bi;
		for (int i = 0; i < MAXARGV; i++)
			take(sep->svc_argv[i], cp->svc_argv[i]);
		free_entry(cp);
	} else {
		sep = cp;
		sep->svc_next = G->serv_list;
		G->serv_list = sep;
	}
	sep->svc_checked = 1;

	if (sep->svc_family == AF_UNIX) {
		// An entry that already has its socket keeps it over a reread, so clients waiting on it
		// are not cut off. Otherwise a leftover path is removed first, because bind fails on an
		// existing one.
		if (sep->svc_fd < 0) {
			unlink(sep->svc_service);
			sep->svc_ctrladdr.sun.sun_family = AF_UNIX;
			safe_strncpy(sep->svc_ctrladdr.sun.sun_path, sep->svc_service, 108);
			sep->svc_ctrladdr_size = sizeof(sep->svc_ctrladdr.sun);
			setup_socket(sep);
		}
		return;
	}
	// The service may be a port number or a name: "7" is used directly, while "echo" is looked up
	// together with its protocol. A number above 65535 is treated as a name too.
	unsigned port = tc_strtoul(sep->svc_service, nullptr, 10);
	if (errno || port > 65535)
		port = 0;
	if (port == 0) {
		char proto[16];
		safe_strncpy(proto, sep->svc_proto, sizeof(proto));
		if (char *d = last_char_is(proto, '6'))
			*d = '\0';
		struct servent *sp = getservbyname(sep->svc_service, proto);
		if (!sp) {
			tc_error_msg("%s/%s: unknown service", sep->svc_service, sep->svc_proto);
			close_service_socket(sep);
			sep->svc_ctrladdr.sin.sin_port = 0; // nothing to retry
			return;
		}
		port = ntohs(sp->s_port);
	}
	// A new entry has port 0 and gets its port here. A kept entry whose service now has another
	// port loses its old socket, so a new one can be bound.
	if (sep->svc_ctrladdr.sin.sin_port != htons(port)) {
		sep->svc_ctrladdr.sin.sin_port = htons(port);
		close_service_socket(sep);
	}
	// Above 1, svc_wait is the pid of a running server that still has the socket, so no second one
	// is opened beside it.
	if (sep->svc_fd < 0 && sep->svc_wait <= 1)
		setup_socket(sep);
}

// A copy of the template for one address of its host list.
void enter_copy(const service_entry *tmpl, const char *host, struct in_addr addr)
{
	// The plain copy shares every string with the template, so each one is duplicated below; one
	// left out would be freed twice, with the template and with the entry.
	service_entry *cp = (service_entry *)xmalloc(sizeof(*cp));
	*cp = *tmpl;
	cp->svc_hostaddr = xstrdup(host);
	cp->svc_ctrladdr.sin.sin_family = AF_INET;
	cp->svc_ctrladdr.sin.sin_addr = addr;
	cp->svc_ctrladdr_size = sizeof(cp->svc_ctrladdr.sin);
	cp->svc_service = xstrdup(tmpl->svc_service);
	cp->svc_proto = xstrdup(tmpl->svc_proto);
	cp->svc_user = xstrdup(tmpl->svc_user);
	cp->svc_group = tmpl->svc_group ? xstrdup(tmpl->svc_group) : nullptr;
	cp->svc_server = xstrdup(tmpl->svc_server);
	for (int i = 0; i < MAXARGV; i++)
		cp->svc_argv[i] = tmpl->svc_argv[i] ? xstrdup(tmpl->svc_argv[i]) : nullptr;
	enter_entry(cp);
}

// Makes one entry per address of the host list.
void enter_for_hosts(const service_entry *tmpl, char *hosts)
{
	char *save;
	for (char *h = strtok_r(hosts, ",", &save); h; h = strtok_r(nullptr, ",", &save)) {
		struct in_addr addrs[16];
		int count = 0;
		// A Unix socket has no host address, so the any-address stands in only to make the loop
		// below run once.
		if (tmpl->svc_family == AF_UNIX || strcmp(h, "*") == 0) {
			addrs[0].s_addr = htonl(INADDR_ANY);
			count = 1;
		} else if (inet_aton(h, &addrs[0])) {
			count = 1;
		} else {
			struct hostent *hp = gethostbyname(h);
			if (!hp) {
				tc_error_msg("%s: unknown host", h);
				continue;
			}
			if (hp->h_addrtype != AF_INET) {
				tc_error_msg("%s: address isn't an Internet address", h);
				continue;
			}
			// At most 16 addresses of one host name are used.
			for (; count < 16 && hp->h_addr_list[count]; count++)
				memcpy(&addrs[count], hp->h_addr_list[count], sizeof(addrs[0]));
		}
		for (int i = 0; i < count; i++)
			enter_copy(tmpl, h, addrs[i]);
	}
}

// Runs with the loop's signals blocked, as every change of the list does.
void reread_config()
{
	if (G->fconfig) {
		rewind(G->fconfig);
	} else {
		// When the file cannot be opened, nothing has been unmarked yet, so the current services
		// go on unchanged.
		G->fconfig = fopen(G->config_filename, "r");
		if (!G->fconfig) {
			tc_perror_msg("%s", G->config_filename);
			return;
		}
	}
	free(G->default_host);
	// Starts from "any address" at each reread; a "host:" line replaces it for the lines after it.
	G->default_host = xstrdup("*");
	for (service_entry *sep = G->serv_list; sep; sep = sep->svc_next)
		sep->svc_checked = 0;

	while (char *line = next_line()) {
		char *hosts;
		service_entry *tmpl = parse_line(line, &hosts);
		if (!tmpl)
			continue;
		// enter_for_hosts cuts its list apart with strtok_r, so it works on a copy and the default
		// host stays whole for later lines.
		char *host_copy = xstrdup(hosts ? hosts : G->default_host);
		enter_for_hosts(tmpl, host_copy);
		free(host_copy);
		free_entry(tmpl);
	}
	fclose(G->fconfig);
	G->fconfig = nullptr;
	free(G->default_host);
	G->default_host = nullptr;

	// Walks by link, so an entry can be taken out without remembering its predecessor. Entries
	// that no line confirmed lose their socket and go.
	for (service_entry **pp = &G->serv_list; *pp;) {
		service_entry *sep = *pp;
		if (sep->svc_checked) {
			pp = &sep->svc_next;
			continue;
		}
		*pp = sep->svc_next;
		close_service_socket(sep);
		free_entry(sep);
	}
}

// ---------------------------------------------------------------------------
// Signals and their work

void on_signal(int sig)
{
	switch (sig) {
	case SIGHUP:
		got_hup = 1;
		break;
	case SIGALRM:
		got_alrm = 1;
		break;
	case SIGCHLD:
		got_chld = 1;
		break;
	default:
		got_quit = 1;
		break;
	}
}

void retry_sockets()
{
	// Cleared before the attempts, so a bind that fails again can arm the next alarm.
	G->alarm_pending = false;
	for (service_entry *sep = G->serv_list; sep; sep = sep->svc_next)
		if (sep->svc_fd < 0 && sep->svc_wait <= 1 &&
		    (sep->svc_family == AF_UNIX || sep->svc_ctrladdr.sin.sin_port != 0))
			setup_socket(sep);
}

void reap_children()
{
	int status;
	pid_t pid;
	// Several children may end behind a single SIGCHLD, so it collects until none is left.
	// Children of nowait services match no entry and are simply reaped.
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
		for (service_entry *sep = G->serv_list; sep; sep = sep->svc_next) {
			if (sep->svc_wait != pid)
				continue;
			if (WIFEXITED(status) && WEXITSTATUS(status))
				tc_error_msg("%s: exit status 0x%x", sep->svc_server, WEXITSTATUS(status));
			else if (WIFSIGNALED(status))
				tc_error_msg("%s: exit signal 0x%x", sep->svc_server, WTERMSIG(status));
			// Back to idle: the socket is watched again, and the next request starts a new server.
			sep->svc_wait = 1;
			add_fd(sep->svc_fd);
			break;
		}
	}
}

TC_NORETURN void shutdown_and_exit()
{
	// Closing through the helper also removes the paths of Unix sockets.
	for (service_entry *sep = G->serv_list; sep; sep = sep->svc_next)
		close_service_socket(sep);
	exit(0);
}

// ---------------------------------------------------------------------------
// Starting a server

// In the child: the identity, the socket on 0, 1 and 2, and the program.
TC_NORETURN void exec_server(service_entry *sep, int ctrl)
{
	struct passwd *pwd = getpwnam(sep->svc_user);
	struct group *grp = nullptr;
	if (!pwd) {
		tc_error_msg("getpwnam: %s: no such user", sep->svc_user);
		goto fail;
	}
	if (setsid() < 0)
		tc_perror_msg("%s: setsid", sep->svc_server);
	if (sep->svc_group) {
		grp = getgrnam(sep->svc_group);
		if (!grp) {
			tc_error_msg("getgrnam: %s: no such group", sep->svc_group);
			goto fail;
		}
	}
	if (real_uid != 0) {
		// a non-root inetd may only run servers as itself
		if (pwd->pw_uid != real_uid)
			goto fail;
	} else if (pwd->pw_uid != 0) {
		// a group list that cannot be set would leave the server with
		// inetd's own groups
		gid_t gid = grp ? grp->gr_gid : pwd->pw_gid;
		xsetgid(gid);
		if (initgroups(pwd->pw_name, gid) != 0) {
			tc_perror_msg("initgroups");
			goto fail;
		}
		// The user id comes last, because after it the process may no longer change its groups.
		xsetuid(pwd->pw_uid);
	} else if (grp) {
		xsetgid(grp->gr_gid);
		if (setgroups(1, &grp->gr_gid) != 0) {
			tc_perror_msg("setgroups");
			goto fail;
		}
	}
	if (ctrl != 0) {
		dup2(ctrl, 0);
		close(ctrl);
	}
	dup2(0, 1);
	dup2(0, 2);
	// Undoes what bump_nofile changed, so the server runs under the limit inetd was started with.
	if (G->rlim_ofmax.rlim_cur != G->open_file_limit && setrlimit(RLIMIT_NOFILE, &G->rlim_ofmax) < 0)
		tc_perror_msg("setrlimit");
	closelog();
	for (int fd = (int)G->open_file_limit - 2; fd > 2; fd--)
		close(fd);
	// inetd ignores SIGPIPE, and an ignored signal stays ignored across execv, so the starting
	// action is put back.
	sigaction(SIGPIPE, &G->sa_pipe, nullptr);
	{
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = SIG_DFL;
		for (int sig : handled_signals)
			sigaction(sig, &sa, nullptr);
		// The mask also survives execv; without this the server would start with SIGTERM and
		// SIGCHLD blocked. The handlers are reset first, or a pending signal would merely set a
		// flag.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
	}
	execv(sep->svc_server, sep->svc_argv);
	tc_perror_msg("execv %s", sep->svc_server);
fail:
	if (sep->svc_socktype != SOCK_STREAM) {
		char buf[50];
		recv(0, buf, sizeof(buf), MSG_DONTWAIT);
	}
	_exit(1);
}

// The start limit. True when the request may go on.
bool count_start(service_entry *sep, int ctrl)
{
	if (sep->svc_max <= 0)
		return true;
	time_t now = time(nullptr);
	if (sep->svc_count++ == 0) {
		sep->svc_time = now;
		return true;
	}
	if (sep->svc_count <= sep->svc_max)
		return true;
	if (now - sep->svc_time > CNT_INTERVAL) {
		sep->svc_time = now;
		sep->svc_count = 1;
		return true;
	}
	// The refused request must be taken off the socket, since one left there would wake the loop
	// at once. An accepted connection is closed, a datagram is read, and a waiting connection is
	// accepted and closed.
	if (ctrl != sep->svc_fd) {
		close(ctrl);
	} else if (sep->svc_socktype == SOCK_DGRAM) {
		// the request itself goes, or the socket would stay readable
		char buf[1];
		recv(ctrl, buf, sizeof(buf), MSG_DONTWAIT);
	} else if (sep->svc_socktype == SOCK_STREAM) {
		int c = accept4(ctrl, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (c >= 0)
			close(c);
	}
	// Ports from 1024 up only lose this request, and the count steps back to the limit. Other
	// services lose their socket until the retry alarm.
	if (sep->svc_family == AF_INET && ntohs(sep->svc_ctrladdr.sin.sin_port) >= 1024) {
		sep->svc_count--;
		return false;
	}
	tc_error_msg("%s/%s server failing (looping), service terminated", sep->svc_service, sep->svc_proto);
	close_service_socket(sep);
	sep->svc_count = 0;
	arm_retry();
	return false;
}

void handle_request(service_entry *sep)
{
	int ctrl = sep->svc_fd;
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
	} peer;
	socklen_t peer_len = 0;

	// Only a nowait stream service gets an accepted connection; the others work on the service
	// socket itself, so ctrl == svc_fd tells the two apart below.
	if (!sep->svc_wait && sep->svc_socktype == SOCK_STREAM) {
		peer_len = sizeof(peer);
		ctrl = accept4(sep->svc_fd, &peer.sa, &peer_len, SOCK_CLOEXEC);
		if (ctrl < 0) {
			if (errno != EINTR && errno != EAGAIN)
				tc_perror_msg("accept (for %s)", sep->svc_service);
			return;
		}
		if (sep->svc_family == AF_INET) {
			if (peer_len == 0 || peer.sa.sa_family != AF_INET) {
				tc_error_msg("cannot getpeername");
				close(ctrl);
				return;
			}
			// a connection from port 20 is an FTP bounce
			if (ntohs(peer.sin.sin_port) == 20) {
				close(ctrl);
				return;
			}
		} else {
			peer_len = 0;
		}
	}

	// A built-in that does not fork keeps pid at 0 and so takes the same branch below as a child,
	// but inside inetd.
	pid_t pid = 0;
	if (!sep->svc_bi || sep->svc_bi->fork) {
		if (!count_start(sep, ctrl))
			return;
		pid = fork();
		if (pid < 0) {
			tc_perror_msg("fork");
			if (ctrl != sep->svc_fd)
				close(ctrl);
			sleep(1);
			return;
		}
		// The server now has the socket to itself until it ends. SIGCHLD is blocked here, so even
		// a server that exits at once is reaped only after its pid is stored.
		if (pid > 0 && sep->svc_wait) {
			sep->svc_wait = pid;
			remove_fd(sep->svc_fd);
		}
	}
	if (pid == 0) {
		bool child = !sep->svc_bi || sep->svc_bi->fork;
		if (sep->svc_bi) {
			if (child) {
				// the built-in's own process: default signals, none blocked
				struct sigaction sa;
				memset(&sa, 0, sizeof(sa));
				sa.sa_handler = SIG_DFL;
				for (int sig : handled_signals)
					sigaction(sig, &sa, nullptr);
				sigprocmask(SIG_SETMASK, &G->wait_mask, nullptr);
				// A built-in runs without exec, so close-on-exec does not help and the listening
				// sockets are closed by hand. Otherwise a long echo session would keep their ports
				// in use.
				for (service_entry *s = G->serv_list; s; s = s->svc_next)
					if (s->svc_fd >= 0 && s->svc_fd != ctrl)
						close(s->svc_fd);
				set_proc_title(sep->svc_service, peer_len ? &peer.sa : nullptr, peer_len);
			}
			sep->svc_bi->fn(ctrl, sep);
			if (child)
				_exit(0);
		} else {
			exec_server(sep, ctrl);
		}
	}
	// The child has its own copy of the connection, and a built-in run here is finished with it.
	// The service socket itself stays open.
	if (ctrl != sep->svc_fd)
		close(ctrl);
}

TC_NORETURN void inetd_loop()
{
	for (;;) {
		// The flags are tested with the signals blocked. One that arrives after the tests stays
		// pending and interrupts the wait, so none is lost. Finished servers are reaped before a
		// reread, so their entries are idle again by then.
		if (got_quit)
			shutdown_and_exit();
		if (got_chld) {
			got_chld = 0;
			reap_children();
		}
		if (got_hup) {
			got_hup = 0;
			reread_config();
		}
		if (got_alrm) {
			got_alrm = 0;
			retry_sockets();
		}
		// With no socket to watch, only a signal can bring work, such as the retry alarm or a
		// reread.
		if (G->nsock == 0) {
			sigsuspend(&G->wait_mask);
			continue;
		}
		// pselect overwrites the set it is given, so it gets a copy.
		fd_set readable = G->allsock;
		int ready = pselect(G->maxsock + 1, &readable, nullptr, nullptr, nullptr, &G->wait_mask);
		if (ready <= 0) {
			if (ready < 0 && errno != EINTR) {
				tc_perror_msg("select");
				sleep(1);
			}
			continue;
		}
		// Entries leave the list only in reread_config, which runs between passes, so following
		// svc_next after a request is valid. The pass ends early once all ready sockets are
		// served.
		for (service_entry *sep = G->serv_list; ready > 0 && sep; sep = sep->svc_next) {
			if (sep->svc_fd < 0 || !FD_ISSET(sep->svc_fd, &readable))
				continue;
			ready--;
			// the entry's socket may be closed by a request further on
			FD_CLR(sep->svc_fd, &readable);
			handle_request(sep);
		}
	}
}

} // namespace

int inetd_main(int argc, char **argv)
{
	G = (inetd_globals *)xzalloc(sizeof(*G));
	G->max_per_minute = DEFAULT_MAX_PER_MINUTE;
	// With no socket yet, the first add_fd raises this to a real descriptor.
	G->maxsock = -1;

	// The process title of the built-ins goes over the argument and
	// environment strings.
	G->title_start = argv[0];
	// The title area starts with the argument strings and grows over each environment string that
	// begins exactly where it ends so far.
	G->title_end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
	extern char **environ;
	for (char **e = environ; e && *e; e++)
		if (*e == G->title_end)
			G->title_end = *e + strlen(*e) + 1;

	if (real_uid == 0)
		G->config_filename = "/etc/inetd.conf";
	const char *opt_R;
	opt_complementary = "?1";
	uint32_t opts = getopt32(argc, argv, "R:f", &opt_R);
	// opt_R is set only when the option was given, so it must not be read without this test.
	if (opts & OPT_R)
		G->max_per_minute = xatoi_u(opt_R);
	if (argv[optind])
		G->config_filename = argv[optind];
	if (!G->config_filename)
		tc_error_msg_and_die("non-root must specify a config file");

	if (opts & OPT_f)
		tc_sanitize_stdio();
	else
		tc_daemonize_or_rexec(0);

	openlog(applet_name, LOG_PID | LOG_NOWAIT, LOG_DAEMON);
	logmode = OUT_SYSLOG;

	if (real_uid == 0) {
		// Drops the supplementary groups inherited from whoever started inetd. Servers run as root
		// without a group keep this list.
		gid_t gid = getgid();
		setgroups(1, &gid);
	}

	if (getrlimit(RLIMIT_NOFILE, &G->rlim_ofmax) < 0) {
		tc_perror_msg("getrlimit");
		G->open_file_limit = 64;
	} else {
		G->open_file_limit = G->rlim_ofmax.rlim_cur == RLIM_INFINITY ? 64 : G->rlim_ofmax.rlim_cur;
	}
	// With more descriptors than select can watch, only the first
	// FD_SETSIZE are used.
	if (G->open_file_limit > FD_SETSIZE)
		G->open_file_limit = FD_SETSIZE;

	sigemptyset(&G->blocked);
	for (int sig : handled_signals)
		sigaddset(&G->blocked, sig);
	// The mask in force before is saved, then the handled signals are taken out of it, in case the
	// parent process had them blocked. The loop waits with the result.
	sigprocmask(SIG_BLOCK, &G->blocked, &G->wait_mask);
	for (int sig : handled_signals)
		sigdelset(&G->wait_mask, sig);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sa.sa_mask = G->blocked;
	// all handlers before the first read: they only record, and the
	// signals stay blocked until the loop waits
	for (int sig : handled_signals)
		sigaction(sig, &sa, nullptr);
	reread_config();
	// A client that hangs up must not end inetd: its writes now fail with an error instead. The
	// previous action is kept for exec_server to restore.
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, &G->sa_pipe);

	char dummy[100];
	memset(dummy, 'x', 99);
	dummy[99] = '\0';
	setenv("inetd_dummy", dummy, 1);

	inetd_loop();
}
