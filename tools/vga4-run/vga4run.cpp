// vga4-run: loads a screen module by file, brings its screen up from a
// configuration and mode file, and runs a script of requests against it.
// The script format is described in docs/vga4.md.
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <map>

#include "platform/display/cfb.h"
#include "platform/display/dix.h"
#include "platform/display/gc.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"
#include "platform/display/tessaconfig.h"
#include "platform/display/veltrane.h"
#include "sim/vga/vgaemu.h"
#include "tools/vga4-run/refcall.h"

namespace
{

ScreenInitProc moduleInit;
int screenIndex = -1;
bool started = false;
int failures = 0;

std::string defaultModule(const char *argv0)
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
    std::string dir = self.substr(0, self.rfind('/'));
    return dir + "/../lib/ddxVLTRvga4.so";
}

// Stride of the virtual screen: the CRTC offset the mode set programmed.
size_t stride()
{
    return vgaemu::vga().pitch() ? vgaemu::vga().pitch() : 80;
}

ScreenPtr screen()
{
    return screenIndex >= 0 ? screenInfo.screens[screenIndex] : nullptr;
}

// Named objects of a script. The root window is "root".
std::map<std::string, WindowPtr> windows;
std::map<std::string, PixmapPtr> pixmaps;
std::map<std::string, GCPtr> gcs;
// Fonts by the name a script gives: "8x8" and "prop" are made in code,
// "console" and any path are read from PSF files.
std::map<std::string, FontPtr> fonts;
// What the last drawing request should have left on the screen.
std::vector<uint8_t> refWant;
std::string refWhy = "no drawing request yet";

std::vector<uint8_t> frame()
{
    ScreenPtr s = screen();
    std::vector<uint8_t> f(size_t(s->width) * size_t(s->height));
    for (int y = 0; y < s->height; y++)
        for (int x = 0; x < s->width; x++)
            f[size_t(y) * size_t(s->width) + size_t(x)] = vgaemu::vga().pixel(stride(), x, y);
    return f;
}

// Until the module draws itself, the host's per-pixel procedures draw the
// screen through the emulator's backdoor (no registers, no I/O counted).
uint8_t emuGet(ScreenPtr, int x, int y)
{
    return vgaemu::vga().pixel(stride(), x, y);
}
void emuPut(ScreenPtr, int x, int y, uint8_t v)
{
    vgaemu::vga().set_pixel(stride(), x, y, v);
}
const cfbWindowPixelHooks emuHooks = {emuGet, emuPut};

void dropObjects()
{
    for (auto &g : gcs)
        FreeGC(g.second);
    gcs.clear();
    for (auto &p : pixmaps)
        p.second->drawable.pScreen->DestroyPixmap(p.second);
    pixmaps.clear();
    if (screen())
        DeleteRootWindow(screen());
    windows.clear();
    ClearExposureLog();
}

void screenUp()
{
    ScreenPtr s = screen();
    cfb4InstallHostScreenProcs(s);
    cfbSetWindowPixelHooks(s, &emuHooks);
    WindowPtr root = CreateRootWindow(s);
    if (root)
        windows["root"] = root;
}

DrawablePtr drawableNamed(const std::string &n)
{
    if (auto w = windows.find(n); w != windows.end())
        return &w->second->drawable;
    if (auto p = pixmaps.find(n); p != pixmaps.end())
        return &p->second->drawable;
    return nullptr;
}

bool number(const std::string &t, long &v)
{
    char *end;
    errno = 0;
    v = std::strtol(t.c_str(), &end, 0);
    return !t.empty() && !*end && errno == 0 && v >= -100000000 && v <= 100000000;
}

std::vector<long> numbers(const std::string &t)
{
    std::vector<long> out;
    std::stringstream ss(t);
    std::string item;
    long v;
    while (std::getline(ss, item, ','))
        if (number(item, v))
            out.push_back(v);
        else
            return {};
    return out;
}

