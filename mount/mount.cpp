// mount: list the mounted filesystems, mount one given here or found in
// /etc/fstab, mount every eligible fstab entry (-a), change propagation,
// and hand NFS sources to the NFS client.
#include "libtc.h"
#include <mntent.h>
#include <strings.h>
#include <sys/mount.h>

const char tc_path_mtab_file[] = "/proc/mounts";
const char tc_path_fstab_file[] = "/etc/fstab";

namespace {

// Program flags: they never reach the kernel as meaningful bits.
constexpr long MOUNT_NOAUTO = 0x20000000;
// call_mount masks this bit and MOUNT_NOAUTO out before its system call; in the table they only
// let the words be recognised, so that they do not end up in the filesystem's data string.
constexpr long MOUNT_SWAP = 0x40000000;
constexpr long MOUNT_PROPAGATION = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

struct mount_option {
	const char *name;
	// "suid" is ~MS_NOSUID, a negative number, so it is ANDed into the flags and clears that one
	// bit; "nosuid" is positive and is ORed in.
	long flags; // below zero: a mask that clears bits
};

constexpr mount_option mount_options[] = {
	{"defaults", 0},
	{"noauto", MOUNT_NOAUTO},
	{"sw", MOUNT_SWAP},
	{"swap", MOUNT_SWAP},
	{"nosuid", MS_NOSUID},
	{"suid", ~(long)MS_NOSUID},
	{"dev", ~(long)MS_NODEV},
	{"nodev", MS_NODEV},
	{"exec", ~(long)MS_NOEXEC},
	{"noexec", MS_NOEXEC},
	{"sync", MS_SYNCHRONOUS},
	{"async", ~(long)MS_SYNCHRONOUS},
	{"atime", ~(long)MS_NOATIME},
	{"noatime", MS_NOATIME},
	{"diratime", ~(long)MS_NODIRATIME},
	{"nodiratime", MS_NODIRATIME},
	{"loud", ~(long)MS_SILENT},
	{"bind", MS_BIND},
	{"move", MS_MOVE},
	{"shared", MS_SHARED},
	{"slave", MS_SLAVE},
	{"private", MS_PRIVATE},
	{"unbindable", MS_UNBINDABLE},
	{"rshared", MS_SHARED | MS_REC},
	{"rslave", MS_SLAVE | MS_REC},
	{"rprivate", MS_PRIVATE | MS_REC},
	{"runbindable", MS_UNBINDABLE | MS_REC},
	{"ro", MS_RDONLY},
	{"rw", ~(long)MS_RDONLY},
	{"remount", MS_REMOUNT},
	// what the kernel's table shows, so that a remount of an entry read
	// from it hands the kernel only options it takes as data
	{"relatime", MS_RELATIME},
	{"norelatime", ~(long)MS_RELATIME},
	{"strictatime", MS_STRICTATIME},
	{"lazytime", MS_LAZYTIME},
	{"nolazytime", ~(long)MS_LAZYTIME},
	{"nosymfollow", MS_NOSYMFOLLOW},
};

// Filled by read_fs_types the first time a mount has to probe for its type, then reused for later
// entries of the same run.
llist_node *fslist;

// Appends the items of text to *list (a malloc'd comma-separated string)
// that it does not hold yet.
void add_mount_options(char **list, const char *text)
{
	// An empty list takes text whole, which avoids a leading comma; items repeated within text
	// itself are kept on this path.
	if (!*list || !**list) {
		free(*list);
		*list = xstrdup(text);
		return;
	}
	while (*text) {
		const char *end = strchrnul(text, ',');
		size_t len = end - text;
		if (len) {
			bool have = false;
			for (const char *p = *list; *p;) {
				const char *q = strchrnul(p, ',');
				// Comparing the length first keeps "ro" from matching the start of a longer item.
				// Values count too: "size=1m" and "size=2m" are different items and both stay.
				if ((size_t)(q - p) == len && !strncmp(p, text, len)) {
					have = true;
					break;
				}
				p = *q ? q + 1 : q;
			}
			if (!have) {
				char *joined = xasprintf("%s,%.*s", *list, (int)len, text);
				free(*list);
				*list = joined;
			}
		}
		text = *end ? end + 1 : end;
	}
}

} // namespace

