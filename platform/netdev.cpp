// Network device requests these machines' kernels lack: the VLAN ioctl
// SIOCSIFVLAN with its /proc/net/vlan/config, and the device's private
// request 0x89c0 that adds and deletes virtual network devices.
//
// When the directory /run/kernel-stand-in exists (a test makes it on a
// tmpfs of its own mount namespace), no request reaches the kernel: each
// one is appended, as the bytes the kernel would get, to NAME.requests
// there, and the call answers what NAME.answer holds (an errno number;
// missing or 0: success). NAME is "siocsifvlan" or "siocvnet"; the VLAN
// configuration file is vlan-config there when it exists.
#include "libtc.h"
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

static const char stand_in_dir[] = "/run/kernel-stand-in";

static bool stand_in_active()
{
	struct stat st;
	return stat(stand_in_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

static int stand_in_call(const char *name, const void *req, size_t len)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s.requests", stand_in_dir, name);
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		full_write(fd, req, len);
		close(fd);
	}
	snprintf(path, sizeof(path), "%s/%s.answer", stand_in_dir, name);
	char answer[16];
	ssize_t n = open_read_close(path, answer, sizeof(answer) - 1);
	int err = 0;
	if (n > 0) {
		answer[n] = '\0';
		err = atoi(answer);
	}
	if (err) {
		errno = err;
		return -1;
	}
	return 0;
}

int tc_ioctl_vlan(int fd, vlan_request *req)
{
	if (stand_in_active())
		return stand_in_call("siocsifvlan", req, sizeof(*req));
	return ioctl(fd, SIOCSIFVLAN, req);
}

int tc_ioctl_vnet(int fd, vnet_request *req)
{
	if (stand_in_active())
		return stand_in_call("siocvnet", req, sizeof(*req));
	return ioctl(fd, TC_SIOCVNET, req);
}

const char *tc_vlan_config_path()
{
	static const char stand_in_config[] = "/run/kernel-stand-in/vlan-config";
	if (stand_in_active() && access(stand_in_config, F_OK) == 0)
		return stand_in_config;
	return "/proc/net/vlan/config";
}
