// ping: ICMP echo requests to one IPv4 host at a fixed interval, one line
// per reply, duplicates marked, and the statistics at the end. The interval
// timer sends; the main flow receives.
#include "libtc.h"
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

// The program runs as two flows that share the global G. send_ping is called once directly and
// afterwards as the SIGALRM handler; it builds a request, sends it and rearms the timer. Meanwhile
// the loop in ping_main waits for packets and hands them to unpack_reply, which keeps the
// counters, the times and the duplicate bits. A signal ends the loop through G->finish, while
// enough replies or the deadline break out of it directly; print_stats_and_exit then derives the
// summary and the exit status. Target, id, socket and packet buffer must be ready before the first
// send_ping.
enum {
	OPT_q = 1 << 0,
	OPT_v = 1 << 1,
	OPT_c = 1 << 2,
	OPT_s = 1 << 3,
	OPT_i = 1 << 4,
	OPT_Q = 1 << 5,
	OPT_I = 1 << 6,
	OPT_4 = 1 << 7,
	OPT_w = 1 << 8,
};

enum {
	ICMP_HEADER = 8,
	ICMP_STAMPED = ICMP_HEADER + 8, // header and the send time
	ICMP_ECHOREPLY_TYPE = 0,
	ICMP_ECHO_TYPE = 8,
	DUP_TABLE_BITS = 1024,
	MIN_USER_INTERVAL_MS = 2,
	// The largest 32-bit value starts tmin, so the first timed reply becomes the minimum; finding
	// it unchanged at the end means that no time was measured.
	NO_REPLY_YET = 0xffffffffu,
};

struct ping_globals {
	int sock;
	unsigned tmin, tmax, tsum; // round trips in 0.1 ms
	struct sockaddr_in target;
	int datalen;
	volatile unsigned long ntransmitted;
	// nreceived leaves duplicates out, so the -c count and the loss figure rest on distinct
	// replies.
	unsigned long nreceived, nrepeats, pingcount;
	unsigned long ntimed; // replies that carried a send time
	unsigned long deadline_s; // -w: 0 for none
	uint16_t myid;
	volatile sig_atomic_t finish; // the statistics are due
	const char *hostname;
	const char *dotted;
	unsigned char *packet;
	// One bit per sequence number modulo 1024, set by a reply and cleared when the number is sent
	// again.
	unsigned char rcvd_tbl[DUP_TABLE_BITS / 8];
};

static ping_globals *G;

static const char *icmp_type_name(int type)
{
	static const char *const names[] = {
		"Echo Reply", nullptr, nullptr, "Destination Unreachable", "Source Quench",
		"Redirect (change route)", nullptr, nullptr, "Echo Request", nullptr, nullptr,
		"Time Exceeded", "Parameter Problem", "Timestamp Request", "Timestamp Reply",
		"Information Request", "Information Reply", "Address Mask Request", "Address Mask Reply",
	};
	if (type >= 0 && type < (int)(sizeof(names) / sizeof(names[0])) && names[type])
		return names[type];
	return "unknown ICMP type";
}

// Adds the data as 16-bit words, high byte first, folds the carries back in and returns the
// complement in network order, ready to copy into the header. The checksum field must be zero
// meanwhile, which send_ping ensures by clearing the header first.
static uint16_t in_cksum(const unsigned char *p, int len)
{
	uint32_t sum = 0;
	for (; len > 1; p += 2, len -= 2)
		sum += p[0] << 8 | p[1];
	if (len)
		sum += p[0] << 8;
	// A sum of 0x1fffe folds to 0xfffe + 1 = 0xffff; folding can carry once more, hence the loop.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return htons(~sum & 0xffff);
}

static void arm_timer(unsigned interval_ms)
{
	struct itimerval it;
	it.it_interval.tv_sec = interval_ms / 1000;
	it.it_interval.tv_usec = interval_ms % 1000 * 1000;
	// The timer repeats, so if a finish signal lands just before the main flow blocks in its
	// receive, the next tick still wakes it.
	it.it_value = it.it_interval;
	setitimer(ITIMER_REAL, &it, nullptr);
}

static unsigned interval_ms = 1000;

static void on_finish_signal(int)
{
	signal(SIGINT, SIG_IGN);
	G->finish = 1;
}

static void set_handler(int sig, void (*handler)(int))
{
	// no SA_RESTART: the receive returns so that the main flow sees a
	// finish at once
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigaction(sig, &sa, nullptr);
}

