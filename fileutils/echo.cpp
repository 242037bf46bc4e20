// placeholder until the applet is written
#include "libtc.h"
int echo_main(int argc, char **argv) { return 1; }
