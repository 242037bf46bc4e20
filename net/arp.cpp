// arp: prints the kernel's ARP cache, or sets and deletes its entries with
// the ARP ioctls.
#include "libtc.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/ioctl.h>

namespace {

enum {
	OPT_A = 0x1,
	OPT_p = 0x2,
	OPT_H = 0x4,
	OPT_t = 0x8,
	OPT_i = 0x10,
	OPT_a = 0x20,
	OPT_d = 0x40,
	OPT_n = 0x80,
	OPT_D = 0x100,
	OPT_s = 0x200,
	OPT_v = 0x400,
};

struct arp_globals {
	const aftype_entry *ap;
	const hwtype_entry *hw;
	bool hw_set; // -H or -t: a filter of the listing
	const char *device;
	int sockfd;
};

arp_globals G;

const char *const arp_keywords[] = {
	"pub", "priv", "temp", "trail", "dontpub", "auto", "dev", "netmask", nullptr,
};

enum { KW_PUB, KW_PRIV, KW_TEMP, KW_TRAIL, KW_DONTPUB, KW_AUTO, KW_DEV, KW_NETMASK };

void resolve_host(const char *host, struct sockaddr *sa)
{
	// "1.2.3" is a mistyped address, not 1.2.0.3
	if (inet_shorthand(host)) {
		h_errno = HOST_NOT_FOUND;
		tc_herror_msg_and_die("%s", host);
	}
	if (G.ap->input(host, sa) < 0)
		tc_herror_msg_and_die("%s", host);
}

// The device field of the request holds 15 characters; a longer name is
// no device, never another one cut from it.
void set_device(struct arpreq *req, const char *request)
{
	if (!G.device)
		return;
	if (strlen(G.device) >= sizeof(req->arp_dev)) {
		errno = ENODEV;
		tc_perror_msg_and_die("%s", request);
	}
	strcpy(req->arp_dev, G.device);
}

// The keywords after the host (and the hardware address); returns the
// "pub"/"priv" selection of a deletion: 1 private, 2 published.
int read_keywords(char **args, struct arpreq *req, bool deleting)
{
	int select = 0;
	for (; *args; args++) {
		switch (index_in_str_array(arp_keywords, *args)) {
		case KW_PUB:
			if (deleting)
				select |= 2;
			else
				req->arp_flags |= ATF_PUBL;
			break;
		case KW_PRIV:
			if (deleting)
				select |= 1;
			else
				req->arp_flags &= ~ATF_PUBL;
			break;
		case KW_TEMP:
			req->arp_flags &= ~ATF_PERM;
			break;
		case KW_TRAIL:
			req->arp_flags |= ATF_USETRAILERS;
			break;
		case KW_DONTPUB:
			tc_error_msg("feature ATF_DONTPUB is not supported");
			break;
		case KW_AUTO:
			tc_error_msg("feature ATF_MAGIC is not supported");
			break;
		case KW_DEV:
			if (!*++args)
				tc_show_usage();
			G.device = *args;
			break;
		case KW_NETMASK:
			if (!*++args)
				tc_show_usage();
			if (strcmp(*args, "255.255.255.255") != 0) {
				resolve_host(*args, &req->arp_netmask);
				req->arp_flags |= ATF_NETMASK;
			}
			break;
		default:
			tc_show_usage();
		}
	}
	return select;
}

// The kernel answers ENXIO for a missing private entry and, since proxy
// entries have their own table, ENOENT for a missing published one.
bool no_entry(int err)
{
	return err == ENXIO || err == ENOENT;
}

int arp_delete_entry(char **args)
{
	struct arpreq req;
	memset(&req, 0, sizeof(req));
	const char *host = *args++;
	resolve_host(host, &req.arp_pa);
	if (G.hw_set)
		req.arp_ha.sa_family = G.hw->type;
	req.arp_flags = ATF_PERM;
	int select = read_keywords(args, &req, true);
	if (!select)
		select = 3;
	set_device(&req, "SIOCDARP(priv)");

	if (select & 1) {
		if (ioctl(G.sockfd, SIOCDARP, &req) == 0)
			return 0;
		if (!no_entry(errno))
			tc_perror_msg_and_die("SIOCDARP(priv)");
		if (!(select & 2)) {
			printf("No ARP entry for %s\n", host);
			return -1;
		}
	}
	req.arp_flags |= ATF_PUBL;
	if (ioctl(G.sockfd, SIOCDARP, &req) < 0) {
		if (no_entry(errno)) {
			printf("No ARP entry for %s\n", host);
			return -1;
		}
		tc_perror_msg_and_die("SIOCDARP(pub)");
	}
	return 0;
}

int arp_add_entry(char **args)
{
	struct arpreq req;
	memset(&req, 0, sizeof(req));
	const char *host = *args++;
	resolve_host(host, &req.arp_pa);
	const char *hwaddr = *args++;
	if (!hwaddr)
		tc_error_msg_and_die("need hardware address");

	if (option_mask32 & OPT_D) {
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		if (strlen(hwaddr) >= sizeof(ifr.ifr_name)) {
			errno = ENODEV;
			tc_perror_msg_and_die("cant get HW-Address for '%s'", hwaddr);
		}
		strcpy(ifr.ifr_name, hwaddr);
		if (ioctl(G.sockfd, SIOCGIFHWADDR, &ifr) < 0)
			tc_perror_msg_and_die("cant get HW-Address for '%s'", hwaddr);
		if (G.hw_set && ifr.ifr_hwaddr.sa_family != G.hw->type)
			tc_error_msg_and_die("protocol type mismatch");
		memcpy(&req.arp_ha, &ifr.ifr_hwaddr, sizeof(req.arp_ha));
	} else if (G.hw->input(hwaddr, &req.arp_ha) < 0) {
		tc_error_msg_and_die("invalid hardware address");
	}

	req.arp_flags = ATF_PERM | ATF_COM;
	read_keywords(args, &req, false);
	set_device(&req, "SIOCSARP");
	if (ioctl(G.sockfd, SIOCSARP, &req) < 0)
		tc_perror_msg_and_die("SIOCSARP");
	return 0;
}

void arp_show_entry(const char *hwa, int type, int flags, const char *name, const char *ip,
		    const char *mask, const char *dev)
{
	printf("%s (%s) at ", name, ip);
	if (flags & ATF_COM) {
		const hwtype_entry *xhw = get_hwntype(type);
		printf("%s [%s] ", hwa, xhw ? xhw->name : "ether");
	} else {
		fputs((flags & ATF_PUBL) ? "* " : "<incomplete> ", stdout);
	}
	if (flags & ATF_NETMASK)
		printf("netmask %s ", mask);
	if (flags & ATF_PERM)
		fputs("PERM ", stdout);
	if (flags & ATF_PUBL)
		fputs("PUP ", stdout);
	if (flags & ATF_USETRAILERS)
		fputs("TRAIL ", stdout);
	printf("on %s\n", dev);
}

void arp_list_entries(const char *host)
{
	char host_numeric[16] = "";
	if (host) {
		struct sockaddr sa;
		memset(&sa, 0, sizeof(sa));
		resolve_host(host, &sa);
		safe_strncpy(host_numeric, inet_ntoa(((struct sockaddr_in *)&sa)->sin_addr),
			     sizeof(host_numeric));
	}

	FILE *fp = xfopen("/proc/net/arp", "r");
	setvbuf(fp, nullptr, _IOFBF, 64 * 1024); // few reads of a long table
	// The fields are taken in place in the line they were read from, so
	// none can be longer than its room, however long the line.
	char line[128];
	int entries = 0, shown = 0;
	bool header = true;
	while (fgets(line, sizeof(line), fp)) {
		if (!strchr(line, '\n')) {
			// the rest of a longer line is not a line of its own
			int c;
			while ((c = getc(fp)) != EOF && c != '\n')
				;
		}
		if (header) {
			header = false;
			continue;
		}
		// "%s 0x%x 0x%x %s %s %s": address, hardware type, flags,
		// hardware address, mask, device; mask and device may be missing
		char *field[6] = {nullptr, nullptr, nullptr, nullptr, (char *)"-", (char *)"-"};
		unsigned type = 0, flags = 0;
		int num = 0;
		for (char *p = line; num < 6; num++) {
			p += strspn(p, " \t\n");
			if (!*p)
				break;
			field[num] = p;
			p += strcspn(p, " \t\n");
			if (*p)
				*p++ = '\0';
			if (num == 1 || num == 2) {
				char *end;
				if (strncmp(field[num], "0x", 2) != 0)
					break;
				unsigned long v = strtoul(field[num] + 2, &end, 16);
				if (end == field[num] + 2)
					break;
				*(num == 1 ? &type : &flags) = v;
			}
		}
		if (num < 4)
			break;
		const char *ip = field[0], *hwa = field[3], *mask = field[4], *dev = field[5];
		entries++;
		if (G.hw_set && (int)type != G.hw->type)
			continue;
		if (host && strcmp(ip, host_numeric) != 0)
			continue;
		if (G.device && strcmp(dev, G.device) != 0)
			continue;

		const char *name = "?";
		if (!(option_mask32 & OPT_n)) {
			struct sockaddr sa;
			memset(&sa, 0, sizeof(sa));
			if (G.ap->input(ip, &sa) >= 0) {
				const char *s = G.ap->sprint(&sa, 0x8000);
				if (s && strcmp(s, ip) != 0)
					name = s;
			}
		}
		arp_show_entry(hwa, type, flags, name, ip, mask, dev);
		shown++;
	}
	fclose(fp);
	if (!shown && (host || G.hw_set || G.device))
		printf("No match found in %d entries\n", entries);
}

} // namespace

