// Path helpers.
#include "libtc.h"

// "dir" + "name" gives "dir/name" with exactly one slash between them; a
// null directory counts as "", which makes the name absolute.
char *concat_path_file(const char *path, const char *filename)
{
	if (!path)
		path = "";
	while (*filename == '/')
		filename++;
	return xasprintf("%s%s%s", path, last_char_is(path, '/') ? "" : "/", filename);
}

// Walks skip "." and ".." through this: null for them.
char *concat_subpath_file(const char *path, const char *filename)
{
	if (filename[0] == '.' && (!filename[1] || (filename[1] == '.' && !filename[2])))
		return nullptr;
	return concat_path_file(path, filename);
}

// "a/b//" becomes "a/b" and gives "b"; "///" gives "/".
char *tc_get_last_path_component(char *path)
{
	char *end = path + strlen(path);
	while (end > path + 1 && end[-1] == '/')
		end--;
	if (end == path + 1 && path[0] == '/') {
		path[1] = '\0';
		return path;
	}
	*end = '\0';
	char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

int is_directory(const char *path, int follow_links, struct stat *st)
{
	struct stat local;
	if (!st)
		st = &local;
	int r = follow_links ? stat(path, st) : lstat(path, st);
	return r == 0 && S_ISDIR(st->st_mode);
}

// Absolute, without "." and ".." components, repeated or trailing slashes.
char *tc_simplify_path(const char *path)
{
	char *s;
	if (path[0] == '/') {
		s = xstrdup(path);
	} else {
		char *cwd = xrealloc_getcwd_or_warn(nullptr);
		s = concat_path_file(cwd ? cwd : "", path);
		free(cwd);
	}
	// Components are copied down over what "." and ".." remove; the
	// copy never overtakes the reading, as every component read has at
	// least one slash before it.
	char *out = s, *in = s;
	while (*in) {
		while (*in == '/')
			in++;
		if (!*in)
			break;
		char *comp = in;
		while (*in && *in != '/')
			in++;
		size_t len = in - comp;
		if (len == 1 && comp[0] == '.')
			continue;
		if (len == 2 && comp[0] == '.' && comp[1] == '.') {
			while (out > s && *--out != '/')
				;
			continue;
		}
		*out++ = '/';
		memmove(out, comp, len);
		out += len;
	}
	if (out == s)
		*out++ = '/';
	*out = '\0';
	return s;
}

void xprint_and_close_file(FILE *file)
{
	fflush(stdout);
	if (tc_copyfd_eof(fileno(file), STDOUT_FILENO) == -1)
		xfunc_die();
	fclose(file);
}
