// tftp: a client of the Trivial File Transfer Protocol. Gets one file from
// a server or puts one to it, octet mode, 512-byte blocks, in lock-step:
// each packet is sent, then its answer awaited with a time-out.
#include "libtc.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

enum {
	OPT_g = 1 << 0,
	OPT_p = 1 << 1,
	OPT_l = 1 << 2,
	OPT_r = 1 << 3,
};

enum { TFTP_RRQ = 1, TFTP_WRQ = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5 };

enum {
	TFTP_BLOCK = 512,
	TFTP_PACKET = TFTP_BLOCK + 4,
	TFTP_WAIT_MS = 5000,
	TFTP_RETRIES = 5, // time-outs for the whole transfer
	TFTP_ERR_UNKNOWN_TID = 5,
	LOCAL_BUF = 8192, // the local file is read and written in pieces this large
};

static const char *const tftp_error_texts[] = {
	"", "file not found", "access violation", "disk full", "illegal TFTP operation",
	"unknown transfer id", "file already exists", "no such user", "bad option",
};

struct tftp_globals {
	int sock;
	int fd;                     // the local file
	struct sockaddr_in peer;    // server address; its port becomes the transfer's
	bool tid_known;
	bool timed_recv;            // the socket's receive time-out is set
	unsigned io_len, io_pos;    // local buffer: bytes held, bytes handed out
	unsigned char io[LOCAL_BUF];
	unsigned char send_buf[TFTP_PACKET];
	unsigned char recv_buf[TFTP_PACKET + 1]; // room for a NUL after a message
};

static tftp_globals *G;

// A get is written under a temporary name and renamed when complete, so
// that neither a failure nor a signal leaves a file that looks whole, and
// a file of the same name survives a failed get.
static char *volatile partial_path;

static void remove_partial_on_signal(int sig)
{
	if (partial_path)
		unlink(partial_path);
	signal(sig, SIG_DFL);
	raise(sig);
	_exit(128 + sig); // process 1 of a namespace ignores its own signal
}

static long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static unsigned put16(unsigned char *p, unsigned v)
{
	p[0] = v >> 8;
	p[1] = v;
	return 2;
}

static unsigned get16(const unsigned char *p)
{
	return p[0] << 8 | p[1];
}

// RFC 1350: a packet from a stranger is answered with an error and does
// not disturb the transfer. Error packets are never answered.
static void reject_stranger(const struct sockaddr_in *from, const unsigned char *pkt, ssize_t len)
{
	if (len >= 2 && get16(pkt) == TFTP_ERROR)
		return;
	unsigned char e[4 + sizeof("unknown transfer id")];
	put16(e, TFTP_ERROR);
	put16(e + 2, TFTP_ERR_UNKNOWN_TID);
	memcpy(e + 4, tftp_error_texts[TFTP_ERR_UNKNOWN_TID], sizeof(e) - 4);
	sendto(G->sock, e, sizeof(e), 0, (const struct sockaddr *)from, sizeof(*from));
}

// Local file, buffered. Returns false after a message.
static bool local_write(const unsigned char *data, unsigned len)
{
	if (G->io_len + len > LOCAL_BUF || !len) {
		if (G->io_len && full_write(G->fd, G->io, G->io_len) != (ssize_t)G->io_len) {
			if (errno == 0)
				errno = ENOSPC;
			tc_perror_msg("%s", tc_msg_write_error);
			return false;
		}
		G->io_len = 0;
	}
	if (!len) // the final flush
		return true;
	memcpy(G->io + G->io_len, data, len);
	G->io_len += len;
	return true;
}

// The next block of the local file: its length, or -1 after a message.
static int local_read(unsigned char *data)
{
	if (G->io_pos + TFTP_BLOCK > G->io_len) {
		unsigned left = G->io_len - G->io_pos;
		memmove(G->io, G->io + G->io_pos, left);
		G->io_pos = 0;
		G->io_len = left;
		ssize_t n = full_read(G->fd, G->io + left, LOCAL_BUF - left);
		if (n < 0) {
			tc_perror_msg("%s", tc_msg_read_error);
			return -1;
		}
		G->io_len += n;
	}
	unsigned n = G->io_len - G->io_pos;
	if (n > TFTP_BLOCK)
		n = TFTP_BLOCK;
	memcpy(data, G->io + G->io_pos, n);
	G->io_pos += n;
	return n;
}