// One key=value of the gc request; an empty string on success, else why not.
std::string gcSetting(GCPtr gc, DrawablePtr d, const std::string &key, const std::string &val)
{
    static const std::map<std::string, int> alus = {{"clear", GXclear},
                                                    {"and", GXand},
                                                    {"andReverse", GXandReverse},
                                                    {"copy", GXcopy},
                                                    {"andInverted", GXandInverted},
                                                    {"noop", GXnoop},
                                                    {"xor", GXxor},
                                                    {"or", GXor},
                                                    {"nor", GXnor},
                                                    {"equiv", GXequiv},
                                                    {"invert", GXinvert},
                                                    {"orReverse", GXorReverse},
                                                    {"copyInverted", GXcopyInverted},
                                                    {"orInverted", GXorInverted},
                                                    {"nand", GXnand},
                                                    {"set", GXset}};
    static const std::map<std::string, std::pair<unsigned long, int>> names = {
        {"fill=solid", {GCFillStyle, FillSolid}},
        {"fill=tiled", {GCFillStyle, FillTiled}},
        {"fill=stippled", {GCFillStyle, FillStippled}},
        {"fill=opaque", {GCFillStyle, FillOpaqueStippled}},
        {"subwindow=clip", {GCSubwindowMode, ClipByChildren}},
        {"subwindow=include", {GCSubwindowMode, IncludeInferiors}},
        {"line=solid", {GCLineStyle, LineSolid}},
        {"line=onoff", {GCLineStyle, LineOnOffDash}},
        {"line=double", {GCLineStyle, LineDoubleDash}},
        {"cap=notlast", {GCCapStyle, CapNotLast}},
        {"cap=butt", {GCCapStyle, CapButt}},
        {"exposures=on", {GCGraphicsExposures, 1}},
        {"exposures=off", {GCGraphicsExposures, 0}}};
    long n;
    std::vector<long> list;
    unsigned long mask = 0;
    std::vector<GCValue> vals;
    if (auto it = names.find(key + "=" + val); it != names.end()) {
        mask = it->second.first;
        vals = {GCValue(it->second.second)};
    } else if (key == "alu") {
        auto a = alus.find(val);
        if (a == alus.end() && !(number(val, n) && n >= 0 && n < 16))
            return "alu: a raster function name or 0-15";
        mask = GCFunction;
        vals = {GCValue(a != alus.end() ? a->second : n)};
    } else if (key == "pm" || key == "fg" || key == "bg" || key == "lw" || key == "dashoffset") {
        if (!number(val, n) || n < 0 || n > 0xFFFF)
            return key + ": a number 0-65535";
        mask = key == "pm"   ? GCPlaneMask
               : key == "fg" ? GCForeground
               : key == "bg" ? GCBackground
               : key == "lw" ? GCLineWidth
                             : GCDashOffset;
        vals = {GCValue(n)};
    } else if (key == "tile" || key == "stipple") {
        auto p = pixmaps.find(val);
        if (p == pixmaps.end())
            return key + ": no pixmap " + val;
        mask = key == "tile" ? GCTile : GCStipple;
        vals = {reinterpret_cast<GCValue>(p->second)};
    } else if (key == "origin") {
        list = numbers(val);
        if (list.size() != 2)
            return "origin=X,Y";
        mask = GCTileStipXOrigin | GCTileStipYOrigin;
        vals = {GCValue(list[0]), GCValue(list[1])};
    } else if (key == "font") {
        FontPtr &f = fonts[val];
        const char *why = "no memory";
        if (!f) {
            if (val == "8x8")
                f = MakeTerminalFont8x8();
            else if (val == "prop")
                f = MakeProportionalFont();
            else if (val == "console" || val.find('/') != std::string::npos)
                f = LoadPsfFont(val == "console" ? kConsoleFontPath : val.c_str(), &why);
            else
                why = "8x8|prop|console|PATH";
        }
        if (!f) {
            fonts.erase(val);
            return "font=" + val + ": " + why;
        }
        mask = GCFont;
        vals = {reinterpret_cast<GCValue>(f)};
    } else if (key == "dashes") {
        list = numbers(val);
        std::vector<uint8_t> d;
        for (long v : list)
            d.push_back(uint8_t(v));
        if (list.empty() || SetDashes(gc, gc->dashOffset, unsigned(d.size()), d.data()) != Success)
            return "dashes=N,N,... each 1-255";
        return "";
    } else if (key == "clip") {
        if (val == "none") {
            GCValue none = 0;
            ChangeGC(gc, GCClipMask, &none);
            return "";
        }
        std::vector<xRectangle> rects;
        std::stringstream ss(val);
        std::string r;
        while (std::getline(ss, r, ';')) {
            list = numbers(r);
            if (list.size() != 4 || list[2] < 0 || list[3] < 0)
                return "clip=X,Y,W,H;... or none";
            rects.push_back(
                {int16_t(list[0]), int16_t(list[1]), uint16_t(list[2]), uint16_t(list[3])});
        }
        if (SetClipRects(gc, gc->clipOrg.x, gc->clipOrg.y, int(rects.size()), rects.data(),
                         Unsorted) != Success)
            return "clip: refused";
        return "";
    } else {
        return "unknown gc key " + key;
    }
    (void)d;
    if (ChangeGC(gc, mask, vals.data()) != Success)
        return key + ": value refused";
    return "";
}

void check(bool ok, const std::string &what, int line)
{
    if (ok) {
        std::printf("ok: %s\n", what.c_str());
    } else {
        std::printf("FAILED (line %d): %s\n", line, what.c_str());
        failures++;
    }
}

// Sixteen vertical bars of pixels 0-15, written through the model's CPU path
// in write mode 2, one pixel at a time under the bit mask.
void bars()
{
    auto &v = vgaemu::vga();
    ScreenPtr s = screen();
    if (!s)
        return;
    int w = s->width, h = s->height;
    v.outw(0x3C4, 0x0F02);
    v.outw(0x3CE, 0x0205);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            size_t off = size_t(y) * stride() + size_t(x >> 3);
            v.outw(0x3CE, uint16_t((0x80 >> (x & 7)) << 8 | 0x08));
            v.cpu_read(off);
            v.cpu_write(off, uint8_t(x * 16 / w));
        }
    v.outw(0x3CE, 0x0005);
    v.outw(0x3CE, 0xFF08);
}

bool png(const std::string &which, const std::string &path)
{
    auto &v = vgaemu::vga();
    unsigned w, h;
    std::vector<uint8_t> rgb;
    if (which == "view") {
        rgb = v.render_view(w, h);
    } else {
        ScreenPtr s = screen();
        w = s ? unsigned(s->width) : v.view_width();
        h = s ? unsigned(s->height) : v.view_height();
        rgb = v.render_virtual(w, h, stride());
    }
    std::string err;
    if (!vgaemu::write_png(path, rgb.data(), w, h, &err)) {
        std::fprintf(stderr, "vga4-run: %s\n", err.c_str());
        return false;
    }
    std::printf("wrote %s (%ux%u, %s)\n", path.c_str(), w, h, which.c_str());
    return true;
}

