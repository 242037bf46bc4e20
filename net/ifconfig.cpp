// ifconfig: lists the network interfaces, or changes one interface's
// addresses, flags and parameters, word by word from the command line.
#include "libtc.h"
#include <ctype.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

namespace {

// Forms a keyword allows.
enum : unsigned char {
	A_CLEAR = 0x01,     // plain form clears the flag bits
	A_CLEAR_NEG = 0x02, // negated form clears them
	A_SET = 0x04,       // plain form sets them
	A_SET_NEG = 0x08,   // negated form sets them
	A_ARG = 0x10,       // plain form takes an argument
	A_ARG_NEG = 0x20,   // negated form takes an argument
	A_MASK_NEG = A_CLEAR_NEG | A_SET_NEG | A_ARG_NEG,
	A_MASK_PLAIN = A_CLEAR | A_SET | A_ARG,
};

// Argument rules.
enum : unsigned char {
	ARG_HOST = 0x01,     // a host to resolve
	ARG_ADDRESS = 0x02,  // an address, not an integer
	ARG_REQUIRED = 0x10,
	ARG_ONCE = 0x20,     // at most once per command
	ARG_SET_FLAGS = 0x40, // the flag bits are set after the ioctl
	ARG_ALIAS = 0x80,    // "eth0:1-" leaves the flags alone
};

struct keyword {
	const char name[12];
	unsigned char forms;
	unsigned char arg;
	unsigned short flags;
};

constexpr unsigned short IFF_DYNAMIC_FLAG = 0x8000;

// Searched in this order; the last row, without a name, is the interface
// address, which is any word not found before it.
constexpr keyword ifconfig_keywords[] = {
	{"metric", A_ARG, ARG_REQUIRED, 0},
	{"mtu", A_ARG, ARG_REQUIRED, 0},
	{"txqueuelen", A_ARG, ARG_REQUIRED, 0},
	{"dstaddr", A_ARG, ARG_REQUIRED | ARG_HOST | ARG_ADDRESS, 0},
	{"netmask", A_ARG, ARG_ONCE | ARG_REQUIRED | ARG_HOST | ARG_ADDRESS, 0},
	{"broadcast", A_ARG | A_CLEAR_NEG, ARG_SET_FLAGS | ARG_REQUIRED | ARG_HOST | ARG_ADDRESS, IFF_BROADCAST},
	{"hw", A_ARG, ARG_REQUIRED | ARG_ADDRESS, 0},
	{"pointopoint", A_ARG | A_CLEAR_NEG, ARG_SET_FLAGS | ARG_REQUIRED | ARG_HOST | ARG_ADDRESS, IFF_POINTOPOINT},
	{"arp", A_CLEAR | A_SET_NEG, 0, IFF_NOARP},
	{"trailers", A_CLEAR | A_SET_NEG, 0, IFF_NOTRAILERS},
	{"promisc", A_SET | A_CLEAR_NEG, 0, IFF_PROMISC},
	{"multicast", A_SET | A_CLEAR_NEG, 0, IFF_MULTICAST},
	{"allmulti", A_SET | A_CLEAR_NEG, 0, IFF_ALLMULTI},
	{"dynamic", A_SET | A_CLEAR_NEG, 0, IFF_DYNAMIC_FLAG},
	{"up", A_SET, 0, IFF_UP | IFF_RUNNING},
	{"down", A_CLEAR, 0, IFF_UP},
	{"", A_ARG, ARG_ALIAS | ARG_SET_FLAGS | ARG_ADDRESS | ARG_HOST, IFF_UP | IFF_RUNNING},
};

constexpr unsigned keyword_count = sizeof(ifconfig_keywords) / sizeof(ifconfig_keywords[0]);

struct setter {
	const char name[16];
	unsigned short request;
};

// The set ioctl of each row that takes an argument, in the same order.
constexpr setter ifconfig_setters[] = {
	{"SIOCSIFMETRIC", SIOCSIFMETRIC},
	{"SIOCSIFMTU", SIOCSIFMTU},
	{"SIOCSIFTXQLEN", SIOCSIFTXQLEN},
	{"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
	{"SIOCSIFNETMASK", SIOCSIFNETMASK},
	{"SIOCSIFBRDADDR", SIOCSIFBRDADDR},
	{"SIOCSIFHWADDR", SIOCSIFHWADDR},
	{"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
};
constexpr unsigned address_setter_row = keyword_count - 1;
constexpr setter address_setter = {"SIOCSIFADDR", SIOCSIFADDR};

// The request for the named interface; a name the kernel's field cannot
// hold reaches no device (the kernel would cut it to another name).
int if_ioctl(int fd, unsigned long request, struct ifreq *ifr, const char *name)
{
	if (strlen(name) >= TC_IFNAMSIZ) {
		errno = ENODEV;
		return -1;
	}
	return ioctl(fd, request, ifr);
}

// Exactly six bytes of one or two hex digits, ":" between them optional;
// a single digit must be followed by ":" or the end.
int parse_ifconfig_ether(const char *text, struct sockaddr *sa)
{
	sa->sa_family = ARPHRD_ETHER;
	unsigned char *out = (unsigned char *)sa->sa_data;
	for (int i = 0; i < 6; i++) {
		if (i && *text == ':')
			text++;
		unsigned val = 0;
		int digits = 0;
		while (digits < 2 && isxdigit((unsigned char)*text)) {
			int c = (unsigned char)*text | 0x20;
			val = val * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
			text++;
			digits++;
		}
		if (!digits || (digits == 1 && *text && *text != ':'))
			return -1;
		out[i] = val;
	}
	return *text ? -1 : 0;
}

void change_flags(int fd, struct ifreq *ifr, const char *name, unsigned short bits, bool set)
{
	if (if_ioctl(fd, SIOCGIFFLAGS, ifr, name) < 0)
		tc_perror_msg_and_die("SIOCGIFFLAGS");
	if (set)
		ifr->ifr_flags |= bits;
	else
		ifr->ifr_flags &= ~bits;
	if (if_ioctl(fd, SIOCSIFFLAGS, ifr, name) < 0)
		tc_perror_msg_and_die("SIOCSIFFLAGS");
}

} // namespace

int ifconfig_main(int argc, char **argv)
{
	argv++;
	if (*argv && strcmp(*argv, "-a") == 0) {
		interface_opt_a = 1;
		argv++;
	}
	if (!argv[0] || !argv[1])
		return display_interfaces(argv[0]);

	int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	const char *name = *argv++;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	safe_strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
	unsigned used = 0;

	for (; *argv; argv++) {
		const char *word = *argv;
		unsigned char mask = A_MASK_PLAIN;
		const char *p = word;
		if (*p == '-') {
			mask = A_MASK_NEG;
			p++;
		}
		unsigned row = 0;
		while (row < address_setter_row && strcmp(ifconfig_keywords[row].name, p) != 0)
			row++;
		const keyword &kw = ifconfig_keywords[row];
		unsigned char form = kw.forms & mask;
		if (!form)
			tc_error_msg_and_die("bad: '%s'", word);

		if (!(form & (A_ARG | A_ARG_NEG))) {
			change_flags(fd, &ifr, name, kw.flags, form & (A_SET | A_SET_NEG));
			continue;
		}

		if (kw.arg & ARG_ONCE) {
			if (used & (1u << row))
				tc_show_usage();
			used |= 1u << row;
		}
		const char *arg = word;
		if (row != address_setter_row) {
			arg = *++argv;
			if (!arg)
				tc_show_usage();
		}

		const setter &set = row == address_setter_row ? address_setter : ifconfig_setters[row];
		if (!(kw.arg & ARG_ADDRESS)) {
			ifr.ifr_ifru.ifru_ivalue = (int)strtoul(arg, nullptr, 0);
		} else if (kw.arg & ARG_HOST) {
			if (strcmp(arg, "inet") == 0)
				continue;
			struct sockaddr_in sin;
			memset(&sin, 0, sizeof(sin));
			sin.sin_family = AF_INET;
			if (strcmp(arg, tc_str_default) != 0) {
				// "1.2.3" is a mistyped address, not 1.2.0.3
				if (inet_shorthand(arg))
					tc_error_msg_and_die("bad address '%s'", arg);
				net_address *lsa = xhost2sockaddr(arg, 0);
				sin = lsa->address.sin;
				free(lsa);
			}
			memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
		} else {
			if (strcmp(arg, "ether") != 0)
				tc_show_usage();
			const char *hw = *++argv;
			if (!hw)
				tc_show_usage();
			if (parse_ifconfig_ether(hw, &ifr.ifr_hwaddr) < 0)
				tc_error_msg_and_die("invalid hw-addr %s", hw);
		}

		if (if_ioctl(fd, set.request, &ifr, name) < 0)
			tc_perror_msg_and_die("%s", set.name);

		if (kw.arg & ARG_ALIAS) {
			const char *colon = strchr(name, ':');
			if (colon && last_char_is(name, '-'))
				continue;
		}
		if (kw.arg & ARG_SET_FLAGS)
			change_flags(fd, &ifr, name, kw.flags, true);
	}
	return 0;
}
