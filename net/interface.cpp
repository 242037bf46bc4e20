// The interface library of ifconfig: the list of interfaces from
// /proc/net/dev and the kernel's address list, the per-interface queries
// and the listing block; and the address-family and hardware-type tables
// that arp uses too.
#include "libtc.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

// Gathers what ifconfig shows about network interfaces and prints it, and holds the address and
// hardware tables that arp also looks up. A listing runs in three steps: names and counters go
// into one sorted list shared by the whole program, ioctls then fill in each entry's flags,
// addresses and settings, and the finished entry is printed. The order matters, since printing
// relies on the values and fallbacks that the query step leaves behind. The text converters return
// static buffers, so a result must be used before the same converter runs again. This flag, when
// nonzero, makes the full listing include interfaces that are down.
int interface_opt_a;

// ---------------------------------------------------------------------------
// Address families and hardware types

static const char *unspec_print(const unsigned char *addr)
{
	// Each byte takes three characters, "XX-", so 16 bytes fill 48 and the terminator is the 49th.
	static char buf[16 * 3 + 1];
	char *p = buf;
	for (int i = 0; i < 16; i++)
		p += sprintf(p, "%02X-", addr[i]);
	// Replaces the dash after the last byte, so the text ends in a digit.
	p[-1] = '\0';
	return buf;
}

static const char *unspec_sprint(const struct sockaddr *sa, int numeric)
{
	if (sa->sa_family == 0xFFFF || sa->sa_family == 0)
		return "[NONE SET]";
	return unspec_print((const unsigned char *)sa->sa_data);
}

const char *inet_sprint(const struct sockaddr *sa, int numeric)
{
	// Overwritten by every call, which is why print_iface gives each address a printf of its own:
	// two calls in one argument list would show the same text twice.
	static char buf[128];
	if (sa->sa_family == 0xFFFF || sa->sa_family == 0)
		return "[NONE SET]";
	// A failed lookup gives a null pointer rather than text; arp's listing tests for it and keeps
	// "?" as the name.
	if (INET_rresolve(buf, sizeof(buf), (struct sockaddr_in *)sa, numeric, 0xffffff00) != 0)
		return nullptr;
	return buf;
}

int inet_input(const char *text, struct sockaddr *sa)
{
	return INET_resolve(text, (struct sockaddr_in *)sa, 0);
}

// Rows are found by name or by family number. "unspec" has no input function, so a caller must
// rule that row out before parsing; arp does so by refusing any family but AF_INET.
static constexpr aftype_entry aftypes[] = {
	{"inet", "DARPA Internet", AF_INET, 4, nullptr, inet_sprint, inet_input},
	{"unspec", "UNSPEC", AF_UNSPEC, 0, unspec_print, unspec_sprint, nullptr},
};

