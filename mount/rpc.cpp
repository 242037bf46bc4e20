// The Sun RPC client of the NFS mount: calls with Unix credentials, replies
// checked field by field against the datagram or record that carried them.
#include "rpc.h"
#include "libtc.h"
#include <arpa/inet.h>
#include <poll.h>
#include <time.h>

namespace {

enum : uint32_t {
	RPC_VERSION = 2,
	MSG_CALL = 0,
	MSG_REPLY = 1,
	MSG_ACCEPTED = 0,
	MSG_DENIED = 1,
	AUTH_NONE = 0,
	AUTH_UNIX = 1,
	DENIED_RPC_MISMATCH = 0,
	LAST_FRAGMENT = 0x80000000u,
};

// A port mapper entry takes 20 bytes, four for the word that announces it and 16 of data, so a
// reply can hold over three thousand.
constexpr size_t max_message = 65536;

long long now_ms()
{
	// The monotonic clock keeps deadlines right when the system time is changed during a call.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The call header with the caller's Unix credentials.
void put_call_header(xdr_out *x, const rpc_client *c, uint32_t proc)
{
	xdr_put_u32(x, c->xid);
	xdr_put_u32(x, MSG_CALL);
	xdr_put_u32(x, RPC_VERSION);
	xdr_put_u32(x, c->prog);
	xdr_put_u32(x, c->vers);
	xdr_put_u32(x, proc);

	// Built in a buffer of its own because its length goes in front of it. The most it can need is
	// 4 + 260 + 12 + 64 = 340 bytes: the stamp, the host name with its length, three words and 16
	// groups.
	unsigned char cred[400];
	xdr_out body = {cred, 0, sizeof(cred), true};
	char host[256] = "";
	gethostname(host, sizeof(host) - 1);
	// A truncated name may come back without a terminator.
	host[sizeof(host) - 1] = '\0';
	gid_t groups[16];
	// Fails if the caller is in more than 16 groups, the most these credentials can carry; the
	// call then goes out with none.
	int n = getgroups(16, groups);
	if (n < 0)
		n = 0;
	xdr_put_u32(&body, (uint32_t)time(nullptr));
	xdr_put_opaque(&body, host, strlen(host));
	xdr_put_u32(&body, geteuid());
	xdr_put_u32(&body, getegid());
	xdr_put_u32(&body, n);
	for (int i = 0; i < n; i++)
		xdr_put_u32(&body, groups[i]);
	xdr_put_u32(x, AUTH_UNIX);
	xdr_put_opaque(x, cred, body.len);
	xdr_put_u32(x, AUTH_NONE);
	xdr_put_u32(x, 0);
}

// A reserved port where the caller may have one (root); any port else.
void try_reserved_port(int fd)
{
	// Failure is not reported here: an unbound socket simply gets an ordinary port when it is
	// connected.
	if (geteuid() != 0)
		return;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	for (unsigned port = 1023; port >= 600; port--) {
		sin.sin_port = htons(port);
		if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0 || errno != EADDRINUSE)
			return;
	}
}

bool wait_readable(int fd, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	int r;
	do
		r = poll(&p, 1, ms < 0 ? 0 : ms);
	while (r < 0 && errno == EINTR);
	return r > 0;
}

// Reads exactly len bytes from a stream before the deadline.
bool read_stream(rpc_client *c, unsigned char *buf, size_t len, long long deadline)
{
	while (len) {
		// The time left is worked out again for each piece, so a server that trickles bytes cannot
		// stretch the deadline.
		if (!wait_readable(c->fd, (int)(deadline - now_ms())))
			return errno = ETIMEDOUT, false;
		ssize_t n = read(c->fd, buf, len);
		if (n <= 0) {
			c->error = n < 0 ? errno : ECONNRESET;
			return false;
		}
		buf += n;
		len -= n;
	}
	return true;
}

} // namespace

// Nothing is written if the word does not fit. ok is never set back to true, so a caller can write
// several items and check it once at the end.
void xdr_put_u32(xdr_out *x, uint32_t v)
{
	if (x->len + 4 > x->cap) {
		x->ok = false;
		return;
	}
	v = htonl(v);
	memcpy(x->buf + x->len, &v, 4);
	x->len += 4;
}

