// insmod, lsmod and rmmod against the stand-in kernel of platform/modules.cpp:
// every case runs in a mount namespace of its own with a tmpfs on /run that
// holds the stand-in's files (the release, the kernel's symbols, the loaded
// modules, the taint flags), and reads back the calls and the images that
// reached it. The modules are real big-endian MIPS objects made on the spot
// by Debian's cross compiler, and binutils' ld, linking the same object at
// the addresses insmod chose, is the oracle for the image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"
#include "libtc.h"
#include "../../modules/objfile.h"

using namespace tc_run;

namespace {

const std::string tests_dir = TC_TESTS_SOURCE_DIR "/modules";

bool have_cross_tools()
{
	return have_program("mips-linux-gnu-gcc") && have_program("mips-linux-gnu-ld") &&
	       have_program("mips-linux-gnu-objcopy");
}

#define NEED_CROSS_TOOLS()                                                      \
	do {                                                                    \
		if (!have_cross_tools())                                        \
			GTEST_SKIP() << "no mips-linux-gnu-gcc, -ld or -objcopy"; \
	} while (0)

// A module: the source is compiled as a module object is.
std::string compile(const Scratch &dir, const std::string &name, const std::string &source)
{
	dir.write(name + ".c", source);
	Result r = run({"mips-linux-gnu-gcc", "-c", "-O2", "-mno-abicalls", "-fno-pic", "-G", "0", "-fcommon",
			"-fno-merge-constants", "-o", dir / (name + ".o"), dir / (name + ".c")});
	EXPECT_EQ(r.status, 0) << r.err;
	return dir / (name + ".o");
}

std::string assemble(const Scratch &dir, const std::string &name, const std::string &source)
{
	dir.write(name + ".s", source);
	Result r = run({"mips-linux-gnu-as", "-mno-shared", "-call_nonpic", "-o", dir / (name + ".o"),
			dir / (name + ".s")});
	EXPECT_EQ(r.status, 0) << r.err;
	return dir / (name + ".o");
}

// The kernel's symbols, in the stand-in's form.
const char kernel_symbols[] = "c0001000 printk\nc0002000 GPLONLY_gpl_thing\nc0003000 kmalloc\n";

// Runs the script in a mount namespace whose /run/kernel-modules is the
// stand-in kernel of a 2.4 release (unless the script writes another);
// $K is that directory, $INSMOD, $LSMOD, $RMMOD our applets.
Result with_kernel(const Scratch &dir, const std::string &script)
{
	if (access((dir / "symbols").c_str(), F_OK) != 0)
		dir.write("symbols", kernel_symbols);
	Options o;
	o.timeout_ms = 60000;
	return run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
		    "mount -t tmpfs tmpfs /run && mkdir /run/kernel-modules && K=/run/kernel-modules && "
		    "echo 2.4.20 > $K/release && cp '" + dir.path() + "/symbols' $K/symbols && echo 0 > $K/tainted && "
		    ": > $K/modules && INSMOD='" + applet_link("insmod") + "' LSMOD='" + applet_link("lsmod") +
			    "' RMMOD='" + applet_link("rmmod") + "' && cd '" + dir.path() + "' && " + script},
		   o);
}

// A module whose every section starts with a global marker, so that the
// oracle can find where insmod put each one.
const char marked_module[] = R"(
extern int printk(const char *fmt, ...);
extern int gpl_thing(void);
extern char *kmalloc(unsigned size, int flags);
int data_mark = 0x11223344;
int irq = 7;
char name[16] = "none";
char *label;
int bss_mark = 0;
int shared_common;
int io[4];
const int rodata_mark = 0x55667788;
static int counter;
static const char hello[] = "hello %d\n";
int text_mark(int x) { return x * 3 + shared_common + io[2]; }
int init_module(void)
{
	counter++;
	printk(hello, irq + counter);
	label = kmalloc(name[0] + 16, 0);
	return gpl_thing() + text_mark(io[1]);
}
void cleanup_module(void) { printk("bye %s\n", label); }
static const char m1[] __attribute__((section(".modinfo"), used)) = "license=GPL";
static const char m2[] __attribute__((section(".modinfo"), used)) = "parm_irq=i";
static const char m3[] __attribute__((section(".modinfo"), used)) = "parm_io=1-4i";
static const char m4[] __attribute__((section(".modinfo"), used)) = "parm_name=c16";
static const char m5[] __attribute__((section(".modinfo"), used)) = "parm_label=s";
)";