static void send_ping(int)
{
	// The handler can interrupt the main flow between a failed recvfrom and its test of errno, so
	// errno is put back at the end.
	int saved_errno = errno;
	unsigned char *p = G->packet;
	int size = G->datalen + ICMP_HEADER;
	uint16_t seq = (uint16_t)G->ntransmitted;
	memset(p, 0, ICMP_HEADER);
	p[0] = ICMP_ECHO_TYPE;
	memcpy(p + 4, &G->myid, 2);
	uint16_t nseq = htons(seq);
	memcpy(p + 6, &nseq, 2);
	if (G->datalen >= 8) {
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		uint32_t stamp[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
		memcpy(p + ICMP_HEADER, stamp, sizeof(stamp));
	}
	uint16_t ck = in_cksum(p, size);
	memcpy(p + 2, &ck, 2);

	// Without this, the reply to request 1024 would find the bit left by request 0 and be marked a
	// duplicate.
	G->rcvd_tbl[seq % DUP_TABLE_BITS / 8] &= ~(1 << (seq % 8));
	G->ntransmitted = G->ntransmitted + 1;
	ssize_t sent = xsendto(G->sock, p, size, (struct sockaddr *)&G->target, sizeof(G->target));
	if (sent != size)
		tc_error_msg_and_die("%s", tc_msg_write_error);

	// after the last counted request the statistics come one interval
	// later; with a deadline the requests go on until it ends or enough
	// replies came
	if (G->pingcount && G->ntransmitted >= G->pingcount && !G->deadline_s)
		set_handler(SIGALRM, on_finish_signal);
	else
		set_handler(SIGALRM, send_ping);
	arm_timer(interval_ms);
	errno = saved_errno;
}

TC_NORETURN static void print_stats_and_exit()
{
	signal(SIGINT, SIG_IGN);
	unsigned long sent = G->ntransmitted;
	printf("\n--- %s ping statistics ---\n", G->hostname);
	printf("%lu packets transmitted, ", sent);
	printf("%lu packets received, ", G->nreceived);
	if (G->nrepeats)
		printf("%lu duplicates, ", G->nrepeats);
	// Integer division rounds down: 3 sent and 2 received give 100 / 3 = 33%. Nothing sent gives 0
	// instead of a division by zero.
	printf("%lu%% packet loss\n", sent ? (sent - G->nreceived) * 100 / sent : 0);
	if (G->tmin != NO_REPLY_YET) {
		// over the replies that carried a time, duplicates among them
		unsigned long avg = G->tsum / G->ntimed;
		printf("round-trip min/avg/max = %u.%u/%lu.%lu/%u.%u ms\n", G->tmin / 10, G->tmin % 10,
		       avg / 10, avg % 10, G->tmax / 10, G->tmax % 10);
	}
	// with a deadline and a count, fewer replies than counted fail too
	bool short_of_count = G->deadline_s && G->nreceived < G->pingcount;
	fflush_stdout_and_exit(G->nreceived && !short_of_count ? 0 : 1);
}

static void unpack_reply(const unsigned char *buf, int len, const struct sockaddr_in *from)
{
	// The ICMP message starts after the header length the packet gives;
	// it needs its 8-byte header, and 8 bytes more for the send time.
	if (len < 20)
		return;
	// The low four bits count 32-bit words: 5 means 20 bytes, 15 the maximum of 60.
	int hlen = (buf[0] & 0x0f) * 4;
	if (hlen < 20 || len < hlen + (int)ICMP_HEADER)
		return;
	const unsigned char *icmp = buf + hlen;
	int icmplen = len - hlen;
	if (memcmp(icmp + 4, &G->myid, 2) != 0)
		return;
	int type = icmp[0];
	if (type != ICMP_ECHOREPLY_TYPE) {
		// An echo request with our id is our own packet, seen when the target is this host, and
		// gets no warning.
		if (type != ICMP_ECHO_TYPE)
			tc_error_msg("warning: got ICMP %d (%s)", type, icmp_type_name(type));
		return;
	}
	uint16_t seq = icmp[6] << 8 | icmp[7];
	bool stamped = icmplen >= (int)ICMP_STAMPED;
	unsigned triptime = 0;
	G->nreceived++;
	if (stamped) {
		uint32_t stamp[2];
		memcpy(stamp, icmp + ICMP_HEADER, sizeof(stamp));
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		// The microseconds may need a borrow: sent at 10 s 999900 us and received at 11 s 400 us
		// gives -999500, so the second is taken back and 500 us remain, a triptime of 5, printed
		// as 0.5 ms.
		int32_t usec = (int32_t)((uint32_t)tv.tv_usec - stamp[1]);
		uint32_t sec = (uint32_t)tv.tv_sec - stamp[0];
		if (usec < 0) {
			sec--;
			usec += 1000000;
		}
		triptime = sec * 10000 + usec / 100;
		G->ntimed++;
		G->tsum += triptime;
		if (triptime < G->tmin)
			G->tmin = triptime;
		if (triptime > G->tmax)
			G->tmax = triptime;
	}
	unsigned char bit = 1 << (seq % 8);
	// Number 1027 is 3 modulo 1024, so it uses byte 0, bit 3.
	unsigned char *slot = &G->rcvd_tbl[seq % DUP_TABLE_BITS / 8];
	const char *dupmsg = "";
	if (*slot & bit) {
		G->nrepeats++;
		G->nreceived--;
		dupmsg = " (DUP!)";
	} else {
		*slot |= bit;
	}
	if (option_mask32 & OPT_q)
		return;
	char *addr = xmalloc_sockaddr2dotted_noport((const struct sockaddr *)from, sizeof(*from));
	printf("%d bytes from %s: seq=%u ttl=%d", icmplen, addr ? addr : "?", seq, buf[8]);
	free(addr);
	if (stamped)
		printf(" time=%u.%u ms", triptime / 10, triptime % 10);
	puts(dupmsg);
	fflush(stdout);
}

int ping_main(int argc, char **argv)
{
	const char *opt_c, *opt_s, *opt_i, *opt_Q, *opt_I;
	opt_complementary = "=1:q--v:v--q";
	const char *opt_w;
	// The OPT_ bits follow the order of the letters in this string, so a new option must be added
	// to both in the same place.
	uint32_t opts = getopt32(argc, argv, "qvc:s:i:Q:I:4w:", &opt_c, &opt_s, &opt_i, &opt_Q, &opt_I, &opt_w);
	G = (ping_globals *)xzalloc(sizeof(*G));
	G->sock = -1;
	G->tmin = NO_REPLY_YET;
	G->datalen = 56;
	if (opts & OPT_c)
		G->pingcount = xatoul(opt_c);
	// The upper limit keeps the remaining milliseconds within an int, as the poll below takes
	// them.
	if (opts & OPT_w)
		G->deadline_s = xatoul_range(opt_w, 0, INT_MAX / 1000);
	if (opts & OPT_s)
		G->datalen = xatou16(opt_s);
	if (opts & OPT_i) {
		int ms = atoi(opt_i);
		interval_ms = ms > 0 ? ms : 1000;
	}
	// A set-user-id ping keeps root only for its socket: no flood for
	// anyone else.
	if (getuid() != 0 && interval_ms < MIN_USER_INTERVAL_MS) {
		xfunc_error_retval = 2;
		tc_error_msg_and_die("cannot flood; minimal interval allowed for user is %dms",
				     MIN_USER_INTERVAL_MS);
	}
	int tos = (opts & OPT_Q) ? xatoi_u(opt_Q) : 0;
	net_address *source = (opts & OPT_I) ? xdotted2sockaddr(opt_I, 0) : nullptr;

	G->hostname = argv[optind];
	net_address *lsa = xhost2sockaddr(G->hostname, 0);
	if (source && source->address.sa.sa_family != lsa->address.sa.sa_family)
		source = nullptr;
	memcpy(&G->target, &lsa->address.sin, sizeof(G->target));
	G->dotted = xmalloc_sockaddr2dotted_noport(&lsa->address.sa, lsa->length);
	G->myid = (uint16_t)getpid();

	printf("PING %s (%s)", G->hostname, G->dotted);
	if (source) {
		char *from = xmalloc_sockaddr2dotted_noport(&source->address.sa, source->length);
		printf(" from %s", from);
	}
	printf(": %d data bytes\n", G->datalen);

	G->sock = create_icmp_socket();
	if (source)
		xbind(G->sock, &source->address.sa, source->length);
	setsockopt_broadcast(G->sock);
	int rcvbuf = 49152;
	setsockopt(G->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	if (tos > 0 && setsockopt(G->sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
		tc_perror_msg_and_die("set tos\n");

	G->packet = (unsigned char *)xzalloc(G->datalen + ICMP_HEADER);
	// Room for the longest IP header, 60 bytes, the 8-byte ICMP header and the data, with 68 bytes
	// to spare.
	int bufsize = G->datalen + 136;
	unsigned char *buf = (unsigned char *)xmalloc(bufsize);
	set_handler(SIGINT, on_finish_signal);
	fflush(stdout);
	struct timespec start;
	// A monotonic clock keeps the deadline right when the system time is changed.
	clock_gettime(CLOCK_MONOTONIC, &start);
	send_ping(0);

	while (!G->finish) {
		if (G->deadline_s) {
			struct timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			long long left = (long long)G->deadline_s * 1000 - (now.tv_sec - start.tv_sec) * 1000LL -
					 (now.tv_nsec - start.tv_nsec) / 1000000;
			if (left <= 0)
				break;
			struct pollfd p = {G->sock, POLLIN, 0};
			if (poll(&p, 1, (int)left) <= 0)
				continue; // the deadline, or the timer's signal
		}
		struct sockaddr_in from;
		socklen_t fromlen = sizeof(from);
		ssize_t len = recvfrom(G->sock, buf, bufsize, 0, (struct sockaddr *)&from, &fromlen);
		if (len < 0) {
			// EINTR is the normal result of a timer tick or an interrupt; going round again tests
			// finish.
			if (errno != EINTR)
				tc_perror_msg("recvfrom");
			continue;
		}
		unpack_reply(buf, len, &from);
		if (G->pingcount && G->nreceived >= G->pingcount)
			break;
	}
	print_stats_and_exit();
}
