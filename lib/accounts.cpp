// User and group names to ids and back, the small name caches of listings,
// and the parsing of "user:group" arguments.
#include "libtc.h"
#include <grp.h>
#include <pwd.h>

const char tc_path_nologin_file[] = "/etc/nologin";
const char tc_path_securetty_file[] = "/etc/securetty";
const char tc_path_motd_file[] = "/etc/motd";
const char tc_default_login_shell[] = "-/bin/sh";

// The shared tail of tc_getpwuid and tc_getgrgid: name is what the database
// gave (or null), kind is 'u' or 'g'.
static char *name_or_number(char *buf, const char *name, long id, int size, char kind)
{
	// Ids are unsigned 32-bit values: where long has 32 bits, the ones
	// above 2^31 arrive negative: they are printed unsigned, as they are.
	unsigned long shown = (unsigned)id;
	if (size > 0) {
		if (name)
			return safe_strncpy(buf, name, size);
		snprintf(buf, size, "%lu", shown);
		return nullptr;
	}
	if (size < 0 && !name)
		tc_error_msg_and_die("unknown %cid %lu", kind, shown);
	return (char *)name;
}

char *tc_getpwuid(char *buf, long uid, int size)
{
	struct passwd *pw = getpwuid(uid);
	return name_or_number(buf, pw ? pw->pw_name : nullptr, uid, size, 'u');
}

char *tc_getgrgid(char *buf, long gid, int size)
{
	struct group *gr = getgrgid(gid);
	return name_or_number(buf, gr ? gr->gr_name : nullptr, gid, size, 'g');
}

// Listings ask for the same few owners over and over: a growing array of
// names already looked up, searched linearly and never shrunk.
namespace {
struct cached_name {
	unsigned id;
	char name[12];
};
struct name_cache {
	cached_name *entries;
	unsigned count;
};
} // namespace

static const char *cached_name_of(name_cache *cache, unsigned id,
				  char *(*lookup)(char *, long, int))
{
	for (unsigned i = 0; i < cache->count; i++)
		if (cache->entries[i].id == id)
			return cache->entries[i].name;
	// grow in steps of 16 so that appending stays cheap
	if (!(cache->count & 15))
		cache->entries = (cached_name *)xrealloc(cache->entries,
							 (cache->count + 16) * sizeof(cached_name));
	cached_name *e = &cache->entries[cache->count++];
	e->id = id;
	lookup(e->name, (long)id, sizeof(e->name));
	return e->name;
}

static name_cache user_cache, group_cache;

const char *get_cached_username(uid_t uid)
{
	return cached_name_of(&user_cache, uid, tc_getpwuid);
}

const char *get_cached_groupname(gid_t gid)
{
	return cached_name_of(&group_cache, gid, tc_getgrgid);
}

long xuname2uid(const char *name)
{
	struct passwd *pw = getpwnam(name);
	if (!pw)
		tc_error_msg_and_die("unknown user name: %s", name);
	return pw->pw_uid;
}

long xgroup2gid(const char *name)
{
	struct group *gr = getgrnam(name);
	if (!gr)
		tc_error_msg_and_die("unknown group name: %s", name);
	return gr->gr_gid;
}

// A clean decimal number: the whole text converted and errno 0.
static bool clean_number(const char *s, unsigned long *value)
{
	*value = tc_strtoul(s, nullptr, 10);
	return errno == 0;
}

unsigned long get_ug_id(const char *s, long (*xname2id)(const char *))
{
	unsigned long id;
	if (clean_number(s, &id))
		return id;
	return xname2id(s);
}

int get_uidgid(tc_uidgid *u, const char *ug, int numeric_ok)
{
	char buf[256];
	const char *user = ug;
	const char *group = strchr(ug, ':');
	unsigned long n;

	if (group) {
		size_t len = group - ug;
		if (len >= sizeof(buf))
			return 0; // no account database holds a name that long
		memcpy(buf, ug, len);
		buf[len] = '\0';
		user = buf;
		group++;
	}

	if (numeric_ok && clean_number(user, &n)) {
		u->uid = n;
		struct passwd *pw = getpwuid(n);
		u->gid = pw ? pw->pw_gid : (gid_t)n;
	} else {
		struct passwd *pw = getpwnam(user);
		if (!pw)
			return 0;
		u->uid = pw->pw_uid;
		u->gid = pw->pw_gid;
	}

	if (group) {
		if (numeric_ok && clean_number(group, &n)) {
			u->gid = n;
		} else {
			struct group *gr = getgrnam(group);
			if (!gr)
				return 0;
			u->gid = gr->gr_gid;
		}
	}
	return 1;
}

void parse_chown_usergroup_or_die(tc_uidgid *u, char *user_group)
{
	u->uid = (uid_t)-1;
	u->gid = (gid_t)-1;

	char *sep = strchr(user_group, '.');
	if (sep)
		*sep = ':';
	else
		sep = strchr(user_group, ':');

	if (!sep) {
		u->uid = get_ug_id(user_group, xuname2uid);
		return;
	}
	if (sep == user_group) {
		u->gid = get_ug_id(sep + 1, xgroup2gid);
		return;
	}
	if (!sep[1])
		*sep = '\0'; // "user:" means the user's own group
	if (!get_uidgid(u, user_group, 1))
		tc_error_msg_and_die("unknown user/group %s", user_group);
}
