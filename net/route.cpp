// route: prints the kernel's IPv4 routing table, or adds and deletes
// routes with the routing ioctls.
#include "libtc.h"
#include <arpa/inet.h>
#include <net/route.h>
#include <sys/ioctl.h>

namespace {

// route_main either prints the table through tc_displayroutes or hands the words after the command
// to route_change. That function fills one rtentry in three steps: the target with an optional
// prefix, then the keywords in a loop, then checks that need the finished flags and mask, before a
// single ioctl passes it to the kernel. The listing reads /proc/net/route line by line, with
// scan_route_line splitting the fields. Errors in arguments end the program before the kernel is
// asked to change anything.
enum {
	OPT_A = 0x1,
	OPT_n = 0x2,
	OPT_e = 0x4,
};

// Keyword values: 0x10 and above take the next word as their argument.
enum : unsigned char {
	// Tested as a bit, so 0x10 to 0x16 take an argument while 0x20 to 0x23, which lack the bit,
	// stand alone.
	KW_TAKES_ARG = 0x10,
	KW_NET = 0x01,
	KW_HOST = 0x02,
	KW_METRIC = 0x10,
	KW_NETMASK = 0x11,
	KW_GATEWAY = 0x12,
	KW_MSS = 0x13,
	KW_WINDOW = 0x14,
	KW_IRTT = 0x15,
	KW_DEVICE = 0x16,
	KW_REJECT = 0x20,
	KW_MOD = 0x21,
	KW_DYN = 0x22,
	KW_REINSTATE = 0x23,
};

struct route_keyword {
	// Ten bytes just hold "reinstate" and its NUL; a longer keyword needs a larger array.
	const char name[10];
	unsigned char value;
};

constexpr route_keyword route_keywords[] = {
	{"#net", KW_NET}, {"#host", KW_HOST},
	{"metric", KW_METRIC}, {"netmask", KW_NETMASK},
	{"gw", KW_GATEWAY}, {"gateway", KW_GATEWAY},
	{"mss", KW_MSS}, {"window", KW_WINDOW}, {"irtt", KW_IRTT},
	{"dev", KW_DEVICE}, {"device", KW_DEVICE},
	{"reject", KW_REJECT}, {"mod", KW_MOD}, {"dyn", KW_DYN}, {"reinstate", KW_REINSTATE},
};

int keyword_value(const char *word)
{
	for (const route_keyword &k : route_keywords)
		if (strcmp(k.name, word) == 0)
			return k.value;
	return 0;
}

const char *const route_commands[] = {"add", "del", "delete", nullptr};

struct sockaddr_in *sin_of(struct sockaddr *sa)
{
	return (struct sockaddr_in *)sa;
}

// INET_resolve, refusing dotted addresses cut short, which the C library
// would take as other addresses.
int resolve(const char *name, struct sockaddr *sa, int hostfirst)
{
	if (inet_shorthand(name))
		return -1;
	return INET_resolve(name, sin_of(sa), hostfirst);
}

void route_change(int action, char **args)
{
	struct rtentry rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst.sa_family = AF_INET;
	rt.rt_gateway.sa_family = AF_INET;
	rt.rt_genmask.sa_family = AF_INET;

	int what = 0;
	if (*args && (strcmp(*args, "#net") == 0 || strcmp(*args, "#host") == 0))
		what = keyword_value(*args++);
	char *target = *args++;
	if (!target)
		tc_show_usage();

	bool prefix_mask = false;
	if (char *slash = strchr(target, '/')) {
		unsigned long bits = xatoul_range(slash + 1, 0, 32);
		// A prefix of 24 shifts by 8 and gives 0xffffff00. Zero is handled apart because shifting
		// a 32-bit value by 32 is undefined.
		uint32_t mask = bits ? 0xffffffffu << (32 - bits) : 0;
		sin_of(&rt.rt_genmask)->sin_addr.s_addr = htonl(mask);
		*slash = '\0';
		prefix_mask = true;
	}
	int isnet = resolve(target, &rt.rt_dst, what == KW_HOST);
	if (isnet < 0)
		tc_error_msg_and_die("resolving %s", target);
	// An explicit -net or -host overrides what the resolver made of the address.
	if (what)
		isnet = what == KW_NET;
	rt.rt_flags = isnet ? RTF_UP : RTF_UP | RTF_HOST;

	bool have_gw = false;
	const char *netmask_text = target;
	while (*args) {
		int kw = keyword_value(*args);
		// These two keywords count only before the target; here they are treated as a bare word,
		// that is, a device name.
		if (kw == KW_NET || kw == KW_HOST)
			kw = 0;
		const char *arg = nullptr;
		if (kw & KW_TAKES_ARG) {
			arg = args[1];
			if (!arg)
				tc_show_usage();
			// args moves on before the switch, so the cases use arg; a bare word has not been
			// stepped over yet, and the default case does that itself.
			args += 2;
		} else if (kw) {
			args++;
		}
		switch (kw) {
		case KW_METRIC:
			// The kernel takes rt_metric as one more than the metric meant, so metric 0 is passed
			// as 1.
			rt.rt_metric = xatoul(arg) + 1;
			break;
		case KW_NETMASK:
			if (prefix_mask)
				tc_show_usage();
			if (resolve(arg, &rt.rt_genmask, 0) < 0)
				tc_error_msg_and_die("resolving %s", arg);
			netmask_text = arg;
			prefix_mask = true; // a second netmask is refused too
			break;
		case KW_GATEWAY: {
			if (have_gw)
				tc_show_usage();
			int r = resolve(arg, &rt.rt_gateway, 1);
			if (r < 0)
				tc_error_msg_and_die("resolving %s", arg);
			if (r > 0)
				tc_error_msg_and_die("gateway %s is a NETWORK", arg);
			have_gw = true;
			rt.rt_flags |= RTF_GATEWAY;
			break;
		}
		case KW_MSS:
			rt.rt_flags |= RTF_MSS;
			rt.rt_mss = xatoul_range(arg, 64, 32768);
			break;
		case KW_WINDOW:
			rt.rt_flags |= RTF_WINDOW;
			rt.rt_window = xatoul_range(arg, 128, 2147483647);
			break;
		case KW_IRTT:
			rt.rt_flags |= RTF_IRTT;
			// With the usual 100 clock ticks per second the factor is 1 and the number passes
			// unchanged.
			rt.rt_irtt = xatoul(arg) * (sysconf(_SC_CLK_TCK) / 100);
			break;
		case KW_REJECT:
			rt.rt_flags |= RTF_REJECT;
			break;
		case KW_MOD:
			rt.rt_flags |= RTF_MODIFIED;
			break;
		case KW_DYN:
			rt.rt_flags |= RTF_DYNAMIC;
			break;
		case KW_REINSTATE:
			rt.rt_flags |= RTF_REINSTATE;
			break;
		default: // KW_DEVICE, or a bare word: the device, the last word
			if (rt.rt_dev)
				tc_show_usage();
			if (kw == KW_DEVICE) {
				rt.rt_dev = (char *)arg;
			} else {
				rt.rt_dev = *args++;
				if (*args)
					tc_show_usage();
			}
			break;
		}
	}

	// A reject route needs no real interface, so the loopback device stands in when none was
	// named.
	if ((rt.rt_flags & RTF_REJECT) && !rt.rt_dev)
		rt.rt_dev = (char *)"lo";

	uint32_t mask_in_addr = sin_of(&rt.rt_genmask)->sin_addr.s_addr;
	if (mask_in_addr) {
		uint32_t inverted = ~ntohl(mask_in_addr);
		if (rt.rt_flags & RTF_HOST)
			tc_error_msg_and_die("netmask %.8x and host route conflict", (unsigned)inverted);
		if (inverted & (inverted + 1))
			tc_error_msg_and_die("bogus netmask %s", netmask_text);
		if (sin_of(&rt.rt_dst)->sin_addr.s_addr & ~mask_in_addr)
			tc_error_msg_and_die("netmask and route address conflict");
	}
	if (action == 1 && (rt.rt_flags & RTF_HOST))
		sin_of(&rt.rt_genmask)->sin_addr.s_addr = INADDR_NONE;

	const char *request = action == 1 ? "SIOCADDRT" : "SIOCDELRT";
	int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	// The kernel cuts a device name to its 16-byte field: a longer name is
	// no device of ours.
	if (rt.rt_dev && strlen(rt.rt_dev) >= TC_IFNAMSIZ) {
		errno = ENODEV;
		tc_perror_msg_and_die("%s", request);
	}
	if (ioctl(fd, action == 1 ? SIOCADDRT : SIOCDELRT, &rt) < 0)
		tc_perror_msg_and_die("%s", request);
}

} // namespace

