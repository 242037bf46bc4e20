// placeholder
#include "libtc.h"
uint32_t option_mask32;
const char *opt_complementary;
static const struct option empty_long_options[1] = {};
const struct option *applet_long_options = empty_long_options;
uint32_t getopt32(int argc, char **argv, const char *optstring, ...) { return 0; }
