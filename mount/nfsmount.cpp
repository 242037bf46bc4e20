// The user-space half of an NFS mount: the options, the port mapper, the
// mount daemon's root handle, the socket the kernel will use and the
// kernel's binary mount record; retries in the background with "bg".
#include "libtc.h"
#include "rpc.h"
#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <mntent.h>
#include <netdb.h>
#include <syslog.h>
#include <sys/mount.h>
#include <time.h>

namespace {

// These bits go into the flags word of the kernel's record, so their values are fixed by the
// kernel. NOCTO, NOAC and NONLM record that something is switched off, which is why their options
// set and clear them the other way round.
enum : int {
	NFS_MOUNT_SOFT = 0x1,
	NFS_MOUNT_INTR = 0x2,
	NFS_MOUNT_POSIX = 0x8,
	NFS_MOUNT_NOCTO = 0x10,
	NFS_MOUNT_NOAC = 0x20,
	NFS_MOUNT_TCP = 0x40,
	NFS_MOUNT_VER3 = 0x80,
	NFS_MOUNT_NONLM = 0x200,
};

// The kernel's record: 32-bit words in host order, 424 bytes.
struct nfs_mount_data {
	int version;
	int fd;
	// Filled only for mount protocol versions 1 and 2, whose handle is always 32 bytes; the same
	// handle is then stored in root as well.
	unsigned char old_root[32];
	int flags;
	int rsize, wsize, timeo, retrans;
	int acregmin, acregmax, acdirmin, acdirmax;
	struct sockaddr_in addr;
	char hostname[256];
	int namlen;
	unsigned bsize;
	struct {
		unsigned short size;
		unsigned char data[64];
	} root;
};
// The kernel reads the record by offset, so a changed field or padding must stop the build. The
// tail adds up as 356 + 2 + 64 = 422, padded to 424 by the alignment of int.
static_assert(sizeof(nfs_mount_data) == 424);
static_assert(offsetof(nfs_mount_data, flags) == 40);
static_assert(offsetof(nfs_mount_data, addr) == 76);
static_assert(offsetof(nfs_mount_data, hostname) == 92);
static_assert(offsetof(nfs_mount_data, namlen) == 348);
static_assert(offsetof(nfs_mount_data, root) == 356);

constexpr int proto_tcp = IPPROTO_TCP, proto_udp = IPPROTO_UDP;

// The record version for the running kernel, and the highest NFS
// protocol version it takes.
int nfs_mount_version()
{
	// Zero means not worked out yet. The codes pack major, minor and patch level into a byte each:
	// kernel 2.2.10 is 0x02020a and gives 3, while 2.2.20 is 0x020214 and gives 4. An unknown
	// kernel, code 0, gets 4 too.
	static int version;
	if (!version) {
		int code = get_linux_version_code();
		version = 4;
		if (code && code < 0x020120)
			version = 1;
		else if (code && code < 0x020212)
			version = 3;
		else if (code >= 0x020300 && code < 0x020363)
			version = 3;
	}
	return version;
}

// Translates the protocol's status into the local errno before asking for its text, because the
// numbers differ: status 63 is ENAMETOOLONG, which has another value on Linux. An unlisted status
// is formatted into a static buffer that the next such call overwrites.
const char *nfs_status_text(uint32_t status)
{
	static const struct {
		unsigned char status;
		unsigned short error;
	} table[] = {
		{0, 0}, {1, EPERM}, {2, ENOENT}, {5, EIO}, {6, ENXIO}, {13, EACCES}, {17, EEXIST},
		{19, ENODEV}, {20, ENOTDIR}, {21, EISDIR}, {22, EINVAL}, {27, EFBIG}, {28, ENOSPC},
		{30, EROFS}, {63, ENAMETOOLONG}, {66, ENOTEMPTY}, {69, EDQUOT}, {70, ESTALE}, {71, EREMOTE},
	};
	for (auto &t : table)
		if (t.status == status)
			return strerror(t.error);
	static char buf[48];
	snprintf(buf, sizeof(buf), "unknown nfs status return value: %d", (int)status);
	return buf;
}

// Into the background: the parent gets 0, the child 1 (its messages then
// go to the system log), a failed fork the negated error.
int nfs_background()
{
	pid_t pid = fork();
	if (pid < 0)
		return -errno;
	// The parent's 0 travels up as the result of the mount, so the command reports success while
	// the child is still trying.
	if (pid > 0)
		return 0;
	int fd = open(tc_dev_null, O_RDWR);
	if (fd >= 0) {
		dup2(fd, 0);
		dup2(fd, 1);
		dup2(fd, 2);
	}
	for (int i = 3; i < 1024; i++)
		close(i);
	setsid();
	// Has to follow the closing loop, which would otherwise close the descriptor of the log
	// connection.
	openlog(applet_name, LOG_PID, LOG_DAEMON);
	logmode = OUT_SYSLOG;
	return 1;
}

// An RPC message as the library would print it.
void rpc_error(rpc_status st, int error)
{
	char buf[128];
	tc_error_msg("%.*s", 127, rpc_status_text(st, error, buf, sizeof(buf)));
}

// Sets the family and the address only; the port is left to the caller. A dotted address is taken
// as it is, without a lookup. Returns false, after a message, if the name cannot be resolved.
bool host_address(const char *host, struct sockaddr_in *sin, const char *bad_length)
{
	sin->sin_family = AF_INET;
	if (inet_aton(host, &sin->sin_addr))
		return true;
	struct hostent *hp = gethostbyname(host);
	if (!hp) {
		tc_herror_msg("%s", host);
		return false;
	}
	if (hp->h_length > 4)
		tc_error_msg("%s", bad_length);
	memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
	return true;
}

// The mount daemon's program, version, protocol and port, from the port
// mapper's list where it answers.
struct mount_daemon {
	// In a request, zero in vers, prot or port means that any value will do; find_mount_daemon
	// leaves none of the three at zero.
	uint32_t prog, vers, prot, port;
};

// Replaces *want with the best entry the port mapper lists. If pmap_dump fails it returns -1, the
// loop does not run and the defaults below apply, so there is no error to report from here.
void find_mount_daemon(const struct sockaddr_in *server, mount_daemon *want, int highest)
{
	pmap_entry list[256];
	rpc_status st;
	int error;
	int n = pmap_dump(server, list, 256, &st, &error);
	mount_daemon got = {want->prog, 0, 0, 0};
	for (int i = 0; i < n; i++) {
		const pmap_entry &e = list[i];
		if (e.prog != want->prog)
			continue;
		if (!want->vers) {
			// With no version asked for, the highest one wins; among equal versions the one listed
			// last is kept.
			if (e.vers < got.vers)
				continue;
		} else if (want->vers > 2) {
			if (e.vers != want->vers)
				continue;
		} else if (e.vers > 2) {
			// A request for version 1 or 2 accepts either, since both answer with the same 32-byte
			// handle. With nfsvers=2 the caller asks for 1, and a daemon that only offers 2 still
			// matches.
			continue;
		}
		if ((int)e.vers > highest)
			continue;
		if (want->prot && e.prot != want->prot)
			continue;
		if (want->port && e.port != want->port)
			continue;
		got = {e.prog, e.vers, e.prot, e.port};
	}
	// Each missing field falls back to the request and then to a default: with no match, a request
	// for UDP with no version or port becomes version 1 at MOUNT_PORT over UDP.
	if (!got.vers)
		got.vers = want->vers ? want->vers : 1;
	if (!got.port)
		got.port = want->port ? want->port : MOUNT_PORT;
	if (!got.prot)
		got.prot = want->prot ? want->prot : proto_tcp;
	*want = got;
}

// A reserved local port for the kernel's socket.
int bind_reserved_port(int fd)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	for (unsigned port = 1023; port >= 512; port--) {
		sin.sin_port = htons(port);
		if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0)
			return 0;
		// Only a port in use moves the search on to the next lower one. Any other error would
		// recur for each port, so it ends the search with errno kept for the caller's message.
		if (errno != EADDRINUSE && errno != EACCES)
			return -1;
		if (errno == EACCES)
			return -1;
	}
	errno = EADDRINUSE;
	return -1;
}

