/*
 * Sets up output, translation, the memory handler and the tables, then picks the front-end by the
 * name the program was started under. Init has to run before any front-end uses the tables.
 */
#include <clocale>
#include <cstdio>
#include <cstring>
#include <libintl.h>

#include "frontends.h"
#include "memory.h"
#include "msg.h"
#include "tables.h"

#ifndef FIXORDER_LOCALEDIR
#define FIXORDER_LOCALEDIR "/usr/share/locale"
#endif

int main(int argc, char **argv)
{
    // argv[0] may be absent or null; the empty name then matches no command and ends in the error
    // message with status 1.
    const char *name = argc > 0 && argv[0] ? argv[0] : "";
    if (const char *slash = strrchr(name, '/'))
        name = slash + 1;
    // Unbuffered, so output keeps its order across the programs we start.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    setlocale(LC_ALL, "");
    bindtextdomain("TEXT_DOMAIN", FIXORDER_LOCALEDIR);
    textdomain("TEXT_DOMAIN");
    memory_install_new_handler();
    Init();
    if (!strcmp(name, "fixorder"))
        return fixorder_dispatch(argc, argv);
    if (!strcmp(name, "fixinstall"))
        return fixinstall_main(argc, argv);
    if (!strcmp(name, "fixremove"))
        return fixremove_main(argc, argv);
    fprintf(stderr, _("Invoking command <%s> not recognized - must be one of: %s\n"), name,
            "fixorder, fixinstall, fixremove");
    return 1;
}