// One line of /proc/net/route: the interface and ten numbers, as
// "%63s%lx%lx%X%d%d%d%lx%d%d%d" reads them (destination, gateway, flags,
// reference count, use, metric, mask, MSS, window, IRTT); returns how many
// fields were read.
enum { RT_DST, RT_GW, RT_FLAGS, RT_REF, RT_USE, RT_METRIC, RT_MASK, RT_MSS, RT_WINDOW, RT_IRTT };

// A full line gives 11, the name and ten numbers; a blank line gives 0, and a line that stops
// early gives the count so far, leaving the later entries of v unset.
static int scan_route_line(char *line, char devname[64], unsigned long v[10])
{
	static const unsigned char base[10] = {16, 16, 16, 10, 10, 10, 16, 10, 10, 10};
	char *p = skip_whitespace(line);
	size_t n = strcspn(p, " \t\n");
	if (!n)
		return 0;
	if (n > 63)
		n = 63;
	memcpy(devname, p, n);
	devname[n] = '\0';
	// Measured anew because n may have been cut to 63; the numbers start after the whole name.
	p += strcspn(p, " \t\n");
	for (int i = 0; i < 10; i++) {
		char *q;
		v[i] = strtoul(p, &q, base[i]);
		if (q == p)
			return 1 + i;
		p = q;
	}
	return 11;
}

