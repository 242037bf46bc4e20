// placeholder until the decoder is written
#include "libtc.h"
int start_bunzip(bunzip_state **bdp, int in_fd, const unsigned char *inbuf, int len) { *bdp = nullptr; return -2; }
int read_bunzip(bunzip_state *bd, char *outbuf, int len) { return -2; }
void dealloc_bunzip(bunzip_state *bd) {}