std::string oracle(const Scratch &dir, const std::string &object, const std::string &image)
{
	Result r = run({"python3", tests_dir + "/ld_oracle.py", object, image, "c0010000", dir / "symbols",
			"mips-linux-gnu-ld", "mips-linux-gnu-objcopy", dir.path()});
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

TEST(Insmod, ImageMatchesTheLinkersAtTheSameAddresses)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	std::string obj = compile(dir, "mod", marked_module);
	Result r = with_kernel(dir, "$INSMOD ./mod.o && cp $K/image.mod image && cat $K/calls");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(oracle(dir, obj, dir / "image"), "same .text\nsame .rodata\nsame .data\n");
}

// Two HI16s with addends of their own before one LO16, and a LO16 that
// follows no HI16, as gcc emits for a second access to the same symbol.
TEST(Insmod, HighHalvesTakeTheirOwnAddends)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	std::string obj = assemble(dir, "hi", R"(
	.text
	.globl	text_mark
text_mark:
	lui	$2, %hi(kmalloc + 0x8000)
	lui	$3, %hi(kmalloc + 0x12340)
	addiu	$4, $4, %lo(kmalloc + 0x8000)
	lw	$5, %lo(kmalloc + 0x12340)($3)
	lui	$6, %hi(data_mark + 0x7ff0)
	addiu	$6, $6, %lo(data_mark + 0x7ff0)
	sw	$7, %lo(data_mark + 4)($6)
	jr	$31
	.data
	.globl	data_mark
data_mark:
	.word	data_mark + 0x8000, kmalloc
	.space	0x8000
	.section .modinfo,"a"
	.asciz	"license=GPL"
)");
	Result r = with_kernel(dir, "$INSMOD ./hi.o && cp $K/image.hi image");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(oracle(dir, obj, dir / "image"), "same .text\nsame .data\n");
}

// The module record at the start of the image, the exported symbols, the
// taint warnings and the calls in order.
TEST(Insmod, RecordExportsAndTaint)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	compile(dir, "mod", marked_module);
	std::string proprietary = marked_module;
	proprietary.replace(proprietary.find("license=GPL"), 11, "license=Proprietary");
	proprietary.replace(proprietary.find("return gpl_thing() +"), 20, "return");
	compile(dir, "prop", proprietary);
	Result r = with_kernel(dir, "echo 'c0ff0000' > $K/base && $INSMOD -k -o renamed mod.o && "
				    "od -An -tx1 -v $K/image.renamed | tr -d ' \\n' > image.hex && cat $K/calls && "
				    "$INSMOD prop.o; echo status $?; $INSMOD -x -f prop.o; echo status $?; cat $K/tainted");
	ASSERT_EQ(r.err, "");
	std::string calls = "create_module renamed ";
	ASSERT_EQ(r.out.rfind(calls, 0), 0u) << r.out;
	unsigned size = std::stoul(r.out.substr(calls.size()));
	std::string hex = dir.read("image.hex");
	ASSERT_EQ(hex.size(), 2 * size);
	auto word = [&](size_t at) { return (unsigned)std::stoul(hex.substr(2 * at, 8), nullptr, 16); };
	EXPECT_EQ(word(0), 96u);
	EXPECT_EQ(word(12), size);
	EXPECT_EQ(word(20), 4u); // -k
	unsigned nsyms = word(24), table = word(32);
	EXPECT_EQ(word(44) & 0xff000000u, 0xc0000000u);
	auto text = [&](unsigned addr) {
		std::string s;
		for (size_t at = addr - 0xc0ff0000u; hex.substr(2 * at, 2) != "00"; at++)
			s += (char)std::stoi(hex.substr(2 * at, 2), nullptr, 16);
		return s;
	};
	EXPECT_EQ(text(word(8)), "renamed");
	std::vector<std::string> exported;
	for (unsigned i = 0; i < nsyms; i++)
		exported.push_back(text(word(table - 0xc0ff0000u + 8 * i + 4)));
	std::sort(exported.begin(), exported.end());
	EXPECT_EQ(exported, (std::vector<std::string>{"bss_mark", "data_mark", "io", "irq", "label", "name",
						      "rodata_mark", "shared_common", "text_mark"}));
	// a license that is not GPL sees no GPLONLY_ symbol and taints
	EXPECT_NE(r.out.find("Warning: loading prop will taint the kernel: non-GPL license - Proprietary\n"
			     "  See https://"),
		  std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("Warning: loading prop will taint the kernel: forced load\n"), std::string::npos);
	EXPECT_NE(r.out.find("init_module renamed\n"), std::string::npos);
	EXPECT_NE(r.out.find("status 0\n"), std::string::npos);
	EXPECT_EQ(r.out.substr(r.out.size() - 2), "3\n");
}

