// tar against GNU tar, bsdtar and python's tarfile, with fixtures made on
// the spot; hostile archives are made by hand or with tarfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runner.h"

using namespace tc_run;

namespace {

Result sh(const std::string &script, const std::string &cwd)
{
	Options opt;
	opt.cwd = cwd;
	opt.set_env = {{"TAR", applet_link("tar")}};
	return run({"sh", "-c", script}, opt);
}

#define SH_OK(script, cwd)                                                  \
	do {                                                                \
		Result r_ = sh(script, cwd);                                \
		ASSERT_EQ(r_.status, 0) << (script) << "\n" << r_.err << r_.out; \
	} while (0)

Result tar(const std::vector<std::string> &args, const std::string &cwd, const std::string &input = "")
{
	Options opt;
	opt.cwd = cwd;
	opt.input = input;
	return run_applet("tar", args, opt);
}

// One line per file: name, type, mode, times, owner, size, content digest,
// link target, device, and which earlier name shares the inode.
const char *const tree_lister = R"(
import os, sys, hashlib, stat
top = sys.argv[1]; seen = {}
for dirpath, dirs, files in os.walk(top):
    dirs.sort()
    for n in sorted(dirs + files):
        p = os.path.join(dirpath, n); r = os.path.relpath(p, top); st = os.lstat(p)
        line = [r, oct(st.st_mode), str(st.st_mtime_ns // 10**9), str(st.st_uid), str(st.st_gid)]
        if stat.S_ISREG(st.st_mode):
            line += [str(st.st_size), hashlib.md5(open(p, 'rb').read()).hexdigest()]
            key = (st.st_dev, st.st_ino)
            if st.st_nlink > 1:
                line.append('link:' + seen.setdefault(key, r))
        elif stat.S_ISLNK(st.st_mode):
            line.append('-> ' + os.readlink(p))
        elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            line.append('dev %d,%d' % (os.major(st.st_rdev), os.minor(st.st_rdev)))
        print(' '.join(line))
)";

std::string list_tree(const std::string &dir)
{
	Result r = run({"python3", "-c", tree_lister, dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out, "") << dir << " is empty";
	return r.out;
}

bool is_root()
{
	return geteuid() == 0;
}

// A tree with the member kinds every format can carry; long names and
// devices only where asked.
std::string make_tree(const std::string &dir, bool long_names, bool devices, bool fifo = true,
		      bool long_paths = false)
{
	std::string s = "mkdir -p " + dir + " && cd " + dir + " && "
			"mkdir -p sub/deeper empty && : > zero && head -c 512 /dev/zero | tr '\\0' a > exact512 && "
			"seq 1 3000 > sub/text && chmod 0751 sub/text && printf x > sub/deeper/x && "
			"ln sub/text hard && ln -s sub/text sym && ln -s /no/where dangling && " +
			std::string(fifo ? "mkfifo fifo && " : "") +
			"chmod 2755 sub && chmod 0700 empty && ";
	if (long_names) {
		std::string l1(60, 'a'), l2(70, 'b');
		s += "mkdir -p " + l1 + " && printf long > " + l1 + "/" + l2 + " && ln -s " + l1 + "/" + l2 +
		     "/../" + l2 + " longlink && ln " + l1 + "/" + l2 + " " + l1 + "/hard-" + l2 + " && ";
	}
	if (devices)
		s += "mknod chr c 1 3 && mknod blk b 7 200 && ";
	if (long_paths) {
		// ustar keeps such a path in its prefix field
		std::string l1(80, 'p'), l2(90, 'q');
		s += "mkdir -p " + l1 + " && printf prefix > " + l1 + "/" + l2 + " && ";
	}
	s += "touch -h -d '2020-02-03 04:05:06' sym && find . -exec touch -h -d '2021-03-04 05:06:07' {} + && true";
	return s;
}

struct format_case {
	const char *format;
	bool long_names;
};

} // namespace

// Archives of GNU tar in its formats extract to the tree GNU tar extracts,
// and list the same names.
TEST(TarInterop, ReadsWhatGnuTarWrites)
{
	for (format_case fc : {format_case{"gnu", true}, format_case{"ustar", false}, format_case{"v7", false}}) {
		SCOPED_TRACE(fc.format);
		Scratch dir;
		bool v7 = std::string(fc.format) == "v7";
		bool devices = is_root() && !v7;
		SH_OK(make_tree("src", fc.long_names, devices, !v7, !v7), dir.path());
		SH_OK(std::string("tar --format=") + fc.format + " -cf a.tar -C src . && mkdir gnu ours && "
		      "tar -xpf a.tar -C gnu", dir.path());
		Result r = tar({"-xf", "a.tar", "-C", "ours"}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));

		Result theirs = sh("tar -tf a.tar | sort", dir.path());
		Result listed = sh("$TAR -tf a.tar | sort", dir.path());
		EXPECT_EQ(listed.out, theirs.out);
	}
}

// What we write, GNU tar reads back with no difference from the tree.
TEST(TarInterop, GnuTarReadsWhatWeWrite)
{
	Scratch dir;
	SH_OK(make_tree("src", true, is_root()), dir.path());
	Result r = tar({"-cf", "../a.tar", "."}, dir / "src");
	ASSERT_EQ(r.status, 0) << r.err;
	SH_OK("cd src && tar -df ../a.tar", dir.path());
	SH_OK("mkdir gnu && tar -xpf a.tar -C gnu", dir.path());
	EXPECT_EQ(list_tree(dir / "gnu"), list_tree(dir / "src"));
	// and through gzip
	r = tar({"-czf", "../a.tgz", "."}, dir / "src");
	ASSERT_EQ(r.status, 0) << r.err;
	SH_OK("cd src && tar -dzf ../a.tgz", dir.path());
}

// A tree whose deepest names are longer than the system calls take: it
// is made and read one level at a time, never by the full name.
const char *const deep_maker = R"(
import os
os.mkdir('src'); os.chdir('src')
for i in range(45):
    with open('f', 'w') as f: f.write(str(i % 10) * (i * 100 + 1))
    os.mkdir('d' * 99); os.chdir('d' * 99)
with open('deepest', 'w') as f: f.write('x' * 3000)
os.symlink('../f', 'link')
)";

