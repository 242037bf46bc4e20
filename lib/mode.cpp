// File modes as text: the ls form of a mode, chmod's numeric and symbolic
// modes, and the device numbers of mknod.
#include "libtc.h"

// The C library's encoding of a device number, so that mknod and tar
// agree with it on both word sizes.
unsigned long long tc_makedev(unsigned major, unsigned minor)
{
	unsigned lo = (minor & 0xff) | ((major & 0xfff) << 8) | ((minor & ~0xffu) << 12);
	unsigned hi = (minor >> 20) | (major & 0xfffff000u);
	return ((unsigned long long)hi << 32) | lo;
}

// "drwxr-sr-t" and friends; one static buffer, overwritten by each call.
const char *tc_mode_string(mode_t mode)
{
	static char buf[11];
	static const char type_chars[] = "?pc?d?b?-?l?s???";
	static const char letters[] = "rwx";

	buf[0] = type_chars[(mode >> 12) & 0xf];
	for (int i = 0; i < 9; i++)
		buf[1 + i] = (mode & (0400 >> i)) ? letters[i % 3] : '-';
	// the set-id and sticky marks sit on the x positions: lower case when
	// the x bit under them is set too
	if (mode & S_ISUID)
		buf[3] = (mode & S_IXUSR) ? 's' : 'S';
	if (mode & S_ISGID)
		buf[6] = (mode & S_IXGRP) ? 's' : 'S';
	if (mode & S_ISVTX)
		buf[9] = (mode & S_IXOTH) ? 't' : 'T';
	buf[10] = '\0';
	return buf;
}

namespace {

// The sticky bit belongs to the others' letters and the set-id bits to
// the user's and the group's, so that o+t, o= and u-s do what they say.
constexpr char who_chars[] = "augo";
constexpr mode_t who_masks[] = {07777, 04700, 02070, 01007};
constexpr char perm_chars[] = "rwxXst";
constexpr mode_t perm_masks[] = {0444, 0222, 0111, 0, 06000, 01000}; // X: below

// The permissions that class c ('u', 'g' or 'o') has in mode, each spread
// to all three classes.
mode_t copy_of_class(int c, mode_t mode)
{
	int shift = c == 'u' ? 6 : c == 'g' ? 3 : 0;
	mode_t bits = (mode >> shift) & 7;
	return bits * 0111;
}

} // namespace

// A directory's set-id bits are kept unless a clause names them (u+s,
// g-s, =s), so that a symbolic mode does not take away the group that
// new files in it inherit.
int tc_parse_mode(const char *s, mode_t *current_mode)
{
	if ((unsigned char)(*s - '0') < 8) {
		char *end;
		unsigned long v = strtoul(s, &end, 8);
		if (*end || v > 07777)
			return 0;
		*current_mode = v;
		return 1;
	}

	mode_t new_mode = *current_mode;
	bool dir = S_ISDIR(new_mode);
	mode_t mask = umask(0);
	umask(mask);
	// every clause, the last one too, has at least an operator
	for (;;) {
		mode_t who = 0;
		const char *p;
		while (*s && (p = strchr(who_chars, *s))) {
			who |= who_masks[p - who_chars];
			s++;
		}
		do {
			int op = *s;
			if (op != '+' && op != '-' && op != '=')
				return 0;
			s++;
			mode_t perms = 0, named;
			if (*s == 'u' || *s == 'g' || *s == 'o') {
				perms = copy_of_class(*s, new_mode);
				named = 0;
				s++;
			} else {
				bool x_if_any = false;
				for (; *s && (p = strchr(perm_chars, *s)); s++) {
					if (*s == 'X')
						x_if_any = true;
					else
						perms |= perm_masks[p - perm_chars];
				}
				named = who ? who & perms : perms;
				if (x_if_any && (dir || (new_mode & 0111)))
					perms |= 0111;
			}
			mode_t kept = dir ? (S_ISUID | S_ISGID) & ~named : 0;
			perms &= (who ? who : ~mask) & ~kept;
			if (op == '=')
				new_mode &= ~((who ? who : 07777) & ~kept);
			if (op == '-')
				new_mode &= ~perms;
			else
				new_mode |= perms;
		} while (*s && *s != ',');
		if (!*s)
			break;
		s++;
	}
	*current_mode = new_mode;
	return 1;
}