// Waits for a packet of this transfer until the deadline: its length, 0 on
// a time-out, -1 after a message.
// The first receive of a wait blocks on its own, bounded by the socket's
// receive time-out of a whole wait (where the system takes one); after a packet that was not for us the
// rest of the wait is measured by select, so that no stream of strangers
// makes it longer.
static ssize_t receive(long long deadline)
{
	for (bool first = G->timed_recv;; first = false) {
		if (!first) {
			long long left = deadline - now_ms();
			if (left <= 0)
				return 0;
			fd_set rfds;
			FD_ZERO(&rfds);
			FD_SET(G->sock, &rfds);
			struct timeval tv = {(time_t)(left / 1000), (suseconds_t)(left % 1000 * 1000)};
			int r = select(G->sock + 1, &rfds, nullptr, nullptr, &tv);
			if (r < 0) {
				if (errno == EINTR)
					continue;
				tc_perror_msg("select");
				return -1;
			}
			if (r == 0)
				return 0;
		}
		struct sockaddr_in from;
		socklen_t fromlen = sizeof(from);
		ssize_t len = recvfrom(G->sock, G->recv_buf, TFTP_PACKET, 0, (struct sockaddr *)&from, &fromlen);
		if (len < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return 0;
			if (errno == EINTR)
				continue;
			tc_perror_msg("recvfrom");
			return -1;
		}
		// Only the server's address; after its first answer only the
		// port that answer came from.
		if (from.sin_family != AF_INET || from.sin_addr.s_addr != G->peer.sin_addr.s_addr ||
		    (G->tid_known && from.sin_port != G->peer.sin_port)) {
			reject_stranger(&from, G->recv_buf, len);
			continue;
		}
		if (!G->tid_known) {
			G->peer.sin_port = from.sin_port;
			G->tid_known = true;
		}
		if (len >= 4)
			return len;
	}
}

// One transfer; 0 when it completed.
static int transfer(bool get, const char *remote)
{
	unsigned char *s = G->send_buf;
	const unsigned char *r = G->recv_buf;
	size_t rlen = strlen(remote);
	unsigned slen = put16(s, get ? TFTP_RRQ : TFTP_WRQ);
	memcpy(s + slen, remote, rlen + 1);
	slen += rlen + 1;
	memcpy(s + slen, "octet", 6);
	slen += 6;

	// get: the block expected next; put: the block whose acknowledgement
	// is awaited. Block numbers roll over from 65535 to 0.
	uint16_t block = get ? 1 : 0;
	unsigned long blocks_done = 0;
	bool finished = false;
	int retries = TFTP_RETRIES;
	for (;;) {
		xsendto(G->sock, s, slen, (const struct sockaddr *)&G->peer, sizeof(G->peer));
		if (finished && get)
			return 0;
		long long deadline = now_ms() + TFTP_WAIT_MS;
		for (;;) {
			ssize_t len = receive(deadline);
			if (len < 0)
				return 1;
			if (len == 0) {
				if (--retries > 0) {
					tc_error_msg("timeout");
					break;
				}
				tc_error_msg("last timeout");
				return 1;
			}
			unsigned op = get16(r), nr = get16(r + 2);
			if (op == TFTP_ERROR) {
				G->recv_buf[len] = '\0';
				const char *msg = (const char *)r + 4;
				if (!*msg && nr < sizeof(tftp_error_texts) / sizeof(tftp_error_texts[0]))
					msg = tftp_error_texts[nr];
				tc_error_msg("server error: (%u) %s", nr, msg);
				return 1;
			}
			if (get && op == TFTP_DATA) {
				if (nr == block) {
					unsigned n = len - 4;
					if (!local_write(r + 4, n))
						return 1;
					finished = n < TFTP_BLOCK;
					slen = put16(s, TFTP_ACK);
					slen += put16(s + 2, block);
					block++;
					blocks_done++;
					break;
				}
				// a retransmission: our acknowledgement was lost
				if (blocks_done && nr == (uint16_t)(block - 1))
					break;
			} else if (!get && op == TFTP_ACK && nr == block) {
				if (finished)
					return 0;
				int n = local_read(s + 4);
				if (n < 0)
					return 1;
				finished = n < TFTP_BLOCK;
				block++;
				put16(s, TFTP_DATA);
				put16(s + 2, block);
				slen = 4 + n;
				break;
			}
			// anything else is ignored; a duplicate acknowledgement above
			// all, which must not send the data again
		}
	}
}

