// The banner, fixed when the executable is built.
#include "libtc.h"
#include "version.h"

const char tc_banner[] = "Toolcase v" TC_VERSION " (" TC_BUILD_STAMP ")";
const char tc_msg_full_version[] = "Toolcase v" TC_VERSION " (" TC_BUILD_STAMP ") multi-call binary";
