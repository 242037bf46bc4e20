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