static void tc_displayroutes(int numeric, int extended)
{
	FILE *fp = xfopen("/proc/net/route", "r");
	// the kernel walks its table from the start on every read: few large
	// reads instead of many small ones
	setvbuf(fp, nullptr, _IOFBF, 64 * 1024);
	printf("Kernel IP routing table\n"
	       "Destination     Gateway         Genmask         Flags %s Iface\n",
	       extended ? "  MSS Window  irtt" : "Metric Ref    Use");
	char line[256];
	if (!fgets(line, sizeof(line), fp)) // the header line
		goto done;
	for (;;) {
		char devname[64];
		unsigned long v[10];
		if (!fgets(line, sizeof(line), fp)) {
			if (ferror(fp))
				tc_perror_msg_and_die("fscanf");
			break;
		}
		if (scan_route_line(line, devname, v) != 11) {
			// A malformed line sets no errno of its own, so one is supplied for the message.
			errno = EINVAL;
			tc_perror_msg_and_die("fscanf");
		}
		unsigned flags = v[RT_FLAGS];
		if (!(flags & RTF_UP))
			continue;
		// At most six letters and the NUL are stored; U and ! share the first place.
		char flagstr[8];
		char *f = flagstr;
		*f++ = (flags & RTF_REJECT) ? '!' : 'U';
		if (flags & RTF_GATEWAY)
			*f++ = 'G';
		if (flags & RTF_HOST)
			*f++ = 'H';
		if (flags & RTF_REINSTATE)
			*f++ = 'R';
		if (flags & RTF_DYNAMIC)
			*f++ = 'D';
		if (flags & RTF_MODIFIED)
			*f++ = 'M';
		*f = '\0';

		struct sockaddr_in s;
		memset(&s, 0, sizeof(s));
		s.sin_family = AF_INET;
		char sdest[16], sgw[16], smask[16];
		// The kernel prints the address word as it lies in memory, so the parsed number is already
		// in network order and must not be swapped.
		s.sin_addr.s_addr = v[RT_DST];
		INET_rresolve(sdest, sizeof(sdest), &s, numeric | 0x8000, v[RT_MASK]);
		s.sin_addr.s_addr = v[RT_GW];
		INET_rresolve(sgw, sizeof(sgw), &s, numeric | 0x4000, v[RT_MASK]);
		s.sin_addr.s_addr = v[RT_MASK];
		// inet_ntoa returns a static buffer that its next call overwrites, hence the copy.
		safe_strncpy(smask, inet_ntoa(s.sin_addr), sizeof(smask));
		if (extended)
			printf("%-16s%-16s%-16s%-6s%5d %-5d %6d %s\n", sdest, sgw, smask, flagstr,
			       (int)v[RT_MSS], (int)v[RT_WINDOW], (int)v[RT_IRTT], devname);
		else
			printf("%-16s%-16s%-16s%-6s%-6d %-2d %7d %s\n", sdest, sgw, smask, flagstr,
			       (int)v[RT_METRIC], (int)v[RT_REF], (int)v[RT_USE], devname);
	}
done:
	fclose(fp);
}

int route_main(int argc, char **argv)
{
	// Done before getopt32, which would otherwise read -net and -host as groups of option letters;
	// route_change looks for the # forms.
	for (char **p = argv + 1; *p; p++) {
		if (strcmp(*p, "-net") == 0 || strcmp(*p, "-host") == 0)
			(*p)[0] = '#';
	}
	const char *family;
	uint32_t opts = getopt32(argc, argv, "A:ne", &family);
	if ((opts & OPT_A) && strcmp(family, "inet") != 0)
		tc_show_usage();
	argv += optind;
	if (!*argv) {
		tc_displayroutes((opts & OPT_n) ? 0xfff : 0, opts & OPT_e);
		fflush_stdout_and_exit(0);
	}
	int cmd = index_in_str_array(route_commands, *argv);
	if (cmd < 0 || !argv[1])
		tc_show_usage();
	// Index 0 is "add"; "del" and "delete" both become action 2.
	route_change(cmd == 0 ? 1 : 2, argv + 1);
	return 0;
}
