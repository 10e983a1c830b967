/*
 * Reads a metadata file line by line into one buffer that getline enlarges as needed. A returned
 * line may be edited in place, but it is valid only until the next call or the end of the reader.
 */
#include "lineread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "memory.h"

bool line_reader::open(const char *path, bool nofollow)
{
    // O_NONBLOCK only for the open: a FIFO planted where a metadata file is
    // expected would otherwise wait for a writer for ever.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
    if (fd < 0)
        return false;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return false;
    }
    f = fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return false;
    }
    return true;
}

char *line_reader::next()
{
    // getline returns -1 at the end and on failure alike. Clearing errno first keeps an old ENOMEM
    // from ending the program; other read errors count as the end.
    errno = 0;
    ssize_t n = getline(&buf, &cap, f);
    if (n < 0) {
        if (errno == ENOMEM) {
            perror(nullptr);
            exit(2);
        }
        return nullptr;
    }
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    return buf;
}

line_reader::~line_reader()
{
    if (f)
        fclose(f);
    free(buf);
}

const char *key_value(const char *line, const char *key)
{
    size_t n = strlen(key);
    return strncmp(line, key, n) == 0 ? line + n : nullptr;
}