// Settings that steer the work in user space, as opposed to those stored directly in the kernel's
// record. Zero in port, mountport, mountvers or nfsvers means not given.
struct nfs_options {
	// In minutes, and only of use with "bg": 10000 minutes is just under seven days.
	int retry = 10000;
	int port = 0, mountport = 0;
	int mountprog = MOUNT_PROG, mountvers = 0, nfsprog = NFS_PROG, nfsvers = 0;
	// Points into the option text, which must therefore outlive this struct.
	const char *mounthost = nullptr;
	bool bg = false, tcp = false;
};

// The comma-separated options into the record and *o; false after a
// message for one that is not known.
bool parse_nfs_options(char *text, nfs_mount_data *data, nfs_options *o)
{
	// The case numbers below are positions in this array, so a new name belongs at the end, before
	// the nullptr.
	static const char *const valued[] = {
		"rsize", "wsize", "timeo", "retrans", "acregmin", "acregmax", "acdirmin", "acdirmax",
		"actimeo", "retry", "port", "mountport", "mounthost", "mountprog", "mountvers",
		"nfsprog", "nfsvers", "vers", "proto", "namlen", "addr", nullptr,
	};
	// Positions matter here as well. Names are listed without "no", because the prefix is stripped
	// before the search.
	static const char *const flags[] = {
		"bg", "fg", "soft", "hard", "intr", "posix", "cto", "ac", "tcp", "udp", "lock", nullptr,
	};
	// The text is cut up in place and not restored, so it cannot be parsed a second time. Null or
	// empty text leaves the defaults and returns true.
	for (char *item = text; item && *item;) {
		char *comma = strchr(item, ',');
		if (comma)
			*comma++ = '\0';
		char *eq = strchr(item, '=');
		if (eq) {
			*eq = '\0';
			const char *value = eq + 1;
			int which = index_in_str_array(valued, item);
			int v = 0;
			// mounthost, proto and addr carry text, so they must not go through the number parser.
			if (which >= 0 && strcmp(item, "mounthost") && strcmp(item, "proto") && strcmp(item, "addr"))
				v = xatoi_u(value);
			switch (which) {
			case 0: data->rsize = v; break;
			case 1: data->wsize = v; break;
			case 2: data->timeo = v; break;
			case 3: data->retrans = v; break;
			case 4: data->acregmin = v; break;
			case 5: data->acregmax = v; break;
			case 6: data->acdirmin = v; break;
			case 7: data->acdirmax = v; break;
			case 8: data->acregmin = data->acregmax = data->acdirmin = data->acdirmax = v; break;
			case 9: o->retry = v; break;
			case 10: o->port = v; break;
			case 11: o->mountport = v; break;
			case 12: o->mounthost = value; break;
			case 13: o->mountprog = v; break;
			case 14: o->mountvers = v; break;
			case 15: o->nfsprog = v; break;
			case 16:
			case 17: o->nfsvers = v; break;
			case 18:
				if (!strcmp(value, "tcp"))
					o->tcp = true;
				else if (!strcmp(value, "udp"))
					o->tcp = false;
				else
					tc_error_msg("warning: unrecognized proto= option");
				break;
			case 19:
				if (nfs_mount_version() >= 2)
					data->namlen = v;
				else
					tc_error_msg("warning: option namlen is not supported\n");
				break;
			// Accepted but not used, as the address comes from the host part of the source; the
			// kernel's mount table shows addr= for NFS mounts, so a remount can bring it here.
			case 20: break;
			default:
				tc_error_msg("unknown nfs mount parameter: %s=%d", item, atoi(value));
				return false;
			}
		} else {
			bool on = true;
			const char *name = item;
			// "nolock" becomes "lock" with on false, which sets NFS_MOUNT_NONLM; "nobg" means the
			// same as "fg".
			if (!strncmp(name, "no", 2)) {
				on = false;
				name += 2;
			}
			switch (index_in_str_array(flags, name)) {
			case 0: o->bg = on; break;
			case 1: o->bg = !on; break;
			case 2: data->flags = on ? data->flags | NFS_MOUNT_SOFT : data->flags & ~NFS_MOUNT_SOFT; break;
			case 3: data->flags = on ? data->flags & ~NFS_MOUNT_SOFT : data->flags | NFS_MOUNT_SOFT; break;
			case 4: data->flags = on ? data->flags | NFS_MOUNT_INTR : data->flags & ~NFS_MOUNT_INTR; break;
			case 5: data->flags = on ? data->flags | NFS_MOUNT_POSIX : data->flags & ~NFS_MOUNT_POSIX; break;
			case 6: data->flags = on ? data->flags & ~NFS_MOUNT_NOCTO : data->flags | NFS_MOUNT_NOCTO; break;
			case 7: data->flags = on ? data->flags & ~NFS_MOUNT_NOAC : data->flags | NFS_MOUNT_NOAC; break;
			case 8: o->tcp = on; break;
			case 9: o->tcp = !on; break;
			case 10:
				if (nfs_mount_version() >= 3)
					data->flags = on ? data->flags & ~NFS_MOUNT_NONLM : data->flags | NFS_MOUNT_NONLM;
				else
					tc_error_msg("warning: option nolock is not supported");
				break;
			default:
				tc_error_msg("unknown nfs mount option: %s%s", on ? "" : "no", name);
				return false;
			}
		}
		item = comma;
	}
	return true;
}

} // namespace

