// Host and port texts to socket addresses and back, the raw ICMP socket and
// the socket options the networking applets share. IPv4 only.
#include "libtc.h"
#include <arpa/inet.h>
#include <netdb.h>

// Allocates room for a whole net_address even when the resolver's address
// is shorter, so that address.sin can always be read.
static net_address *new_net_address(const struct sockaddr *sa, socklen_t len)
{
	// The larger of two sizes is taken: the header plus len, or the whole struct.
	size_t size = offsetof(net_address, address) + len;
	if (size < sizeof(net_address))
		size = sizeof(net_address);
	net_address *r = (net_address *)xzalloc(size);
	r->length = len;
	memcpy(&r->address, sa, len);
	return r;
}

static net_address *text_to_net_address(const char *text, int port, bool die_on_error,
					bool numeric_only)
{
	char host_buf[256];
	const char *host = text;
	if (const char *colon = strrchr(text, ':')) {
		port = xatou16(colon + 1);
		size_t n = colon - text;
		if (n >= sizeof(host_buf))
			n = sizeof(host_buf) - 1;
		memcpy(host_buf, text, n);
		host_buf[n] = '\0';
		host = host_buf;
	}

	struct addrinfo hint;
	memset(&hint, 0, sizeof(hint));
	hint.ai_family = AF_INET;
	// One socket type keeps the resolver from listing each address once per type; the first result
	// is the one used.
	hint.ai_socktype = SOCK_STREAM;
	hint.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
	struct addrinfo *result = nullptr;
	int rc = getaddrinfo(host, nullptr, &hint, &result);
	if (rc || !result) {
		if (result)
			freeaddrinfo(result);
		tc_error_msg("bad address '%s'", text);
		if (die_on_error)
			xfunc_die();
		return nullptr;
	}
	net_address *r = new_net_address(result->ai_addr, result->ai_addrlen);
	// No service was given to getaddrinfo, so the port is filled in here. set_nport stores it as
	// it comes, hence the htons.
	set_nport(r, htons(port));
	freeaddrinfo(result);
	return r;
}

net_address *xhost2sockaddr(const char *host, int port)
{
	return text_to_net_address(host, port, true, false);
}

// Accepts numeric addresses only: a host name is refused without a resolver query.
net_address *xdotted2sockaddr(const char *host, int port)
{
	return text_to_net_address(host, port, true, true);
}

void set_nport(net_address *lsa, unsigned port)
{
	if (lsa->address.sa.sa_family == AF_INET)
		lsa->address.sin.sin_port = port;
}

// The port stays in network byte order; -1, which no port can equal, stands for any other family.
int get_nport(const struct sockaddr *sa)
{
	if (sa->sa_family == AF_INET)
		return ((const struct sockaddr_in *)sa)->sin_port;
	return -1;
}

// Returns network byte order, so default_port must be in that order already. It is the answer for
// a null port and for a name the services database lacks.
uint16_t tc_lookup_port(const char *port, const char *protocol, unsigned default_port)
{
	unsigned port_nr = default_port;
	if (port) {
		int saved_errno = errno;
		unsigned long n = tc_strtoul(port, nullptr, 10);
		// tc_strtoul sets errno to 0 on success, so it needs no clearing first. "80" passes and
		// becomes htons(80); "http" gives ERANGE and is looked up as a service.
		if (errno || n > 65535) {
			if (struct servent *se = getservbyname(port, protocol))
				port_nr = se->s_port;
		} else {
			port_nr = htons(n);
		}
		errno = saved_errno;
	}
	return (uint16_t)port_nr;
}

// The result is a heap copy for the caller to free, or null when the address cannot be converted.
char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa, socklen_t salen)
{
	char host[128];
	char serv[16];
	if (getnameinfo(sa, salen, host, sizeof(host), serv, sizeof(serv),
			NI_NUMERICHOST | NI_NUMERICSERV))
		return nullptr;
	return xstrdup(host);
}

// Returns 0 for a host, 1 for a network or the default, and -1 for an unknown name. A non-zero
// hostfirst tries host names before network names.
int INET_resolve(const char *name, struct sockaddr_in *s_in, int hostfirst)
{
	s_in->sin_family = AF_INET;
	s_in->sin_port = 0;

	if (strcmp(name, tc_str_default) == 0) {
		s_in->sin_addr.s_addr = INADDR_ANY;
		return 1;
	}
	if (inet_aton(name, &s_in->sin_addr))
		return 0;
	struct hostent *hp;
	if (hostfirst && (hp = gethostbyname(name)) && hp->h_addr_list[0]) {
		memcpy(&s_in->sin_addr, hp->h_addr_list[0], sizeof(s_in->sin_addr));
		return 0;
	}
	if (struct netent *np = getnetbyname(name)) {
		// n_net is in host byte order and needs converting, while the h_addr_list bytes are
		// already in network order.
		s_in->sin_addr.s_addr = htonl(np->n_net);
		return 1;
	}
	// The host lookup above has already failed; do not ask the resolver twice.
	if (hostfirst)
		return -1;
	if ((hp = gethostbyname(name)) && hp->h_addr_list[0]) {
		memcpy(&s_in->sin_addr, hp->h_addr_list[0], sizeof(s_in->sin_addr));
		return 0;
	}
	return -1;
}