// Items are applied from left to right, so the last of two opposites wins: "ro,rw,size=1m" sets
// MS_RDONLY, clears it again and leaves "size=1m" in *unrecognized. The text must be writable, as
// each comma is cut and then put back. *unrecognized must start out null or malloc'd, and the
// caller frees it.
long mount_options_to_flags(char *options, char **unrecognized)
{
	// Silent is the starting state, which is what gives "loud" a bit to clear.
	long flags = MS_SILENT;
	if (!options)
		return flags;
	for (char *item = options;;) {
		char *comma = strchr(item, ',');
		if (comma)
			*comma = '\0';
		bool found = false;
		for (const mount_option &o : mount_options) {
			if (!strcasecmp(o.name, item)) {
				if (o.flags < 0)
					flags &= o.flags;
				else
					flags |= o.flags;
				found = true;
				break;
			}
		}
		if (!found && unrecognized && *item) {
			if (*unrecognized) {
				char *joined = xasprintf("%s,%s", *unrecognized, item);
				free(*unrecognized);
				*unrecognized = joined;
			} else {
				*unrecognized = xstrdup(item);
			}
		}
		if (!comma)
			break;
		*comma = ',';
		item = comma + 1;
	}
	return flags;
}

// Returns 0 for a match and -1 otherwise. A leading "no" negates the whole list, not just its
// first name: with "nonfs,tmpfs" an nfs or tmpfs entry gives -1 and an ext4 entry gives 0.
int match_fstype(const struct mntent *mt, const char *types)
{
	if (!mt)
		return -1;
	if (!types)
		return 0;
	bool negated = !strncmp(types, "no", 2);
	if (negated)
		types += 2;
	size_t typelen = strlen(mt->mnt_type);
	while (*types) {
		const char *end = strchrnul(types, ',');
		if ((size_t)(end - types) == typelen && !strncmp(types, mt->mnt_type, typelen))
			return negated ? -1 : 0;
		types = *end ? end + 1 : end;
	}
	return negated ? 0 : -1;
}