const char *print_ether_addr(const unsigned char *a)
{
	// Six pairs of digits, five colons and the terminator make 18 bytes.
	static char buf[18];
	snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
	return buf;
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// Setting this bit turns 'A'-'F' into 'a'-'f', so one range test covers both cases.
	c |= 0x20;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Reads bytes of one or two hex digits; the colon between bytes is optional after two digits and
// needed after one. "8:0:1b" gives 8, 0 and 1 * 16 + 11 = 27. A character that is no hex digit
// where one is expected fails with EINVAL.
int parse_ether_addr(const char *text, struct sockaddr *sa)
{
	sa->sa_family = ARPHRD_ETHER;
	unsigned char *out = (unsigned char *)sa->sa_data;
	for (int i = 0; *text && i < 6; i++) {
		int hi = hex_digit(text[0]);
		if (hi < 0) {
			errno = EINVAL;
			return -1;
		}
		int val = hi;
		text++;
		if (*text && *text != ':') {
			int lo = hex_digit(*text);
			if (lo < 0) {
				errno = EINVAL;
				return -1;
			}
			val = hi * 16 + lo;
			text++;
		}
		out[i] = val;
		if (*text == ':')
			text++;
	}
	return 0;
}

// A length of 0 marks hardware that arp_main refuses as having no ARP support. The "unspec" row
// has type -1, the value fetch_iface_info stores when the hardware query fails, and print_iface
// also falls back on it for types not listed, so that row must stay.
static constexpr hwtype_entry hwtypes[] = {
	{"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, 0},
	{"ether", "Ethernet", ARPHRD_ETHER, 6, print_ether_addr, parse_ether_addr, 0},
	{"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, 0},
	{"unspec", "UNSPEC", -1, 0, unspec_print, nullptr, 0},
};

const aftype_entry *get_aftype(const char *name)
{
	for (const aftype_entry &a : aftypes)
		if (strcmp(a.name, name) == 0)
			return &a;
	return nullptr;
}

const aftype_entry *find_aftype_by_family(int af)
{
	for (const aftype_entry &a : aftypes)
		if (a.af == af)
			return &a;
	return nullptr;
}

const hwtype_entry *get_hwtype(const char *name)
{
	for (const hwtype_entry &h : hwtypes)
		if (strcmp(h.name, name) == 0)
			return &h;
	return nullptr;
}

const hwtype_entry *get_hwntype(int type)
{
	for (const hwtype_entry &h : hwtypes)
		if (h.type == type)
			return &h;
	return nullptr;
}

int inet_shorthand(const char *text)
{
	// what inet_aton takes as a number, but not in four parts: "1.2.3"
	// would be 1.2.0.3 and "10" 0.0.0.10
	struct in_addr a;
	if (!inet_aton(text, &a))
		return 0;
	int dots = 0;
	for (const char *p = text; *p; p++)
		dots += *p == '.';
	return dots != 3;
}

// ---------------------------------------------------------------------------
// The interface list

namespace {

// The widths match the sscanf conversions in get_dev_fields, %llu for packets and bytes and %u for
// the rest; changing a type means changing the formats too.
struct iface_stats {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast;
	unsigned rx_compressed, tx_compressed, collisions;
	unsigned rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned rx_fifo_errors, rx_missed_errors;
	unsigned tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned tx_heartbeat_errors, tx_window_errors;
};

// Filled in two stages: add_iface and get_dev_fields supply the name and counters,
// fetch_iface_info the rest. statistics_valid stays 0 for an interface known only by name, and
// print_iface then leaves out the counter lines.
struct iface_entry {
	iface_entry *next, *prev;
	char name[TC_IFNAMSIZ];
	short type;
	unsigned short flags;
	int metric;
	int mtu;
	int tx_queue_len;
	struct ifmap map;
	struct sockaddr addr, dstaddr, broadaddr, netmask;
	int has_ip;
	unsigned char hwaddr[32];
	int statistics_valid;
	iface_stats stats;
};

struct iface_list_head {
	iface_entry *first, *last;
};

} // namespace

static iface_list_head iface_list;
// Set once a full read has begun, so later calls return at once; a read error clears it again to
// let another call retry.
static bool proc_read_whole;

static const char path_proc_net_dev[] = "/proc/net/dev";

// Finds the entry of the name or inserts a new one in strcmp order.
static iface_entry *add_iface(const char *name)
{
	iface_entry *ife;
	// Searches from the tail, so names arriving in order are placed after one comparison. With
	// "eth0" and "lo" in the list, "eth1" passes "lo", stops at "eth0" and goes in after it; if
	// the loop runs off the front, ife is null and the new entry becomes the first.
	for (ife = iface_list.last; ife; ife = ife->prev) {
		int n = strcmp(ife->name, name);
		if (n == 0)
			return ife;
		if (n < 0)
			break;
	}
	iface_entry *nw = (iface_entry *)xzalloc(sizeof(*nw));
	safe_strncpy(nw->name, name, TC_IFNAMSIZ);
	nw->prev = ife;
	if (ife) {
		nw->next = ife->next;
		ife->next = nw;
	} else {
		nw->next = iface_list.first;
		iface_list.first = nw;
	}
	if (nw->next)
		nw->next->prev = nw;
	else
		iface_list.last = nw;
	return nw;
}

// The name at the start of a /proc/net/dev line, into name (empty when
// missing or too long); returns what follows the ":".
static char *get_name(char name[TC_IFNAMSIZ], char *p)
{
	p = skip_whitespace(p);
	char *start = p;
	while (*p && *p != ':' && *p != ' ' && *p != '\t' && *p != '\n')
		p++;
	size_t len = p - start;
	name[0] = '\0';
	// Without a colon directly after the name the line names no interface, and name stays empty.
	if (*p != ':')
		return p;
	if (len < TC_IFNAMSIZ) {
		memcpy(name, start, len);
		name[len] = '\0';
	}
	return p + 1;
}

// Parses one line's counters by the column layout that read_proc_net_dev found in the header.
// Columns a layout lacks stay zero from the memset. In the two shorter layouts %n stands in for
// missing columns: it reads no input and only stores a position in skip, but it still uses up an
// argument, so conversions and pointers must be kept in step.
static void get_dev_fields(const char *bp, iface_entry *ife, int format)
{
	iface_stats *s = &ife->stats;
	memset(s, 0, sizeof(*s));
	int skip;
	switch (format) {
	case 2:
		sscanf(bp, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u",
		       &s->rx_bytes, &s->rx_packets, &s->rx_errors, &s->rx_dropped,
		       &s->rx_fifo_errors, &s->rx_frame_errors, &s->rx_compressed, &s->rx_multicast,
		       &s->tx_bytes, &s->tx_packets, &s->tx_errors, &s->tx_dropped,
		       &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors, &s->tx_compressed);
		break;
	case 1:
		sscanf(bp, "%llu%llu%u%u%u%u%n%n%llu%llu%u%u%u%u%u",
		       &s->rx_bytes, &s->rx_packets, &s->rx_errors, &s->rx_dropped,
		       &s->rx_fifo_errors, &s->rx_frame_errors, &skip, &skip,
		       &s->tx_bytes, &s->tx_packets, &s->tx_errors, &s->tx_dropped,
		       &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors);
		break;
	default:
		sscanf(bp, "%n%llu%u%u%u%u%n%n%n%llu%u%u%u%u%u",
		       &skip, &s->rx_packets, &s->rx_errors, &s->rx_dropped,
		       &s->rx_fifo_errors, &s->rx_frame_errors, &skip, &skip, &skip,
		       &s->tx_packets, &s->tx_errors, &s->tx_dropped,
		       &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors);
		break;
	}
	ife->statistics_valid = 1;
}

// Adds the names the kernel reports through SIOCGIFCONF. Address labels such as "eth0:1" have no
// line in /proc/net/dev and enter the list this way, without counters; names already there are
// left as they are.
static int read_ifconf_list()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		tc_perror_msg("error: no inet socket available");
		return -1;
	}
	struct ifconf ifc;
	ifc.ifc_buf = nullptr;
	int rq = 30 - 10;
	int err = 0;
	for (;;) {
		rq += 10;
		ifc.ifc_len = sizeof(struct ifreq) * rq;
		ifc.ifc_buf = (char *)xrealloc(ifc.ifc_buf, ifc.ifc_len);
		if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
			perror("SIOCGIFCONF");
			err = -1;
			break;
		}
		// The kernel fills only what fits and reports no overflow, so a completely full buffer may
		// be cut short. The first try has room for 30 entries; if exactly 30 come back, it asks
		// again with 40, and so on until there is space to spare.
		if (ifc.ifc_len != (int)(sizeof(struct ifreq) * rq))
			break;
	}
	if (!err) {
		struct ifreq *ifr = ifc.ifc_req;
		for (int n = 0; n < ifc.ifc_len; n += sizeof(struct ifreq), ifr++)
			add_iface(ifr->ifr_name);
	}
	free(ifc.ifc_buf);
	close(fd);
	return err;
}