TEST(Insmod, Parameters)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	compile(dir, "mod", marked_module);
	struct Case {
		std::string args, err;
		std::string bytes; // irq (4), name (16) and io (16) as hex, when loaded
	} cases[] = {
		{"irq=5 io=0x300,0x320 'name=\"a\\tb\"' ignored", "",
		 "00000005" "61096200000000000000000000000000" "00000300000003200000000000000000"},
		{"io=1,2,3,4,5", "insmod: too many values for io (max 4)\n", ""},
		{"name=0123456789abcdef", "insmod: string too long for name (max 15)\n", ""},
		{"'name=\"open'", "insmod: improperly terminated string argument for name\n", ""},
		{"irq=5x", "insmod: invalid argument syntax for irq\n", ""},
		{"nosuch=1", "insmod: invalid parameter nosuch\n", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		Result r = with_kernel(dir, "$INSMOD mod.o " + c.args + "; echo status $?; cat $K/calls 2>/dev/null; "
					    "[ -e $K/image.mod ] && od -An -tx1 -v $K/image.mod | tr -d ' \\n' > image.hex");
		EXPECT_EQ(r.err, c.err);
		if (c.bytes.empty()) {
			EXPECT_EQ(r.out, "status 1\n") << "nothing reaches the kernel";
			continue;
		}
		ASSERT_NE(r.out.find("status 0\n"), std::string::npos);
		std::string hex = dir.read("image.hex");
		for (size_t at : {0, 8, 40})
			EXPECT_NE(hex.find(c.bytes.substr(at, at ? 32 : 8)), std::string::npos) << at;
	}
}

// The number after "create_module NAME " or "needed " as SIZE.
std::string sized(std::string s)
{
	for (const char *before : {"create_module ", "needed "}) {
		for (size_t p = s.find(before); p != std::string::npos; p = s.find(before, p + 1)) {
			size_t at = p + strlen(before);
			if (!strcmp(before, "create_module "))
				at = s.find(' ', at) + 1;
			size_t end = s.find_first_not_of("0123456789", at);
			if (end > at)
				s.replace(at, end - at, "SIZE");
		}
	}
	return s;
}

// A parameter's values are written where its symbol is, and never past
// the end of the symbol's section.
TEST(Insmod, ParameterValuesStayInTheirSection)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	assemble(dir, "small", R"(
	.section .data.small,"aw"
	.globl	small
small:
	.word	1
	.section .modinfo,"a"
	.asciz	"license=GPL"
	.asciz	"parm_small=1-4i"
)");
	Result r = with_kernel(dir, "$INSMOD small.o small=9; echo status $?; $INSMOD small.o small=1,2; echo status $?; "
				    "cat $K/calls");
	EXPECT_EQ(r.err, "insmod: parameter small does not fit its section .data.small\n");
	EXPECT_EQ(sized(r.out), "status 0\nstatus 1\ncreate_module small SIZE\ninit_module small\n");
}