namespace {

// The probe list: /etc/filesystems, then the kernel's list without the
// types that need no device.
void read_fs_types()
{
	static const char *const files[] = {"/etc/filesystems", "/proc/filesystems"};
	for (const char *name : files) {
		FILE *f = fopen(name, "r");
		if (!f)
			continue;
		while (char *line = xmalloc_getline(f)) {
			char *s = line;
			// Needs a blank after the word, so a type whose name merely begins with "nodev" is
			// still probed.
			if (!strncmp(s, "nodev", 5) && (s[5] == ' ' || s[5] == '\t')) {
				free(line);
				continue;
			}
			s = skip_whitespace(s);
			if (!*s || *s == '#' || *s == '*') {
				free(line);
				continue;
			}
			llist_add_to_end(&fslist, xstrdup(s));
			free(line);
		}
		fclose(f);
	}
}

int call_mount(const struct mntent *mp, long flags, const char *data)
{
	int rc = tc_mount(mp->mnt_fsname, mp->mnt_dir, mp->mnt_type, flags & ~(MOUNT_NOAUTO | MOUNT_SWAP), data);
	// The read-only retry is skipped if the caller already asked for read-only, since it would
	// repeat the same call. flags is a local copy, so the next type probed starts again without
	// MS_RDONLY.
	if (rc && (errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
		tc_error_msg("%s is write-protected, mounting read-only", mp->mnt_fsname);
		flags |= MS_RDONLY;
		rc = tc_mount(mp->mnt_fsname, mp->mnt_dir, mp->mnt_type, flags & ~(MOUNT_NOAUTO | MOUNT_SWAP), data);
	}
	// This ends the program, so under -a the entries that follow are not attempted.
	if (rc && errno == EPERM)
		tc_error_msg_and_die("%s", tc_msg_perm_denied_are_you_root);
	return rc;
}

// Returns 0 on success, -1 after printing the error, or the positive result of a failed NFS mount.
// ignore_busy is for -a, where a busy target counts as done. mp->mnt_type may be changed on the
// way.
int mount_one(struct mntent *mp, bool ignore_busy)
{
	char *data = nullptr;
	long flags = mount_options_to_flags(mp->mnt_opts, &data);
	// From here on "auto" is the same as no type, so it reaches the NFS test on the colon, the
	// directory test and the probing below.
	if (mp->mnt_type && !strcmp(mp->mnt_type, "auto"))
		mp->mnt_type = nullptr;

	int rc;
	if ((mp->mnt_type && !strcmp(mp->mnt_type, "nfs")) ||
	    (!mp->mnt_type && strchr(mp->mnt_fsname, ':'))) {
		// a positive result failed after its own message
		rc = mount_nfs_source(mp, flags, data);
		// A failed fork comes back as a negated errno, which is restored here for the message; a
		// plain -1 leaves errno as it is.
		if (rc < -1)
			errno = -rc;
		goto report;
	}
	{
		struct stat st;
		// A directory given as source without a type becomes a bind mount; with a type it is
		// passed on unchanged.
		if (!(flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) && !stat(mp->mnt_fsname, &st) &&
		    S_ISDIR(st.st_mode) && !mp->mnt_type)
			flags |= MS_BIND;
	}
	if (mp->mnt_type || (flags & (MS_BIND | MS_MOVE | MS_REMOUNT))) {
		rc = call_mount(mp, flags, data);
	} else {
		if (!fslist)
			read_fs_types();
		rc = -1;
		// Preset for an empty probe list: the loop then never runs, and the message still has an
		// error to show.
		errno = ENODEV;
		// Stops at the first type that mounts. If none does, the error reported is that of the
		// last type tried.
		for (llist_node *n = fslist; n && rc; n = n->next) {
			mp->mnt_type = (char *)n->data;
			rc = call_mount(mp, flags, data);
		}
		if (rc)
			mp->mnt_type = nullptr;
	}
report:
	if (rc < 0 && errno == EBUSY && ignore_busy)
		rc = 0;
	if (rc < 0)
		tc_perror_msg("mounting %s on %s failed", mp->mnt_fsname, mp->mnt_dir);
	free(data);
	return rc;
}

// Does not return: it exits with status 0. The type must match exactly here; lists and the "no"
// prefix are only understood by match_fstype.
int list_mounts(const char *type)
{
	FILE *f = setmntent(tc_path_mtab_file, "r");
	if (!f)
		tc_error_msg_and_die("no %s", tc_path_mtab_file);
	struct mntent m;
	while (getmntent_r(f, &m, tc_common_bufsiz1, sizeof(tc_common_bufsiz1))) {
		if (type && strcmp(m.mnt_type, type))
			continue;
		printf("%s on %s type %s (%s)\n", m.mnt_fsname, m.mnt_dir, m.mnt_type, m.mnt_opts);
	}
	endmntent(f);
	fflush_stdout_and_exit(0);
}

} // namespace

int mount_main(int argc, char **argv)
{
	char *options = nullptr, *fstype = nullptr;
	llist_node *opt_o = nullptr;

	// "--bind" is "-o bind"
	int n = 1;
	// Compacts argv in place while taking the long options out: "mount --bind /a /b" leaves "mount
	// /a /b" and the option text "bind".
	for (int i = 1; i < argc; i++) {
		if (!strncmp(argv[i], "--", 2)) {
			if (argv[i][2])
				add_mount_options(&options, argv[i] + 2);
			continue;
		}
		argv[n++] = argv[i];
	}
	argv[n] = nullptr;
	argc = n;

	opt_complementary = "o::";
	unsigned opts = getopt32(argc, argv, "o:t:rwanfvs", &opt_o, &fstype);
	for (; opt_o; opt_o = opt_o->next)
		add_mount_options(&options, (const char *)opt_o->data);
	// The result holds one bit per letter in the order of the option string: o 1, t 2, r 4, w 8, a
	// 16. Adding -r and -w after the -o items lets them override: "-o ro -w" gives "ro,rw", which
	// ends up writable.
	if (opts & 4)
		add_mount_options(&options, "ro");
	if (opts & 8)
		add_mount_options(&options, "rw");
	argv += optind;
	argc -= optind;
	if (argc > 2)
		tc_show_usage();

	if (!argc && !(opts & 16))
		list_mounts(fstype);

	if (argc == 2) {
		struct mntent m = {};
		m.mnt_fsname = argv[0];
		m.mnt_dir = argv[1];
		m.mnt_type = fstype;
		m.mnt_opts = options;
		return mount_one(&m, false);
	}

	long flags = mount_options_to_flags(options, nullptr);
	// A propagation change concerns an existing mount, so the directory alone is enough and no
	// table is read.
	if (argc == 1 && (flags & MOUNT_PROPAGATION)) {
		if (tc_mount("", argv[0], "", flags, ""))
			tc_perror_msg_and_die("%s", argv[0]);
		return 0;
	}

	// A remount starts from the options the mount has now, so it looks in the kernel's table
	// instead of fstab.
	const char *table = (flags & MS_REMOUNT) ? tc_path_mtab_file : tc_path_fstab_file;
	FILE *f = setmntent(table, "r");
	if (!f)
		tc_perror_msg_and_die("cannot read %s", table);

	// two entries at once: the one read and the last that matched
	char *const half = tc_common_bufsiz1 + sizeof(tc_common_bufsiz1) / 2;
	// getmntent_r is only told about the first half, so reading the next entry cannot overwrite
	// the copy of the match.
	const size_t half_size = sizeof(tc_common_bufsiz1) / 2;
	struct mntent m, found = {};
	bool have = false;
	int failures = 0;
	char *simplified = argc ? tc_simplify_path(argv[0]) : nullptr;
	while (getmntent_r(f, &m, tc_common_bufsiz1, half_size)) {
		if (!argc) {
			if ((fstype && match_fstype(&m, fstype)) || hasmntopt(&m, "noauto") ||
			    hasmntopt(&m, "sw") || hasmntopt(&m, "swap"))
				continue;
			if (mount_one(&m, true))
				failures++;
			continue;
		}
		if (strcmp(argv[0], m.mnt_fsname) && strcmp(argv[0], m.mnt_dir) &&
		    strcmp(simplified, m.mnt_fsname) && strcmp(simplified, m.mnt_dir))
			continue;
		// keep a copy in the second half
		size_t at = 0;
		char *fields[4] = {m.mnt_fsname, m.mnt_dir, m.mnt_type, m.mnt_opts};
		char **dest[4] = {&found.mnt_fsname, &found.mnt_dir, &found.mnt_type, &found.mnt_opts};
		for (int i = 0; i < 4; i++) {
			size_t len = strlen(fields[i]) + 1;
			// A later match overwrites an earlier one, so the last entry wins; in the kernel's
			// table that is the most recent mount on the directory.
			memcpy(half + at, fields[i], len);
			*dest[i] = half + at;
			at += len;
		}
		have = true;
	}
	endmntent(f);
	if (!argc)
		return failures;
	if (!have)
		tc_error_msg_and_die("can't find %s in %s", argv[0], table);
	// add_mount_options frees and replaces its list, so the options must move from the shared
	// buffer to the heap first. The command line's items go behind the entry's and so take
	// precedence when they are added.
	char *entry_options = xstrdup(found.mnt_opts);
	if (options)
		add_mount_options(&entry_options, options);
	found.mnt_opts = entry_options;
	return mount_one(&found, false);
}
