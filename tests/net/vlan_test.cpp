// vconfig and vnetconfig. This kernel has neither 802.1Q support nor the
// device's private request 0x89c0, so the requests go to the stand-in of
// platform/netdev.cpp (active while /run/kernel-stand-in exists, on the
// test's own tmpfs), which keeps every 56-byte request and answers what
// the test chooses. The records are checked byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libtc.h"
#include "netns.h"

using namespace netcfg;

namespace {

// Runs the vconfig and vnetconfig applets against a directory that plays the kernel, and compares
// the raw requests they leave there with records built here from the same structures. The fixture
// makes the directory and its VLAN configuration file before a test. An applet run then appends to
// a request file, which the tests read and delete, so that a later check sees only later requests.
// Tests that need a refusal put an errno number in an answer file first.
const std::string stand_in = "/run/kernel-stand-in";

class Vlan : public NetNs {
protected:
	// The base SetUp may skip the test. A skip does not leave this function by itself, so it is
	// checked before anything is created under /run.
	void SetUp() override
	{
		NetNs::SetUp();
		if (IsSkipped())
			return;
		ASSERT_EQ(mkdir(stand_in.c_str(), 0755), 0);
		write(stand_in + "/vlan-config", "VLAN Dev name    | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n");
	}
	// ASSERT_TRUE returns from the function it stands in, which must therefore be void. A failed
	// open ends this helper but not the test that called it.
	static void write(const std::string &path, const std::string &text)
	{
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_TRUE(f);
		fputs(text.c_str(), f);
		fclose(f);
	}
	// Reading uses the requests up: the file is unlinked, so two calls in a row give the requests
	// and then an empty string. Call it once per check and keep the result if it is needed twice.
	static std::string records(const std::string &name)
	{
		std::string r = read_file(stand_in + "/" + name + ".requests");
		unlink((stand_in + "/" + name + ".requests").c_str());
		return r;
	}
};

std::string bytes_of(const void *p, size_t n)
{
	// The length is given because the records are full of zero bytes, at which a plain C string
	// would end.
	return std::string((const char *)p, n);
}

// The expected request, for names short enough for strcpy into the structure's fields. A command
// without a number passes 0, and qos is 0 unless a priority is given.
std::string vlan_record(int cmd, const char *dev, int value, int qos = 0)
{
	vlan_request r;
	// The comparison covers the whole structure, so the bytes after a name's end and any padding
	// must be zero, not whatever the stack held.
	memset(&r, 0, sizeof(r));
	r.cmd = cmd;
	strcpy(r.device1, dev);
	r.u.value = value;
	r.vlan_qos = qos;
	return bytes_of(&r, sizeof(r));
}

std::string vnet_record(int cmd, const char *name, const char *dev)
{
	vnet_request r;
	memset(&r, 0, sizeof(r));
	r.cmd = cmd;
	strcpy(r.name, name);
	strcpy(r.device, dev);
	return bytes_of(&r, sizeof(r));
}

// Hexadecimal, for readable failures.
std::string hex(const std::string &s)
{
	std::string r;
	char b[4];
	// The unsigned type matters: a signed char 0xff would widen to ffffffff and be cut to "fff" by
	// the four-byte buffer, instead of giving "ff".
	for (unsigned char c : s) {
		snprintf(b, sizeof(b), "%02x", c);
		r += b;
	}
	return r;
}

// Command words match in either case. A name type travels as its number, 0 to 3, with an empty
// device name. The map value 4294967295 fills all 32 bits and so equals the -1 given to
// vlan_record.
TEST_F(Vlan, VconfigRequests)
{
	struct Case {
		std::vector<std::string> args;
		std::string record;
	} const cases[] = {
		{{"add", "netcfg0", "5"}, vlan_record(0, "netcfg0", 5)},
		{{"ADD", "netcfg0", "4095"}, vlan_record(0, "netcfg0", 4095)},
		{{"add", "netcfg0123456", "0"}, vlan_record(0, "netcfg0123456", 0)},
		{{"rem", "netcfg0.5"}, vlan_record(1, "netcfg0.5", 0)},
		{{"set_ingress_map", "netcfg0.5", "3", "7"}, vlan_record(2, "netcfg0.5", 3, 7)},
		{{"set_egress_map", "netcfg0.5", "4294967295", "0"}, vlan_record(3, "netcfg0.5", -1, 0)},
		{{"Set_Flag", "netcfg0.5", "1", "0"}, vlan_record(7, "netcfg0.5", 1, 0)},
		{{"set_name_type", "VLAN_PLUS_VID"}, vlan_record(6, "", 0)},
		{{"set_name_type", "DEV_PLUS_VID"}, vlan_record(6, "", 1)},
		{{"set_name_type", "vlan_plus_vid_no_pad"}, vlan_record(6, "", 2)},
		{{"set_name_type", "DEV_PLUS_VID_NO_PAD"}, vlan_record(6, "", 3)},
		// 15 characters fit
		{{"add", "netcfg012345678", "7"}, vlan_record(0, "netcfg012345678", 7)},
	};
	for (const Case &c : cases) {
		Result r = run_applet("vconfig", c.args);
		EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(hex(records("siocsifvlan")), hex(c.record)) << c.args[0] << " " << c.args[1];
	}
}

TEST_F(Vlan, VconfigBadInputSendsNothing)
{
	const std::string usage = usage_of("vconfig");
	// n16 is 6 + 10 = 16 characters, one more than fits beside the closing NUL in 16 bytes. n200
	// is 6 + 194 = 200, far past that limit.
	const std::string n16 = "netcfg0123456789", n200 = "netcfg" + std::string(194, 'x');
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"add", "netcfg0", "4096"}, "vconfig: number 4096 is not in 0..4095 range\n"},
		{{"add", "netcfg0", "-1"}, "vconfig: invalid number '-1'\n"},
		{{"add", "netcfg0"}, usage},
		{{"add", "netcfg0", "5", "6"}, usage},
		{{"add"}, usage},
		{{"frob", "netcfg0"}, usage},
		{{"set_name_type", "NAME_PLUS_VID"}, usage},
		{{"set_flag", "netcfg0.5", "2", "0"}, "vconfig: number 2 is not in 0..1 range\n"},
		{{"set_flag", "netcfg0.5", "1", "8"}, "vconfig: number 8 is not in 0..7 range\n"},
		{{"set_egress_map", "netcfg0.5", "1", "8"}, "vconfig: number 8 is not in 0..7 range\n"},
		{{"add", n16, "5"}, "vconfig: if_name >= 16 chars\n"},
		{{"rem", n200}, "vconfig: if_name >= 16 chars\n"},
	};
	for (const Case &c : cases) {
		Result r = run_applet("vconfig", c.args);
		EXPECT_EQ(r.status, 1) << c.args[0];
		EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back().substr(0, 20);
	}
	// One look after the loop covers all the cases, since a request from any of them would still
	// be in the file.
	EXPECT_EQ(records("siocsifvlan"), "");
	Result r = run_applet("vconfig", {"add"});
	EXPECT_EQ(r.err, usage);
}

