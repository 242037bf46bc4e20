// getopt32 over the option strings and rules of the applets, in one
// process, so that the calls also prove the scanner restarts cleanly.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "libtc.h"

namespace {

const struct option no_long_options[1] = {};

const struct option env_long_options[] = {
	{"ignore-environment", no_argument, nullptr, 'i'},
	{"unset", required_argument, nullptr, 'u'},
	{nullptr, 0, nullptr, 0},
};

const struct option ls_long_options[] = {
	{"color", optional_argument, nullptr, 1},
	{nullptr, 0, nullptr, 0},
};

int flag_value;
const struct option flag_long_options[] = {
	{"flag", no_argument, &flag_value, 7}, // stored by the C library, no bit
	{"bee", no_argument, nullptr, 'b'},    // no short option: a new bit
	{nullptr, 0, nullptr, 0},
};

// A 33rd option, but the 32 bits are taken already.
const struct option late_long_options[] = {
	{"late", no_argument, nullptr, 'Z'},
	{nullptr, 0, nullptr, 0},
};

const char tar_opts[] = "txC:f:Opvkchz";
const char tar_rules[] = "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct";
const char ssd_opts[] = "KSbqma:n:s:u:c:x:p:ovN:";
const char ssd_rules[] = "K:S:?:K--S:S--K:m?p:K?xpun:S?xa";
const char cp_opts[] = "pdRfilsarPHL";
const char cp_rules[] = "?:l--s:s--l:Pd:rR:apdR";
const char ping_opts[] = "qvc:s:i:Q:I:4";
const char traceroute_opts[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:";
const char ls_opts[] = "Cadil1gnsxAkcetuSXrvFpLR";
const char letters33[] = "abcdefghijklmnopqrstuvwxyzABCDEFG";

constexpr uint32_t USAGE = 0xdeadbeef; // the call must end in the usage text

struct Case {
	const char *optstring;
	const char *rules;              // opt_complementary
	const struct option *longopts;
	std::vector<std::string> args;  // after argv[0]
	// One character per pointer handed over, in order: s a string,
	// l a list, c a counter, C the same counter as the previous one.
	const char *slots;
	uint32_t mask;                  // or USAGE
	std::vector<std::string> want;  // each slot, rendered (C excepted)
	std::vector<std::string> operands; // argv[optind...] afterwards
};

const std::vector<Case> cases = {
	// tar: the first argument may omit its '-'.
	{tar_opts, tar_rules, nullptr, {"xvf", "a.tar"}, "sscC", 0x4a, {"(null)", "a.tar", "1"}, {}},
	{tar_opts, tar_rules, nullptr, {"-xvf", "a.tar", "m"}, "sscC", 0x4a, {"(null)", "a.tar", "1"}, {"m"}},
	{tar_opts, tar_rules, nullptr, {"", "-x"}, "sscC", 0x02, {"(null)", "(null)", "0"}, {""}},
	{tar_opts, tar_rules, nullptr, {"tvv", "-C", "d"}, "sscC", 0x45, {"d", "(null)", "3"}, {}},
	{tar_opts, tar_rules, nullptr, {"cx"}, "sscC", USAGE, {}, {}},
	{tar_opts, tar_rules, nullptr, {"-t", "-c"}, "sscC", USAGE, {}, {}},
	{tar_opts, tar_rules, nullptr, {"-v"}, "sscC", USAGE, {}, {}},
	{tar_opts, tar_rules, nullptr, {"-xf"}, "sscC", USAGE, {}, {}}, // missing argument
	{tar_opts, tar_rules, nullptr, {"-xq"}, "sscC", USAGE, {}, {}}, // unknown option
	// cp: implications; l and s exclude each other, with the usage text.
	{cp_opts, cp_rules, nullptr, {"-a", "x", "y"}, "", 0x87, {}, {"x", "y"}},
	{cp_opts, cp_rules, nullptr, {"-P"}, "", 0x202, {}, {}},
	{cp_opts, cp_rules, nullptr, {"-r"}, "", 0x104, {}, {}},
	{cp_opts, cp_rules, nullptr, {"-ls"}, "", USAGE, {}, {}},
	{cp_opts, cp_rules, nullptr, {"-s", "-l"}, "", USAGE, {}, {}},
	// mv, rm: the later of -f and -i wins.
	{"fi", "f-i:i-f", nullptr, {"-f", "-i"}, "", 0x2, {}, {}},
	{"fi", "f-i:i-f", nullptr, {"-i", "-f"}, "", 0x1, {}, {}},
	{"fi", "f-i:i-f", nullptr, {"-fif"}, "", 0x1, {}, {}},
	// start-stop-daemon: one of K and S, and what each needs.
	{ssd_opts, ssd_rules, nullptr, {"-K", "-n", "sshd"}, "ssssssss", 0x41,
	 {"(null)", "sshd", "(null)", "(null)", "(null)", "(null)", "(null)", "(null)"}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-S", "-m", "-p", "/run/p", "-x", "/bin/d", "--", "-a1"}, "ssssssss", 0xc12,
	 {"(null)", "(null)", "(null)", "(null)", "(null)", "/bin/d", "/run/p", "(null)"}, {"-a1"}},
	{ssd_opts, ssd_rules, nullptr, {"-S", "-a", "d"}, "ssssssss", 0x22,
	 {"d", "(null)", "(null)", "(null)", "(null)", "(null)", "(null)", "(null)"}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-x", "d"}, "ssssssss", USAGE, {}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-K", "-S", "-x", "d"}, "ssssssss", USAGE, {}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-K"}, "ssssssss", USAGE, {}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-S", "-n", "d"}, "ssssssss", USAGE, {}, {}},
	{ssd_opts, ssd_rules, nullptr, {"-S", "-m", "-x", "d"}, "ssssssss", USAGE, {}, {}},
	// ping: exactly one operand; q and v conflict without the usage text.
	{ping_opts, "=1:q--v:v--q", nullptr, {"-q", "-v", "h"}, "sssss", 0x80000003, {}, {"h"}},
	{ping_opts, "=1:q--v:v--q", nullptr, {"-v", "-c", "3", "h"}, "sssss", 0x6,
	 {"3", "(null)", "(null)", "(null)", "(null)"}, {"h"}},
	{ping_opts, "=1:q--v:v--q", nullptr, {"-qq", "h"}, "sssss", 0x1, {}, {"h"}},
	{ping_opts, "=1:q--v:v--q", nullptr, {}, "sssss", USAGE, {}, {}},
	{ping_opts, "=1:q--v:v--q", nullptr, {"h", "i"}, "sssss", USAGE, {}, {}},
	// traceroute: -x toggles.
	{traceroute_opts, "x-x", nullptr, {"-x", "h"}, "sssssssss", 0x80, {}, {"h"}},
	{traceroute_opts, "x-x", nullptr, {"-x", "-x", "h"}, "sssssssss", 0, {}, {"h"}},
	{traceroute_opts, "x-x", nullptr, {"-xvxx", "h"}, "sssssssss", 0xc0, {}, {"h"}},
	// env: '+' stops at the first operand; -u and --unset collect into
	// one list, in order; the long options share the short bits.
	{"+iu:", "u::", env_long_options, {"--unset=A", "-u", "B", "--ignore-environment", "-uC", "cmd", "-i"},
	 "l", 0x3, {"A,B,C"}, {"cmd", "-i"}},
	{"+iu:", "u::", env_long_options, {"-", "-i"}, "l", 0x0, {""}, {"-", "-i"}},
	// The scanner permutes again after a '+' string.
	{"iu:", nullptr, env_long_options, {"cmd", "--unset", "A", "-i"}, "s", 0x3, {"A"}, {"cmd"}},
	// ls: a long option with no short letter gets the bit after them.
	{ls_opts, nullptr, ls_long_options, {"-l", "--color=never", "d"}, "s", 0x01000010, {"never"}, {"d"}},
	{ls_opts, nullptr, ls_long_options, {"--color"}, "s", 0x01000000, {"(null)"}, {}},
	// A long option with a flag pointer has no bit of its own.
	{"a", nullptr, flag_long_options, {"--flag", "--bee"}, "", 0x2, {}, {}},
	// chmod, syslogd, at most N.
	{"R", "-2", nullptr, {"-R", "a"}, "", USAGE, {}, {}},
	{"R", "-2", nullptr, {"-R", "a", "f"}, "", 0x1, {}, {"a", "f"}},
	{"n", "=0", nullptr, {"-n"}, "", 0x1, {}, {}},
	{"n", "=0", nullptr, {"x"}, "", USAGE, {}, {}},
	{"a", "?1", nullptr, {"x"}, "", 0x0, {}, {"x"}},
	{"a", "?1", nullptr, {"x", "y"}, "", USAGE, {}, {}},
	// 33 letters: the 32nd takes bit 31, the 33rd is unknown, and a long
	// option finds no bit left.
	{letters33, nullptr, late_long_options, {"-aF"}, "", 0x80000001, {}, {}},
	{letters33, nullptr, nullptr, {"-G"}, "", USAGE, {}, {}},
	{letters33, nullptr, late_long_options, {"--late"}, "", USAGE, {}, {}},
	// Counters and lists.
	{"v", "vv", nullptr, {"-vv"}, "c", 0x1, {"2"}, {}},
	{"qv", "vv:q", nullptr, {"-v", "-v", "-v"}, "c", USAGE, {}, {}}, // q required
	{"f:", "f::", nullptr, {"-f", "1", "-f2", "-f", "3"}, "l", 0x1, {"1,2,3"}, {}},
	{"f:", nullptr, nullptr, {"-f", "1", "-f2"}, "s", 0x1, {"2"}, {}},
	// Set from the start and excluding itself.
	{"ab", "a-", nullptr, {"-b"}, "", 0x3, {}, {}},
	{"ab", "a-", nullptr, {"-a"}, "", 0x80000001, {}, {}},
	{"ab", "?:a-", nullptr, {"-a"}, "", USAGE, {}, {}},
	// Every remaining argument is a bundle of option letters.
	{"abc", "-", nullptr, {"-a", "bc", "a"}, "", 0x7, {}, {}},
	{"abc", "-", nullptr, {"-a", "bz"}, "", USAGE, {}, {}},
	// A rule about a letter that names no option is ignored, its counter
	// pointer still taken in order.
	{"ab", "zz:bb", nullptr, {"-b"}, "cc", 0x2, {"0", "1"}, {}},
};

