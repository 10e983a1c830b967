#include <cstdio>
#include <cstdlib>

#include "frontends.h"
#include "msg.h"

[[noreturn]] static int pending(const char *what)
{
    fprintf(stderr, _("%s is not available in this build of fixorder.\n"), what);
    exit(1);
}

int fixremove_main(int, char **) { return pending("fixremove"); }
