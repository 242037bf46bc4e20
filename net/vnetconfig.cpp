// vnetconfig: adds a virtual network device on top of an interface, or
// deletes one, through the device kernel's private request.
#include "libtc.h"

int vnetconfig_main(int argc, char **argv)
{
	if (argc < 3)
		tc_show_usage();
	vnet_request req;
	memset(&req, 0, sizeof(req));
	if (strcmp(argv[1], "add") == 0 && argc == 4)
		req.cmd = 0;
	else if (strcmp(argv[1], "del") == 0 && argc == 3)
		req.cmd = 1;
	else
		tc_show_usage();
	for (int i = 2; i < argc; i++) {
		if (strlen(argv[i]) >= TC_IFNAMSIZ)
			tc_error_msg_and_die("if_name >= %d chars", TC_IFNAMSIZ);
	}
	strcpy(req.name, argv[2]);
	if (req.cmd == 0)
		strcpy(req.device, argv[3]);

	int fd = xsocket(AF_INET, SOCK_STREAM, 0);
	if (tc_ioctl_vnet(fd, &req) < 0)
		tc_perror_msg_and_die("ioctl error for %s", argv[1]);
	return 0;
}
