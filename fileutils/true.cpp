// true: do nothing, successfully.
#include "libtc.h"

int true_main(int argc, char **argv)
{
	return 0;
}