TEST_F(Vlan, VconfigKernelAnswers)
{
	// The answer is written from the same errno constant as the expected message, so the test does
	// not depend on the platform's numbering.
	write(stand_in + "/siocsifvlan.answer", std::to_string(EEXIST));
	Result r = run_applet("vconfig", {"add", "netcfg0", "5"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "vconfig: ioctl error for add: " + std::string(strerror(EEXIST)) + "\n");
	// The refused request is recorded too, which shows that the error came from the answer and not
	// from a check before the call.
	EXPECT_EQ(hex(records("siocsifvlan")), hex(vlan_record(0, "netcfg0", 5)));

	// without the kernel's VLAN support there is no configuration file
	// and nothing is asked
	unlink((stand_in + "/vlan-config").c_str());
	rmdir(stand_in.c_str());
	unlink((stand_in + "/siocsifvlan.answer").c_str());
	rmdir(stand_in.c_str());
	r = run_applet("vconfig", {"add", "netcfg0", "5"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "vconfig: can't open '/proc/net/vlan/config': " + std::string(strerror(ENOENT)) + "\n");
}

TEST_F(Vlan, VnetconfigRequests)
{
	Result r = run_applet("vnetconfig", {"add", "vnet0", "netcfg0"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("vnetconfig", {"del", "vnet0"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = run_applet("vnetconfig", {"add", "netcfg012345678", "netcfg876543210"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The three runs share one file, so the records are expected end to end in the order of the
	// runs: 3 * 56 = 168 bytes, or 336 hexadecimal digits. The del request carries an empty device
	// name.
	EXPECT_EQ(hex(records("siocvnet")), hex(vnet_record(0, "vnet0", "netcfg0") + vnet_record(1, "vnet0", "") +
						 vnet_record(0, "netcfg012345678", "netcfg876543210")));

	// Unlike vconfig, the command word must be in lower case, and the argument count is exact: add
	// takes two names, del takes one. Both names of add have the 15-character limit.
	const std::string usage = usage_of("vnetconfig");
	const std::string n16 = "netcfg0123456789", n200 = "netcfg" + std::string(194, 'x');
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} const cases[] = {
		{{"add", "vnet0"}, usage},
		{{"del", "vnet0", "netcfg0"}, usage},
		{{"ADD", "vnet0", "netcfg0"}, usage},
		{{"del"}, usage},
		{{"add", n16, "netcfg0"}, "vnetconfig: if_name >= 16 chars\n"},
		{{"add", "vnet0", n16}, "vnetconfig: if_name >= 16 chars\n"},
		{{"del", n200}, "vnetconfig: if_name >= 16 chars\n"},
	};
	for (const Case &c : cases) {
		r = run_applet("vnetconfig", c.args);
		EXPECT_EQ(r.status, 1) << c.args[0];
		EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back().substr(0, 20);
	}
	// The good requests were taken out above, so anything found here would come from a rejected
	// call.
	EXPECT_EQ(records("siocvnet"), "");

	write(stand_in + "/siocvnet.answer", std::to_string(ENODEV));
	r = run_applet("vnetconfig", {"del", "vnet9"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "vnetconfig: ioctl error for del: " + std::string(strerror(ENODEV)) + "\n");
	EXPECT_EQ(hex(records("siocvnet")), hex(vnet_record(1, "vnet9", "")));
}

TEST_F(Vlan, VnetconfigWithoutTheStandIn)
{
	rmdir(stand_in.c_str());
	unlink((stand_in + "/vlan-config").c_str());
	rmdir(stand_in.c_str());
	// This kernel has no request 0x89c0: the real call fails. Natively the
	// answer is ENOTTY; qemu-mips may answer another error for an ioctl
	// it does not know, so only the message's shape is compared there.
	Result r = run_applet("vnetconfig", {"add", "vnet0", "lo"});
	EXPECT_EQ(r.status, 1);
	const std::string head = "vnetconfig: ioctl error for add: ";
	EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
	if (!binary_is_mips()) {
		EXPECT_EQ(r.err, head + strerror(ENOTTY) + "\n");
	}
}

} // namespace