void xdr_put_opaque(xdr_out *x, const void *data, size_t len)
{
	// Rounds up to a multiple of four: 5 bytes of data take 8, and 12 with the length word in
	// front.
	size_t padded = (len + 3) & ~(size_t)3;
	if (x->len + 4 + padded > x->cap) {
		x->ok = false;
		return;
	}
	xdr_put_u32(x, len);
	memcpy(x->buf + x->len, data, len);
	memset(x->buf + x->len + len, 0, padded - len);
	x->len += padded;
}

// After the first failure every further read returns 0 and leaves ok false, so callers may read a
// run of fields and test once. The copy is needed because p may not be aligned.
uint32_t xdr_get_u32(xdr_in *x)
{
	if (!x->ok || x->left < 4) {
		x->ok = false;
		return 0;
	}
	uint32_t v;
	memcpy(&v, x->p, 4);
	x->p += 4;
	x->left -= 4;
	return ntohl(v);
}

void xdr_get_fixed(xdr_in *x, unsigned char *out, size_t len)
{
	size_t padded = (len + 3) & ~(size_t)3;
	if (!x->ok || x->left < padded) {
		x->ok = false;
		memset(out, 0, len);
		return;
	}
	memcpy(out, x->p, len);
	x->p += padded;
	x->left -= padded;
}

size_t xdr_get_opaque(xdr_in *x, unsigned char *out, size_t max)
{
	uint32_t len = xdr_get_u32(x);
	// The length comes from the peer, so it is checked against both the caller's buffer and the
	// bytes that are left before anything is copied.
	if (!x->ok || len > max || (size_t)len > x->left) {
		x->ok = false;
		return 0;
	}
	xdr_get_fixed(x, out, len);
	return x->ok ? len : 0;
}

// On failure fd is -1 and errno tells why, so rpc_destroy may be called either way.
bool rpc_create(rpc_client *c, const struct sockaddr_in *server, uint32_t prog, uint32_t vers, bool tcp)
{
	memset(c, 0, sizeof(*c));
	c->fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
	if (c->fd < 0)
		return false;
	// A local port can only be chosen before connect, which would otherwise assign one.
	try_reserved_port(c->fd);
	c->tcp = tcp;
	c->server = *server;
	c->prog = prog;
	c->vers = vers;
	c->xid = (uint32_t)getpid() ^ (uint32_t)now_ms() << 8;
	// Over UDP this allows sends at 0, 3, 6 and so on up to 18 seconds, seven in all; TCP uses
	// only the total.
	c->total_ms = 20000;
	c->retry_ms = 3000;
	// Connecting matters for UDP too: the kernel then delivers only datagrams from this server and
	// reports a closed port as ECONNREFUSED, which the mount's retry loop depends on.
	if (connect(c->fd, (const struct sockaddr *)server, sizeof(*server)) < 0) {
		int e = errno;
		close(c->fd);
		c->fd = -1;
		errno = e;
		return false;
	}
	return true;
}

void rpc_destroy(rpc_client *c)
{
	if (c->fd >= 0)
		close(c->fd);
	c->fd = -1;
}

// Walks the reply header and leaves *results at the first byte of the procedure's own data. That
// points into msg, so the buffer has to outlive it. *results is not set for a denied or
// undecodable reply.
rpc_status rpc_parse_reply(const unsigned char *msg, size_t len, uint32_t xid, xdr_in *results)
{
	xdr_in x = {msg, len, true};
	if (xdr_get_u32(&x) != xid || xdr_get_u32(&x) != MSG_REPLY || !x.ok)
		return RPC_CANT_DECODE;
	uint32_t stat = xdr_get_u32(&x);
	if (stat == MSG_DENIED) {
		uint32_t why = xdr_get_u32(&x);
		if (!x.ok)
			return RPC_CANT_DECODE;
		return why == DENIED_RPC_MISMATCH ? RPC_VERS_MISMATCH : RPC_AUTH_ERROR;
	}
	if (stat != MSG_ACCEPTED)
		return RPC_CANT_DECODE;
	unsigned char verf[400];
	xdr_get_u32(&x); // the verifier's flavour
	// The content is not used; it is read to move past it.
	xdr_get_opaque(&x, verf, sizeof(verf));
	uint32_t accept = xdr_get_u32(&x);
	if (!x.ok)
		return RPC_CANT_DECODE;
	// Indexed by the accept status as sent, so the order is fixed by the protocol.
	static const rpc_status accepted[] = {RPC_OK, RPC_PROG_UNAVAIL, RPC_PROG_MISMATCH,
					      RPC_PROC_UNAVAIL, RPC_GARBAGE_ARGS, RPC_SYSTEM_ERROR};
	if (accept >= sizeof(accepted) / sizeof(accepted[0]))
		return RPC_CANT_DECODE;
	*results = x;
	return accepted[accept];
}