// "modes": mode, name and link target of every entry, as tar -tv shows
// them; "contents": name, size and digest of every regular file.
const char *const deep_lister = R"(
import os, sys, stat, hashlib
out = []
for top, dirs, files, dfd in os.fwalk('src'):
    st = os.stat('.', dir_fd=dfd)
    if sys.argv[1] == 'modes': out.append(stat.filemode(st.st_mode) + ' ' + top + '/')
    for n in files:
        st = os.stat(n, dir_fd=dfd, follow_symlinks=False); p = top + '/' + n
        if sys.argv[1] == 'modes':
            link = ' ' + os.readlink(n, dir_fd=dfd) if stat.S_ISLNK(st.st_mode) else ''
            out.append(stat.filemode(st.st_mode) + ' ' + p + link)
        elif stat.S_ISREG(st.st_mode):
            fd = os.open(n, os.O_RDONLY, dir_fd=dfd); data = b''
            while True:
                chunk = os.read(fd, 65536)
                if not chunk: break
                data += chunk
            os.close(fd)
            out.append('%s %d %s' % (p, len(data), hashlib.md5(data).hexdigest()))
for line in sorted(out): print(line)
)";

// Files whose full names pass the longest path the system calls take are
// read where the walk stands, under a descriptor limit far below any
// need: GNU tar lists every member and gives back every file's contents.
// (It cannot make such names itself, so the contents come out through
// --to-command.)
TEST(TarInterop, FilesDeeperThanTheLongestPath)
{
	Scratch dir;
	ASSERT_EQ(run({"python3", "-c", deep_maker}, Options{.cwd = dir.path()}).status, 0);
	Result r = sh("ulimit -n 1024 && exec \"$TAR\" -cf deep.tar src", dir.path());
	EXPECT_EQ(r.err.substr(0, 300), "");
	ASSERT_EQ(r.status, 0);

	Result want = run({"python3", "-c", deep_lister, "modes"}, Options{.cwd = dir.path()});
	ASSERT_EQ(want.status, 0) << want.err;
	r = sh("tar -tvf deep.tar | awk '{ s = $1 \" \" $6; if ($8 != \"\") s = s \" \" $8; print s }' | "
	       "LC_ALL=C sort", dir.path());
	ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
	EXPECT_EQ(r.out, want.out);
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 45 + 45 + 2);
	size_t longest = 0;
	for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
		longest = std::max(longest, end - at);
	EXPECT_GT(longest, (size_t)PATH_MAX);

	want = run({"python3", "-c", deep_lister, "contents"}, Options{.cwd = dir.path()});
	ASSERT_EQ(want.status, 0) << want.err;
	r = sh("tar -xf deep.tar --to-command='echo \"$TAR_FILENAME $TAR_SIZE $(md5sum | cut -c1-32)\"' | "
	       "LC_ALL=C sort", dir.path());
	ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
	EXPECT_EQ(r.out, want.out);
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 45 + 1);
}

// bsdtar writes "000644 \0" and "00000000006 " in its number fields;
// python's tarfile writes its own variants; both are accepted.
TEST(TarInterop, ReadsBsdtarAndTarfile)
{
	Scratch dir;
	SH_OK(make_tree("src", false, false), dir.path());
	SH_OK("mkdir gnu && tar -cf - -C src . | tar -xpf - -C gnu", dir.path());
	std::vector<std::string> makers;
	if (have_program("bsdtar")) {
		makers.push_back("bsdtar --format=ustar -cf a.tar -C src .");
		makers.push_back("bsdtar -cf a.tar -C src .");
	} else
		ADD_FAILURE() << "bsdtar is not installed (libarchive-tools)";
	for (const char *fmt : {"USTAR_FORMAT", "GNU_FORMAT"})
		makers.push_back(std::string("python3 -c \"import tarfile, os; os.chdir('src'); "
					     "t = tarfile.open('../a.tar', 'w', format=tarfile.") +
				 fmt + "); t.add('.'); t.close()\"");
	for (const auto &make : makers) {
		SCOPED_TRACE(make);
		SH_OK("rm -rf a.tar ours && mkdir ours && " + make, dir.path());
		Result r = tar({"-xf", "a.tar", "-C", "ours"}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));
	}
}

TEST(TarGzip, ReadsWhatTheCompressorsWrite)
{
	Scratch dir;
	SH_OK(make_tree("src", true, false) + " && cd .. && tar -cf a.tar -C src . && mkdir gnu && "
	      "tar -xpf a.tar -C gnu", dir.path());
	std::vector<std::string> makers = {"gzip -1 -c a.tar > a.gz", "gzip -9 -c a.tar > a.gz",
		"head -c 3000 a.tar | gzip -c > a.gz && tail -c +3001 a.tar | gzip -c >> a.gz"};
	if (have_program("pigz"))
		makers.push_back("pigz -c a.tar > a.gz");
	if (have_program("libdeflate-gzip"))
		makers.push_back("libdeflate-gzip -c a.tar > a.gz");
	for (const auto &make : makers) {
		SCOPED_TRACE(make);
		SH_OK("rm -rf ours && mkdir ours && " + make, dir.path());
		Result r = tar({"-xzf", "a.gz", "-C", "ours"}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));
		r = sh("$TAR -xzOf a.gz ./sub/text | cmp - src/sub/text", dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
	}
	// from standard input
	SH_OK("gzip -c a.tar | $TAR -tzf - | sort > ours.txt && tar -tf a.tar | sort | cmp - ours.txt", dir.path());
}

