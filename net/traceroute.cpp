// traceroute: the path to an IPv4 host. Probes (UDP, or ICMP echo with
// -I) leave with growing TTLs from a raw socket that builds their IP
// header; the routers' time-exceeded and unreachable answers come in on a
// raw ICMP socket.
#include "libtc.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

// Walks the path one TTL at a time, sending a few probes per hop and printing who answered and how
// fast. traceroute_main fills the shared state in G, opens both raw sockets before giving up its
// privileges, and settles the destination and source addresses, which make_template needs for the
// fixed part of the packet. For each probe emit_probe patches that packet and sends it, then
// await_reply reads datagrams into G->reply until classify_reply recognises the answer to that one
// sequence number. The walk ends once the destination answers, when enough probes of a hop come
// back unreachable, or at the highest TTL.
enum {
	OPT_F = 1 << 0,
	OPT_I = 1 << 1,
	OPT_l = 1 << 2,
	OPT_n = 1 << 3,
	OPT_r = 1 << 4,
	OPT_d = 1 << 5,
	OPT_v = 1 << 6,
	OPT_x = 1 << 7,
	OPT_t = 1 << 8,
	OPT_i = 1 << 9,
	OPT_m = 1 << 10,
	OPT_p = 1 << 11,
	OPT_q = 1 << 12,
	OPT_s = 1 << 13,
	OPT_w = 1 << 14,
	OPT_z = 1 << 15,
	OPT_f = 1 << 16,
};

enum {
	IP_HDR = 20,
	PROBE_HDR = 8, // UDP or ICMP
	DATA_OFF = IP_HDR + PROBE_HDR,
	// The 10 data bytes are what emit_probe writes into every probe: one of sequence, one of TTL
	// and eight of send time. 20 + 8 + 10 gives 38, also the default length.
	MIN_PACKET = DATA_OFF + 10,
	MAX_PACKET = 32768,
	// recvfrom cuts longer answers off here. Matching needs at most 60 + 8 + 60 + 8 = 136 bytes,
	// with both IP headers at their longest.
	REPLY_MAX = 512,
	PROTO_ICMP = 1,
	PROTO_UDP = 17,
	// results of classify_reply besides the unreachable codes 0..15
	REPLY_NONE = -3,
	// The REPLY_ values are negative so that they can't collide with an unreachable code, which is
	// a byte taken from the packet.
	REPLY_TIME_EXCEEDED = -1,
	REPLY_ECHO = -2,
};

struct if_addr {
	// One byte more than IFNAMSIZ, so a name that fills the kernel's field still gets its NUL.
	char name[IFNAMSIZ + 1];
	uint32_t addr;
};

struct tr_globals {
	int rcv_sock, snd_sock;
	struct sockaddr_in to, from;
	// packlen bytes, IP header included. It is allocated zeroed and reused for every probe, so a
	// field that changes must be rewritten each time.
	unsigned char *packet;
	int packlen;
	// In host order. It is the UDP source port or the ICMP identifier of every probe, and
	// classify_reply looks for it in the answers.
	uint16_t ident;
	uint16_t port;
	// Set again by each classify_reply call that gets past the length check; nonzero only for
	// unreachable code 4.
	unsigned nextmtu;
	// The last datagram received, starting with its IP header. traceroute_main still reads the TTL
	// from it after await_reply returns.
	unsigned char reply[REPLY_MAX];
};

static tr_globals *G;

// Internet checksum over big-endian 16-bit words, starting from sum so that a pseudo-header can be
// added in. The result is in network order, ready for memcpy into the packet.
static uint16_t in_cksum_sum(const unsigned char *p, int len, uint32_t sum)
{
	for (; len > 1; p += 2, len -= 2)
		sum += p[0] << 8 | p[1];
	// An odd last byte counts as the high half of a word padded with zero.
	if (len)
		sum += p[0] << 8;
	// Carries are added back in until none is left: 0x1fffe becomes 0xffff + 1 = 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	uint16_t r = ~sum & 0xffff;
	// A result of 0 is sent as 0xffff, its equal in ones' complement, because a zero UDP checksum
	// means that none was computed.
	return htons(r ? r : 0xffff);
}

