// mount and umount, for real: every case runs in a mount namespace of its
// own (private propagation) and mounts only tmpfs instances, loop images
// and bind mounts it made itself; findmnt and /proc/self/mountinfo read
// back what the kernel now holds. The NFS client talks to a port mapper
// and mount daemon of the test's own (rpc_server.py) inside a network
// namespace of its own; the kernel's half is the stand-in that records the
// binary mount record.
#include <gtest/gtest.h>

#include <string>

#include "runner.h"

using namespace tc_run;

namespace {

const std::string tests_dir = TC_TESTS_SOURCE_DIR "/mount";

// Runs a dash script in new mount (and, with net, network) namespaces, in
// the scratch directory: $MOUNT and $UMOUNT are our applets.
Result in_namespace(const Scratch &dir, const std::string &script, bool net = false, bool pid = false)
{
	std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
	if (net)
		argv.push_back("--net");
	if (pid)
		argv.insert(argv.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
	argv.insert(argv.end(), {"/bin/sh", "-c",
				 "MOUNT='" + applet_link("mount") + "'; UMOUNT='" + applet_link("umount") + "'; cd '" +
					 dir.path() + "'; " + script});
	Options o;
	o.timeout_ms = 60000;
	return run(argv, o);
}

bool can_mount()
{
	static int ok = -1;
	if (ok < 0) {
		Scratch dir;
		ok = in_namespace(dir, "mkdir m && mount -t tmpfs tmpfs m").status == 0;
	}
	return ok;
}

#define NEED_MOUNT()                                                         \
	do {                                                                 \
		if (!can_mount())                                            \
			GTEST_SKIP() << "no mount namespace with tmpfs here"; \
	} while (0)

// util-linux's listing of the same table is the oracle for ours.
TEST(Mount, MountsListsAndUnmounts)
{
	NEED_MOUNT();
	Scratch dir;
	Result r = in_namespace(dir, "set -e; mkdir a; "
				     "$MOUNT -t tmpfs -o size=64k,NOEXEC -o nosuid tmpfs a; "
				     "findmnt -n -o FSTYPE,OPTIONS \"$PWD/a\"; "
				     "$MOUNT -t tmpfs | grep \" $PWD/a \"; "
				     "/usr/bin/mount -t tmpfs | grep \" $PWD/a \"; "
				     "$MOUNT | grep -c \" $PWD/a \"; "
				     "$MOUNT -t proc | grep -v ' type proc ' | wc -l; "
				     "$UMOUNT a; findmnt \"$PWD/a\" || echo gone");
	ASSERT_EQ(r.status, 0) << r.err;
	std::string line = "tmpfs on " + dir.path() + "/a type tmpfs (rw,nosuid,noexec,relatime,size=64k)\n";
	EXPECT_EQ(r.out, "tmpfs  rw,nosuid,noexec,relatime,size=64k\n" + line + line + "1\n0\ngone\n");
	EXPECT_EQ(r.err, "");
}

TEST(Mount, BindMoveRemountAndPropagation)
{
	NEED_MOUNT();
	Scratch dir;
	Result r = in_namespace(dir, "set -e; mkdir a b c d; echo x > a/f; "
				     "$MOUNT a b; cat b/f; findmnt -n -o SOURCE \"$PWD/b\" | grep -c 'a]$'; "
				     "$MOUNT --bind a c; cat c/f; "
				     "$MOUNT -t tmpfs tmpfs d; $MOUNT -o remount,ro \"$PWD/d\"; "
				     "findmnt -n -o OPTIONS \"$PWD/d\" | cut -d, -f1; "
				     "$MOUNT -w -o remount d; findmnt -n -o OPTIONS \"$PWD/d\" | cut -d, -f1; "
				     "mkdir e; $MOUNT --move d e; findmnt -n -o FSTYPE \"$PWD/e\"; "
				     "$MOUNT -o rshared e; findmnt -n -o PROPAGATION \"$PWD/e\"; "
				     "$MOUNT -o private e; findmnt -n -o PROPAGATION \"$PWD/e\"");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "x\n1\nx\nro\nrw\ntmpfs\nshared\nprivate\n");
}

// A test fstab bound over /etc/fstab: -a skips noauto and swap entries,
// counts the failures; one argument finds its entry by either field.
TEST(Mount, FstabEntries)
{
	NEED_MOUNT();
	Scratch dir;
	dir.write("fstab", "# a comment\n"
			   "tmpfs " + dir.path() + "/a tmpfs size=32k 0 0\n"
			   "tmpfs " + dir.path() + "/b tmpfs noauto,size=16k 0 0\n"
			   "/dev/nowhere none swap sw 0 0\n"
			   "none " + dir.path() + "/c bogusfs defaults 0 0\n"
			   "none " + dir.path() + "/missing tmpfs defaults 0 0\n");
	Result r = in_namespace(dir, "mkdir a b c; mount --bind fstab /etc/fstab; "
				     "$MOUNT -a; echo status $?; "
				     "findmnt -n -o OPTIONS \"$PWD/a\" | grep -o size=32k; findmnt \"$PWD/b\" >/dev/null || echo no b; "
				     "$MOUNT -a -t notmpfs,proc 2>/dev/null; echo status $?; "
				     "$MOUNT \"$PWD/b/../b\" -o noexec; findmnt -n -o OPTIONS \"$PWD/b\" | grep -o 'noexec.*16k'; "
				     "$MOUNT -t tmpfs -a; echo status $?; "
				     "$MOUNT nothere; echo status $?");
	EXPECT_EQ(r.out, "status 2\nsize=32k\nno b\nstatus 1\nnoexec,relatime,size=16k\nstatus 1\nstatus 1\n");
	EXPECT_EQ(r.err, "mount: mounting none on " + dir.path() + "/c failed: No such device\n"
			 "mount: mounting none on " + dir.path() + "/missing failed: No such file or directory\n"
			 "mount: mounting none on " + dir.path() + "/missing failed: No such file or directory\n"
			 "mount: can't find nothere in /etc/fstab\n");
}

TEST(Mount, BadCommandLinesAndFailures)
{
	NEED_MOUNT();
	Scratch dir;
	struct Case {
		std::string script, err;
		int status;
	} cases[] = {
		{"$MOUNT a b c", "Usage: mount", 1},
		{"$MOUNT /nonexistent m", "mount: mounting /nonexistent on m failed: No such file or directory\n", 255},
		{"$MOUNT -t tmpfs tmpfs missing", "mount: mounting tmpfs on missing failed: No such file or directory\n", 255},
		{"$MOUNT -t nosuchfs none m", "mount: mounting none on m failed: No such device\n", 255},
		{"$UMOUNT", "Usage: umount", 1},
		{"$UMOUNT m", "umount: cannot umount m: Invalid argument\n", 1},
		{"$UMOUNT nowhere", "umount: cannot umount nowhere: No such file or directory\n", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.script);
		Result r = in_namespace(dir, "mkdir -p m; " + c.script);
		EXPECT_EQ(r.status, c.status);
		if (c.err.rfind("Usage: ", 0) == 0)
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		else
			EXPECT_EQ(r.err, c.err);
	}
	// not root: the kernel's refusal is named
	Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", applet_link("mount"), "-t",
			"tmpfs", "tmpfs", dir.path()});
	EXPECT_EQ(r.err, "mount: permission denied. (are you root?)\n");
	EXPECT_EQ(r.status, 1);
}

