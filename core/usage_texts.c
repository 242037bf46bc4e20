/* The usage texts of every applet in table order, each ended by a NUL.
 * This object is never linked: the build copies its section out and packs
 * it with bzip2 (cmake/pack_usage.cmake) for core/usage.cpp. The array is
 * sized to leave out the literal's own terminating NUL. */
#define TC_NO_HELP "\b"
#define APPLET(name, main, priv, dir, usage) usage "\0"

__attribute__((section(".tc_usage"), used))
const char tc_usage_texts[sizeof(""
#include "applets.def"
	) - 1] = ""
#include "applets.def"
	;