// Sends one call and waits for its reply within total_ms. *results refers to buf and may only be
// read after RPC_OK. The new xid for each call is what lets late replies to earlier ones be told
// apart.
rpc_status rpc_call(rpc_client *c, uint32_t proc, const unsigned char *args, size_t arglen,
		    unsigned char *buf, size_t bufsize, xdr_in *results)
{
	c->xid++;
	unsigned char msg[2048];
	xdr_out x = {msg, 4, sizeof(msg), true}; // room for a record mark
	put_call_header(&x, c, proc);
	if (!x.ok || x.len + arglen > x.cap)
		return RPC_CANT_SEND;
	if (arglen)
		memcpy(msg + x.len, args, arglen);
	x.len += arglen;

	long long deadline = now_ms() + c->total_ms;
	if (c->tcp) {
		// The mark counts the bytes after itself: 100 bytes of message give 0x80000064. UDP needs
		// no mark and sends from msg + 4.
		uint32_t mark = htonl(LAST_FRAGMENT | (uint32_t)(x.len - 4));
		memcpy(msg, &mark, 4);
		if (full_write(c->fd, msg, x.len) != (ssize_t)x.len) {
			c->error = errno;
			return RPC_CANT_SEND;
		}
		for (;;) {
			// one reply, perhaps in several fragments
			size_t got = 0;
			bool last = false;
			while (!last) {
				unsigned char m[4];
				if (!read_stream(c, m, 4, deadline))
					return errno == ETIMEDOUT ? RPC_TIMED_OUT : RPC_CANT_RECV;
				uint32_t word;
				memcpy(&word, m, 4);
				word = ntohl(word);
				last = word & LAST_FRAGMENT;
				size_t len = word & ~LAST_FRAGMENT;
				// got never exceeds bufsize, so the subtraction cannot wrap, and the fragments
				// together are held to the size of the buffer.
				if (len > bufsize - got)
					return RPC_CANT_DECODE;
				if (!read_stream(c, buf + got, len, deadline))
					return errno == ETIMEDOUT ? RPC_TIMED_OUT : RPC_CANT_RECV;
				got += len;
			}
			rpc_status st = rpc_parse_reply(buf, got, c->xid, results);
			// an answer to an earlier call is skipped
			uint32_t xid = 0;
			if (got >= 4)
				memcpy(&xid, buf, 4);
			if (st != RPC_CANT_DECODE || ntohl(xid) == c->xid)
				return st;
		}
	}

	// Zero makes the first pass send at once.
	long long next_send = 0;
	for (;;) {
		long long t = now_ms();
		if (t >= deadline)
			return RPC_TIMED_OUT;
		if (t >= next_send) {
			if (send(c->fd, msg + 4, x.len - 4, 0) < 0) {
				c->error = errno;
				// A refusal of an earlier datagram can surface on the next send, so it gets the
				// same status as one seen while receiving.
				return errno == ECONNREFUSED ? RPC_CANT_RECV : RPC_CANT_SEND;
			}
			next_send = t + c->retry_ms;
		}
		long long until = next_send < deadline ? next_send : deadline;
		if (!wait_readable(c->fd, (int)(until - now_ms())))
			continue;
		// MSG_TRUNC returns the datagram's full length even if it was cut, which is how the check
		// below notices one that is too long.
		ssize_t n = recv(c->fd, buf, bufsize, MSG_TRUNC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			c->error = errno;
			return RPC_CANT_RECV;
		}
		if ((size_t)n > bufsize)
			continue; // cut short: not a reply to trust
		rpc_status st = rpc_parse_reply(buf, n, c->xid, results);
		if (st == RPC_CANT_DECODE) {
			// a stray or duplicate datagram of an earlier call waits for
			// the right one; one that claims our xid but is garbage fails
			uint32_t xid = 0;
			if (n >= 4)
				memcpy(&xid, buf, 4);
			if (ntohl(xid) != c->xid)
				continue;
		}
		return st;
	}
}