// A read-only loop image: without -t the types are probed, in the order
// of the kernel's list (a test copy); the write protection is
// said and the image ends up mounted read-only. umount by the device
// finds where it is mounted.
TEST(Mount, WriteProtectedImageIsProbedAndMountedReadOnly)
{
	NEED_MOUNT();
	if (access("/dev/loop-control", F_OK) != 0 || !have_program("mkfs.ext2") || !have_program("losetup"))
		GTEST_SKIP() << "no loop devices or mkfs.ext2 here";
	Scratch dir;
	dir.write("filesystems", "nodev\tproc\n\text2\n");
	Result r = in_namespace(dir, "set -e; truncate -s 2M img; mkfs.ext2 -q img; mkdir m; "
				     "mount --bind filesystems /proc/filesystems; "
				     "dev=$(losetup -r --find --show img); trap 'losetup -d $dev' EXIT; "
				     "$MOUNT $dev m 2>err; sed \"s|$dev|DEV|\" err; "
				     "findmnt -n -o FSTYPE,OPTIONS \"$PWD/m\" | cut -d, -f1; "
				     "$UMOUNT $dev; findmnt \"$PWD/m\" || echo unmounted");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "mount: DEV is write-protected, mounting read-only\next2   ro\nunmounted\n");
}

// umount in a root of its own (a chroot on a tmpfs, so that the table
// holds only the test's mounts): -a takes every mount but / and /proc,
// newest first; -r remounts busy ones read-only; the root ends up
// read-only too.
TEST(Umount, AllAndBusyOnesInAChroot)
{
	NEED_MOUNT();
	Scratch dir;
	const std::string &bin = binary();
	std::string build = bin.substr(0, bin.rfind('/'));
	Result r = in_namespace(dir, "set -e; mkdir r; mount -t tmpfs tmpfs r; "
				     "sh " TC_TESTS_SOURCE_DIR "/system/make_root.sh \"$PWD/r\" " + build + " " TC_TESTS_SOURCE_DIR "/..; "
				     "mknod r/dev/null c 1 3; mkdir r/a r/b r/c; mount -t proc proc r/proc; mount -t tmpfs tmpfs r/a; "
				     "mount -t tmpfs tmpfs r/b; mount -t tmpfs tmpfs r/c; mount -t tmpfs tmpfs r/c; "
				     "chroot r /bin/sh -c 'cd /b; sleep 30 & cd /; umount -a -r; "
				     "echo status $?; while read s m t o x; do echo \"$m ${o%%,*}\"; done < /proc/mounts; "
				     "umount -r /; echo status $?; while read s m t o x; do [ $m = / ] && echo \"$m ${o%%,*}\"; done < /proc/mounts; "
				     "kill $!'");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "status 0\n/ rw\n/proc rw\n/b ro\nstatus 0\n/ ro\n");
	// the kernel takes an unmount of the caller's own root as a remount
	// read-only
	EXPECT_EQ(r.err, "umount: tmpfs busy - remounted read-only\n");
}

