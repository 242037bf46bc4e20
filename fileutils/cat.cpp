// placeholder until the applet is written
#include "libtc.h"
int cat_main(int argc, char **argv) { return 1; }