// Every answer of INET_rresolve is kept for the life of the process:
// listings show the same addresses many times.
struct addr_cache_entry {
	struct sockaddr_in addr;
	char *name;
	// Part of the lookup key: the same address may be cached once as a host (1) and once as a
	// network (0).
	int host;
	addr_cache_entry *next;
};

static addr_cache_entry *addr_cache;

// Any of the low 12 bits of numeric asks for dotted text and skips the cache. For the zero address
// without them, 0x8000 chooses tc_str_default over "*". A family other than AF_INET gives -1 with
// EAFNOSUPPORT.
int INET_rresolve(char *name, size_t len, struct sockaddr_in *s_in, int numeric, uint32_t netmask)
{
	if (s_in->sin_family != AF_INET) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	uint32_t ad = s_in->sin_addr.s_addr;
	if (ad == INADDR_ANY && !(numeric & 0x0fff)) {
		safe_strncpy(name, (numeric & 0x8000) ? tc_str_default : "*", len);
		return 0;
	}
	if (numeric & 0x0fff) {
		safe_strncpy(name, inet_ntoa(s_in->sin_addr), len);
		return 0;
	}

	int host = ((ad & ~netmask) != 0 || (numeric & 0x4000)) ? 1 : 0;
	for (addr_cache_entry *e = addr_cache; e; e = e->next) {
		if (e->addr.sin_addr.s_addr == ad && e->host == host) {
			safe_strncpy(name, e->name, len);
			return 0;
		}
	}

	const char *found = nullptr;
	if (host) {
		if (struct hostent *hp = gethostbyaddr(&s_in->sin_addr, 4, AF_INET))
			found = hp->h_name;
	} else {
		// getnetbyaddr wants the number in host byte order, unlike gethostbyaddr above.
		if (struct netent *np = getnetbyaddr(ntohl(ad), AF_INET))
			found = np->n_name;
	}
	// An address without a name is written dotted and cached like the rest, so a failed lookup is
	// not repeated either.
	safe_strncpy(name, found ? found : inet_ntoa(s_in->sin_addr), len);

	addr_cache_entry *e = (addr_cache_entry *)xzalloc(sizeof(*e));
	memcpy(&e->addr, s_in, sizeof(e->addr));
	e->host = host;
	e->name = xstrdup(name);
	e->next = addr_cache;
	addr_cache = e;
	return 0;
}

int create_icmp_socket()
{
	struct protoent *proto = getprotobyname("icmp");
	// Protocol number 1 is ICMP, used when the protocols database has no entry.
	int fd = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
	if (fd < 0) {
		if (errno == EPERM)
			tc_error_msg_and_die("%s", tc_msg_perm_denied_are_you_root);
		tc_perror_msg_and_die("%s", tc_msg_can_not_create_raw_socket);
	}
	// A set-user-id caller needs its privileges only for the raw socket.
	xsetuid(getuid());
	return fd;
}

int setsockopt_reuseaddr(int fd)
{
	return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &const_int_1, sizeof(const_int_1));
}

int setsockopt_broadcast(int fd)
{
	return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &const_int_1, sizeof(const_int_1));
}

// The result is the C library's own storage: do not free it, and copy what must outlive the next
// lookup.
struct hostent *xgethostbyname(const char *name)
{
	struct hostent *hp = gethostbyname(name);
	if (!hp)
		tc_herror_msg_and_die("%s", name);
	return hp;
}

void xconnect(int s, const struct sockaddr *addr, socklen_t addrlen)
{
	if (connect(s, addr, addrlen) < 0) {
		if (addr->sa_family == AF_INET)
			tc_perror_msg_and_die("%s (%s)", "cannot connect to remote host",
					      inet_ntoa(((const struct sockaddr_in *)addr)->sin_addr));
		tc_perror_msg_and_die("cannot connect to remote host");
	}
}

// Returns the descriptor and hands a new IPv4 address to the caller through lsap, with only its
// length and family filled in.
int xsocket_type(net_address **lsap, int sock_type)
{
	int fd = xsocket(AF_INET, sock_type, 0);
	net_address *lsa = (net_address *)xzalloc(sizeof(net_address));
	lsa->length = sizeof(struct sockaddr_in);
	lsa->address.sin.sin_family = AF_INET;
	*lsap = lsa;
	return fd;
}