// Reads the counters of every interface, or up to the target's line.
static int read_proc_net_dev(const char *target)
{
	if (proc_read_whole)
		return 0;
	if (!target)
		proc_read_whole = true;
	FILE *fh = fopen(path_proc_net_dev, "r");
	if (!fh) {
		tc_perror_msg("warning: cannot open %s, limiting output", path_proc_net_dev);
		return read_ifconf_list();
	}
	char buf[512];
	int format = 0;
	// The file opens with two header lines, and the second names the columns. "compressed" is
	// tested first because that layout's header contains "bytes" too.
	if (fgets(buf, sizeof(buf), fh) && fgets(buf, sizeof(buf), fh)) {
		if (strstr(buf, "compressed"))
			format = 2;
		else if (strstr(buf, "bytes"))
			format = 1;
	}
	int err = 0;
	while (fgets(buf, sizeof(buf), fh)) {
		char name[TC_IFNAMSIZ];
		char *s = get_name(name, buf);
		iface_entry *ife = add_iface(name);
		get_dev_fields(s, ife, format);
		if (target && strcmp(target, name) == 0)
			break;
	}
	if (ferror(fh)) {
		perror(path_proc_net_dev);
		proc_read_whole = false;
		err = -1;
	}
	fclose(fh);
	// Only a full listing needs the extra names; a single target is added by display_interfaces
	// itself.
	if (!err && !target)
		err = read_ifconf_list();
	return err;
}