static uint16_t in_cksum(const unsigned char *p, int len)
{
	return in_cksum_sum(p, len, 0);
}

// ---------------------------------------------------------------------------
// Interfaces and the source address

static int list_interface_addrs(if_addr **list)
{
	int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	struct ifconf ifc;
	ifc.ifc_len = 32768;
	ifc.ifc_buf = (char *)xmalloc(ifc.ifc_len);
	if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
		if (errno == EINVAL)
			tc_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%d bytes)", 32768);
		tc_perror_msg_and_die("SIOCGIFCONF");
	}
	// The ioctl has replaced ifc_len with the number of bytes it filled.
	int n = ifc.ifc_len / sizeof(struct ifreq);
	if_addr *al = (if_addr *)xzalloc((n + 1) * sizeof(if_addr));
	int count = 0;
	struct ifreq *ifr = (struct ifreq *)ifc.ifc_buf;
	for (int i = 0; i < n; i++, ifr++) {
		if (ifr->ifr_addr.sa_family != AF_INET)
			continue;
		// The flags and the address share a union in ifreq, so the queries go through a copy and
		// leave the list entry intact.
		struct ifreq q;
		memset(&q, 0, sizeof(q));
		memcpy(q.ifr_name, ifr->ifr_name, IFNAMSIZ);
		if (ioctl(fd, SIOCGIFFLAGS, &q) < 0) {
			if (errno == ENXIO)
				continue;
			tc_perror_msg_and_die("SIOCGIFFLAGS: %.*s", IFNAMSIZ, q.ifr_name);
		}
		if (!(q.ifr_flags & IFF_UP))
			continue;
		safe_strncpy(al[count].name, ifr->ifr_name, IFNAMSIZ + 1);
		if (ioctl(fd, SIOCGIFADDR, &q) < 0)
			tc_perror_msg_and_die("SIOCGIFADDR: %s", al[count].name);
		al[count].addr = ((struct sockaddr_in *)&q.ifr_addr)->sin_addr.s_addr;
		count++;
	}
	free(ifc.ifc_buf);
	close(fd);
	if (!count)
		tc_error_msg_and_die("can't find any network interfaces");
	*list = al;
	return count;
}

// Never returns null: an unknown name ends the program, so callers use the result unchecked.
static const if_addr *find_interface(const if_addr *al, int n, const char *name)
{
	for (int i = 0; i < n; i++)
		if (strcmp(al[i].name, name) == 0)
			return &al[i];
	tc_error_msg_and_die("can't find interface %s", name);
}

// The interface of the most specific route to the destination.
static uint32_t pick_source_address(const if_addr *al, int n)
{
	FILE *f = xfopen("/proc/net/route", "r");
	char line[512], best_name[256] = "", name[256];
	unsigned best_mask = 0;
	bool found = false;
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, "Iface", 5) == 0)
			continue;
		unsigned dest, mask;
		// Takes the first, second and eighth columns. The kernel prints addresses as the raw
		// network-order word in hex, so dest and mask compare with s_addr without swapping.
		if (sscanf(line, "%255s %x %*s %*s %*s %*s %*s %x", name, &dest, &mask) != 3)
			tc_error_msg_and_die("junk in buffer");
		if ((G->to.sin_addr.s_addr & mask) != dest)
			continue;
		// For contiguous masks a larger value means a longer prefix in either byte order: on
		// little-endian, /24 is 0x00ffffff and /16 is 0x0000ffff. Among equal nonzero masks the
		// first row wins; among default routes, the last.
		if (!found || best_mask == 0 || mask > best_mask) {
			found = true;
			best_mask = mask;
			strcpy(best_name, name);
		}
	}
	fclose(f);
	if (!found)
		tc_error_msg_and_die("can't find interface");
	return find_interface(al, n, best_name)->addr;
}

// ---------------------------------------------------------------------------
// Probes and answers

static void make_template(int tos, bool df, bool icmp)
{
	unsigned char *p = G->packet;
	p[0] = 0x45;
	p[1] = tos;
	p[2] = G->packlen >> 8;
	p[3] = G->packlen;
	p[6] = df ? 0x40 : 0;
	p[9] = icmp ? PROTO_ICMP : PROTO_UDP;
	memcpy(p + 12, &G->from.sin_addr, 4);
	memcpy(p + 16, &G->to.sin_addr, 4);
}

