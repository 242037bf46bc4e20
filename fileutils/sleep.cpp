// placeholder until the applet is written
#include "libtc.h"
int sleep_main(int argc, char **argv) { return 1; }