// The NFS client against the test's own port mapper and mount daemon on
// the loopback of a network namespace of its own. Each line of the
// stand-in's log is "source target type flags record-hex".
struct Nfs {
	Scratch dir;
	Result run(const std::string &mode, const std::string &commands, bool pid = false)
	{
		return in_namespace(dir,
				    "ip link set lo up; mkdir -p m; mount -t tmpfs tmpfs /run; touch /run/kernel-nfs-mount.log; "
				    "python3 " + tests_dir + "/rpc_server.py 20048 " + mode + " > /run/calls & "
				    "for i in $(seq 100); do grep -qs ready /run/calls && break; sleep 0.1; done; " +
					    commands + "; kill $! 2>/dev/null; echo; cat /run/kernel-nfs-mount.log; "
					    "echo; grep -v ready /run/calls",
				    true, pid);
	}
};

// The fields of one logged record.
struct Record {
	std::string source, target, flags;
	std::string bytes;
	unsigned word(size_t at) const
	{
		return (unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
		       (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3];
	}
};

std::vector<Record> records(const std::string &log)
{
	std::vector<Record> out;
	size_t pos = 0;
	while ((pos = log.find(" nfs 0x", pos)) != std::string::npos) {
		size_t start = log.rfind('\n', pos);
		start = start == std::string::npos ? 0 : start + 1;
		size_t end = log.find('\n', pos);
		std::string line = log.substr(start, end - start);
		Record r;
		size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1), d = line.find(' ', c + 1);
		r.source = line.substr(0, a);
		r.target = line.substr(a + 1, b - a - 1);
		r.flags = line.substr(c + 1, d - c - 1);
		std::string hex = line.substr(d + 1);
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			r.bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
		out.push_back(r);
		pos = end;
	}
	return out;
}