static void put16(unsigned char *p, unsigned v)
{
	p[0] = v >> 8;
	p[1] = v;
}

// Turns the template into probe number seq and sends it. The number goes into the field that
// routers quote back: the UDP destination port or the ICMP sequence.
static void emit_probe(int seq, int ttl, bool icmp, bool checksums, const struct timeval *tv)
{
	unsigned char *p = G->packet, *t = p + IP_HDR;
	put16(p + 4, (uint16_t)(G->ident + seq));
	p[8] = ttl;
	// The sum covers its own field, so the previous probe's checksum must go first.
	p[10] = p[11] = 0;
	if (checksums) {
		uint16_t ck = in_cksum(p, IP_HDR);
		memcpy(p + 10, &ck, 2);
	}
	unsigned char *d = p + DATA_OFF;
	d[0] = seq;
	d[1] = ttl;
	uint32_t stamp[2] = {(uint32_t)tv->tv_sec, (uint32_t)tv->tv_usec};
	memcpy(d + 2, stamp, sizeof(stamp));
	int len = G->packlen - IP_HDR;
	// Also clears the checksum field before the sums below are taken.
	memset(t, 0, PROBE_HDR);
	if (icmp) {
		t[0] = 8;
		put16(t + 4, G->ident);
		put16(t + 6, seq);
		// Computed even with -x: ICMP, unlike UDP, has no value that means "no checksum".
		uint16_t ck = in_cksum(t, len);
		memcpy(t + 2, &ck, 2);
	} else {
		put16(t, G->ident);
		// Wraps at 16 bits, as the comparison in classify_reply does. With the default port the
		// first probe, seq 1, goes to 33435.
		put16(t + 2, (uint16_t)(G->port + seq));
		put16(t + 4, len);
		if (checksums) {
			// the pseudo-header: addresses, protocol, length
			uint32_t sum = 0;
			for (int i = 12; i < 20; i += 2)
				sum += p[i] << 8 | p[i + 1];
			sum += PROTO_UDP + len;
			uint16_t ck = in_cksum_sum(t, len, sum);
			memcpy(t + 6, &ck, 2);
		}
	}
	ssize_t r = sendto(G->snd_sock, p, G->packlen, 0, (struct sockaddr *)&G->to, sizeof(G->to));
	// A failed send is only reported; the caller still waits for an answer and then prints a star.
	if (r != G->packlen) {
		tc_info_msg("wrote %s %d chars, ret=%d", inet_ntoa(G->to.sin_addr), G->packlen, (int)r);
		fflush(stdout);
	}
}

// Ours or not, and what it says (see the REPLY_ values).
static int classify_reply(int cc, int seq, bool icmp)
{
	const unsigned char *buf = G->reply;
	// The header length is counted in 32-bit words: 5 gives 20 bytes, and options make it longer.
	int hlen = (buf[0] & 0x0f) << 2;
	if (hlen < IP_HDR || cc < hlen + 8)
		return REPLY_NONE;
	cc -= hlen;
	const unsigned char *icp = buf + hlen;
	int type = icp[0], code = icp[1];
	G->nextmtu = (type == 3 && code == 4) ? (icp[6] << 8 | icp[7]) : 0;
	// Of the time-exceeded messages only code 0, TTL ran out in transit, counts; code 1 is about
	// fragment reassembly.
	if (!((type == 11 && code == 0) || type == 3 || type == 0))
		return REPLY_NONE;
	unsigned id = icp[4] << 8 | icp[5], sq = icp[6] << 8 | icp[7];
	if (icmp && type == 0)
		return id == G->ident && sq == (unsigned)seq ? REPLY_ECHO : REPLY_NONE;
	if (type == 0)
		return REPLY_NONE;
	// the quoted original: its IP header, then its first 8 bytes
	const unsigned char *hip = icp + 8;
	// Must come before hip is read, since the quoted header may be cut short.
	if (cc < 8 + IP_HDR)
		return REPLY_NONE;
	int hlen2 = (hip[0] & 0x0f) << 2;
	if (hlen2 < IP_HDR)
		return REPLY_NONE;
	const unsigned char *up = hip + hlen2;
	if (icmp) {
		if (cc < 8 + hlen2 + 8 || hip[9] != PROTO_ICMP)
			return REPLY_NONE;
		if ((unsigned)(up[4] << 8 | up[5]) != G->ident || (unsigned)(up[6] << 8 | up[7]) != (unsigned)seq)
			return REPLY_NONE;
	} else {
		// Four quoted bytes are enough here, as only the two ports are compared; the ICMP branch
		// needs all eight.
		if (cc < 8 + hlen2 + 4 || hip[9] != PROTO_UDP)
			return REPLY_NONE;
		if ((unsigned)(up[0] << 8 | up[1]) != G->ident ||
		    (unsigned)(up[2] << 8 | up[3]) != (uint16_t)(G->port + seq))
			return REPLY_NONE;
	}
	return type == 11 ? REPLY_TIME_EXCEEDED : code;
}