TEST(Insmod, FailuresSayWhyAndLeaveNothingLoaded)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	compile(dir, "mod", marked_module);
	compile(dir, "needy", "extern int nobody(void);\nint init_module(void) { return nobody(); }\n"
			      "static const char l[] __attribute__((section(\".modinfo\"), used)) = \"license=GPL\";\n");
	compile(dir, "far", "extern int far_away(void);\nint init_module(void) { return far_away(); }\n"
			    "static const char l[] __attribute__((section(\".modinfo\"), used)) = \"license=GPL\";\n");
	dir.write("symbols", std::string(kernel_symbols) + "80001000 far_away\n");
	// a copy with its ELF header changed in one byte
	auto patched = [&](const std::string &name, size_t at, char byte) {
		std::string d = read_file(dir / "mod.o");
		d[at] = byte;
		dir.write(name, d);
	};
	patched("little.o", 5, 1);
	patched("exec.o", 17, 2);
	patched("class.o", 4, 2);
	dir.write("text.o", "not an object\n");
	dir.write("notelf.o", std::string(100, 'x'));
	struct Case {
		std::string script, err, calls;
		int status;
	} cases[] = {
		{"$INSMOD needy.o", "insmod: unresolved symbol nobody\n", "", 1},
		{"$INSMOD -q needy.o", "", "", 1},
		{"$INSMOD far.o", "insmod: Relocation overflow of type 4 for far_away\n",
		 "create_module far SIZE\ndelete_module far 0x0\n", 1},
		{"$INSMOD little.o", "insmod: ELF file not for this architecture\ninsmod: cannot load the module\n", "", 1},
		{"$INSMOD class.o", "insmod: ELF file not for this architecture\ninsmod: cannot load the module\n", "", 1},
		{"$INSMOD exec.o", "insmod: ELF file not a relocatable object\ninsmod: cannot load the module\n", "", 1},
		{"$INSMOD text.o", "insmod: error reading ELF header\ninsmod: cannot load the module\n", "", 1},
		{"$INSMOD notelf.o", "insmod: not an ELF file\ninsmod: cannot load the module\n", "", 1},
		{"echo EEXIST > $K/fail.create_module; $INSMOD mod.o", "insmod: a module named mod already exists\n",
		 "create_module mod SIZE\n", 1},
		{"echo ENOMEM > $K/fail.create_module; $INSMOD mod.o",
		 "insmod: can't allocate kernel memory for module; needed SIZE bytes\n", "create_module mod SIZE\n", 1},
		{"echo EBUSY > $K/fail.init_module; $INSMOD mod.o", "insmod: init_module: mod: Device or resource busy\n",
		 "create_module mod SIZE\ninit_module mod\ndelete_module mod 0x0\n", 1},
		{"$INSMOD nothere", "insmod: nothere.o: no module by that name found\n", "", 1},
		{"mkdir -p $K/lib/modules/2.4.20/kernel/net && cp mod.o $K/lib/modules/2.4.20/kernel/net/found.o && "
		 "$INSMOD -v found",
		 "", "create_module found SIZE\ninit_module found\n", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.script);
		Result r = with_kernel(dir, c.script + "; echo status $?; cat $K/calls 2>/dev/null");
		// sizes vary with the object: written as SIZE
		std::string out = sized(r.out), err = sized(r.err);
		EXPECT_EQ(err, c.err);
		std::string status = "status " + std::to_string(c.status) + "\n";
		std::string using_line = c.script.find("-v") != std::string::npos
						 ? "Using /run/kernel-modules/lib/modules/2.4.20/kernel/net/found.o\n"
						 : "";
		EXPECT_EQ(out, using_line + status + c.calls);
	}
}

// Kernels from 2.5 on (and every one from 3 on) take the whole file and
// the parameters; names lose ".ko".
TEST(Insmod, NewerKernelsTakeTheWholeFile)
{
	Scratch dir;
	dir.write("thing.ko", std::string("\177ELF module bytes\0\1\2", 21));
	Result r = with_kernel(dir, "echo 6.1.0-13-amd64 > $K/release; "
				    "$INSMOD thing.ko opt=1 'name=a b'; echo status $?; cat $K/calls; cmp thing.ko $K/image && "
				    "echo same; echo ENOEXEC > $K/fail.init_module; $INSMOD ./thing.ko; echo status $?; "
				    "echo 2.6.32 > $K/release; echo ENOENT > $K/fail.init_module; "
				    "mkdir -p $K/lib/modules/2.6.32/x && cp thing.ko $K/lib/modules/2.6.32/x/ && $INSMOD thing; "
				    "echo status $?");
	EXPECT_EQ(r.out, "status 0\ninit_module 21 opt=1 \"name=a b\" \nsame\nstatus 1\nstatus 1\n");
	EXPECT_EQ(r.err, "insmod: cannot insert './thing.ko': Invalid module format (-1)\n"
			 "insmod: cannot insert '/run/kernel-modules/lib/modules/2.6.32/x/thing.ko': Unknown symbol in "
			 "module (-1)\n");
}