// A 32-bit word of the record as the target stores it.
unsigned field(const Record &r, size_t at)
{
	unsigned be = r.word(at);
	return binary_is_mips() ? be : __builtin_bswap32(be);
}
unsigned short field16(const Record &r, size_t at)
{
	unsigned short be = (unsigned char)r.bytes[at] << 8 | (unsigned char)r.bytes[at + 1];
	return binary_is_mips() ? be : __builtin_bswap16(be);
}

TEST(Nfs, RecordOverUdpAndTcp)
{
	NEED_MOUNT();
	Nfs nfs;
	Result r = nfs.run("v3", "$MOUNT 127.0.0.1:/export m; echo status $?; "
				 "$MOUNT -t nfs -o proto=tcp,rsize=8192,soft,nolock,port=2050 127.0.0.1:/export m; echo status $?");
	ASSERT_EQ(r.err, "");
	std::vector<Record> recs = records(r.out);
	ASSERT_EQ(recs.size(), 2u) << r.out;
	for (int i = 0; i < 2; i++) {
		const Record &rec = recs[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(rec.source, "127.0.0.1:/export");
		EXPECT_EQ(rec.flags, "0x8000");
		ASSERT_EQ(rec.bytes.size(), 424u);
		EXPECT_EQ(field(rec, 0), 4u); // record version
		EXPECT_EQ(field(rec, 40), i ? 0x40u | 0x80u | 0x1u | 0x200u : 0x80u);
		EXPECT_EQ(field(rec, 44), i ? 8192u : 0u);
		EXPECT_EQ(field(rec, 52), i ? 70u : 7u);
		EXPECT_EQ(field(rec, 56), 3u);
		EXPECT_EQ(field(rec, 60), 3u);
		EXPECT_EQ(field(rec, 64), 60u);
		EXPECT_EQ(field(rec, 68), 30u);
		EXPECT_EQ(field(rec, 72), 60u);
		// the server's address in network order, with the NFS port
		EXPECT_EQ(rec.bytes.substr(78, 6), std::string(i ? "\x08\x02\x7f\x00\x00\x01" : "\x08\x01\x7f\x00\x00\x01", 6));
		EXPECT_EQ(rec.bytes.substr(92, 10), std::string("127.0.0.1\0", 10));
		EXPECT_EQ(field(rec, 348), 255u);
		EXPECT_EQ(field16(rec, 356), 24u);
		std::string handle;
		for (int b = 1; b <= 24; b++)
			handle += (char)b;
		EXPECT_EQ(rec.bytes.substr(358, 24), handle);
		EXPECT_EQ(rec.bytes.substr(8, 32), std::string(32, '\0'));
	}
	// the calls: dump over TCP, MNT v3 with the path, the NFS port over UDP
	EXPECT_NE(r.out.find("100005 3 1 udp 000000072f6578706f727400\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("100000 2 3 udp 000186a3000000030000001100000000\n"), std::string::npos);
	EXPECT_NE(r.out.find("100005 3 1 tcp 000000072f6578706f727400\n"), std::string::npos);
	EXPECT_EQ(r.out.find("100000 2 3 udp 000186a3000000030000000600000000\n"), std::string::npos)
		<< "port= skips the NFS port lookup";
}

TEST(Nfs, VersionOneHandle)
{
	NEED_MOUNT();
	Nfs nfs;
	Result r = nfs.run("v1", "$MOUNT -o mountport=20048 127.0.0.1:/x m; echo status $?");
	ASSERT_EQ(r.err, "");
	std::vector<Record> recs = records(r.out);
	ASSERT_EQ(recs.size(), 1u) << r.out;
	std::string handle;
	for (int b = 101; b <= 132; b++)
		handle += (char)b;
	EXPECT_EQ(recs[0].bytes.substr(8, 32), handle);
	EXPECT_EQ(field(recs[0], 40), 0u);
	EXPECT_EQ(field16(recs[0], 356), 32u);
	EXPECT_EQ(recs[0].bytes.substr(358, 32), handle);
	EXPECT_NE(r.out.find("100005 1 1 udp"), std::string::npos);
}

TEST(Nfs, FailuresAreNamedAndNothingIsMounted)
{
	NEED_MOUNT();
	struct Case {
		std::string mode, args, err;
		int status;
	} cases[] = {
		{"status13", "127.0.0.1:/secret m",
		 "mount: 127.0.0.1:/secret failed, reason given by server: Permission denied\n", -1},
		{"garbage", "127.0.0.1:/x m", "mount: RPC: Can't decode result\n", -1},
		{"short", "127.0.0.1:/x m", "mount: RPC: Can't decode result\n", -1},
		{"v3", "-o vers=4 127.0.0.1:/x m", "mount: NFSv4 not supported\n", -1},
		{"v3", "-o nosuchflag 127.0.0.1:/x m", "mount: unknown nfs mount option: nosuchflag\n", -1},
		{"v3", "-o retry=1,bogus=3 127.0.0.1:/x m", "mount: unknown nfs mount parameter: bogus=3\n", -1},
		{"v3", "-o rsize=abc 127.0.0.1:/x m", "mount: invalid number 'abc'\n", 1},
		{"v3", "-t nfs host m", "mount: directory to mount not in host:dir format\n", -1},
		{"v3", "127.0.0.1: m", "mount: directory to mount not in host:dir format\n", -1},
		{"v3", ":/path m", "mount: directory to mount not in host:dir format\n", -1},
		{"v3", std::string(256, 'h') + ":/x m", "mount: " + std::string(256, 'h') + ": host name too long\n", -1},
		{"nomountd", "-o mountport=9 127.0.0.1:/x m",
		 "mount: RPC: Unable to receive; errno = Connection refused\n", -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.mode + " " + c.args);
		Nfs nfs;
		Result r = nfs.run(c.mode, "$MOUNT " + c.args + "; echo status $?");
		EXPECT_EQ(r.err, c.err);
		// a failure the NFS client reports itself ends with ETIMEDOUT,
		// whose number the target's C library gives
		int status = c.status < 0 ? (binary_is_mips() ? 145 : ETIMEDOUT) : c.status;
		EXPECT_NE(r.out.find("status " + std::to_string(status) + "\n"), std::string::npos) << r.out;
		EXPECT_TRUE(records(r.out).empty());
	}
}

// Every other call to the mount daemon lost, the first among them: the
// client's resends get it through well within the time-out.
TEST(Nfs, HalfTheDatagramsLost)
{
	NEED_MOUNT();
	if (!have_program("nft"))
		GTEST_SKIP() << "no nft here";
	Nfs nfs;
	Result r = nfs.run("v3", "nft add table inet loss && nft add chain inet loss in '{ type filter hook input priority 0; }' && "
				 "nft add rule inet loss in udp dport 20048 numgen inc mod 2 == 0 counter drop && "
				 "$MOUNT 127.0.0.1:/export m; echo status $?; nft list ruleset | grep -o 'packets [0-9]*'");
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
	EXPECT_EQ(records(r.out).size(), 1u);
	EXPECT_EQ(r.out.find("packets 0\n"), std::string::npos) << "nothing was dropped";
}

// bg: a daemon that refuses does not hold up the boot; the retrying child
// lives in the background and ends with the PID namespace.
TEST(Nfs, BackgroundRetryReturnsAtOnce)
{
	NEED_MOUNT();
	Nfs nfs;
	Result r = nfs.run("nomountd", "start=$(date +%s); $MOUNT -o bg,retry=1,mountport=9 127.0.0.1:/x m; echo status $?; "
				       "[ $(( $(date +%s) - start )) -lt 10 ] && echo quick; "
				       "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = mount ] && echo retrying; done; true",
			   true);
	EXPECT_NE(r.out.find("status 0\nquick\nretrying\n"), std::string::npos) << r.out;
	EXPECT_TRUE(records(r.out).empty());
}

// Many mounts and unmounts leave the table as it was.
TEST(Mount, ManyCyclesLeaveTheTableAsItWas)
{
	NEED_MOUNT();
	Scratch dir;
	int rounds = binary_is_mips() ? 100 : 500;
	Result r = in_namespace(dir, "set -e; mkdir m; before=$(wc -l < /proc/self/mountinfo); i=0; "
				     "while [ $i -lt " + std::to_string(rounds) + " ]; do $MOUNT -t tmpfs -o size=16k tmpfs m; "
				     "$UMOUNT m; i=$((i+1)); done; [ $(wc -l < /proc/self/mountinfo) = $before ] && echo same");
	EXPECT_EQ(r.out, "same\n") << r.err;
}

// The real thing: rpcbind and nfs-ganesha in the test's own network
// namespace. MNT v3 gives a handle over UDP and TCP; an unexported path
// is refused with status 13; ganesha has no MNT v1.
TEST(Nfs, AgainstRpcbindAndGanesha)
{
	NEED_MOUNT();
	if (!have_program("ganesha.nfsd") || access("/usr/sbin/rpcbind", X_OK) != 0 || !have_program("rpcinfo"))
		GTEST_SKIP() << "no rpcbind or nfs-ganesha here";
	Scratch dir;
	dir.write("ganesha.conf", "NFS_CORE_PARAM { Protocols = 3; MNT_Port = 20048; Enable_NLM = false; "
				  "Enable_RQUOTA = false; }\n"
				  "NFSV4 { RecoveryRoot = " + dir.path() + "/recovery; }\n"
				  "EXPORT { Export_Id = 1; Path = " + dir.path() + "/export; Pseudo = " + dir.path() +
				  "/export; Access_Type = RW; Squash = No_Root_Squash; Protocols = 3; "
				  "Transports = UDP, TCP; FSAL { Name = VFS; } }\n"
				  "LOG { Default_Log_Level = WARN; }\n");
	Result r = in_namespace(dir,
				"ip link set lo up; mkdir -p export recovery m; mount -t tmpfs tmpfs /run; mkdir -p /run/rpcbind; "
				"[ -d /var/lib/nfs ] && mount -t tmpfs tmpfs /var/lib/nfs; "
				"touch /run/kernel-nfs-mount.log; /usr/sbin/rpcbind -w -f & "
				"for i in $(seq 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done; "
				"ganesha.nfsd -F -f ganesha.conf -L \"$PWD/ganesha.log\" -p /run/ganesha.pid & "
				"for i in $(seq 100); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q mountd && break; sleep 0.1; done; "
				"$MOUNT 127.0.0.1:$PWD/export m; echo status $?; "
				"$MOUNT -o tcp 127.0.0.1:$PWD/export m; echo status $?; "
				"$MOUNT -o mountvers=1 127.0.0.1:$PWD/export m; echo status $?; "
				"$MOUNT 127.0.0.1:/nowhere m; echo status $?; echo; cat /run/kernel-nfs-mount.log",
				true, true);
	int timed_out = binary_is_mips() ? 145 : ETIMEDOUT;
	EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")), "status 0\nstatus 0\nstatus " + std::to_string(timed_out) +
							      "\nstatus " + std::to_string(timed_out));
	EXPECT_EQ(r.err, "mount: RPC: Procedure unavailable\n"
			 "mount: 127.0.0.1:/nowhere failed, reason given by server: Permission denied\n");
	std::vector<Record> recs = records(r.out);
	ASSERT_EQ(recs.size(), 2u) << r.out;
	EXPECT_EQ(field(recs[0], 40), 0x80u);
	EXPECT_EQ(field(recs[1], 40), 0xc0u);
	for (const Record &rec : recs) {
		EXPECT_EQ(field(rec, 52), &rec == &recs[0] ? 7u : 70u);
		EXPECT_GT(field16(rec, 356), 0u);
		EXPECT_LE(field16(rec, 356), 64u);
		EXPECT_EQ(rec.bytes.substr(78, 2), std::string("\x08\x01", 2)); // port 2049
	}
}

} // namespace