// Returns 0 on success, -1 with errno set by the mount call, another negated errno if the fork
// failed, or a positive ETIMEDOUT when the failure already has its message. filteropts is
// overwritten by the parsing. Once in the background, the child does not return but exits at the
// end.
int mount_nfs_source(struct mntent *mp, long vfsflags, char *filteropts)
{
	int version = nfs_mount_version();
	int highest = version >= 4 ? 3 : 2;
	int nfs_fd = -1;
	rpc_client mclient = {};
	// Makes the rpc_destroy at done harmless when no connection was ever opened.
	mclient.fd = -1;
	bool daemonized = false;

	char *source = xstrdup(mp->mnt_fsname);
	char *colon = strchr(source, ':');
	// Refuses "host", ":/dir" and "host:". Only source has been allocated at this point, so the
	// direct return needs no further cleanup.
	if (!colon || colon == source || !colon[1]) {
		tc_error_msg("directory to mount not in host:dir format");
		free(source);
		return ETIMEDOUT;
	}
	*colon = '\0';
	char *host = source, *path = colon + 1;
	if (char *comma = strchr(host, ',')) {
		*comma = '\0';
		tc_error_msg("warning: multiple hostnames not supported");
	}
	// The variables with initialisers stand before the first goto, because C++ does not allow a
	// jump to fail or done to pass over an initialisation.
	nfs_mount_data data = {};
	nfs_options o;
	struct sockaddr_in server = {}, mount_server;
	mount_daemon md = {};
	long long prev_time = 0, end_time;
	int attempt = 0;
	int rc = ETIMEDOUT;

	// The record has room for 255 characters and the terminator; a longer name is refused here,
	// not truncated later.
	if (strlen(host) >= sizeof(data.hostname)) {
		tc_error_msg("%s: host name too long", host);
		goto fail;
	}
	if (!host_address(host, &server, "got bad hp->h_length"))
		goto fail;
	mount_server = server;

	// Set before the options are parsed so that they can override them. timeo stays zero for now,
	// as its default depends on the transport chosen.
	data.retrans = 3;
	data.acregmin = 3;
	data.acregmax = 60;
	data.acdirmin = 30;
	data.acdirmax = 60;
	data.namlen = 255;
	if (!parse_nfs_options(filteropts, &data, &o))
		goto fail;
	if (o.tcp)
		data.flags |= NFS_MOUNT_TCP;

	if (o.nfsvers > highest || o.mountvers > highest) {
		tc_error_msg("NFSv%d not supported", o.nfsvers);
		goto fail;
	}
	// The version of the mount protocol follows that of NFS: nfsvers=3 asks for 3 and nfsvers=2
	// asks for 1. An explicit nfsvers=2,mountvers=3 is lowered to 2, because a version 3 reply
	// would turn on NFS_MOUNT_VER3 further down.
	if (o.nfsvers && !o.mountvers)
		o.mountvers = o.nfsvers > 2 ? o.nfsvers : 1;
	if (o.nfsvers && o.mountvers > o.nfsvers)
		o.mountvers = o.nfsvers;
	// In tenths of a second: 7 seconds for TCP, 0.7 for UDP.
	if (!data.timeo)
		data.timeo = o.tcp ? 70 : 7;
	data.version = version;

	// The server is not contacted for a remount, so the record then carries the options but no
	// root handle or server address.
	if (vfsflags & MS_REMOUNT)
		goto do_mount;

	if (o.mounthost) {
		if (isdigit((unsigned char)o.mounthost[0])) {
			mount_server.sin_family = AF_INET;
			if (!inet_aton(o.mounthost, &mount_server.sin_addr)) {
				tc_error_msg("bad address '%s'", o.mounthost);
				goto fail;
			}
		} else if (!host_address(o.mounthost, &mount_server, "got bad hp->h_length?")) {
			goto fail;
		}
	}

	// The long long factor keeps a large retry value from overflowing int.
	end_time = time(nullptr) + 60LL * o.retry;
	for (;; attempt++) {
		long long t = time(nullptr);
		// The first two attempts follow each other directly, which lets the child try at once
		// after the fork; from the third on, attempts that come less than 30 seconds apart are
		// spaced out.
		if (attempt >= 2 && t - prev_time < 30)
			sleep(30);
		prev_time = time(nullptr);

		// Built anew in each round, since find_mount_daemon replaced the request with its answer
		// and a restarted daemon may listen on another port.
		md = {(uint32_t)o.mountprog, (uint32_t)o.mountvers,
		      (uint32_t)(o.tcp ? proto_tcp : proto_udp), (uint32_t)o.mountport};
		find_mount_daemon(&mount_server, &md, highest);
		struct sockaddr_in at = mount_server;
		at.sin_port = htons(md.port);
		bool made = rpc_create(&mclient, &at, md.prog, md.vers, md.prot == proto_tcp);
		if (!made && md.prot != proto_tcp)
			made = rpc_create(&mclient, &at, md.prog, md.vers, true);
		if (!made) {
			if (!daemonized && attempt == 0)
				rpc_error(RPC_CANT_RECV, errno);
		} else {
			unsigned char args[1040], reply[2048];
			xdr_out a = {args, 0, sizeof(args), true};
			size_t plen = strlen(path);
			// With the length word, the longest path takes 4 + 1024 = 1028 of the 1040 bytes, so
			// the encoding below cannot run out of room.
			if (plen > 1024) {
				tc_error_msg("%s: path too long", path);
				goto fail;
			}
			xdr_put_opaque(&a, path, plen);
			xdr_in res;
			rpc_status st = rpc_call(&mclient, MOUNTPROC_MNT, args, a.len, reply, sizeof(reply), &res);
			if (st == RPC_OK) {
				mnt_reply r;
				if (!mnt_parse_reply(&res, md.vers, &r)) {
					rpc_error(RPC_CANT_DECODE, 0);
					goto fail;
				}
				if (r.status) {
					tc_error_msg("%s:%s failed, reason given by server: %s", host, path,
						     nfs_status_text(r.status));
					goto fail;
				}
				if (md.vers <= 2) {
					memcpy(data.old_root, r.handle, 32);
					memcpy(data.root.data, r.handle, 32);
					data.root.size = 32;
				} else {
					memcpy(data.root.data, r.handle, r.handle_len);
					data.root.size = r.handle_len;
					// Tells the kernel to speak NFS version 3; the version the mount daemon
					// answered with decides this, not the nfsvers option itself.
					data.flags |= NFS_MOUNT_VER3;
				}
				break;
			}
			int error = mclient.error;
			// Only a refused connection, typical of a daemon that is not up yet, is worth another
			// round; a timeout or a rejected call fails at once.
			if (!(st == RPC_CANT_RECV && error == ECONNREFUSED)) {
				rpc_error(st, error);
				goto fail;
			}
			if (!daemonized && attempt == 0)
				rpc_error(st, error);
			// The next rpc_create clears the whole struct, so the old descriptor has to be closed
			// before that.
			rpc_destroy(&mclient);
		}
		if (!o.bg)
			goto fail;
		if (!daemonized) {
			int b = nfs_background();
			if (b <= 0) {
				rc = b;
				goto done;
			}
			daemonized = true;
		}
		// Checked after the attempt, so even retry=0 gets one attempt.
		if (time(nullptr) >= end_time)
			goto fail;
	}

	if (o.tcp && version < 3) {
		tc_error_msg("NFS over TCP is not supported");
		goto fail;
	}
	nfs_fd = socket(AF_INET, o.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
	if (nfs_fd < 0) {
		tc_perror_msg("nfs socket");
		goto fail;
	}
	if (bind_reserved_port(nfs_fd) < 0) {
		tc_perror_msg("nfs bindresvport");
		goto fail;
	}
	if (!o.port) {
		// Mount protocol versions 1 and 2 both belong to NFS version 2, so that is the least asked
		// for.
		o.port = pmap_getport(&server, o.nfsprog, md.vers > 2 ? md.vers : 2,
				      o.tcp ? proto_tcp : proto_udp);
		if (!o.port)
			o.port = NFS_PORT;
	}
	// Only the number is passed, so the descriptor has to stay open until tc_mount has returned.
	data.fd = nfs_fd;
	data.addr = server;
	data.addr.sin_port = htons(o.port);
	safe_strncpy(data.hostname, host, sizeof(data.hostname));
	rpc_destroy(&mclient);

	if (o.bg) {
		struct stat st;
		// Waits for the mount point to appear, pausing 1, 2, 4, 8, 16 and then 30 seconds each
		// time, as 32 is cut to 30.
		for (unsigned delay = 1; stat(mp->mnt_dir, &st); delay = delay * 2 > 30 ? 30 : delay * 2) {
			if (!daemonized) {
				int b = nfs_background();
				if (b <= 0) {
					rc = b;
					goto done;
				}
				daemonized = true;
			}
			sleep(delay);
		}
	}
do_mount:
	rc = tc_mount(mp->mnt_fsname, mp->mnt_dir, "nfs", vfsflags, &data) ? -1 : 0;
	goto done;
fail:
	// Positive on purpose: mount_one prints its own message only for negative results.
	rc = ETIMEDOUT;
done:
	rpc_destroy(&mclient);
	if (nfs_fd >= 0)
		close(nfs_fd);
	free(source);
	// Returning would let the child carry on with the parent's work, such as the remaining entries
	// of -a.
	if (daemonized)
		_exit(rc ? 1 : 0);
	return rc;
}
