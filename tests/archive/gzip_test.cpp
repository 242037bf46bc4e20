// gzip, gunzip and zcat: our deflate read back by gzip, pigz and our own
// inflate at every level; the files' names, modes and times as GNU gzip
// leaves them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner.h"

using namespace tc_run;

namespace {

Result sh(const std::string &script, const std::string &cwd)
{
	Options opt;
	opt.cwd = cwd;
	opt.set_env = {{"GZ", applet_link("gzip")}, {"GUNZIP", applet_link("gunzip")}, {"ZCAT", applet_link("zcat")}};
	return run({"sh", "-c", script}, opt);
}

#define SH_OK(script, cwd)                                                  \
	do {                                                                \
		Result r_ = sh(script, cwd);                                \
		ASSERT_EQ(r_.status, 0) << (script) << "\n" << r_.err << r_.out; \
	} while (0)

// Inputs that reach each kind of block and match: nothing, one byte,
// runs longer than a match, random bytes (stored blocks), text, binary
// code, and more than the window holds.
const char *const corpus =
	": > empty && printf x > one && head -c 100000 /dev/zero > zeros && "
	"head -c 200000 /dev/urandom > random && seq 1 30000 > text && "
	"head -c 200000 \"$GZ\" > binary && "
	"(cat text; head -c 50000 random; cat text) > mixed";

} // namespace

TEST(Gzip, EveryLevelIsReadBackByTheOtherDecoders)
{
	Scratch dir;
	SH_OK(corpus, dir.path());
	std::string checks = "gzip -dc $f.gz | cmp - $f && $ZCAT $f.gz | cmp - $f";
	if (have_program("pigz"))
		checks += " && pigz -dc $f.gz | cmp - $f";
	for (int level = 1; level <= 9; level++) {
		SCOPED_TRACE(level);
		SH_OK("for f in empty one zeros random text binary mixed; do $GZ -" + std::to_string(level) +
		      " -c $f > $f.gz && " + checks + " || { echo $f; exit 1; }; done", dir.path());
	}
	// random data grows by the stored blocks' headers only
	struct stat st;
	ASSERT_EQ(stat((dir / "random.gz").c_str(), &st), 0);
	EXPECT_LT(st.st_size, 200000 + 200);
}

// The default level comes within 2% of gzip -6.
TEST(Gzip, DefaultLevelSizeIsCloseToGzip)
{
	Scratch dir;
	SH_OK(corpus, dir.path());
	for (const char *f : {"text", "binary", "mixed"}) {
		SCOPED_TRACE(f);
		Result ours = sh("$GZ -c " + std::string(f) + " | wc -c", dir.path());
		Result theirs = sh("gzip -6 -c " + std::string(f) + " | wc -c", dir.path());
		double ratio = std::stod(ours.out) / std::stod(theirs.out);
		EXPECT_LE(ratio, 1.02) << ours.out << " / " << theirs.out;
	}
}

// Files: FILE.gz replaces FILE with its mode and times, and back; -k
// keeps, -c writes to standard output; what is there already stays.
TEST(Gzip, FilesAndOptions)
{
	Scratch dir;
	SH_OK("seq 1 1000 > f && chmod 0640 f && touch -d '2001-02-03 04:05:06' f && cp -p f orig", dir.path());
	SH_OK("$GZ f && test ! -e f && gzip -l f.gz >/dev/null && test \"$(stat -c '%a %Y' f.gz)\" = '640 981173106'",
	      dir.path());
	SH_OK("gzip -dc f.gz | cmp - orig && gzip -lN f.gz | grep -q ' f$'", dir.path());
	SH_OK("$GUNZIP f.gz && test ! -e f.gz && cmp f orig && test \"$(stat -c '%a %Y' f)\" = '640 981173106'",
	      dir.path());
	SH_OK("$GZ -k -9 f && test -e f && $GZ -dc f.gz | cmp - f && "
	      "test \"$($ZCAT f.gz f.gz | wc -l)\" = 2000", dir.path());
	SH_OK("$GZ -t f.gz && $GZ -c f | gzip -t && $GZ -dc < f.gz | cmp - f && $GZ < f | gzip -dc | cmp - f", dir.path());

	struct gzip_case {
		const char *what, *cmd;
		int status;
		const char *err;
	} cases[] = {
		{"output exists", "$GZ f", 2, "gzip: f.gz already exists; not overwritten\n"},
		{"already compressed", "$GZ f.gz", 2, "gzip: f.gz already has .gz suffix -- unchanged\n"},
		{"unknown suffix", "$GUNZIP f", 2, "gunzip: f: unknown suffix -- ignored\n"},
		{"not gzip", "cp f bad.gz && $GUNZIP bad.gz", 1, "gunzip: bad.gz: not in gzip format\n"},
		{"cut", "head -c 100 f.gz > cut.gz && $GUNZIP cut.gz", 1, nullptr},
		{"garbage after", "cp f.gz g.gz && echo junk >> g.gz && $GUNZIP g.gz", 2,
		 "gunzip: g.gz: decompression OK, trailing garbage ignored\n"},
		{"test damaged", "cp f.gz d.gz && printf 'XXXX' | dd of=d.gz bs=1 seek=40 conv=notrunc 2>/dev/null && $GZ -t d.gz",
		 1, nullptr},
		{"directory", "mkdir -p dd && $GZ dd", 2, "gzip: dd is a directory -- ignored\n"},
		{"missing", "$GZ nope", 1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Result r = sh(c.cmd, dir.path());
		EXPECT_EQ(r.status, c.status) << r.err;
		if (c.err)
			EXPECT_EQ(r.err, c.err);
		else
			EXPECT_NE(r.err, "");
	}
	// nothing was lost: the failed expansions left their inputs and no output
	SH_OK("test -e bad.gz && test ! -e bad && test -e cut.gz && test ! -e cut && test -e g && test ! -e g.gz && "
	      "cmp f orig && $GZ -f f && test ! -e f && $GUNZIP -f f.gz && cmp f orig", dir.path());
}

// Of several level options the last one given counts, as in GNU gzip, also
// inside one bundle: the output is byte for byte that of the one level.
TEST(Gzip, LastLevelOptionCounts)
{
	Scratch dir;
	SH_OK("seq 1 30000 > text && $GZ -1 < text > one && $GZ -9 < text > nine && ! cmp -s one nine", dir.path());
	struct {
		const char *options;
		int level;
	} cases[] = {
		{"-1 -9", 9}, {"-9 -1", 1}, {"-19", 9}, {"-91", 1}, {"-9 -k -3", 3}, {"-2c8", 8}, {"-5", 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.options);
		std::string level = " -" + std::to_string(c.level) + " -c < text";
		std::string many = " " + std::string(c.options) + " -c < text";
		SH_OK("gzip -n" + many + " > a && gzip -n" + level + " > b && cmp a b", dir.path());
		SH_OK("$GZ" + many + " > a && $GZ" + level + " > b && cmp a b", dir.path());
	}
}
