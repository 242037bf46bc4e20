// placeholder until the applet is written
#include "libtc.h"
int true_main(int argc, char **argv) { return 1; }