// Waits for an answer to this probe until the wait is over: the result of
// classify_reply (REPLY_NONE at the end of the wait), its length in *cc.
static int await_reply(const struct timeval *sent, int waittime, int seq, bool icmp,
		       struct sockaddr_in *from, struct timeval *got)
{
	// Counted in microseconds from the sending time, so unrelated ICMP traffic can't prolong the
	// wait: each pass only gets what is left.
	long long deadline = (long long)sent->tv_sec * 1000000 + sent->tv_usec + waittime * 1000000LL;
	for (;;) {
		gettimeofday(got, nullptr);
		long long left = deadline - ((long long)got->tv_sec * 1000000 + got->tv_usec);
		if (left <= 0)
			return REPLY_NONE;
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(G->rcv_sock, &fds);
		struct timeval tv = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
		int r = select(G->rcv_sock + 1, &fds, nullptr, nullptr, &tv);
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			if (r == 0)
				return REPLY_NONE;
			tc_perror_msg_and_die("select");
		}
		socklen_t fl = sizeof(*from);
		ssize_t cc = recvfrom(G->rcv_sock, G->reply, REPLY_MAX, 0, (struct sockaddr *)from, &fl);
		// Taken again right after the read, so the round trip includes the time spent in select.
		gettimeofday(got, nullptr);
		if (cc <= 0)
			continue;
		int res = classify_reply(cc, seq, icmp);
		if (res != REPLY_NONE)
			return res;
	}
}

static void print_hop_address(const struct sockaddr_in *from, bool numeric)
{
	const char *dotted = inet_ntoa(from->sin_addr);
	if (numeric) {
		printf(" %s", dotted);
		return;
	}
	char dot[16], name[256];
	// inet_ntoa returns a static buffer that a later call may overwrite, so the text is saved
	// before the lookup.
	safe_strncpy(dot, dotted, sizeof(dot));
	struct sockaddr_in a = *from;
	// Without a name the address is printed in both places.
	if (INET_rresolve(name, sizeof(name), &a, 0x4000, 0xffffffff) < 0)
		safe_strncpy(name, dot, sizeof(name));
	printf(" %s (%s)", name, dot);
}

static int sock_or_die(int proto)
{
	int fd = socket(AF_INET, SOCK_RAW, proto);
	if (fd < 0) {
		if (errno == EPERM)
			tc_error_msg_and_die("%s", tc_msg_perm_denied_are_you_root);
		tc_perror_msg_and_die("%s", tc_msg_can_not_create_raw_socket);
	}
	return fd;
}