const char *rpc_status_text(rpc_status s, int error, char *buf, size_t size)
{
	// Indexed by the rpc_status value, so both must keep the same order.
	static const char *const texts[] = {
		"RPC: Success",
		"RPC: Unable to send",
		"RPC: Unable to receive",
		"RPC: Timed out",
		"RPC: Can't decode result",
		"RPC: Incompatible versions of RPC",
		"RPC: Authentication error",
		"RPC: Program unavailable",
		"RPC: Program/version mismatch",
		"RPC: Procedure unavailable",
		"RPC: Server can't decode arguments",
		"RPC: Remote system error",
	};
	if ((s == RPC_CANT_SEND || s == RPC_CANT_RECV) && error)
		snprintf(buf, size, "%s; errno = %s", texts[s], strerror(error));
	else
		snprintf(buf, size, "%s", texts[s]);
	return buf;
}

// A nonzero word announces each entry and a zero ends the list. Entries beyond max are still read
// but dropped. A list that is cut short returns -1, since a failed read gives 0 and ends the loop
// with ok false.
int pmap_parse_dump(xdr_in *x, pmap_entry *out, int max)
{
	int n = 0;
	while (xdr_get_u32(x)) {
		pmap_entry e;
		e.prog = xdr_get_u32(x);
		e.vers = xdr_get_u32(x);
		e.prot = xdr_get_u32(x);
		e.port = xdr_get_u32(x);
		if (!x->ok)
			return -1;
		if (n < max)
			out[n++] = e;
	}
	return x->ok ? n : -1;
}

int pmap_dump(const struct sockaddr_in *server, pmap_entry *out, int max, rpc_status *st, int *error)
{
	struct sockaddr_in sin = *server;
	sin.sin_port = htons(PMAP_PORT);
	rpc_client c;
	*error = 0;
	if (!rpc_create(&c, &sin, PMAP_PROG, PMAP_VERS, true)) {
		*error = errno;
		*st = RPC_CANT_RECV;
		return -1;
	}
	unsigned char *buf = (unsigned char *)xmalloc(max_message);
	xdr_in res;
	*st = rpc_call(&c, PMAPPROC_DUMP, nullptr, 0, buf, max_message, &res);
	*error = c.error;
	int n = -1;
	if (*st == RPC_OK) {
		n = pmap_parse_dump(&res, out, max);
		if (n < 0)
			*st = RPC_CANT_DECODE;
	}
	free(buf);
	rpc_destroy(&c);
	return n;
}

// Returns 0 both when the call fails and when the program is not registered; the NFS mount then
// falls back to NFS_PORT.
unsigned pmap_getport(const struct sockaddr_in *server, uint32_t prog, uint32_t vers, uint32_t prot)
{
	struct sockaddr_in sin = *server;
	sin.sin_port = htons(PMAP_PORT);
	rpc_client c;
	if (!rpc_create(&c, &sin, PMAP_PROG, PMAP_VERS, false))
		return 0;
	c.total_ms = 10000;
	unsigned char args[16], buf[512];
	xdr_out a = {args, 0, sizeof(args), true};
	xdr_put_u32(&a, prog);
	xdr_put_u32(&a, vers);
	xdr_put_u32(&a, prot);
	xdr_put_u32(&a, 0);
	xdr_in res;
	unsigned port = 0;
	if (rpc_call(&c, PMAPPROC_GETPORT, args, a.len, buf, sizeof(buf), &res) == RPC_OK) {
		port = xdr_get_u32(&res);
		if (!res.ok || port > 65535)
			port = 0;
	}
	rpc_destroy(&c);
	return port;
}

// True means that the reply could be read, not that the mount was granted: a nonzero status also
// returns true, with no handle, and the caller has to check it.
bool mnt_parse_reply(xdr_in *x, uint32_t vers, mnt_reply *r)
{
	memset(r, 0, sizeof(*r));
	r->status = xdr_get_u32(x);
	if (!x->ok)
		return false;
	if (r->status)
		return true;
	if (vers >= 3) {
		r->handle_len = xdr_get_opaque(x, r->handle, sizeof(r->handle));
		uint32_t flavours = xdr_get_u32(x);
		// Bounds the loop below by the data present, so a huge count cannot keep it running.
		if (!x->ok || flavours > x->left / 4)
			return false;
		for (uint32_t i = 0; i < flavours; i++)
			xdr_get_u32(x);
	} else {
		xdr_get_fixed(x, r->handle, 32);
		r->handle_len = 32;
	}
	return x->ok;
}
