// false: do nothing, unsuccessfully.
#include "libtc.h"

int false_main(int argc, char **argv)
{
	return 1;
}
