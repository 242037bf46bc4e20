// placeholder until the applet is written
#include "libtc.h"
int nohup_main(int argc, char **argv) { return 1; }