TEST(TarGzip, CorruptDataFails)
{
	Scratch dir;
	SH_OK("seq 1 20000 > f && tar -cf a.tar f && gzip -c a.tar > good.gz", dir.path());
	std::string good = dir.read("good.gz");
	struct corrupt_case {
		const char *name;
		std::string data;
		const char *message;
	};
	std::string crc = good, len = good, truncated = good.substr(0, good.size() / 2);
	crc[crc.size() - 8] ^= 1;
	len[len.size() - 4] ^= 1;
	std::vector<corrupt_case> cases = {
		{"crc", crc, "tar: crc error\n"},
		{"length", len, "tar: incorrect length\n"},
		{"truncated", truncated, nullptr},
		{"not gzip", "plain text, not gzip data", "tar: invalid gzip magic\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dir.write("bad.gz", c.data);
		Result r = tar({"-xzOf", "bad.gz"}, dir.path());
		EXPECT_NE(r.status, 0);
		if (c.message)
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		else
			EXPECT_NE(r.err, "");
	}
}

// Without a gzip program, -c -z compresses with our own deflate.
TEST(TarGzip, CreateWithoutGzipInPath)
{
	Scratch dir;
	SH_OK("seq 1 20000 > f && mkdir bin && ln -s " + applet_link("tar") + " bin/tar", dir.path());
	Options opt;
	opt.cwd = dir.path();
	opt.set_env = {{"PATH", dir / "bin"}};
	Result r = run_applet("tar", {"-czf", "a.tgz", "f"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	SH_OK("gzip -t a.tgz && tar -xzOf a.tgz | cmp - f", dir.path());
}

namespace {
std::string header(const std::string &name, char type, const std::string &size_field,
		   const std::string &mode_field = "0000644", const std::string &linkname = "",
		   bool signed_sum = false);
}

// ---------------------------------------------------------------------------
// Hostile archives: nothing is written outside the target directory.

namespace {

// Runs a python snippet with tarfile imported, t open for writing a.tar
// (GNU format), and info(name, type, **fields) to add a member.
void make_archive(const Scratch &dir, const std::string &body)
{
	std::string script =
		"import tarfile, io\n"
		"t = tarfile.open('a.tar', 'w', format=tarfile.GNU_FORMAT)\n"
		"def add(name, type=tarfile.REGTYPE, data=b'', **kw):\n"
		"    i = tarfile.TarInfo(name); i.type = type; i.size = len(data); i.mtime = 1000000000\n"
		"    for k, v in kw.items(): setattr(i, k, v)\n"
		"    t.addfile(i, io.BytesIO(data) if type == tarfile.REGTYPE else None)\n" +
		body + "\nt.close()\n";
	Options opt;
	opt.cwd = dir.path();
	Result r = run({"python3", "-c", script}, opt);
	ASSERT_EQ(r.status, 0) << r.err;
}

} // namespace

TEST(TarSafety, AbsoluteNamesAreMadeRelative)
{
	Scratch dir;
	std::string outside = dir / "outside";
	make_archive(dir, "add('" + outside + "/a', data=b'1')\nadd('" + outside + "/b', data=b'2')\n"
		     "add('/', tarfile.DIRTYPE, mode=0o777)");
	mkdir((dir / "x").c_str(), 0755);
	Result r = tar({"-xf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tar: removing leading '/' from member names\n");
	EXPECT_EQ(read_file(dir / ("x" + outside + "/a")), "1");
	EXPECT_EQ(read_file(dir / ("x" + outside + "/b")), "2");
	struct stat st;
	EXPECT_NE(lstat(outside.c_str(), &st), 0);
	EXPECT_EQ(stat((dir / "x").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A climbing name is refused with a message; the members after it are
// extracted and the status says something was left out.
TEST(TarSafety, ClimbingNamesAreRefused)
{
	for (std::string name : {"../escape", "a/../../escape", "a/../b"}) {
		SCOPED_TRACE(name);
		Scratch dir;
		make_archive(dir, "add('" + name + "', data=b'x')\nadd('after', data=b'y')");
		mkdir((dir / "x").c_str(), 0755);
		Result r = tar({"-xf", "../a.tar"}, dir / "x");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "tar: name with '..' encountered: '" + name + "'\n"
				 "tar: error exit delayed from previous errors\n");
		EXPECT_EQ(read_file(dir / "escape"), "");
		EXPECT_EQ(read_file(dir / "x/after"), "y");
	}
}

// A member that cannot be made is reported and the next one is extracted,
// as with GNU tar; the status is 1 at the end.
TEST(TarExtract, GoesOnAfterAMemberItCannotMake)
{
	struct go_on_case {
		const char *what, *member, *err;
		int status;
	} cases[] = {
		{"existing file with -k", "add('keep', data=b'new')", "tar: can't open 'keep': File exists\n", 1},
		{"file named ..", "add('..', data=b'x')", "tar: ..: Is a directory\n", 1},
		{"file named a/..", "add('d/..', data=b'x')", "tar: d/..: Is a directory\n", 1},
		{"directory ..", "add('..', tarfile.DIRTYPE, mode=0o700)", "", 0},
		{"directory a/..", "add('d/..', tarfile.DIRTYPE, mode=0o700)", "", 0},
		{"sparse map past the end", "add('s', data=b'abc', pax_headers={'GNU.sparse.size': '2', "
		 "'GNU.sparse.map': '0,3'})", "tar: s: invalid sparse map\n", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Scratch dir;
		std::string script =
			"import tarfile, io\n"
			"t = tarfile.open('a.tar', 'w', format=tarfile.PAX_FORMAT)\n"
			"def add(name, type=tarfile.REGTYPE, data=b'', **kw):\n"
			"    i = tarfile.TarInfo(name); i.type = type; i.size = len(data); i.mtime = 1000000000\n"
			"    for k, v in kw.items(): setattr(i, k, v)\n"
			"    t.addfile(i, io.BytesIO(data) if type == tarfile.REGTYPE else None)\n"
			"add('d', tarfile.DIRTYPE, mode=0o755)\nadd('first', data=b'1')\n" +
			std::string(c.member) + "\nadd('last', data=b'2')\nt.close()\n";
		Options opt;
		opt.cwd = dir.path();
		ASSERT_EQ(run({"python3", "-c", script}, opt).status, 0);
		SH_OK("mkdir -p top/x && chmod 0751 top && echo old > top/x/keep", dir.path());
		Result r = tar({"-xkf", "../../a.tar"}, dir / "top/x");
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err + std::string(c.status ? "tar: error exit delayed from previous errors\n" : ""));
		EXPECT_EQ(read_file(dir / "top/x/first"), "1");
		EXPECT_EQ(read_file(dir / "top/x/last"), "2");
		EXPECT_EQ(read_file(dir / "top/x/keep"), "old\n");
		struct stat st;
		ASSERT_EQ(stat((dir / "top").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0751u);
		ASSERT_EQ(stat((dir / "top/x/d").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0755u);
	}
}

TEST(TarSafety, NamesThatStayInsideAreTaken)
{
	// python's tarfile would add a "/" to these directory names
	Scratch dir;
	dir.write("a.tar", header("a", '5', "00000000000") + header("a/..", '5', "00000000000") +
				   std::string(1024, '\0'));
	Result r = tar({"-xf", "a.tar"}, dir.path());
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat st;
	EXPECT_EQ(stat((dir / "a").c_str(), &st), 0);
}

// A symbolic link planted by the archive, or standing where a directory
// goes, is never written, chmod'ed or timed through.
TEST(TarSafety, NothingGoesThroughSymbolicLinks)
{
	Scratch dir;
	std::string outside = dir / "outside";
	mkdir(outside.c_str(), 0700);
	dir.write("outside/passwd", "root", 0600);
	make_archive(dir, "add('d', tarfile.SYMTYPE, linkname='" + outside + "')\n"
			  "add('d/passwd', data=b'owned')\n"
			  "add('d/new', data=b'owned')\n"
			  "add('e', tarfile.SYMTYPE, linkname='" + outside + "')\n"
			  "add('e', tarfile.DIRTYPE, mode=0o777)\n"
			  "add('e/f', data=b'inside')\n"
			  "add('h', tarfile.LNKTYPE, linkname='d/passwd', mode=0o666)\n");
	mkdir((dir / "x").c_str(), 0755);
	Result r = tar({"-xf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("tar: d/passwd: refusing to extract through a symbolic link\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("tar: h: refusing"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(outside + "/passwd"), "root");
	struct stat st;
	EXPECT_NE(lstat((outside + "/new").c_str(), &st), 0);
	ASSERT_EQ(stat(outside.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	ASSERT_EQ(stat((outside + "/passwd").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	// e became a real directory holding f
	ASSERT_EQ(lstat((dir / "x/e").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0777u);
	EXPECT_EQ(read_file(dir / "x/e/f"), "inside");
}

// A link that was there before the archive is the user's own: paths go
// through it, as with GNU tar (a /var that points into /tmp).
TEST(TarSafety, LinksThatWereThereBeforeAreFollowed)
{
	Scratch dir;
	mkdir((dir / "real").c_str(), 0755);
	mkdir((dir / "x").c_str(), 0755);
	symlink("../real", (dir / "x/var").c_str());
	make_archive(dir, "add('var/f', data=b'data')");
	Result r = tar({"-xf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir / "real/f"), "data");
}

// A hard link's target is checked like a name, and the linked file keeps
// its own mode and owner.
TEST(TarSafety, HardLinksDoNotChangeTheirTarget)
{
	Scratch dir;
	std::string shadow = dir / "shadow";
	dir.write("shadow", "secret", 0600);
	make_archive(dir, "add('own', data=b'mine', mode=0o600)\n"
			  "add('h', tarfile.LNKTYPE, linkname='" + shadow + "', mode=0o666)\n"
			  "add('h2', tarfile.LNKTYPE, linkname='own', mode=0o666, uid=4321)\n"
			  "add('h3', tarfile.LNKTYPE, linkname='../shadow', mode=0o666)\n");
	mkdir((dir / "x").c_str(), 0755);
	Result r = tar({"-xf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 1);
	// the absolute target became relative (and is missing there)
	EXPECT_NE(r.err.find("tar: removing leading '/' from member names\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("tar: h: " + std::string(strerror(ENOENT))), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("tar: name with '..' encountered: '../shadow'"), std::string::npos) << r.err;
	struct stat st;
	ASSERT_EQ(stat(shadow.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_nlink, 1u);
	ASSERT_EQ(stat((dir / "x/h2").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_nlink, 2u);
	EXPECT_NE(st.st_uid, 4321u);
}

// ---------------------------------------------------------------------------
// Header decoding

namespace {

// A header block with the checksum filled in.
std::string header(const std::string &name, char type, const std::string &size_field,
		   const std::string &mode_field, const std::string &linkname, bool signed_sum)
{
	std::string h(512, '\0');
	auto put = [&](size_t off, const std::string &v) { h.replace(off, v.size(), v); };
	put(0, name);
	put(100, mode_field);
	put(108, "0000000");
	put(116, "0000000");
	put(124, size_field);
	put(136, "14000000000");
	h[156] = type;
	put(157, linkname);
	put(257, "ustar  ");
	put(148, "        ");
	int sum = 0;
	for (char c : h)
		sum += signed_sum ? (int)(signed char)c : (int)(unsigned char)c;
	char buf[8];
	snprintf(buf, sizeof(buf), "%06o", sum);
	put(148, std::string(buf, 7));
	return h;
}

// The header with one field replaced and the checksum made again.
std::string refield(std::string h, size_t off, const std::string &value)
{
	h.replace(off, value.size(), value);
	h.replace(148, 8, "        ");
	unsigned sum = 0;
	for (char c : h)
		sum += (unsigned char)c;
	char buf[8];
	snprintf(buf, sizeof(buf), "%06o", sum);
	h.replace(148, 7, std::string(buf, 7));
	return h;
}

std::string pad(std::string data)
{
	data.resize((data.size() + 511) / 512 * 512, '\0');
	return data;
}

} // namespace

TEST(TarHeaders, NumberFieldsAndLimits)
{
	Scratch dir;
	struct header_case {
		const char *what;
		std::string archive;
		int status;
		std::string out, err;
	} cases[] = {
		{"blank after digits", header("f", '0', "00000000003 ", "000644 ") + pad("abc") + std::string(1024, '\0'),
		 0, "-rw-r--r-- 0/0         3 2021-01-14 08:25:36 f\n", ""},
		{"letters in a number", header("f", '0', "0000000000x") + std::string(1024, '\0'), 1, "",
		 "tar: corrupted octal value in tar header\n"},
		{"leading white space", header("f", '0', "\t\t000000000", "  00644") + std::string(1024, '\0'), 0,
		 "-rw-r--r-- 0/0         0 2021-01-14 08:25:36 f\n", ""},
		{"checksum not a number", header("f", '0', "00000000000").replace(148, 8, std::string("12x4\0   ", 8)) +
		 std::string(1024, '\0'), 1, "", "tar: invalid number '12x4'\n"},
		{"checksum wrong", header("f", '0', "00000000000").replace(148, 8, std::string("000001\0 ", 8)) +
		 std::string(1024, '\0'), 1, "", "tar: invalid tar header checksum\n"},
		{"huge long name", header("././@LongLink", 'L', "37777777777") + std::string(1024, '\0'), 1, "",
		 "tar: long name of 4294967295 bytes refused\n"},
		{"unknown type", header("f", 'Q', "00000000000") + std::string(1024, '\0'), 1, "",
		 "tar: unknown typeflag: 0x51\n"},
		{"truncated", header("f", '0', "00000001000") + "abc", 1, "-rw-r--r-- 0/0       512 2021-01-14 08:25:36 f\n",
		 "tar: short read\n"},
		{"one zero block in between", header("a", '0', "00000000000") + std::string(512, '\0') +
		 header("b", '0', "00000000000") + std::string(1024, '\0'), 0,
		 "-rw-r--r-- 0/0         0 2021-01-14 08:25:36 a\n-rw-r--r-- 0/0         0 2021-01-14 08:25:36 b\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		dir.write("a.tar", c.archive);
		Options opt;
		opt.cwd = dir.path();
		opt.set_env = {{"TZ", "UTC"}};
		Result r = run_applet("tar", {"-tvf", "a.tar"}, opt);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

TEST(TarHeaders, OddButValidHeaders)
{
	Scratch dir;
	// a checksum over signed bytes (high bytes in the name), a long name
	// whose data has no NUL, a regular member with a link name and no data
	dir.write("a.tar", header("caf\xc3\xa9", '0', "00000000002", "0000644", "", true) + pad("hi") +
				   header("././@LongLink", 'L', "00000000005") + pad("abcde") +
				   header("ignored", '0', "00000000001") + pad("x") +
				   header("link", '0', "00000000000", "0000644", "abcde") + std::string(1024, '\0'));
	Result r = tar({"-xvf", "a.tar"}, dir.path());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "caf\xc3\xa9\nabcde\nlink\n");
	EXPECT_EQ(read_file(dir / "caf\xc3\xa9"), "hi");
	struct stat st;
	ASSERT_EQ(stat((dir / "link").c_str(), &st), 0);
	EXPECT_EQ(st.st_nlink, 2u);
	EXPECT_EQ(read_file(dir / "link"), "x");
}

// A time after 2038 where time_t has 32 bits is the latest time there is,
// not a date before 1970.
TEST(TarHeaders, TimesAfter2038)
{
	Scratch dir;
	// 2100-01-01 00:00:00 UTC
	const int64_t t = 4102444800;
	char field[13];
	snprintf(field, sizeof(field), "%011llo", (unsigned long long)t);
	dir.write("a.tar", refield(header("f", '0', "00000000000"), 136, field) + std::string(1024, '\0'));
	bool narrow = sizeof(time_t) < 8;
	Options opt;
	opt.cwd = dir.path();
	opt.set_env = {{"TZ", "UTC"}};
	Result r = run_applet("tar", {"-xvvf", "a.tar"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, std::string("-rw-r--r-- 0/0         0 ") +
				 (narrow ? "2038-01-19 03:14:07" : "2100-01-01 00:00:00") + " f\n");
	struct stat st;
	ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
	EXPECT_EQ((int64_t)st.st_mtime, narrow ? (int64_t)INT32_MAX : t);
}

// A member of more than 4 GiB keeps the archive in step (sparse file,
// listed with seeks).
TEST(TarHeaders, SizesAreSixtyFourBit)
{
	Scratch dir;
	uint64_t big = (1ull << 32) + 512;
	std::string h = header("big", '0', "40000001000");
	int fd = open((dir / "a.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, h.data(), 512), 512);
	std::string next = header("next", '0', "00000000000") + std::string(1024, '\0');
	ASSERT_EQ(pwrite(fd, next.data(), next.size(), 512 + big), (ssize_t)next.size());
	close(fd);
	Options opt;
	opt.cwd = dir.path();
	opt.set_env = {{"TZ", "UTC"}};
	Result r = run_applet("tar", {"-tvf", "a.tar"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "-rw-r--r-- 0/0 4294967808 2021-01-14 08:25:36 big\n"
			 "-rw-r--r-- 0/0         0 2021-01-14 08:25:36 next\n");
}

// ---------------------------------------------------------------------------
// The applet's options

TEST(TarApplet, OptionsAndOperands)
{
	Scratch dir;
	SH_OK("mkdir -p t/x/y && echo one > t/x/y/f && echo two > t/g && tar -cf a.tar -C t x g", dir.path());
	// -O writes the data; operands select members by leading components
	Result r = tar({"-xOf", "a.tar", "x"}, dir.path());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "one\n");
	// bundle without "-", -v names what is extracted, -C goes there first
	mkdir((dir / "c").c_str(), 0755);
	r = tar({"xvf", "a.tar", "-C", "c", "g"}, dir.path());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "g\n");
	EXPECT_EQ(read_file(dir / "c/g"), "two\n");
	// an operand that names no member
	r = tar({"-tf", "a.tar", "x/y/f", "nope"}, dir.path());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "x/y/f\n");
	EXPECT_EQ(r.err, "tar: nope: not found in archive\n");
	// -k keeps an existing file
	r = tar({"-xkf", "../a.tar"}, dir / "c");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: can't open 'g': " + std::string(strerror(EEXIST)) +
				 "\ntar: error exit delayed from previous errors\n");
	// a pipe named as the archive cannot be skipped through
	r = sh("mkfifo p && (cat a.tar > p &) && $TAR -tf p", dir.path());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: seek failure: " + std::string(strerror(ESPIPE)) + "\n");
	// symbolic links in the long listing
	r = sh("ln -s x/y/f l && tar -cf l.tar l && TZ=UTC $TAR -tvvf l.tar", dir.path());
	EXPECT_NE(r.out.find(" l -> x/y/f\n"), std::string::npos) << r.out;
	// usage errors
	EXPECT_EQ(tar({"-tx"}, dir.path()).status, 1);
	EXPECT_EQ(tar({"-f", "a.tar"}, dir.path()).status, 1);
	r = tar({"-cf", "b.tar"}, dir.path());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: empty archive\n");
}

TEST(TarApplet, CreateEdgeCases)
{
	Scratch dir;
	std::string d99(99, 'd');
	SH_OK("mkdir -p t/" + d99 + " && echo a > t/f && ln t/f t/f2 && cd t && mkfifo p", dir.path());
	// the archive itself is skipped
	Result r = tar({"-cf", "a.tar", "."}, dir / "t");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tar: ./a.tar: file is the archive; skipping\n");
	Result listing = sh("tar -tvf t/a.tar", dir.path());
	EXPECT_NE(listing.out.find("./f2 link to ./f"), std::string::npos) << listing.out;
	EXPECT_NE(listing.out.find("./" + d99 + "/"), std::string::npos);
	// to standard output with -v: names on standard error, leading "/"
	// removed once, hard link names too
	std::string abs = dir / "t";
	r = tar({"-cvf", "-", abs + "/f", abs + "/f2"}, dir.path());
	EXPECT_EQ(r.status, 0);
	std::string rel = abs.substr(1);
	EXPECT_EQ(r.err, "tar: removing leading '/' from member names\n" + rel + "/f\n" + rel + "/f2\n");
	dir.write("b.tar", r.out);
	listing = sh("tar -tvf b.tar", dir.path());
	EXPECT_NE(listing.out.find(rel + "/f2 link to " + rel + "/f\n"), std::string::npos) << listing.out;
	// a file that cannot be read fails its member, the rest goes on
	if (!is_root()) {
		dir.write("t/secret", "s", 0);
		r = tar({"-cf", "../c.tar", "f", "secret"}, dir / "t");
		EXPECT_EQ(r.status, 1);
	}
}

// A number that needs all the digits of its field fills it without a NUL;
// one that needs more goes to a pax header, and GNU tar reads both.
TEST(TarApplet, ValuesThatDoNotFitGoToAPaxHeader)
{
	Scratch dir;
	SH_OK("echo a > old && touch -d '1960-01-01 00:00:00' old && echo b > late && "
	      "touch -d '2300-01-01 00:00:00' late", dir.path());
	std::vector<std::string> names = {"old", "late"};
	bool root = is_root();
	if (root) {
		SH_OK("echo c > exact && chown 2097152:2097153 exact && echo d > over && chown 16777216:16777217 over",
		      dir.path());
		names.push_back("exact");
		names.push_back("over");
	}
	for (const auto &name : names) {
		SCOPED_TRACE(name);
		Result r = tar({"-cf", "a.tar", name}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		bool pax = name == "old" || name == "over";
		EXPECT_EQ(dir.read("a.tar").find("PaxHeader") != std::string::npos, pax);
		Result theirs = sh("TZ=UTC tar --numeric-owner -tvf a.tar && mkdir -p x && rm -rf x/* && "
				   "tar --warning=no-timestamp -xpf a.tar -C x && stat -c '%u %g %Y' x/" + name + " " + name + " | uniq | wc -l",
				   dir.path());
		EXPECT_EQ(theirs.status, 0) << theirs.err;
		EXPECT_EQ(theirs.err, "");
		EXPECT_NE(theirs.out.find(name + "\n1\n"), std::string::npos) << theirs.out;
	}
	if (root) {
		SH_OK("$TAR -cf a.tar exact && od -An -c -j 108 -N 16 a.tar | tr -d ' ' | grep -x 1000000010000001",
		      dir.path());
	}
}

// Owners come back as root; failures to make nodes are reported.
TEST(TarApplet, OwnersAndFailures)
{
	Scratch dir;
	if (is_root()) {
		SH_OK("mkdir t && echo a > t/f && chown 1234:4321 t/f && mknod t/c c 1 3 && tar -cf a.tar -C t . && "
		      "mkdir x", dir.path());
		EXPECT_EQ(tar({"-xf", "../a.tar"}, dir / "x").status, 0);
		struct stat st;
		ASSERT_EQ(stat((dir / "x/f").c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 1234u);
		EXPECT_EQ(st.st_gid, 4321u);
	}
	// a fifo where a non-empty directory stands cannot be made; an empty
	// one gives way
	SH_OK("rm -rf t x && mkdir -p t x/p/q && mkfifo t/p && tar -cf a.tar -C t p", dir.path());
	Result r = tar({"-xf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: p: cannot remove old file: " + std::string(strerror(ENOTEMPTY)) +
				 "\ntar: error exit delayed from previous errors\n");
	SH_OK("rmdir x/p/q && $TAR -xf a.tar -C x && test -p x/p", dir.path());
	SH_OK("rm -rf x && mkdir x && mkdir x/p && tar -cf a.tar -C t p", dir.path());
	r = tar({"-xkf", "../a.tar"}, dir / "x");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: p: " + std::string(strerror(EEXIST)) +
				 "\ntar: error exit delayed from previous errors\n");
}

// With the archive on standard output, -v names go to standard error even
// through gzip, and the mode of whatever standard output is stays as it was.
TEST(TarApplet, ArchiveOnStandardOutput)
{
	Scratch dir;
	SH_OK("echo one > f && : > out && chmod 0600 out && $TAR -cf - f > out", dir.path());
	struct stat st;
	ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	Result r = sh("$TAR -czvf - f 2>names | gzip -dc | tar -tf - && cat names", dir.path());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "f\nf\n");
	EXPECT_EQ(r.err, "");
}

// Listings and names that cannot be written fail the run; -v names come
// before the data that -O writes.
TEST(TarApplet, StandardOutputIsChecked)
{
	Scratch dir;
	SH_OK("echo one > f && echo two > g && tar -cf a.tar f g", dir.path());
	Result r = sh("$TAR -tf a.tar > /dev/full", dir.path());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tar: write error: " + std::string(strerror(ENOSPC)) + "\n");
	r = sh("$TAR -xvOf a.tar", dir.path());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "f\none\ng\ntwo\n");
}

// An archive cut inside a member's data ends with a message and status 1;
// the members before it stay.
TEST(TarApplet, TruncatedArchiveIsReported)
{
	Scratch dir;
	SH_OK("echo one > a && seq 1 5000 > b && tar -cf full.tar a b && head -c 3000 full.tar > cut.tar && "
	      "mkdir x", dir.path());
	for (const char *z : {"", "z"}) {
		SCOPED_TRACE(z);
		std::string name = "cut.tar";
		if (*z) {
			SH_OK("gzip -c full.tar | head -c 600 > cut.tgz", dir.path());
			name = "cut.tgz";
		}
		Result r = tar({std::string("-x") + z + "f", "../" + name}, dir / "x");
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("short read\n"), std::string::npos) << r.err;
		EXPECT_EQ(read_file(dir / "x/a"), "one\n");
		SH_OK("rm -rf x/*", dir.path());
	}
}

// Disk full on a small tmpfs in a mount namespace of our own.
TEST(TarApplet, DiskFullIsReported)
{
	Scratch dir;
	SH_OK("mkdir m && head -c 300000 /dev/urandom > f && tar -cf a.tar f", dir.path());
	Result probe = sh("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs m'", dir.path());
	if (probe.status != 0)
		GTEST_SKIP() << "no mount namespace here: " << probe.err;
	Result r = sh("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs m && cd m && $TAR -xf ../a.tar'",
		      dir.path());
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("tar: f: write error: " + std::string(strerror(ENOSPC))), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// pax, base-256 and sparse members

// A pax member over 8 GiB keeps its size, and the members after it are
// there (the data is a hole in the fixture, skipped by seeking).
TEST(TarPax, MemberOverEightGigabytes)
{
	Scratch dir;
	std::string script =
		"import tarfile\n"
		"def hdr(name, size):\n"
		"    i = tarfile.TarInfo(name); i.size = size; i.mtime = 1000000000\n"
		"    return i.tobuf(tarfile.PAX_FORMAT)\n"
		"big = 9 << 30\n"
		"with open('a.tar', 'wb') as f:\n"
		"    f.write(hdr('big', big)); f.seek(big, 1)\n"
		"    f.write(hdr('next', 4) + b'next'.ljust(512, b'\\0') + bytes(1024))\n";
	Options opt;
	opt.cwd = dir.path();
	opt.set_env = {{"TZ", "UTC"}};
	ASSERT_EQ(run({"python3", "-c", script}, opt).status, 0);
	Result r = run_applet("tar", {"-tvf", "a.tar"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "-rw-r--r-- 0/0 9663676416 2001-09-09 01:46:40 big\n"
			 "-rw-r--r-- 0/0         4 2001-09-09 01:46:40 next\n");
	r = run_applet("tar", {"-xOf", "a.tar", "next"}, opt);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "next");
}

namespace {

// A tree of what the ustar fields cannot hold.
std::string make_pax_tree(const std::string &dir)
{
	std::string l1(120, 'n'), l2(110, 'm'), target(150, 't');
	std::string s = "mkdir -p " + dir + "/" + l1 + " && cd " + dir + " && echo long > " + l1 + "/" + l2 +
			" && ln -s " + target + " longlink && echo é > 'naïve ☃' && echo old > old && "
			"touch -d '1960-05-06 07:08:09.5' old && echo frac > frac && "
			"touch -d '2020-01-02 03:04:05.123456789' frac && ";
	if (geteuid() == 0)
		s += "echo big > bigid && chown 3000000:4000000 bigid && ";
	return s + "true";
}

} // namespace

// pax archives of python's tarfile, GNU tar and bsdtar, and GNU tar's
// base-256 numbers, extract as GNU tar extracts them.
TEST(TarPax, ExtractsAsGnuTarDoes)
{
	Scratch dir;
	SH_OK(make_pax_tree("src"), dir.path());
	std::vector<std::string> makers = {
		"python3 -c \"import tarfile, os; os.chdir('src'); t = tarfile.open('../a.tar', 'w'); "
		"t.add('.'); t.close()\"",
		"tar --format=posix -cf a.tar -C src .",
		"tar --format=gnu -cf a.tar -C src .",
	};
	if (have_program("bsdtar"))
		makers.push_back("bsdtar --format=pax -cf a.tar -C src .");
	for (const auto &make : makers) {
		SCOPED_TRACE(make);
		SH_OK("rm -rf a.tar ours gnu && mkdir ours gnu && " + make + " && tar -xpf a.tar -C gnu", dir.path());
		Result r = tar({"-xf", "a.tar", "-C", "ours"}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));
		Result theirs = sh("tar -tf a.tar | sort", dir.path());
		Result listed = sh("$TAR -tf a.tar | sort", dir.path());
		EXPECT_EQ(listed.out, theirs.out);
		if (make.find("gnu") == std::string::npos) {
			// fractions of a second
			SH_OK("test \"$(stat -c %y ours/frac)\" = \"$(stat -c %y gnu/frac)\"", dir.path());
		}
	}
}

// Names with control characters are listed with escapes, as GNU tar does;
// a symbolic link takes the place of an empty directory.
TEST(TarPax, ListingEscapesAndLinkOverDirectory)
{
	Scratch dir;
	make_archive(dir, "add('nl\\nx\\\\y\\t\\x01z\\x7fé', data=b'1')\n"
			  "add('d', tarfile.DIRTYPE)\nadd('d', tarfile.SYMTYPE, linkname='l\\nk')\nadd('e', data=b'2')");
	Result theirs = sh("tar -tf a.tar", dir.path());
	Result ours = tar({"-tf", "a.tar"}, dir.path());
	EXPECT_EQ(ours.out, theirs.out);
	ours = tar({"-tvf", "a.tar"}, dir.path());
	EXPECT_NE(ours.out.find(" nl\\nx\\\\y\\t\\001z\\177\xc3\xa9\n"), std::string::npos) << ours.out;
	EXPECT_NE(ours.out.find(" d -> l\\nk\n"), std::string::npos) << ours.out;
	SH_OK("mkdir gnu ours && tar -xf a.tar -C gnu", dir.path());
	Result r = tar({"-xf", "../a.tar"}, dir / "ours");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));
}

// -j reads what bzip2 and lbzip2 (several streams) write; damage is said.
TEST(TarBzip2, ReadsWhatTheCompressorsWrite)
{
	Scratch dir;
	SH_OK(make_tree("src", true, false) + " && cd .. && seq 1 200000 > src/big && tar -cf a.tar -C src . && "
	      "mkdir gnu && tar -xpf a.tar -C gnu", dir.path());
	std::vector<std::string> makers = {"bzip2 -9 -c a.tar > a.bz2", "bzip2 -1 -c a.tar > a.bz2"};
	if (have_program("lbzip2"))
		makers.push_back("lbzip2 -1 -n 2 -c a.tar > a.bz2");
	for (const auto &make : makers) {
		SCOPED_TRACE(make);
		SH_OK("rm -rf ours && mkdir ours && " + make, dir.path());
		Result r = tar({"-xjf", "a.bz2", "-C", "ours"}, dir.path());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(list_tree(dir / "ours"), list_tree(dir / "gnu"));
	}
	SH_OK("bzip2 -c a.tar | $TAR -tjf - | sort > ours.txt && tar -tf a.tar | sort | cmp - ours.txt", dir.path());
	// -c -j writes through the bzip2 program
	SH_OK("$TAR -cjf b.tbz -C src . && bzip2 -t b.tbz && tar -tjf b.tbz | sort | cmp - ours.txt", dir.path());
	std::string good = dir.read("a.bz2");
	std::string bad = good;
	bad[bad.size() / 2] ^= 0x10;
	struct bad_case {
		const char *what;
		std::string data, err;
	} cases[] = {
		{"cut", good.substr(0, good.size() - 100), "tar: unexpected end of file\n"},
		{"not bzip2", "plain text, not bzip2", "tar: invalid bzip2 data\n"},
		{"damaged", bad, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		dir.write("bad.bz2", c.data);
		Result r = tar({"-tjf", "bad.bz2"}, dir.path());
		EXPECT_EQ(r.status, 1);
		if (!c.err.empty())
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		else
			EXPECT_NE(r.err, "");
	}
}

// Zeros after the gzip data are padding; other bytes are said, as GNU tar
// does. An archive without its end blocks is whole.
TEST(TarGzip, TrailingBytesAndMissingEndBlocks)
{
	Scratch dir;
	SH_OK("echo one > f && tar -cf a.tar f && head -c 1024 a.tar > noend.tar && gzip -c a.tar > a.tgz && "
	      "gzip -c noend.tar > noend.tgz && cp a.tgz zeros.tgz && head -c 3000 /dev/zero >> zeros.tgz && "
	      "cp a.tgz garbage.tgz && echo garbage >> garbage.tgz", dir.path());
	struct trailing_case {
		const char *name;
		int status;
		const char *err;
	} cases[] = {
		{"noend.tar", 0, ""},
		{"noend.tgz", 0, ""},
		{"zeros.tgz", 0, ""},
		{"garbage.tgz", 1, "tar: decompression OK, trailing garbage ignored\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool z = std::string(c.name).find(".tgz") != std::string::npos;
		Result r = tar({z ? "-tzf" : "-tf", c.name}, dir.path());
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, "f\n");
		EXPECT_EQ(r.err, c.err);
	}
}

// GNU sparse members in all four forms come out as sparse files of the
// right size and content, from a file or a pipe; -O writes the holes as
// zeros.
TEST(TarSparse, GnuFormats)
{
	Scratch dir;
	SH_OK("truncate -s 3M s && for i in $(seq 0 30); do printf \"d$i\" | "
	      "dd of=s bs=1 seek=$((i * 90000)) conv=notrunc 2>/dev/null; done && truncate -s 4M s && "
	      "truncate -s 1M tail && echo end >> tail", dir.path());
	struct sparse_case {
		const char *format;
	} cases[] = {{"--format=gnu"}, {"--format=posix --sparse-version=0.0"},
		     {"--format=posix --sparse-version=0.1"}, {"--format=posix --sparse-version=1.0"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		SH_OK(std::string("rm -rf x && mkdir x && tar -cSf a.tar ") + c.format + " s tail", dir.path());
		for (const char *input : {"-f a.tar", "-f - < a.tar"}) {
			SCOPED_TRACE(input);
			SH_OK(std::string("rm -rf x/* && $TAR -x ") + input + " -C x && cmp s x/s && cmp tail x/tail && "
			      "test $(du -k x/s | cut -f1) -le 200 && test $(stat -c %s x/s) = 4194304", dir.path());
		}
		SH_OK("$TAR -xOf a.tar s | cmp - s && $TAR -tvf a.tar | grep -q ' 4194304 .* s$'", dir.path());
	}
}
