// Linked only into the test build of the daemon: a 3-second inetd idle time.
#include "finder.h"

static const int shortened = (qmfinder_idle_seconds = 3);
