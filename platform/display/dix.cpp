/*
 * Keeps the display host's process-wide state and hands out its basic resources: screen records,
 * private slot indices, memory, client ids and error output. Private indices and memory requests
 * pass through one failure counter, so a test can make a chosen request fail and check the
 * recovery. A screen is zeroed and registered before its init procedure runs, and is taken out
 * again if that procedure fails. Slot indices are allocated first, then sized per screen, and a
 * new server generation starts them again from 0.
 */
#include "platform/display/dix.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/display/region.h"
#include "platform/display/veltrane.h"

ScreenInfo screenInfo;
unsigned long serverGeneration = 1;
unsigned long globalSerialNumber = 0;
Bool FlipPixels = FALSE;
int monitorResolution = 0;
int defaultColorVisualClass = -1;
PaddingInfo PixmapWidthPaddingInfo[33];
WindowPtr WindowTable[MAXSCREENS];
unsigned long lastInputEventCount = 0;

namespace
{

int screenPrivateCount, gcPrivateCount, windowPrivateCount;
unsigned long failAt, attempts;
std::string errorLog;
bool errorEcho = true;
void (*fatalHook)(const char *) = nullptr;
XID nextClientID[MAXCLIENTS];

// True when this allocation is the one chosen to fail.
bool injectFailure()
{
    // Counts even while failAt is 0. After XallocFailAt(3) two requests succeed, the third fails
    // and the fourth succeeds again, as only an exact match fails.
    attempts++;
    return failAt && attempts == failAt;
}

int allocIndex(int &count)
{
    if (injectFailure() || count >= kMaxPrivates)
        return -1;
    return count++;
}

struct PaddingSetup {
    PaddingSetup()
    {
        // Rows of every depth are padded to 32 bits.
        for (int d = 1; d <= 32; d++) {
            // Depth 8 gives 4 pixels per 32-bit unit and the entry {3, 2, 2}; depth 24 is stored
            // in 32 bits per pixel and gives {0, 0, 2}.
            int bpp = d == 1 ? 1 : d <= 4 ? 4 : d <= 8 ? 8 : d <= 16 ? 16 : 32;
            int pixels = 32 / bpp, log2 = 0;
            while ((1 << log2) < pixels)
                log2++;
            PixmapWidthPaddingInfo[d] = {pixels - 1, log2, 2};
        }
    }
} paddingSetup;

} // namespace

int AllocateScreenPrivateIndex()
{
    return allocIndex(screenPrivateCount);
}
int AllocateGCPrivateIndex()
{
    return allocIndex(gcPrivateCount);
}
int AllocateWindowPrivateIndex()
{
    return allocIndex(windowPrivateCount);
}

Bool AllocateGCPrivate(ScreenPtr pScreen, int index, unsigned size)
{
    if (index < 0 || index >= gcPrivateCount || injectFailure())
        return FALSE;
    // The size only grows: requests for 16 and then 8 bytes leave 16. CreateGC allocates that much
    // for each new GC.
    if (size > pScreen->gcPrivateSizes[index])
        pScreen->gcPrivateSizes[index] = size;
    return TRUE;
}

Bool AllocateWindowPrivate(ScreenPtr pScreen, int index, unsigned size)
{
    if (index < 0 || index >= windowPrivateCount || injectFailure())
        return FALSE;
    if (size > pScreen->windowPrivateSizes[index])
        pScreen->windowPrivateSizes[index] = size;
    return TRUE;
}

void *Xalloc(unsigned long size)
{
    if (injectFailure())
        return nullptr;
    // A zero size still gets a block, so null means failure.
    return std::malloc(size ? size : 1);
}

void *Xcalloc(unsigned long size)
{
    if (injectFailure())
        return nullptr;
    return std::calloc(1, size ? size : 1);
}

void *Xrealloc(void *p, unsigned long size)
{
    // On failure the old block is untouched and still the caller's.
    if (injectFailure())
        return nullptr;
    return std::realloc(p, size ? size : 1);
}

void Xfree(void *p)
{
    std::free(p);
}

void XallocFailAt(unsigned long n)
{
    failAt = n;
    attempts = 0;
}

unsigned long XallocAttempts()
{
    return attempts;
}

static void vlog(const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap); // glibc expands %m here
    errorLog += buf;
    if (errorEcho) {
        std::fputs(buf, stderr);
        std::fflush(stderr);
    }
}

void ErrorF(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void FatalError(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nFatal server error:\n%s\n", buf);
    std::fflush(stderr);
    // The hook runs before the abort; returning from it does not save the process.
    if (fatalHook)
        fatalHook(buf);
    std::abort();
}

const std::string &ErrorFLog()
{
    return errorLog;
}
void ErrorFClearLog()
{
    errorLog.clear();
}
void ErrorFEcho(bool on)
{
    errorEcho = on;
}
void SetFatalErrorHook(void (*hook)(const char *))
{
    fatalHook = hook;
}

void SetTimeSinceLastInputEvent()
{
    lastInputEventCount++;
}

// The first id for client 1 is 0x400001. The client indexes nextClientID, so it must be 0 to 7.
XID FakeClientID(int client)
{
    // Client bits in the top of the id, as the protocol's resource ids do.
    return XID(client) << 22 | ++nextClientID[client];
}

int AddScreen(ScreenInitProc init, int argc, char **argv)
{
    if (screenInfo.numScreens >= MAXSCREENS)
        return -1;
    int i = screenInfo.numScreens;
    auto *s = static_cast<ScreenPtr>(Xcalloc(sizeof(ScreenRec)));
    if (!s)
        return -1;
    s->myNum = i;
    s->saverState = SCREEN_SAVER_OFF;
    screenInfo.screens[i] = s;
    screenInfo.numScreens++;
    // On failure the screen's own CloseScreen is not called, so init must undo what it set up
    // apart from colormaps.
    if (!init(i, s, argc, argv)) {
        FreeScreenColormaps(s);
        cmapCloseScreen(s);
        screenInfo.screens[i] = nullptr;
        screenInfo.numScreens--;
        Xfree(s);
        return -1;
    }
    return i;
}

void CloseScreen(int index)
{
    ScreenPtr s = screenInfo.screens[index];
    if (!s)
        return;
    // Resources go first: destroying a colormap may call the module.
    FreeScreenColormaps(s);
    if (s->CloseScreen)
        s->CloseScreen(index, s);
    cmapCloseScreen(s);
    Xfree(s);
    screenInfo.screens[index] = nullptr;
    // Only closing the highest screen lowers the count, so close them from last to first.
    if (index == screenInfo.numScreens - 1)
        screenInfo.numScreens--;
}

void dixNewGeneration()
{
    serverGeneration++;
    screenPrivateCount = gcPrivateCount = windowPrivateCount = 0;
    screenInfo.numPixmapFormats = 0;
}
