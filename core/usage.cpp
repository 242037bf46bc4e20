// Usage texts: unpacked from the bzip2 block on demand.
#include "libtc.h"
#include "usage_packed.h"

// The packed block must hold exactly the texts of the applet list.
#define TC_NO_HELP "\b"
#define APPLET(name, main, priv, dir, usage) usage "\0"
static_assert(sizeof(""
#include "applets.def"
	      ) - 1 == UNPACKED_USAGE_LENGTH, "the packed usage block is out of date");
#undef APPLET

// Returns the unpacked texts, or null when they cannot be had.
static char *unpack_usage_texts()
{
	char *texts = nullptr;
	bunzip_state *bd = nullptr;
	if (start_bunzip(&bd, -1, packed_usage, PACKED_USAGE_LENGTH) == 0) {
		texts = (char *)malloc_or_warn(UNPACKED_USAGE_LENGTH);
		// one read more, so that the decoder checks the CRCs at the end
		char extra;
		if (texts && (read_bunzip(bd, texts, UNPACKED_USAGE_LENGTH) != UNPACKED_USAGE_LENGTH
			      || read_bunzip(bd, &extra, 1) != BZ_LAST_BLOCK)) {
			free(texts);
			texts = nullptr;
		}
	}
	dealloc_bunzip(bd);
	return texts;
}

void tc_show_usage()
{
	char *texts = unpack_usage_texts();
	const char *text = current_applet ? texts : nullptr;
	if (text) {
		for (long i = current_applet - applets; i > 0; i--)
			text += strlen(text) + 1;
	}
	if (!text || *text == '\b')
		fprintf(stderr, "%s\n\nNo help available.\n\n", tc_msg_full_version);
	else
		fprintf(stderr, "%s\n\nUsage: %s %s\n\n", tc_msg_full_version, applet_name, text);
	free(texts);
	xfunc_die();
}