// One query on a fresh request carrying the name; -1 (ENODEV) for a name
// the request's field cannot hold: the kernel would cut it to another name.
static int if_query(int fd, unsigned long request, const char *name, struct ifreq *ifr)
{
	// The request's values share one union, so an answer left from an earlier query would
	// otherwise go in as input to this one.
	memset(ifr, 0, sizeof(*ifr));
	if (strlen(name) >= TC_IFNAMSIZ) {
		errno = ENODEV;
		return -1;
	}
	strcpy(ifr->ifr_name, name);
	return ioctl(fd, request, ifr);
}

// Only a missing socket or a failed flags query makes this fail, with errno left for the caller's
// message. Every later query is optional and has a fallback value, so an interface without, say, a
// hardware address is still listed.
static int fetch_iface_info(iface_entry *ife)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	const char *name = ife->name;
	struct ifreq ifr;
	int rc = -1;
	// C++ forbids a goto past an initialised declaration in the same scope, so new variables
	// belong above this line or in an inner block.
	if (if_query(fd, SIOCGIFFLAGS, name, &ifr) < 0)
		goto out;
	ife->flags = ifr.ifr_flags;

	memset(ife->hwaddr, 0, sizeof(ife->hwaddr));
	ife->type = -1;
	if (if_query(fd, SIOCGIFHWADDR, name, &ifr) >= 0) {
		memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
		ife->type = ifr.ifr_hwaddr.sa_family;
	}

	ife->metric = if_query(fd, SIOCGIFMETRIC, name, &ifr) < 0 ? 0 : ifr.ifr_metric;
	ife->mtu = if_query(fd, SIOCGIFMTU, name, &ifr) < 0 ? 0 : ifr.ifr_mtu;
	memset(&ife->map, 0, sizeof(ife->map));
	if (if_query(fd, SIOCGIFMAP, name, &ifr) == 0)
		ife->map = ifr.ifr_map;
	// -1 means unknown and suppresses the field in print_iface, while 0 is a real queue length and
	// is printed.
	ife->tx_queue_len = if_query(fd, SIOCGIFTXQLEN, name, &ifr) < 0 ? -1 : ifr.ifr_qlen;

	memset(&ife->addr, 0, sizeof(ife->addr));
	memset(&ife->dstaddr, 0, sizeof(ife->dstaddr));
	memset(&ife->broadaddr, 0, sizeof(ife->broadaddr));
	memset(&ife->netmask, 0, sizeof(ife->netmask));
	ife->has_ip = 0;
	if (!(strlen(name) >= TC_IFNAMSIZ)) {
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, name);
		// The address family must be set in the request, and if_query would clear it; hence the
		// direct ioctl, with the same length check before the copy.
		ifr.ifr_addr.sa_family = AF_INET;
		if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
			ife->has_ip = 1;
			ife->addr = ifr.ifr_addr;
			if (if_query(fd, SIOCGIFDSTADDR, name, &ifr) >= 0)
				ife->dstaddr = ifr.ifr_dstaddr;
			if (if_query(fd, SIOCGIFBRDADDR, name, &ifr) >= 0)
				ife->broadaddr = ifr.ifr_broadaddr;
			if (if_query(fd, SIOCGIFNETMASK, name, &ifr) >= 0)
				ife->netmask = ifr.ifr_netmask;
		}
	}
	rc = 0;