int traceroute_main(int argc, char **argv)
{
	// Set only when their option is given, so each may be read only behind its OPT_ bit.
	const char *tos_s, *device, *max_s, *port_s, *nq_s, *src, *wait_s, *pause_s, *first_s;
	opt_complementary = "x-x";
	// Bit n of the result stands for the n-th letter of this string, so the string, the OPT_
	// values and the order of the pointers must change together.
	uint32_t opts = getopt32(argc, argv, "FIlnrdvxt:i:m:p:q:s:w:z:f:", &tos_s, &device, &max_s,
				 &port_s, &nq_s, &src, &wait_s, &pause_s, &first_s);
	argv += optind;
	if (!argv[0] || (argv[1] && argv[2]))
		tc_show_usage();
	bool icmp = opts & OPT_I;
	int first_ttl = (opts & OPT_f) ? xatoul_range(first_s, 1, 255) : 1;
	int max_ttl = (opts & OPT_m) ? xatoul_range(max_s, 1, 255) : 30;
	int nprobes = (opts & OPT_q) ? xatoul_range(nq_s, 1, 2147483647) : 3;
	int waittime = (opts & OPT_w) ? xatoul_range(wait_s, 2, 86400) : 5;
	int pausemsecs = (opts & OPT_z) ? xatoul_range(pause_s, 0, 3600000) : 0;
	int tos = (opts & OPT_t) ? xatoul_range(tos_s, 0, 255) : 0;
	G = (tr_globals *)xzalloc(sizeof(*G));
	G->port = (opts & OPT_p) ? xatou16(port_s) : 33434;
	G->packlen = argv[1] ? (int)xatoul_range(argv[1], MIN_PACKET, MAX_PACKET) : (int)MIN_PACKET;
	bool checksums = !(opts & OPT_x);
	if (!checksums)
		tc_error_msg("warning: ip checksums disabled");
	// Tests the real user id, since a set-user-id program has an effective id of root for
	// everyone.
	if ((opts & OPT_s) && getuid() != 0)
		tc_error_msg_and_die("-s %s: permission denied", src);
	if (first_ttl > max_ttl)
		tc_error_msg_and_die("first ttl (%d) may not be greater than max ttl (%d)", first_ttl, max_ttl);

	const char *host = argv[0];
	G->to.sin_family = AF_INET;
	if (!inet_aton(host, &G->to.sin_addr)) {
		struct hostent *hp = xgethostbyname(host);
		if (hp->h_addrtype != AF_INET || hp->h_length != 4)
			tc_perror_msg_and_die("bad host %s", host);
		if (hp->h_addr_list[1])
			tc_error_msg("warning: %s has multiple addresses; using %s", host,
				     inet_ntoa(*(struct in_addr *)hp->h_addr_list[0]));
		memcpy(&G->to.sin_addr, hp->h_addr_list[0], 4);
	}

	tc_sanitize_stdio();
	G->rcv_sock = sock_or_die(IPPROTO_ICMP);
	G->snd_sock = sock_or_die(IPPROTO_RAW);
	if (setsockopt(G->snd_sock, SOL_SOCKET, SO_SNDBUF, &G->packlen, sizeof(G->packlen)) < 0)
		tc_perror_msg_and_die("SO_SNDBUF");
	if (setsockopt(G->snd_sock, IPPROTO_IP, IP_HDRINCL, &const_int_1, sizeof(const_int_1)) < 0 &&
	    errno != ENOPROTOOPT)
		tc_perror_msg_and_die("IP_HDRINCL");
	if (opts & OPT_r) {
		setsockopt(G->snd_sock, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(const_int_1));
		setsockopt(G->rcv_sock, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(const_int_1));
	}
	// Set-user-id root is needed for the two sockets only.
	xsetgid(getgid());
	// The group goes first, because a process that has given up root may no longer change it.
	xsetuid(getuid());

	// The high bit keeps the UDP source port at 32768 or above: pid 1234 gives 0x84d2, or 34002.
	G->ident = (getpid() & 0xffff) | 0x8000;
	G->packet = (unsigned char *)xzalloc(G->packlen);

	if_addr *al;
	// Runs with -s too, so a machine without an IPv4 interface that is up stops here in any case.
	int nif = list_interface_addrs(&al);
	const if_addr *dev = (opts & OPT_i) ? find_interface(al, nif, device) : nullptr;
	G->from.sin_family = AF_INET;
	if (opts & OPT_s) {
		if (!inet_aton(src, &G->from.sin_addr)) {
			struct hostent *hp = xgethostbyname(src);
			if (hp->h_addrtype != AF_INET || hp->h_length != 4)
				tc_perror_msg_and_die("bad host %s", src);
			if (hp->h_addr_list[1])
				tc_error_msg("warning: %s has multiple addresses; using %s", src,
					     inet_ntoa(*(struct in_addr *)hp->h_addr_list[0]));
			memcpy(&G->from.sin_addr, hp->h_addr_list[0], 4);
		}
		// With both -s and -i, the interface only serves to check the address.
		if (dev && dev->addr != G->from.sin_addr.s_addr)
			tc_error_msg_and_die("%s is not on interface %s", src, device);
	} else if (dev) {
		G->from.sin_addr.s_addr = dev->addr;
	} else {
		G->from.sin_addr.s_addr = pick_source_address(al, nif);
	}
	make_template(tos, opts & OPT_F, icmp);

	char to_dot[16];
	safe_strncpy(to_dot, inet_ntoa(G->to.sin_addr), sizeof(to_dot));
	printf("traceroute to %s (%s)", host, to_dot);
	if (opts & OPT_s)
		printf(" from %s", src);
	printf(", %d hops max, %d byte packets\n", max_ttl, G->packlen);
	fflush(stdout);

	// Never restarts between hops, so a late answer to an earlier probe doesn't match the current
	// one. With three probes from TTL 1, hop 3 sends 7, 8 and 9.
	int seq = 0;
	for (int ttl = first_ttl; ttl <= max_ttl; ttl++) {
		printf("%2d ", ttl);
		uint32_t lastaddr = 0;
		bool have_last = false;
		int got_there = 0, unreachable = 0;
		for (int probe = 0; probe < nprobes; probe++) {
			if (probe && pausemsecs) {
				struct timespec ts = {(time_t)(pausemsecs / 1000), (long)(pausemsecs % 1000) * 1000000};
				// An interrupted sleep leaves the remaining time in ts, and the loop sleeps only
				// that.
				while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
				}
			}
			struct timeval sent, got;
			gettimeofday(&sent, nullptr);
			emit_probe(++seq, ttl, icmp, checksums, &sent);
			struct sockaddr_in from;
			int res = await_reply(&sent, waittime, seq, icmp, &from, &got);
			if (res == REPLY_NONE) {
				printf(" *");
				fflush(stdout);
				continue;
			}
			// The address is printed again only when a different host answers within the same hop.
			if (!have_last || from.sin_addr.s_addr != lastaddr) {
				print_hop_address(&from, opts & OPT_n);
				lastaddr = from.sin_addr.s_addr;
				have_last = true;
			}
			// The microsecond part may be negative: from 10.900000 to 11.025000 it is 1000 - 875 =
			// 125 ms.
			double ms = (got.tv_sec - sent.tv_sec) * 1000.0 + (got.tv_usec - sent.tv_usec) / 1000.0;
			printf("  %.3f ms", ms);
			int reply_ttl = G->reply[8];
			if (opts & OPT_l)
				printf(" (%d)", reply_ttl);
			switch (res) {
			case REPLY_TIME_EXCEEDED:
				break;
			// An echo reply or a closed port means that the probe reached the destination.
			case REPLY_ECHO:
			case 3: // port unreachable
				if (reply_ttl <= 1)
					printf(" !");
				got_there++;
				break;
			case 2:
				printf(" !P");
				got_there++;
				break;
			case 0: printf(" !N"); unreachable++; break;
			case 1: printf(" !H"); unreachable++; break;
			case 4: printf(" !F-%d", G->nextmtu); unreachable++; break;
			case 5: printf(" !S"); unreachable++; break;
			case 6: case 7: printf(" !U"); unreachable++; break;
			case 8: printf(" !I"); unreachable++; break;
			case 9: case 13: printf(" !A"); unreachable++; break;
			case 10: case 15: printf(" !C"); unreachable++; break;
			case 11: case 12: printf(" !T"); unreachable++; break;
			case 14: printf(" !V"); unreachable++; break;
			default: printf(" !<%d>", res); unreachable++; break;
			}
			fflush(stdout);
		}
		putchar('\n');
		fflush(stdout);
		// With three probes two unreachable answers are enough, so one may be lost. The separate
		// test for nonzero matters with -q 1, where nprobes - 1 is 0 and a lost probe would
		// otherwise end the walk.
		if (got_there || (unreachable && unreachable >= nprobes - 1))
			break;
	}
	return 0;
}
