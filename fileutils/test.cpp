// placeholder until the applet is written
#include "libtc.h"
int test_main(int argc, char **argv) { return 2; }