out:
	close(fd);
	return rc;
}

static int fetch_iface_or_warn(iface_entry *ife)
{
	if (fetch_iface_info(ife) < 0) {
		tc_error_msg("%s: error fetching interface information: %s", ife->name,
			     errno == ENODEV ? "Device not found" : strerror(errno));
		return -1;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// The listing block

static const char *const flag_names[] = {
	"UP ", "BROADCAST ", "DEBUG ", "LOOPBACK ", "POINTOPOINT ", "NOTRAILERS ",
	"RUNNING ", "NOARP ", "PROMISC ", "ALLMULTI ", "SLAVE ", "MASTER ", "MULTICAST ",
};
// Paired with flag_names by index: a flag added to one array needs its name at the same place in
// the other.
static constexpr unsigned short flag_masks[] = {
	IFF_UP, IFF_BROADCAST, IFF_DEBUG, IFF_LOOPBACK, IFF_POINTOPOINT, IFF_NOTRAILERS,
	IFF_RUNNING, IFF_NOARP, IFF_PROMISC, IFF_ALLMULTI, IFF_SLAVE, IFF_MASTER, IFF_MULTICAST,
};

static const char *const media_names[] = {
	"unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX",
};

// Prints the exact count and a scaled one with a single, truncated decimal. 1536 leaves 512 after
// one division, and 512 * 10 / 1024 = 5, giving "1.5 KiB". Each round replaces the decimal, so
// only the last division counts. Scaling stops at Ti, where the number may exceed 1023.
static void print_scaled_bytes(unsigned long long bytes, const char *trailer)
{
	static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
	unsigned long long value = bytes;
	unsigned frac = 0;
	int u = 0;
	while (value >= 1024 && u < 4) {
		frac = (unsigned)((value % 1024) * 10 / 1024);
		value /= 1024;
		u++;
	}
	printf("X bytes:%llu (%llu.%u %sB)%s", bytes, value, frac, units[u], trailer);
}

static bool is_compressed_type(int type)
{
	return type == ARPHRD_CSLIP || type == ARPHRD_CSLIP6;
}

static void print_iface(const iface_entry *ife)
{
	const hwtype_entry *hw = get_hwntype(ife->type);
	if (!hw)
		hw = get_hwntype(-1);
	printf("%-15.15s Link encap:%s  ", ife->name, hw->title);
	if (hw->print) {
		bool nonzero = false;
		for (int i = 0; i < hw->alen; i++)
			nonzero |= ife->hwaddr[i] != 0;
		// An all-zero address is dropped only when the hardware row asks for that; rows without a
		// print function, such as loopback, show no address at all.
		if (nonzero || !hw->suppress_null_addr)
			printf("HWaddr %s  ", hw->print(ife->hwaddr));
	}
	if (ife->flags & IFF_PORTSEL) {
		unsigned port = ife->map.port;
		printf("Media:%s", port < sizeof(media_names) / sizeof(media_names[0]) ? media_names[port] : "unknown");
		if (ife->flags & IFF_AUTOMEDIA)
			fputs("(auto)", stdout);
	}
	putchar('\n');

	if (ife->has_ip) {
		const aftype_entry *ap = find_aftype_by_family(ife->addr.sa_family);
		if (!ap)
			ap = find_aftype_by_family(AF_UNSPEC);
		printf("          %s addr:%s ", ap->name, ap->sprint(&ife->addr, 1));
		if (ife->flags & IFF_POINTOPOINT)
			printf(" P-t-P:%s ", ap->sprint(&ife->dstaddr, 1));
		if (ife->flags & IFF_BROADCAST)
			printf(" Bcast:%s ", ap->sprint(&ife->broadaddr, 1));
		printf(" Mask:%s\n", ap->sprint(&ife->netmask, 1));
	}

	fputs("          ", stdout);
	if (!ife->flags)
		fputs("[NO FLAGS] ", stdout);
	for (unsigned i = 0; i < sizeof(flag_masks) / sizeof(flag_masks[0]); i++)
		if (ife->flags & flag_masks[i])
			fputs(flag_names[i], stdout);
	// A metric of 0, which is also the fallback for a failed query, is shown as 1.
	printf(" MTU:%d  Metric:%d\n", ife->mtu, ife->metric ? ife->metric : 1);

	if (ife->statistics_valid) {
		const iface_stats *s = &ife->stats;
		printf("          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n",
		       s->rx_packets, (unsigned long)s->rx_errors, (unsigned long)s->rx_dropped,
		       (unsigned long)s->rx_fifo_errors, (unsigned long)s->rx_frame_errors);
		if (is_compressed_type(ife->type))
			printf("             compressed:%lu\n", (unsigned long)s->rx_compressed);
		printf("          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n",
		       s->tx_packets, (unsigned long)s->tx_errors, (unsigned long)s->tx_dropped,
		       (unsigned long)s->tx_fifo_errors, (unsigned long)s->tx_carrier_errors);
		printf("          collisions:%lu ", (unsigned long)s->collisions);
		if (is_compressed_type(ife->type))
			printf("compressed:%lu ", (unsigned long)s->tx_compressed);
		if (ife->tx_queue_len != -1)
			printf("txqueuelen:%d ", ife->tx_queue_len);
		// The "R" here and the "T" in the next call's trailer complete the "X bytes:" that
		// print_scaled_bytes starts with, forming "RX bytes:" and "TX bytes:" on one line.
		fputs("\n          R", stdout);
		print_scaled_bytes(s->rx_bytes, "  T");
		print_scaled_bytes(s->tx_bytes, "\n");
	}

	if (ife->map.irq || ife->map.mem_start || ife->map.dma || ife->map.base_addr) {
		fputs("          ", stdout);
		if (ife->map.irq)
			printf("Interrupt:%d ", ife->map.irq);
		if (ife->map.base_addr >= 0x100)
			printf("Base address:0x%lx ", (unsigned long)ife->map.base_addr);
		if (ife->map.mem_start)
			printf("Memory:%lx-%lx ", (unsigned long)ife->map.mem_start, (unsigned long)ife->map.mem_end);
		if (ife->map.dma)
			printf("DMA chan:%x ", ife->map.dma);
		putchar('\n');
	}
	putchar('\n');
}

// Returns 0 or 1, which ifconfig_main passes on as its result. A named interface is printed even
// when it is down; the full listing skips those unless interface_opt_a is set, and ends at the
// first interface whose query fails.
int display_interfaces(const char *name)
{
	if (name) {
		if (read_proc_net_dev(name) < 0)
			return 1;
		// A name longer than the kernel's field is never cut to another
		// interface's name: it is a device that is not there.
		iface_entry *ife;
		if (strlen(name) >= TC_IFNAMSIZ) {
			tc_error_msg("%s: error fetching interface information: %s", name, "Device not found");
			return 1;
		}
		// Finds the entry just read, or creates one without counters when /proc/net/dev had no
		// such line. Whether the interface exists is settled by the query that follows.
		ife = add_iface(name);
		if (fetch_iface_or_warn(ife) < 0)
			return 1;
		print_iface(ife);
		return 0;
	}
	if (!iface_list.first && read_proc_net_dev(nullptr) < 0)
		return 1;
	for (iface_entry *ife = iface_list.first; ife; ife = ife->next) {
		if (fetch_iface_or_warn(ife) < 0)
			return 1;
		if ((ife->flags & IFF_UP) || interface_opt_a)
			print_iface(ife);
	}
	return 0;
}