struct Slot {
	char *str = nullptr;
	llist_node *list = nullptr;
	int count = 0;
};

std::string render(const Slot &s, char kind)
{
	if (kind == 's')
		return s.str ? s.str : "(null)";
	if (kind == 'c')
		return std::to_string(s.count);
	std::string out;
	for (llist_node *n = s.list; n; n = n->next)
		out += (out.empty() ? "" : ",") + std::string((const char *)n->data);
	return out;
}

// Runs one case; fills the rendered slots and operands.
uint32_t parse(const Case &c, std::vector<std::string> &got, std::vector<std::string> &operands)
{
	static std::vector<std::string> storage; // argv strings stay alive
	storage = c.args;
	std::vector<char *> argv = {(char *)"prog"};
	for (std::string &a : storage)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	Slot slots[12];
	void *ptr[12] = {};
	size_t n = strlen(c.slots);
	for (size_t i = 0; i < n; i++) {
		switch (c.slots[i]) {
		case 's': ptr[i] = &slots[i].str; break;
		case 'l': ptr[i] = &slots[i].list; break;
		case 'c': ptr[i] = &slots[i].count; break;
		case 'C': ptr[i] = ptr[i - 1]; break;
		}
	}
	opt_complementary = c.rules;
	applet_long_options = c.longopts ? c.longopts : no_long_options;
	uint32_t mask = getopt32(argv.size() - 1, argv.data(), c.optstring, ptr[0], ptr[1], ptr[2],
				 ptr[3], ptr[4], ptr[5], ptr[6], ptr[7], ptr[8], ptr[9], ptr[10], ptr[11]);
	EXPECT_EQ(mask, option_mask32);
	for (size_t i = 0; i < n; i++)
		if (c.slots[i] != 'C')
			got.push_back(render(slots[i], c.slots[i]));
	for (int i = optind; argv[i]; i++)
		operands.push_back(argv[i]);
	return mask;
}

TEST(Getopt32, AppliesRulesOfTheApplets)
{
	applet_name = "cat";
	current_applet = find_applet_by_name("cat");
	for (size_t i = 0; i < cases.size(); i++) {
		const Case &c = cases[i];
		std::string args;
		for (const std::string &a : c.args)
			args += " '" + a + "'";
		SCOPED_TRACE("case " + std::to_string(i) + ": " + c.optstring + " rules " +
			     (c.rules ? c.rules : "(none)") + ":" + args);
		std::vector<std::string> got, operands;
		if (c.mask == USAGE) {
			EXPECT_EXIT(parse(c, got, operands), ::testing::ExitedWithCode(1), "Usage: cat ");
			continue;
		}
		EXPECT_EQ(parse(c, got, operands), c.mask);
		if (!c.want.empty()) {
			EXPECT_EQ(got, c.want);
		}
		EXPECT_EQ(operands, c.operands);
	}
	EXPECT_EQ(flag_value, 7);
}

} // namespace