int arp_main(int argc, char **argv)
{
	const char *protocol = "inet";
	const char *hw_type = nullptr;
	getopt32(argc, argv, "A:p:H:t:i:adnDsv", &protocol, &protocol, &hw_type, &hw_type, &G.device);
	argv += optind;

	G.ap = get_aftype(protocol);
	if (!G.ap)
		tc_error_msg_and_die("%s: unknown %s", protocol, "address family");
	if (hw_type) {
		G.hw = get_hwtype(hw_type);
		if (!G.hw)
			tc_error_msg_and_die("%s: unknown %s", hw_type, "hardware type");
		G.hw_set = true;
	}
	if (G.ap->af != AF_INET)
		tc_error_msg_and_die("%s: kernel only supports 'inet'", G.ap->name);
	if (!G.hw) {
		G.hw = get_hwtype("ether");
		if (!G.hw)
			tc_error_msg_and_die("%s: %s not supported", "ether", "hardware type");
	}
	if (G.hw->alen <= 0)
		tc_error_msg_and_die("%s: %s without ARP support", G.hw->name, "hardware type");

	G.sockfd = xsocket(AF_INET, SOCK_DGRAM, 0);
	if (!(option_mask32 & (OPT_d | OPT_s))) {
		arp_list_entries(argv[0]);
		fflush_stdout_and_exit(0);
	}
	if (!*argv)
		tc_error_msg_and_die("need host name");
	if (option_mask32 & OPT_s)
		return arp_add_entry(argv) ? 255 : 0;
	return arp_delete_entry(argv) ? 255 : 0;
}
