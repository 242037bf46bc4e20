// Setting the system clock. The call goes through a pointer so that a unit
// test can put a stand-in in its place and see what would have reached the
// kernel: no test may set the clock of the machine it runs on.
#include "libtc.h"
#include <time.h>

int (*tc_clock_settime)(clockid_t clock, const struct timespec *ts) = clock_settime;