TEST(Lsmod, ListAndTaint)
{
	Scratch dir;
	Result r = with_kernel(dir, "printf 'usb_storage 24000 1 - Live 0xc0010000\\nvfat 9000 0\\n' > $K/modules; "
				    "$LSMOD; echo 3 > $K/tainted; $LSMOD; echo 4 > $K/tainted; $LSMOD");
	std::string list = "usb_storage 24000 1 - Live 0xc0010000\nvfat 9000 0\n";
	EXPECT_EQ(r.out, "Module                  Size  Used by    Not tainted\n" + list +
				 "Module                  Size  Used by    Tainted: PF \n" + list +
				 "Module                  Size  Used by    Tainted: G S\n" + list);
	EXPECT_EQ(r.status, 0);
}

TEST(Rmmod, NamesFlagsAndFailures)
{
	Scratch dir;
	int nonblock = binary_is_mips() ? 0x80 : 0x800, excl = binary_is_mips() ? 0x400 : 0x80,
	    trunc = binary_is_mips() ? 0x200 : 0x200;
	auto hex = [](int v) {
		char b[16];
		snprintf(b, sizeof b, "0x%x", v);
		return std::string(b);
	};
	Result r = with_kernel(dir, "echo 2.6.20 > $K/release; $RMMOD /lib/modules/x/usb-storage.ko vfat; "
				    "$RMMOD -w -f ext2.o; $RMMOD -a; echo 2.4.20 > $K/release; $RMMOD usb-storage; "
				    "echo EBUSY > $K/fail.delete_module; $RMMOD busy; echo status $?; "
				    "$RMMOD " + std::string(5000, 'n') + " >/dev/null 2>&1; echo status $?; "
				    "cat $K/calls | cut -c1-40");
	EXPECT_EQ(r.err, "rmmod: busy: Device or resource busy\n");
	std::string f = hex(nonblock | excl);
	EXPECT_EQ(r.out, "status 1\nstatus 1\n"
			 "delete_module usb_storage " + f + "\ndelete_module vfat " + f + "\n"
			 "delete_module ext2 " + hex(excl | trunc) + "\ndelete_module (all) " + f + "\n"
			 "delete_module usb-storage " + f + "\ndelete_module busy " + f + "\n"
			 "delete_module " + std::string(26, 'n') + "\n");
	r = run_applet("rmmod");
	EXPECT_NE(r.err.find("Usage: rmmod"), std::string::npos);
}

// Every cut of a real object is refused with a message, never read past.
TEST(Objfile, EveryTruncationIsRefused)
{
	NEED_CROSS_TOOLS();
	Scratch dir;
	std::string obj = compile(dir, "small", "int x = 1;\nint f(int a) { return a + x; }\n");
	std::string data = read_file(obj);
	ASSERT_GT(data.size(), 200u);
	applet_name = "insmod";
	int saved = dup(2);
	int null = open("/dev/null", O_WRONLY);
	int loaded = 0;
	for (size_t len = 0; len < data.size(); len++) {
		dir.write("cut.o", data.substr(0, len));
		int fd = open((dir / "cut.o").c_str(), O_RDONLY);
		dup2(null, 2);
		objfile *f = objfile_load(fd);
		dup2(saved, 2);
		close(fd);
		// a cut after the last section header and data may still read
		if (f)
			loaded++;
	}
	close(null);
	close(saved);
	// the section headers come last: only the whole file loads
	EXPECT_EQ(loaded, 0);
	int fd = open(obj.c_str(), O_RDONLY);
	EXPECT_NE(objfile_load(fd), nullptr);
	close(fd);
}

} // namespace
