// vconfig: adds and removes 802.1Q VLAN interfaces and sets their
// priority maps, flags and the kernel's naming scheme, one VLAN request
// per command.
#include "libtc.h"
#include <strings.h>

namespace {

// Packed rows: the argument count (the whole command line's), the value,
// the step to the next row and the name with its NUL; an empty row ends
// the table.

// add, rem, set_name_type, set_flag, set_egress_map, set_ingress_map
constexpr char cmd_table[] =
	"\x04\x00\x07" "add\0"
	"\x03\x01\x07" "rem\0"
	"\x03\x06\x11" "set_name_type\0"
	"\x05\x07\x0c" "set_flag\0"
	"\x05\x03\x12" "set_egress_map\0"
	"\x05\x02\x13" "set_ingress_map\0"
	"\x00\x00";

constexpr char name_types[] =
	"\x00\x00\x11" "VLAN_PLUS_VID\0"
	"\x00\x02\x18" "VLAN_PLUS_VID_NO_PAD\0"
	"\x00\x01\x10" "DEV_PLUS_VID\0"
	"\x00\x03\x17" "DEV_PLUS_VID_NO_PAD\0"
	"\x00\x00";

// Each step lands on the next row, and the last on the empty row.
constexpr bool well_packed(const char *table, size_t size)
{
	size_t i = 0;
	while (table[i + 2]) {
		size_t name_len = 0;
		while (table[i + 3 + name_len])
			name_len++;
		if ((unsigned char)table[i + 2] != 3 + name_len + 1)
			return false;
		i += (unsigned char)table[i + 2];
	}
	return i + 3 == size;
}
static_assert(well_packed(cmd_table, sizeof(cmd_table)));
static_assert(well_packed(name_types, sizeof(name_types)));

enum { CMD_ADD = 0, CMD_REM = 1, CMD_SET_INGRESS = 2, CMD_SET_EGRESS = 3, CMD_SET_NAME_TYPE = 6,
       CMD_SET_FLAG = 7 };

// The row whose name matches without regard to case, or null.
const char *find_row(const char *table, const char *name)
{
	for (const char *row = table; row[2]; row += (unsigned char)row[2]) {
		if (strcasecmp(row + 3, name) == 0)
			return row;
	}
	return nullptr;
}

} // namespace

int vconfig_main(int argc, char **argv)
{
	if (argc < 3)
		tc_show_usage();
	// Without VLAN support in the kernel there is nothing to configure.
	fclose(xfopen(tc_vlan_config_path(), "r"));

	const char *row = find_row(cmd_table, argv[1]);
	if (!row || argc != row[0])
		tc_show_usage();

	vlan_request req;
	memset(&req, 0, sizeof(req));
	req.cmd = (unsigned char)row[1];
	if (req.cmd == CMD_SET_NAME_TYPE) {
		const char *type = find_row(name_types, argv[2]);
		if (!type)
			tc_show_usage();
		req.u.value = (unsigned char)type[1];
	} else {
		if (strlen(argv[2]) >= TC_IFNAMSIZ)
			tc_error_msg_and_die("if_name >= %d chars", TC_IFNAMSIZ);
		strcpy(req.device1, argv[2]);
		if (req.cmd == CMD_ADD) {
			req.u.value = xatoul_range(argv[3], 0, 4095);
		} else if (req.cmd == CMD_SET_FLAG) {
			req.u.value = xatoul_range(argv[3], 0, 1);
			req.vlan_qos = xatoul_range(argv[4], 0, 7);
		} else if (req.cmd == CMD_SET_INGRESS || req.cmd == CMD_SET_EGRESS) {
			req.u.value = xatoul(argv[3]);
			req.vlan_qos = xatoul_range(argv[4], 0, 7);
		}
	}

	int fd = xsocket(AF_INET, SOCK_STREAM, 0);
	if (tc_ioctl_vlan(fd, &req) < 0)
		tc_perror_msg_and_die("ioctl error for %s", argv[1]);
	return 0;
}