void summary()
{
    auto &v = vgaemu::vga();
    std::printf("io: fb reads %llu, fb writes %llu, port out %llu, port in %llu; mode %s; %s\n",
                (unsigned long long)v.count.fb_reads, (unsigned long long)v.count.fb_writes,
                (unsigned long long)v.count.port_out, (unsigned long long)v.count.port_in,
                v.graphics() ? "graphics" : "text",
                v.resting() ? "registers at rest"
                            : ("registers out of rest: " + v.resting_diff()).c_str());
    if (v.strict_latch)
        std::printf("io: %llu writes with stale latches%s%s\n",
                    (unsigned long long)v.latch_violations, v.latch_violations ? ", first: " : "",
                    v.first_violation.c_str());
    if (!v.fault.empty())
        std::printf("io: fault: %s\n", v.fault.c_str());
    for (const auto &f : v.flags)
        std::printf("io: flagged: %s\n", f.c_str());
}

// The drawing-object requests; an empty string on success.
std::string request(const std::string &cmd, std::istringstream &ls)
{
    std::string name;
    if (cmd == "exposures") {
        ClearExposureLog();
        return "";
    }
    if (!(ls >> name))
        return cmd + ": a name first";
    ScreenPtr s = screen();
    auto needWindow = [&](WindowPtr &w) {
        auto it = windows.find(name);
        if (it == windows.end())
            return false;
        w = it->second;
        return true;
    };
    long a[8];
    auto ints = [&](int n) {
        std::string t;
        for (int i = 0; i < n; i++)
            if (!(ls >> t) || !number(t, a[i]))
                return false;
        return true;
    };
    WindowPtr w;
    if (cmd == "window") {
        if (drawableNamed(name))
            return "window: " + name + " exists";
        if (!ints(4))
            return "window NAME X Y W H [parent=NAME] [border=N] [bg=P] [bd=P]";
        WindowPtr parent = windows["root"];
        long border = 0, bg = 0, bd = 0;
        std::string kv;
        while (ls >> kv) {
            size_t eq = kv.find('=');
            std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
            long n;
            if (k == "parent" && windows.count(v))
                parent = windows[v];
            else if ((k == "border" || k == "bg" || k == "bd") && number(v, n))
                (k == "border" ? border : k == "bg" ? bg : bd) = n;
            else
                return "window: bad " + kv;
        }
        WindowPtr nw = CreateWindow(parent, int(a[0]), int(a[1]), int(a[2]), int(a[3]), int(border),
                                    Pixel(bg), Pixel(bd));
        if (!nw)
            return "window: not made";
        windows[name] = nw;
        return "";
    }
    if (cmd == "map" || cmd == "unmap" || cmd == "raise" || cmd == "lower") {
        if (!needWindow(w))
            return cmd + ": no window " + name;
        if (cmd == "map")
            MapWindow(w);
        else if (cmd == "unmap")
            UnmapWindow(w);
        else
            RestackWindow(w, cmd == "raise" ? Above : Below);
        return "";
    }
    if (cmd == "backingstore") {
        std::string how;
        if (!needWindow(w) || !(ls >> how) || (how != "on" && how != "off"))
            return "backingstore NAME on|off";
        if (!SetBackingStore(w, how == "on"))
            return "backingstore: no store";
        return "";
    }
    if (cmd == "move") {
        if (!needWindow(w) || !ints(2))
            return "move NAME X Y";
        MoveWindow(w, int(a[0]), int(a[1]));
        return "";
    }
    if (cmd == "pixmap") {
        if (drawableNamed(name))
            return "pixmap: " + name + " exists";
        if (!ints(3) || (a[2] != 1 && a[2] != 4) || a[0] < 1 || a[1] < 1 || a[0] > 4096 ||
            a[1] > 4096)
            return "pixmap NAME W H 1|4 [PIXEL]";
        PixmapPtr p = s->CreatePixmap(s, int(a[0]), int(a[1]), int(a[2]));
        if (!p)
            return "pixmap: not made";
        long fill = 0;
        std::string t;
        if (ls >> t && !number(t, fill))
            return "pixmap: bad pixel";
        for (int y = 0; y < a[1]; y++)
            for (int x = 0; x < a[0]; x++)
                cfbPutPixel(&p->drawable, x, y, uint8_t(fill));
        pixmaps[name] = p;
        return "";
    }
    if (cmd == "gc") {
        std::string kv;
        std::vector<std::pair<std::string, std::string>> settings;
        DrawablePtr on = &windows["root"]->drawable;
        while (ls >> kv) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos)
                return "gc NAME key=value...";
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "on") {
                if (!(on = drawableNamed(v)))
                    return "gc: no drawable " + v;
            } else {
                settings.push_back({k, v});
            }
        }
        GCPtr &gc = gcs[name];
        if (!gc) {
            int status;
            gc = CreateGC(on, 0, nullptr, &status);
            if (!gc) {
                gcs.erase(name);
                return "gc: not made";
            }
        }
        for (auto &kvp : settings) {
            std::string why = gcSetting(gc, on, kvp.first, kvp.second);
            if (!why.empty())
                return "gc " + name + ": " + why;
        }
        return "";
    }
    // Drawing: OP GC DRAWABLE ARGS...
    auto g = gcs.find(name);
    std::string dn;
    if (g == gcs.end() || !(ls >> dn))
        return cmd + " GC DRAWABLE ...";
    GCPtr gc = g->second;
    DrawablePtr d = drawableNamed(dn);
    if (!d)
        return cmd + ": no drawable " + dn;
    if (cmd != "copyplane" && d->depth != gc->depth)
        return cmd + ": the GC's depth differs from " + dn + "'s";
    vga4run::RefCall call{cmd, {}, "", gc, d, d};
    std::vector<uint8_t> before;
    if (vga4run::refModel)
        before = frame();
    if (cmd != "copyarea" && cmd != "copyplane")
        ValidateGCIfNeeded(d, gc);
    if (cmd == "fillrect") {
        if (!ints(4) || a[2] < 0 || a[3] < 0 || a[2] > 65535 || a[3] > 65535)
            return "fillrect GC D X Y W H";
        xRectangle r = {int16_t(a[0]), int16_t(a[1]), uint16_t(a[2]), uint16_t(a[3])};
        call.args.assign(a, a + 4);
        gc->ops->PolyFillRect(d, gc, 1, &r);
    } else if (cmd == "fillspans" || cmd == "setspans") {
        // fillspans GC D [sorted] X Y W...; setspans GC D [sorted] X Y W PIXELS...
        // (PIXELS: one hex digit a pixel, W of them).
        std::vector<DDXPointRec> pts;
        std::vector<int> widths;
        std::vector<uint32_t> src;
        std::string t;
        bool sorted = false;
        long xyw[3];
        for (int k = 0; ls >> t;) {
            if (k == 0 && t == "sorted" && pts.empty()) {
                sorted = true;
                continue;
            }
            if (!number(t, xyw[k]))
                return cmd + " GC D [sorted] X Y W" + (cmd == "setspans" ? " PIXELS" : "") + "...";
            if (++k < 3)
                continue;
            k = 0;
            if (xyw[2] < 0 || xyw[2] > 4096)
                return cmd + ": widths 0-4096";
            pts.push_back({int16_t(xyw[0]), int16_t(xyw[1])});
            widths.push_back(int(xyw[2]));
            call.args.insert(call.args.end(), xyw, xyw + 3);
            if (cmd == "setspans") {
                std::string px;
                if (!(ls >> px) || px.size() != size_t(xyw[2]) ||
                    px.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return "setspans: W hex digits after each span";
                size_t at = src.size();
                src.resize(at + (px.size() + 7) / 8, 0);
                for (size_t i = 0; i < px.size(); i++)
                    src[at + i / 8] |= uint32_t(std::stoul(px.substr(i, 1), nullptr, 16))
                                       << (4 * (i % 8));
                call.text += px;
            }
        }
        if (pts.empty())
            return cmd + ": no spans";
        if (cmd == "fillspans")
            gc->ops->FillSpans(d, gc, int(pts.size()), pts.data(), widths.data(), sorted);
        else
            gc->ops->SetSpans(d, gc, reinterpret_cast<char *>(src.data()), pts.data(),
                              widths.data(), int(pts.size()), sorted);
    } else if (cmd == "line" || cmd == "point") {
        std::vector<DDXPointRec> pts;
        std::string t;
        long x, y;
        while (ls >> t) {
            std::string u;
            if (!number(t, x) || !(ls >> u) || !number(u, y))
                return cmd + " GC D X Y [X Y]...";
            pts.push_back({int16_t(x), int16_t(y)});
            call.args.insert(call.args.end(), {x, y});
        }
        if (pts.empty())
            return cmd + ": no points";
        if (cmd == "line")
            gc->ops->Polylines(d, gc, CoordModeOrigin, int(pts.size()), pts.data());
        else
            gc->ops->PolyPoint(d, gc, CoordModeOrigin, int(pts.size()), pts.data());
    } else if (cmd == "points" || cmd == "lines") {
        // points|lines GC D origin|previous X,Y...
        std::string mode, t;
        if (!(ls >> mode) || (mode != "origin" && mode != "previous"))
            return cmd + " GC D origin|previous X,Y...";
        std::vector<DDXPointRec> pts;
        while (ls >> t) {
            size_t comma = t.find(',');
            long x, y;
            if (comma == std::string::npos || !number(t.substr(0, comma), x) ||
                !number(t.substr(comma + 1), y))
                return cmd + " GC D origin|previous X,Y...";
            pts.push_back({int16_t(x), int16_t(y)});
            call.args.insert(call.args.end(), {x, y});
        }
        if (pts.empty())
            return cmd + ": no points";
        int m = mode == "previous" ? CoordModePrevious : CoordModeOrigin;
        call.text = mode;
        if (cmd == "lines")
            gc->ops->Polylines(d, gc, m, int(pts.size()), pts.data());
        else
            gc->ops->PolyPoint(d, gc, m, int(pts.size()), pts.data());
    } else if (cmd == "segments") {
        // segments GC D X1,Y1,X2,Y2...
        std::vector<xSegment> segs;
        std::string t;
        while (ls >> t) {
            long v4[4];
            std::istringstream ts(t);
            std::string part;
            int k = 0;
            while (k < 4 && std::getline(ts, part, ',') && number(part, v4[k]))
                k++;
            if (k != 4)
                return "segments GC D X1,Y1,X2,Y2...";
            segs.push_back({int16_t(v4[0]), int16_t(v4[1]), int16_t(v4[2]), int16_t(v4[3])});
            call.args.insert(call.args.end(), v4, v4 + 4);
        }
        if (segs.empty())
            return "segments: none";
        gc->ops->PolySegment(d, gc, int(segs.size()), segs.data());
    } else if (cmd == "text" || cmd == "imagetext") {
        std::string str;
        // The string is the rest of the line, spaces included.
        if (!ints(2) || !std::getline(ls >> std::ws, str) || str.empty())
            return cmd + " GC D X Y STRING";
        str.erase(str.find_last_not_of(" \t\r") + 1);
        call.args.assign(a, a + 2);
        call.text = str;
        if (cmd == "text")
            gc->ops->PolyText8(d, gc, int(a[0]), int(a[1]), int(str.size()), str.data());
        else
            gc->ops->ImageText8(d, gc, int(a[0]), int(a[1]), int(str.size()), str.data());
    } else if (cmd == "putimage") {
        // putimage GC D FORMAT X Y W H LEFTPAD HEX...: the image bytes in hex.
        std::string fmt, hex, t;
        if (!(ls >> fmt) || (fmt != "xybitmap" && fmt != "xypixmap" && fmt != "zpixmap") ||
            !ints(5) || a[2] < 0 || a[3] < 0 || a[2] > 4096 || a[3] > 4096 || a[4] < 0 || a[4] > 31)
            return "putimage GC D xybitmap|xypixmap|zpixmap X Y W H LEFTPAD HEX...";
        while (ls >> t)
            hex += t;
        if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "putimage: the image as pairs of hex digits";
        std::vector<uint8_t> img(hex.size() / 2);
        for (size_t i = 0; i < img.size(); i++)
            img[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        int format = fmt == "xybitmap" ? XYBitmap : fmt == "xypixmap" ? XYPixmap : ZPixmap;
        int depth = format == XYBitmap ? 1 : gc->depth;
        int w = int(a[2]), h = int(a[3]), pad = int(a[4]);
        size_t row =
            format == ZPixmap ? size_t((w * 4 + 31) / 32) * 4 : size_t((w + pad + 31) / 32) * 4;
        size_t need = row * size_t(h) * size_t(format == XYPixmap ? depth : 1);
        if (img.size() < need)
            return "putimage: " + std::to_string(need) + " bytes needed";
        call.args = {format, a[0], a[1], a[2], a[3], a[4]};
        call.text = hex;
        gc->ops->PutImage(d, gc, depth, int(a[0]), int(a[1]), w, h, pad, format,
                          reinterpret_cast<char *>(img.data()));
    } else if (cmd == "copyarea" || cmd == "copyplane") {
        std::string dst;
        DrawablePtr dd;
        int n = cmd == "copyplane" ? 7 : 6;
        if (!(ls >> dst) || !(dd = drawableNamed(dst)) || !ints(n))
            return cmd + " GC SRC DST SX SY W H DX DY" + (cmd == "copyplane" ? " PLANE" : "");
        if (dd->depth != gc->depth)
            return cmd + ": the GC's depth differs from " + dst + "'s";
        ValidateGCIfNeeded(dd, gc);
        call.dst = dd;
        call.args.assign(a, a + n);
        RegionPtr r = cmd == "copyarea"
                          ? gc->ops->CopyArea(d, dd, gc, int(a[0]), int(a[1]), int(a[2]), int(a[3]),
                                              int(a[4]), int(a[5]))
                          : gc->ops->CopyPlane(d, dd, gc, int(a[0]), int(a[1]), int(a[2]),
                                               int(a[3]), int(a[4]), int(a[5]), unsigned(a[6]));
        if (r)
            s->RegionDestroy(r);
    }
    refWhy = vga4run::refModel ? vga4run::refModel(call, s->width, s->height, before, refWant)
                               : "this runner has no reference renderer";
    return "";
}

bool run(std::istream &in, const std::string &name)
{
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        line++;
        size_t hash = raw.find('#');
        std::istringstream ls(raw.substr(0, hash == std::string::npos ? raw.size() : hash));
        std::string cmd;
        if (!(ls >> cmd))
            continue;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "vga4-run: %s:%d: %s\n", name.c_str(), line, why);
            return false;
        };
        auto &v = vgaemu::vga();
        if (cmd == "start") {
            if (started)
                return bad("screen already started");
            screenIndex = AddScreen(moduleInit, 0, nullptr);
            started = screenIndex >= 0;
            if (started)
                screenUp();
            std::printf("start: %s\n", started ? "screen up" : "screen start-up failed");
        } else if (cmd == "close") {
            if (!started)
                return bad("no screen");
            dropObjects();
            CloseScreen(screenIndex);
            started = false;
            screenIndex = -1;
            std::printf("close: screen closed\n");
        } else if (cmd == "reset") {
            if (started)
                dropObjects();
            if (started)
                CloseScreen(screenIndex);
            started = false;
            screenIndex = -1;
            dixNewGeneration();
            std::printf("reset: generation %lu\n", serverGeneration);
        } else if (cmd == "bars") {
            if (!started)
                return bad("no screen");
            bars();
        } else if (cmd == "fill") {
            int x, y, w, h, px;
            if (!(ls >> x >> y >> w >> h >> px) || x < 0 || y < 0 || w < 0 || h < 0 || x > 4096 ||
                y > 4096 || w > 4096 || h > 4096)
                return bad("fill X Y W H PIXEL, each 0-4096");
            for (int j = y; j < y + h; j++)
                for (int i = x; i < x + w; i++)
                    v.set_pixel(stride(), i, j, uint8_t(px));
        } else if (cmd == "window" || cmd == "pixmap" || cmd == "gc" || cmd == "map" ||
                   cmd == "unmap" || cmd == "move" || cmd == "raise" || cmd == "lower" ||
                   cmd == "fillrect" || cmd == "fillspans" || cmd == "setspans" || cmd == "line" ||
                   cmd == "point" || cmd == "text" || cmd == "points" || cmd == "lines" ||
                   cmd == "segments" || cmd == "imagetext" || cmd == "copyarea" ||
                   cmd == "copyplane" || cmd == "putimage" || cmd == "backingstore" ||
                   cmd == "exposures") {
            if (!started || !windows.count("root"))
                return bad("no screen");
            std::string err = request(cmd, ls);
            if (!err.empty())
                return bad(err.c_str());
        } else if (cmd == "getspans") {
            // getspans D X Y W...: the screen's GetSpans, printed as words.
            std::string dn;
            ls >> dn;
            DrawablePtr d = started ? drawableNamed(dn) : nullptr;
            std::vector<DDXPointRec> pts;
            std::vector<int> widths;
            long x, y, w;
            std::string a, b, c;
            while (ls >> a >> b >> c) {
                if (!number(a, x) || !number(b, y) || !number(c, w) || w < 0 || w > 4096)
                    return bad("getspans D X Y W...");
                pts.push_back({int16_t(x), int16_t(y)});
                widths.push_back(int(w));
            }
            if (!d || pts.empty())
                return bad("getspans D X Y W...");
            size_t words = 0;
            for (int wd : widths)
                words += size_t(wd + 7) / 8;
            std::vector<unsigned> out(words + 1, 0);
            screen()->GetSpans(d, 4096, pts.data(), widths.data(), int(pts.size()), out.data());
            std::printf("getspans:");
            for (size_t i = 0; i < words; i++)
                std::printf(" %08X", out[i]);
            std::printf("\n");
        } else if (cmd == "getimage") {
            // getimage D FORMAT X Y W H PM: the screen's GetImage, printed as hex
            // (XYPixmap one plane at a time, the highest first).
            std::string dn, fmt;
            long v[5];
            std::string t[5];
            ls >> dn >> fmt;
            bool ok = started && drawableNamed(dn) && (fmt == "xypixmap" || fmt == "zpixmap");
            for (int k = 0; k < 5 && ok; k++)
                ok = (ls >> t[k]) && number(t[k], v[k]);
            if (!ok || v[2] <= 0 || v[3] <= 0 || v[2] > 4096 || v[3] > 4096)
                return bad("getimage D xypixmap|zpixmap X Y W H PM");
            DrawablePtr d = drawableNamed(dn);
            int w = int(v[2]), h = int(v[3]);
            std::vector<uint8_t> out;
            if (fmt == "zpixmap") {
                out.assign(size_t((w * d->bitsPerPixel + 31) / 32) * 4 * size_t(h), 0);
                screen()->GetImage(d, int(v[0]), int(v[1]), w, h, ZPixmap,
                                   static_cast<unsigned long>(v[4]),
                                   reinterpret_cast<char *>(out.data()));
            } else {
                size_t plane = size_t((w + 31) / 32) * 4 * size_t(h);
                for (int b = d->depth - 1; b >= 0; b--) {
                    if (!(v[4] >> b & 1))
                        continue;
                    std::vector<uint8_t> one(plane, 0);
                    screen()->GetImage(d, int(v[0]), int(v[1]), w, h, XYPixmap, 1ul << b,
                                       reinterpret_cast<char *>(one.data()));
                    out.insert(out.end(), one.begin(), one.end());
                }
            }
            std::printf("getimage:");
            for (uint8_t b : out)
                std::printf(" %02X", b);
            std::printf("\n");
        } else if (cmd == "pointer") {
            int x, y;
            if (!(ls >> x >> y) || !screen())
                return bad("pointer X Y (after start)");
            miPointerMove(screen(), x, y);
        } else if (cmd == "cursor") {
            static CursorRec arrow = {16, 16, 0, 0};
            std::string how;
            if (!(ls >> how) || (how != "show" && how != "hide") || !screen())
                return bad("cursor show|hide");
            miPointerDisplayCursor(screen(), how == "show" ? &arrow : nullptr);
        } else if (cmd == "png") {
            std::string which, path;
            if (!(ls >> which >> path) || (which != "view" && which != "virtual"))
                return bad("png view|virtual FILE");
            if (!png(which, path))
                return false;
        } else if (cmd == "saver") {
            std::string how;
            ls >> how;
            int on = how == "on"      ? SCREEN_SAVER_ON
                     : how == "off"   ? SCREEN_SAVER_OFF
                     : how == "force" ? SCREEN_SAVER_FORCER
                                      : -1;
            if (on < 0)
                return bad("saver on|off|force");
            if (!screen())
                return bad("no screen");
            screen()->SaveScreen(screen(), on);
        } else if (cmd == "retrace") {
            std::string how;
            ls >> how;
            if (how == "always")
                v.retrace = vgaemu::Retrace::always;
            else if (how == "never")
                v.retrace = vgaemu::Retrace::never;
            else if (how == "periodic" && (ls >> v.retrace_on >> v.retrace_period) &&
                     v.retrace_period)
                v.retrace = vgaemu::Retrace::periodic;
            else
                return bad("retrace always|never|periodic ON PERIOD");
        } else if (cmd == "failalloc") {
            unsigned long n;
            if (!(ls >> n))
                return bad("failalloc N");
            XallocFailAt(n);
        } else if (cmd == "summary") {
            summary();
        } else if (cmd == "strict") {
            v.strict_latch = true;
            v.latch_violations = 0;
        } else if (cmd == "counters") {
            v.reset_counters();
        } else if (cmd == "trace") {
            static const char *const ops[] = {"outb", "outw", "inb"};
            for (const auto &t : v.trace)
                std::printf("trace: %s 0x%03X 0x%0*X\n", ops[t.op], t.port, t.op == t.outw ? 4 : 2,
                            t.value);
        } else if (cmd == "expect") {
            std::string what;
            ls >> what;
            if (what == "started") {
                std::string yn;
                ls >> yn;
                check(started == (yn == "yes"), "started " + yn, line);
            } else if (what == "pixel") {
                int x, y, want;
                if (!(ls >> x >> y >> want))
                    return bad("expect pixel X Y V");
                int have = v.pixel(stride(), x, y);
                check(have == want,
                      "pixel " + std::to_string(x) + "," + std::to_string(y) + " = " +
                          std::to_string(want) + " (is " + std::to_string(have) + ")",
                      line);
            } else if (what == "dac") {
                int i, r, g, b;
                if (!(ls >> i >> r >> g >> b) || i < 0 || i > 255)
                    return bad("expect dac I R G B");
                check(v.dac[i][0] == r && v.dac[i][1] == g && v.dac[i][2] == b,
                      "dac " + std::to_string(i) + " = " + std::to_string(r) + " " +
                          std::to_string(g) + " " + std::to_string(b),
                      line);
            } else if (what == "attr") {
                int i, want;
                if (!(ls >> std::hex >> i >> want >> std::dec) || i < 0 || i > 31)
                    return bad("expect attr HEXINDEX HEXVALUE");
                check(v.attr[i] == want,
                      "attribute " + std::to_string(i) + " = " + std::to_string(want), line);
            } else if (what == "mode") {
                std::string m;
                ls >> m;
                check((m == "graphics") == v.graphics(), "mode " + m, line);
            } else if (what == "latches") {
                check(v.latch_violations == 0, "no writes with stale latches " + v.first_violation,
                      line);
            } else if (what == "resting") {
                check(v.resting(), "registers at rest " + v.resting_diff(), line);
            } else if (what == "screen") {
                int w, h;
                if (!(ls >> w >> h))
                    return bad("expect screen W H");
                check(screen() && screen()->width == w && screen()->height == h,
                      "screen " + std::to_string(w) + "x" + std::to_string(h), line);
            } else if (what == "view") {
                unsigned w, h;
                if (!(ls >> w >> h))
                    return bad("expect view W H");
                check(v.view_width() == w && v.view_height() == h,
                      "view " + std::to_string(w) + "x" + std::to_string(h), line);
            } else if (what == "pan") {
                unsigned start, shift;
                if (!(ls >> start >> shift))
                    return bad("expect pan START SHIFT");
                check(v.start_address() == start && (v.attr[0x13] & 0xF) == shift,
                      "pan " + std::to_string(start) + " " + std::to_string(shift) + " (have " +
                          std::to_string(v.start_address()) + " " +
                          std::to_string(v.attr[0x13] & 0xF) + ")",
                      line);
            } else if (what == "view-origin") {
                unsigned x, y, pitch = v.pitch();
                if (!(ls >> x >> y))
                    return bad("expect view-origin X Y");
                unsigned start = v.start_address(), shift = v.attr[0x13] & 0xF;
                unsigned hx = pitch ? (start % pitch) * 8 + shift : 0,
                         hy = pitch ? start / pitch : 0;
                check(hx == x && hy == y,
                      "view-origin " + std::to_string(x) + " " + std::to_string(y) + " (have " +
                          std::to_string(hx) + " " + std::to_string(hy) + ")",
                      line);
            } else if (what == "display") {
                std::string s;
                ls >> s;
                check(v.pas == (s == "on"), "display " + s, line);
            } else if (what == "ref") {
                std::string diffAt;
                if (refWhy.empty()) {
                    std::vector<uint8_t> now = frame();
                    int w = screen()->width;
                    size_t bad = 0, first = 0;
                    for (size_t i = 0; i < now.size(); i++)
                        if (now[i] != refWant[i] && !bad++)
                            first = i;
                    if (bad)
                        diffAt = ": " + std::to_string(bad) + " pixels differ, the first at " +
                                 std::to_string(first % size_t(w)) + "," +
                                 std::to_string(first / size_t(w)) + " (is " +
                                 std::to_string(now[first]) + ", ref4 " +
                                 std::to_string(refWant[first]) + ")";
                    check(!bad, "frame equals ref4" + diffAt, line);
                } else {
                    check(false, "frame equals ref4: " + refWhy, line);
                }
            } else if (what == "io") {
                std::string r, wr;
                unsigned long long nr, nw;
                if (!(ls >> r >> nr >> wr >> nw) || r != "reads" || wr != "writes")
                    return bad("expect io reads N writes N");
                check(v.count.fb_reads == nr && v.count.fb_writes == nw,
                      "io reads " + std::to_string(nr) + " writes " + std::to_string(nw) +
                          " (are " + std::to_string(v.count.fb_reads) + ", " +
                          std::to_string(v.count.fb_writes) + ")",
                      line);
            } else if (what == "exposed") {
                std::string name, item;
                ls >> name;
                DrawablePtr d = drawableNamed(name);
                if (!d)
                    return bad("expect exposed NAME none|X,Y,W,H...");
                RegionRec want, have;
                pixman_region_init(&want);
                pixman_region_init(&have);
                bool ok = true;
                while (ls >> item) {
                    if (item == "none")
                        continue;
                    std::vector<long> b = numbers(item);
                    if (b.size() != 4)
                        ok = false;
                    else
                        pixman_region_union_rect(&want, &want, int(b[0]), int(b[1]), unsigned(b[2]),
                                                 unsigned(b[3]));
                }
                for (const auto &e : ExposureLog())
                    if (e.drawable == d)
                        for (const auto &b : e.boxes)
                            pixman_region_union_rect(&have, &have, b.x1, b.y1,
                                                     unsigned(b.x2 - b.x1), unsigned(b.y2 - b.y1));
                bool same = ok && pixman_region_equal(&want, &have);
                std::string got;
                int n;
                pixman_box16_t *hb = pixman_region_rectangles(&have, &n);
                for (int i = 0; i < n; i++)
                    got += " " + std::to_string(hb[i].x1) + "," + std::to_string(hb[i].y1) + "," +
                           std::to_string(hb[i].x2 - hb[i].x1) + "," +
                           std::to_string(hb[i].y2 - hb[i].y1);
                pixman_region_fini(&want);
                pixman_region_fini(&have);
                if (!ok)
                    return bad("expect exposed NAME none|X,Y,W,H...");
                check(same, "exposed " + name + " (is" + (got.empty() ? " none" : got) + ")", line);
            } else if (what == "ops") {
                // expect ops GC SLOT=NAME...: the renderer each slot of the GC's
                // table holds, after validation for the drawable it last drew to.
                std::string gn, item;
                ls >> gn;
                auto g = gcs.find(gn);
                if (g == gcs.end())
                    return bad("expect ops GC SLOT=NAME...");
                GCPtr gc = g->second;
                if (gc->depth == 4 && windows.count("root") && (gc->serialNumber & 0x80000000ul))
                    ValidateGC(&windows["root"]->drawable, gc);
                static const char *const slots[] = {
                    "FillSpans",   "SetSpans",     "PutImage",      "CopyArea",      "CopyPlane",
                    "PolyPoint",   "Polylines",    "PolySegment",   "PolyRectangle", "PolyArc",
                    "FillPolygon", "PolyFillRect", "PolyFillArc",   "PolyText8",     "PolyText16",
                    "ImageText8",  "ImageText16",  "ImageGlyphBlt", "PolyGlyphBlt",  "PushPixels"};
                while (ls >> item) {
                    size_t eq = item.find('=');
                    std::string slot = item.substr(0, eq),
                                want = eq == std::string::npos ? "" : item.substr(eq + 1);
                    int i = 0;
                    while (i < 20 && slot != slots[i])
                        i++;
                    if (i == 20 || want.empty())
                        return bad("expect ops GC SLOT=NAME...");
                    void *fn;
                    std::memcpy(&fn, reinterpret_cast<char *>(gc->ops) + size_t(i) * sizeof(void *),
                                sizeof fn);
                    std::string have = "?";
                    Dl_info info;
                    if (fn && dladdr(fn, &info) && info.dli_sname) {
                        int st;
                        char *dm = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &st);
                        have = st == 0 && dm ? dm : info.dli_sname;
                        std::free(dm);
                        have = have.substr(0, have.find('('));
                    } else if (!fn) {
                        have = "null";
                    }
                    check(have == want,
                          "ops " + gn + " " + slot + " = " + want + " (is " + have + ")", line);
                }
            } else if (what == "error") {
                std::string text;
                std::getline(ls, text);
                text.erase(0, text.find_first_not_of(' '));
                check(ErrorFLog().find(text) != std::string::npos, "error printed: " + text, line);
            } else {
                return bad("unknown expectation");
            }
        } else {
            return bad("unknown request");
        }
        // Every line is a request: registers back at rest, then poisoned.
        v.end_request(cmd.c_str());
    }
    return true;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: vga4-run --config FILE [--module FILE] [--memory KB] [SCRIPT|-]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string config, module = defaultModule(argv[0]), script = "-";
    size_t memoryKB = 1024;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--config" && i + 1 < argc)
            config = argv[++i];
        else if (a == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (a == "--memory" && i + 1 < argc)
            memoryKB = std::strtoul(argv[++i], nullptr, 10);
        else if (a.size() > 1 && a[0] == '-' && a != "-")
            return usage();
        else
            script = a;
    }
    if (config.empty() || memoryKB == 0 || memoryKB > 65536)
        return usage();
    vgaemu::vga().power_on(memoryKB);
    vgaemu::vga().poisoning = true;
    if (TessaconfigLoad(config.c_str()) != 0)
        return 2;
    veltraneLoadFbDevList();

    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "vga4-run: %s\n", dlerror());
        return 2;
    }
    moduleInit = reinterpret_cast<ScreenInitProc>(dlsym(h, "VLTRvga4Init"));
    if (!moduleInit) {
        std::fprintf(stderr, "vga4-run: %s has no VLTRvga4Init\n", module.c_str());
        return 2;
    }
    bool ok;
    if (script == "-") {
        ok = run(std::cin, "stdin");
    } else {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "vga4-run: cannot read %s\n", script.c_str());
            return 2;
        }
        ok = run(in, script);
    }
    summary();
    if (started)
        dropObjects();
    if (started)
        CloseScreen(screenIndex);
    for (auto &f : fonts)
        CloseFont(f.second);
    TessaconfigClear();
    // The module stays loaded: its descriptors hold host memory until exit.
    if (!ok)
        return 2;
    if (uint64_t n = vgaemu::vga().flag_count()) {
        std::printf("FAILED: the emulator flagged %llu broken hardware rules\n",
                    (unsigned long long)n);
        failures++;
    }
    return failures ? 1 : 0;
}