// Opens the local file of a get: a temporary file beside a regular (or
// not yet existing) file, else the file itself. *final is the name to
// rename to, or null; *removable is the file to remove after a failure.
static int open_get_target(const char *local, char **final, const char **removable)
{
	*final = nullptr;
	*removable = nullptr;
	struct stat st;
	const char *path = local;
	char *resolved = nullptr;
	bool exists = lstat(local, &st) == 0;
	if (exists && S_ISLNK(st.st_mode)) {
		resolved = realpath(local, nullptr);
		exists = resolved && stat(resolved, &st) == 0;
		if (resolved)
			path = resolved;
	}
	if (!exists || S_ISREG(st.st_mode)) {
		if (!exists && resolved) // a dangling link: its target is made
			path = local;
		const char *slash = strrchr(path, '/');
		char *temp = slash ? xasprintf("%.*s.%s.XXXXXX", (int)(slash + 1 - path), path, slash + 1)
				   : xasprintf(".%s.XXXXXX", path);
		int fd = mkstemp(temp);
		if (fd >= 0) {
			if (exists) {
				if (fchown(fd, st.st_uid, st.st_gid)) {
					// not ours to give: the file becomes the caller's
				}
				fchmod(fd, st.st_mode & 07777);
			} else {
				mode_t mask = umask(0);
				umask(mask);
				fchmod(fd, 0666 & ~mask);
			}
			partial_path = temp;
			*removable = temp;
			*final = xstrdup(path);
			free(resolved);
			return fd;
		}
		free(temp);
	}
	free(resolved);
	// No room for a temporary file beside it, or a device or pipe: written
	// in place, and only a regular file is removed after a failure.
	int fd = xopen(local, O_WRONLY | O_CREAT | O_TRUNC);
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		partial_path = (char *)(*removable = local);
	return fd;
}

int tftp_main(int argc, char **argv)
{
	const char *local = nullptr, *remote = nullptr;
	opt_complementary = "g:p:?g--p:p--g";
	uint32_t opts = getopt32(argc, argv, "gpl:r:", &local, &remote);
	argv += optind;
	if (!(opts & (OPT_l | OPT_r)) || !argv[0] || (argv[1] && argv[2]))
		tc_show_usage();
	if (!local)
		local = remote;
	if (!remote)
		remote = local;
	bool get = opts & OPT_g;
	if (strlen(remote) + 9 >= TFTP_PACKET)
		tc_error_msg_and_die("remote filename is too long");

	unsigned port = ntohs(tc_lookup_port(argv[1], "udp", htons(69)));
	net_address *server = xhost2sockaddr(argv[0], port);

	G = (tftp_globals *)xzalloc(sizeof(*G));
	memcpy(&G->peer, &server->address.sin, sizeof(G->peer));
	bool to_std = strcmp(local, "-") == 0;
	char *final = nullptr;
	const char *removable = nullptr;
	if (to_std) {
		G->fd = get ? STDOUT_FILENO : STDIN_FILENO;
	} else if (get) {
		signal(SIGINT, remove_partial_on_signal);
		signal(SIGTERM, remove_partial_on_signal);
		signal(SIGHUP, remove_partial_on_signal);
		G->fd = open_get_target(local, &final, &removable);
	} else {
		G->fd = xopen(local, O_RDONLY);
	}
	G->sock = xsocket(server->address.sa.sa_family, SOCK_DGRAM, 0);
	struct timeval wait = {TFTP_WAIT_MS / 1000, 0};
	G->timed_recv = setsockopt(G->sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0;

	int status = transfer(get, remote);
	if (get && status == 0 && !local_write(nullptr, 0))
		status = 1;
	if (get && status == 0 && !final)
		partial_path = nullptr; // written in place, and whole
	if (get && status == 0 && !to_std && close(G->fd) < 0) {
		tc_perror_msg("%s", tc_msg_write_error);
		status = 1;
	}
	if (get && !to_std) {
		if (status == 0 && final && rename(partial_path, final) < 0) {
			tc_perror_msg("can't rename '%s'", final);
			status = 1;
		}
		if (status && removable) // nothing of a failed get stays
			unlink(removable);
		partial_path = nullptr;
	}
	return status;
}
