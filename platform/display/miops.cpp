// mi drawing: rectangles, exposures, plane copies, text, window painting, and
// the fallbacks for lines, arcs and polygons. The fallbacks pixelise simply
// and hand everything to the GC's FillSpans, so they run whatever renderer
// the GC has; their pixel choices are this host's own, not a standard's.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/display/cfb.h"
#include "platform/display/mi.h"
#include "platform/display/window.h"

namespace
{

// One horizontal run of w pixels starting at (x, y). y comes first to match the (row, column)
// order in which PixelSet and emitSpans sort.
struct Span {
    int y, x, w;
};

// Spans in the drawable's pixel space, clamped to 16 bits.
void addSpan(std::vector<Span> &v, long x, long y, long w)
{
    // A row outside the 16-bit range drops the whole span, while x is trimmed below. DDXPointRec
    // holds 16-bit coordinates, so an unclamped value would wrap to the opposite side of the
    // drawable.
    if (w <= 0 || y < -32768 || y > 32767)
        return;
    // x2 is exclusive, and capping it at 32767 keeps x + w within 16 bits too, so the last column
    // a span can cover is 32766. On the left, x = -32770 with w = 5 gives x2 = -32765, x becomes
    // -32768 and a width of 3 is left.
    long x2 = std::min(x + w, 32767l);
    x = std::max(x, -32768l);
    if (x < x2)
        v.push_back({int(y), int(x), int(x2 - x)});
}

// Sends the spans to the GC's renderer in batches. sort both orders the list by row then column
// and is passed on as the sorted flag, so false means the list keeps the caller's order and
// FillSpans is told not to count on any.
void emitSpans(DrawablePtr d, GCPtr gc, std::vector<Span> &v, bool sort)
{
    if (v.empty())
        return;
    if (sort)
        std::sort(v.begin(), v.end(),
                  [](const Span &a, const Span &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    // A fixed batch keeps the point and width arrays on the stack whatever the number of spans.
    // Sorting happens before the split, so order also holds from one batch to the next.
    constexpr size_t chunk = 256;
    DDXPointRec pts[chunk];
    int widths[chunk];
    for (size_t i = 0; i < v.size(); i += chunk) {
        size_t n = std::min(chunk, v.size() - i);
        for (size_t k = 0; k < n; k++) {
            pts[k] = {int16_t(v[i + k].x), int16_t(v[i + k].y)};
            widths[k] = v[i + k].w;
        }
        gc->ops->FillSpans(d, gc, int(n), pts, widths, sort);
    }
}

// Pixels (drawable pixel space) made into spans, each pixel once.
struct PixelSet {
    std::vector<std::pair<int, int>> px; // (y, x)
    void add(long x, long y)
    {
        if (x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767)
            px.push_back({int(y), int(x)});
    }
    // Centres a size by size block on the pixel. Size 3 covers x-1 to x+1; an even size leans left
    // and up, so 4 covers x-2 to x+1.
    void square(long x, long y, int size)
    {
        if (size <= 1)
            return add(x, y);
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++)
                add(x - size / 2 + i, y - size / 2 + j);
    }
    // Sorts by row and column, drops repeats, then joins neighbours in a row into one span.
    // Removing repeats must come before the joining, since the run test wants each column to be
    // exactly one more than the last. It reorders px in place.
    std::vector<Span> spans()
    {
        std::sort(px.begin(), px.end());
        px.erase(std::unique(px.begin(), px.end()), px.end());
        std::vector<Span> out;
        for (size_t i = 0; i < px.size();) {
            size_t j = i + 1;
            while (j < px.size() && px[j].first == px[i].first &&
                   px[j].second == px[j - 1].second + 1)
                j++;
            out.push_back({px[i].first, px[i].second, int(j - i)});
            i = j;
        }
        return out;
    }
};

// The unbiased Bresenham pixels from (x1, y1) towards (x2, y2), the end
// excluded: step k along the major axis moves the minor axis
// floor((2k*minor + major) / (2*major)).
template <typename F> void linePixels(long x1, long y1, long x2, long y2, F fn)
{
    // From (0, 0) to (5, 2) the major length is 5 and m = (4k + 5) / 10, giving (0,0), (1,0),
    // (2,1), (3,1), (4,2). Both lengths are non-negative, so the plain division already rounds
    // down.
    long adx = std::labs(x2 - x1), ady = std::labs(y2 - y1);
    int sx = x2 < x1 ? -1 : 1, sy = y2 < y1 ? -1 : 1;
    bool xMajor = adx > ady;
    long major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
    // A zero-length line has major 0, so the loop does not run: no pixel is reported and the
    // division by 2 * major is never reached.
    for (long k = 0; k < major; k++) {
        long m = (2 * k * minor + major) / (2 * major);
        if (xMajor)
            fn(x1 + sx * k, y1 + sy * m);
        else
            fn(x1 + sx * m, y1 + sy * k);
    }
}

// Turns request points into drawable pixel space. In CoordModePrevious the sums are kept without
// the drawable's origin, which is added only on output; adding it to x and y would count it again
// at each step.
void absolute(int mode, int npt, const DDXPointRec *in, std::vector<std::pair<long, long>> &out,
              const DrawableRec *d)
{
    long x = 0, y = 0;
    for (int i = 0; i < npt; i++) {
        if (mode == CoordModePrevious && i > 0) {
            x += in[i].x;
            y += in[i].y;
        } else {
            x = in[i].x;
            y = in[i].y;
        }
        out.push_back({x + d->x, y + d->y});
    }
}

// Changes GC values for one drawing step and puts them back afterwards.
struct GCSwap {
    // The old values go back in the destructor, so the drawing calls that need the change must run
    // while this object is alive. Without a call to set() the mask stays 0 and the GC is left
    // alone.
    DrawablePtr d;
    GCPtr gc;
    unsigned long mask = 0;
    GCValue saved[4] = {};
    GCSwap(DrawablePtr d_, GCPtr gc_) : d(d_), gc(gc_) {}
    void set(unsigned long m, const GCValue *vals, const GCValue *old)
    {
        mask = m;
        int n = 0;
        // old is listed in ascending mask-bit order, the same order ChangeGC reads vals in. The
        // walk stops at GCFillStyle, so values with higher bits, such as the stipple and its
        // origin, would not be saved here; saved has room for four values.
        for (unsigned long b = 1; b <= GCFillStyle; b <<= 1)
            if (m & b)
                saved[n] = old[n], n++;
        ChangeGC(gc, m, vals);
        // Validation has to follow each ChangeGC, here and in the destructor, so that the GC's ops
        // and derived state match its values before the next drawing call.
        ValidateGC(d, gc);
    }
    ~GCSwap()
    {
        if (!mask)
            return;
        ChangeGC(gc, mask, saved);
        ValidateGC(d, gc);
    }
};

// One step of a path in drawable pixel space, as pathPixels produces it and drawPath paints it.
struct PathPixel {
    long x, y;
    bool odd; // in an odd dash
};

// The pixels of a polyline in drawing order, with their dash parity; off
// dashes of LineOnOffDash are left out.
std::vector<PathPixel> pathPixels(GCPtr gc, const std::vector<std::pair<long, long>> &p, bool wide)
{
    std::vector<PathPixel> out;
    int index = 0, offset = 0;
    bool dashed = gc->lineStyle != LineSolid && gc->numInDashList > 0;
    // Moves to the GC's dash offset once, before the first segment. index and offset then run on
    // through the whole polyline, so the pattern does not restart at a corner.
    if (dashed)
        miStepDash(gc->dashOffset, &index, gc->dash, gc->numInDashList, &offset);
    auto put = [&](long x, long y) {
        bool odd = dashed && (index & 1);
        if (!odd || gc->lineStyle == LineDoubleDash)
            out.push_back({x, y, odd});
        // The dash moves on for left-out pixels too, otherwise an off dash would never end. With
        // dashes {2, 1} and no offset, pixels 0 and 1 are even and pixel 2 is odd; LineOnOffDash
        // skips pixel 2 but still counts it.
        if (dashed)
            miStepDash(1, &index, gc->dash, gc->numInDashList, &offset);
    };
    // Each segment leaves out its end, which the next one paints as its start, so a joint appears
    // once and uses up one dash step. Only the polyline's final point is left to decide below.
    for (size_t i = 0; i + 1 < p.size(); i++)
        linePixels(p[i].first, p[i].second, p[i + 1].first, p[i + 1].second, put);
    if (p.empty())
        return out;
    // The last point, as the line renderers do it: unless CapNotLast, when it
    // differs from the first or the polyline has exactly two points (so a
    // closed figure does not paint its start twice, and one point paints none).
    bool lastPoint = p.front() != p.back() || p.size() == 2;
    // Wide paths take the final point whenever there are two or more points, whatever the cap
    // style; drawPath removes repeated pixels for them, so a closed figure does no harm. Thin
    // paths follow the cap style and the closed-figure test.
    if (wide ? p.size() > 1 : gc->capStyle != CapNotLast && lastPoint)
        put(p.back().first, p.back().second);
    return out;
}

// Shared by the thin and wide line entries. size is the side of the square put on each path pixel,
// and a size of 1 selects the thin path with its order-keeping output.
void drawPath(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt, int size)
{
    if (npt <= 0)
        return;
    std::vector<std::pair<long, long>> p;
    absolute(mode, npt, ppt, p, d);
    std::vector<PathPixel> px = pathPixels(gc, p, size > 1);
    // Odd dashes of a double-dashed line take the background only where the
    // fill style has the foreground: tiles and opaque stipples fill both alike.
    bool oddAsEven = gc->fillStyle == FillTiled || gc->fillStyle == FillOpaqueStippled;
    // Read before any swap, since paintRun changes gc->fgPixel while it paints an odd run and
    // needs the true foreground to put back.
    Pixel fg = gc->fgPixel;
    auto paintRun = [&](bool odd, std::vector<Span> &spans, bool sort) {
        if (spans.empty())
            return;
        if (odd) {
            // swap lives only to the end of this block, so the foreground is back before the next
            // even run is painted.
            GCSwap swap(d, gc);
            GCValue v = gc->bgPixel, old = fg;
            swap.set(GCForeground, &v, &old);
            emitSpans(d, gc, spans, sort);
        } else {
            emitSpans(d, gc, spans, sort);
        }
        spans.clear();
    };
    if (size > 1) {
        // Wide shapes paint each pixel once: all even pixels, then the odd ones.
        PixelSet on, off;
        // Even and odd squares go into separate sets, each without repeats. Where a square of one
        // parity overlaps the other, the pixel is in both sets, and the odd pass comes second.
        for (const PathPixel &q : px)
            (q.odd && !oddAsEven ? off : on).square(q.x, q.y, size);
        auto s1 = on.spans(), s2 = off.spans();
        paintRun(false, s1, true);
        paintRun(true, s2, true);
        return;
    }
    // Thin lines paint in path order, a pixel again where the path crosses
    // itself: the order matters to raster functions that read the destination.
    std::vector<Span> run;
    bool runOdd = false;
    for (const PathPixel &q : px) {
        bool odd = q.odd && !oddAsEven;
        // A change of parity ends the run, so what has been gathered is painted before the
        // foreground changes. If the path starts in an odd dash, this first flush finds an empty
        // run and returns.
        if (odd != runOdd)
            paintRun(runOdd, run, false);
        runOdd = odd;
        addSpan(run, q.x, q.y, 1);
    }
    paintRun(runOdd, run, false);
}

// Scan-line fill of a closed polygon (drawable pixel space): a pixel is in
// when its centre is, by the GC's fill rule.
void fillPoly(DrawablePtr d, GCPtr gc, const std::vector<std::pair<long, long>> &p)
{
    // Fewer than three points enclose no area.
    if (p.size() < 3)
        return;
    long ymin = p[0].second, ymax = p[0].second;
    for (auto &q : p)
        ymin = std::min(ymin, q.second), ymax = std::max(ymax, q.second);
    // Clamping the rows first bounds the loop, so far-off vertices cost no scan lines outside the
    // 16-bit range. The end row is left out because its centre lies below the lowest vertex.
    ymin = std::max(ymin, -32768l);
    ymax = std::min(ymax, 32767l);
    std::vector<Span> spans;
    std::vector<std::pair<double, int>> xs;
    for (long y = ymin; y < ymax; y++) {
        // Vertices sit on whole numbers and the scan line at y + 0.5, so a scan line never passes
        // exactly through a vertex.
        double yc = y + 0.5;
        xs.clear();
        for (size_t i = 0; i < p.size(); i++) {
            // The modulo joins the last point to the first, so callers need not close the polygon.
            // Horizontal edges never cross a scan line, and skipping them also avoids a division
            // by zero in the slope.
            auto a = p[i], b = p[(i + 1) % p.size()];
            if (a.second == b.second)
                continue;
            int dir = b.second > a.second ? 1 : -1;
            // The edge is turned to run downwards so one range test serves both directions, while
            // dir keeps the original direction for the winding count.
            if (dir < 0)
                std::swap(a, b);
            if (yc < a.second || yc >= b.second)
                continue;
            double x =
                a.first + (yc - a.second) * double(b.first - a.first) / double(b.second - a.second);
            xs.push_back({x, dir});
        }
        std::sort(xs.begin(), xs.end());
        int wind = 0;
        for (size_t i = 0; i + 1 < xs.size(); i++) {
            // After crossing i, wind describes the gap between crossings i and i + 1. The other
            // rule fills gaps 0, 2, 4 and so on. Two nested squares drawn in the same direction
            // give wind 1, 2, 1 across the middle, so WindingRule fills the hole that even-odd
            // leaves.
            wind += xs[i].second;
            bool inside = gc->fillRule == WindingRule ? wind != 0 : (i % 2) == 0;
            if (!inside)
                continue;
            // The first pixel whose centre is at or right of the crossing. Crossings at 2.5 and
            // 5.5 give 2 and 5, so pixels 2 to 4 are filled; a centre exactly on an edge belongs
            // to the shape on its right, and shapes sharing an edge neither overlap nor leave a
            // gap.
            long x1 = long(std::ceil(xs[i].first - 0.5)),
                 x2 = long(std::ceil(xs[i + 1].first - 0.5));
            addSpan(spans, x1, y, x2 - x1);
        }
    }
    emitSpans(d, gc, spans, true);
}

// Samples the arc as points in drawable pixel space. Angles are in 64ths of a degree,
// counter-clockwise from three o'clock; the sine is subtracted because y grows downwards.
std::vector<std::pair<long, long>> arcPoints(const DrawableRec *d, const xArc &a)
{
    std::vector<std::pair<long, long>> out;
    double rx = a.width / 2.0, ry = a.height / 2.0;
    double cx = a.x + rx + d->x, cy = a.y + ry + d->y;
    double start = a.angle1 / 64.0 * M_PI / 180.0, extent = a.angle2 / 64.0 * M_PI / 180.0;
    // More than a full turn would only retrace the ellipse and spread the fixed number of samples
    // more thinly.
    if (extent > 2 * M_PI)
        extent = 2 * M_PI;
    if (extent < -2 * M_PI)
        extent = -2 * M_PI;
    // Neighbouring samples lie less than one pixel apart before rounding, so an outline has no
    // gaps: a 100 by 100 circle gets 800 steps for a circumference of about 314. The minimum of 8
    // keeps n above zero for an arc of no size.
    int n = std::max(8, 4 * (a.width + a.height));
    for (int i = 0; i <= n; i++) {
        double t = start + extent * i / n;
        out.push_back({std::lround(cx + rx * std::cos(t)), std::lround(cy - ry * std::sin(t))});
    }
    return out;
}

} // namespace

void miPolyFillRect(DrawablePtr d, GCPtr gc, int nrect, xRectangle *prect)
{
    constexpr int rows = 256;
    // The count equals the fixed buffer's size, so miScratch uses its local array and ptr needs no
    // null test.
    miScratch<DDXPointRec, rows> pts{rows};
    miScratch<int, rows> widths{rows};
    for (int i = 0; i < nrect; i++) {
        const xRectangle &r = prect[i];
        // The sums are made in long and clamped before the narrowing to 16 bits, so a rectangle
        // reaching past the coordinate range is cut instead of wrapping.
        long x = long(r.x) + d->x, y = long(r.y) + d->y, x2 = std::min(x + r.width, 32767l);
        x = std::max(x, -32768l);
        if (x >= x2)
            continue;
        int n = 0;
        for (long j = std::max(y, -32768l); j < std::min(y + r.height, 32768l); j++) {
            pts.ptr[n] = {int16_t(x), int16_t(j)};
            widths.ptr[n++] = int(x2 - x);
            // A full batch is sent at once, so a tall rectangle needs no more room than a short
            // one; the remainder goes out after the loop.
            if (n == rows) {
                gc->ops->FillSpans(d, gc, n, pts.ptr, widths.ptr, TRUE);
                n = 0;
            }
        }
        if (n)
            gc->ops->FillSpans(d, gc, n, pts.ptr, widths.ptr, TRUE);
    }
}

void miPolyPoint(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt)
{
    std::vector<std::pair<long, long>> p;
    absolute(mode, npt, ppt, p, d);
    PixelSet s;
    for (auto &q : p)
        s.add(q.first, q.second);
    auto spans = s.spans();
    // Points take the foreground whatever the fill style.
    GCSwap swap(d, gc);
    // swap is declared outside this test so that the old fill style returns only after emitSpans.
    // With a solid GC it is never set and its destructor does nothing.
    if (gc->fillStyle != FillSolid) {
        GCValue v = FillSolid, old = gc->fillStyle;
        swap.set(GCFillStyle, &v, &old);
    }
    emitSpans(d, gc, spans, true);
}

void miZeroLine(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt)
{
    drawPath(d, gc, mode, npt, ppt, 1);
}

void miWideLine(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt)
{
    drawPath(d, gc, mode, npt, ppt, std::max<int>(gc->lineWidth, 1));
}

void miWideDash(DrawablePtr d, GCPtr gc, int mode, int npt, DDXPointPtr ppt)
{
    drawPath(d, gc, mode, npt, ppt, std::max<int>(gc->lineWidth, 1));
}

void miPolySegment(DrawablePtr d, GCPtr gc, int nseg, xSegment *pSegs)
{
    for (int i = 0; i < nseg; i++) {
        DDXPointRec p[2] = {{pSegs[i].x1, pSegs[i].y1}, {pSegs[i].x2, pSegs[i].y2}};
        // Goes through the GC's own Polylines, so width, dashes and caps are handled by whichever
        // line renderer is installed. Each segment is a polyline of its own, with no joint to the
        // next.
        gc->ops->Polylines(d, gc, CoordModeOrigin, 2, p);
    }
}

void miPolyRectangle(DrawablePtr d, GCPtr gc, int nrects, xRectangle *pRects)
{
    for (int i = 0; i < nrects; i++) {
        const xRectangle &r = pRects[i];
        // The outline passes through x + width, so it spans width + 1 columns. The limit stops the
        // far corner from wrapping to a negative coordinate.
        int16_t x2 = int16_t(std::min(r.x + r.width, 32767)),
                y2 = int16_t(std::min(r.y + r.height, 32767));
        // The fifth point repeats the first to close the outline; pathPixels recognises that and
        // does not paint the corner twice on thin lines.
        DDXPointRec p[5] = {{r.x, r.y}, {x2, r.y}, {x2, y2}, {r.x, y2}, {r.x, r.y}};
        gc->ops->Polylines(d, gc, CoordModeOrigin, 5, p);
    }
}

void miZeroPolyArc(DrawablePtr d, GCPtr gc, int narcs, xArc *parcs)
{
    // One set serves all the arcs of the request, so a pixel shared by several arcs, or sampled
    // twice on one, is painted once. This matters to raster functions such as xor, where a second
    // pass would undo the first.
    PixelSet s;
    for (int i = 0; i < narcs; i++)
        for (auto &q : arcPoints(d, parcs[i]))
            s.add(q.first, q.second);
    auto spans = s.spans();
    emitSpans(d, gc, spans, true);
}

void miPolyArc(DrawablePtr d, GCPtr gc, int narcs, xArc *parcs)
{
    PixelSet s;
    int size = std::max<int>(gc->lineWidth, 1);
    for (int i = 0; i < narcs; i++)
        for (auto &q : arcPoints(d, parcs[i]))
            s.square(q.first, q.second, size);
    auto spans = s.spans();
    emitSpans(d, gc, spans, true);
}

void miFillPolygon(DrawablePtr d, GCPtr gc, int shape, int mode, int count, DDXPointPtr ppt)
{
    (void)shape;
    std::vector<std::pair<long, long>> p;
    absolute(mode, count, ppt, p, d);
    fillPoly(d, gc, p);
}

void miPolyFillArc(DrawablePtr d, GCPtr gc, int narcs, xArc *parcs)
{
    for (int i = 0; i < narcs; i++) {
        auto p = arcPoints(d, parcs[i]);
        // Adding the centre makes the closing edges two radii. Otherwise fillPoly joins the arc's
        // ends directly, which gives the chord.
        if (gc->arcMode == ArcPieSlice)
            p.push_back({std::lround(parcs[i].x + parcs[i].width / 2.0 + d->x),
                         std::lround(parcs[i].y + parcs[i].height / 2.0 + d->y)});
        fillPoly(d, gc, p);
    }
}

void miPushPixels(GCPtr gc, PixmapPtr pBitMap, DrawablePtr d, int dx, int dy, int xOrg, int yOrg)
{
    std::vector<Span> spans;
    // Both loops also stop at the bitmap's own size, so a dx or dy larger than the bitmap reads
    // nothing outside it. Set bits in a row are gathered into runs, and clear bits leave the
    // destination untouched.
    for (int j = 0; j < dy && j < pBitMap->drawable.height; j++)
        for (int i = 0; i < dx && i < pBitMap->drawable.width;) {
            if (!cfbGetPixel(&pBitMap->drawable, i, j)) {
                i++;
                continue;
            }
            int i0 = i;
            while (i < dx && i < pBitMap->drawable.width && cfbGetPixel(&pBitMap->drawable, i, j))
                i++;
            addSpan(spans, long(xOrg) + i0 + d->x, long(yOrg) + j + d->y, i - i0);
        }
    emitSpans(d, gc, spans, true);
}

void miPolyGlyphBlt(DrawablePtr d, GCPtr gc, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                    void *pglyphBase)
{
    (void)pglyphBase;
    std::vector<Span> spans;
    long gx = long(x) + d->x, by = long(y) + d->y;
    for (unsigned g = 0; g < nglyph; g++) {
        const CharInfoRec &ci = *ppci[g];
        int h = ci.metrics.ascent + ci.metrics.descent;
        // A glyph row is a single 32-bit word with the leftmost pixel in bit 0. The cap at 32
        // keeps the shifts below within the word.
        int w = std::min(ci.metrics.rightSideBearing - ci.metrics.leftSideBearing, 32);
        for (int r = 0; r < h && ci.bits; r++) {
            uint32_t row = ci.bits[r];
            for (int i = 0; i < w;) {
                if (!(row >> i & 1)) {
                    i++;
                    continue;
                }
                int i0 = i;
                while (i < w && (row >> i & 1))
                    i++;
                addSpan(spans, gx + ci.metrics.leftSideBearing + i0, by - ci.metrics.ascent + r,
                        i - i0);
            }
        }
        // The pen moves on even for a glyph without bits, such as a space. Since glyphs are walked
        // one after another, their rows interleave, and emitSpans has to sort the spans.
        gx += ci.metrics.characterWidth;
    }
    emitSpans(d, gc, spans, true);
}

void miImageGlyphBlt(DrawablePtr d, GCPtr gc, int x, int y, unsigned nglyph, CharInfoPtr *ppci,
                     void *pglyphBase)
{
    if (!nglyph || !gc->font)
        return;
    ExtentInfoRec info;
    QueryGlyphExtents(gc->font, ppci, nglyph, &info);
    // Image text always paints with GXcopy and solid fill, whatever the GC says.
    GCSwap swap(d, gc);
    // Listed in ascending mask-bit order. The foreground is the background pixel for now, because
    // the box behind the text is painted first.
    GCValue vals[3] = {GXcopy, gc->bgPixel, FillSolid};
    GCValue old[3] = {gc->alu, gc->fgPixel, gc->fillStyle};
    swap.set(GCFunction | GCForeground | GCFillStyle, vals, old);
    int w = info.overallWidth;
    // Text running right to left has a negative width, so the box starts at x + w: x = 100 and w =
    // -30 give a box from 70, 30 wide. Its height comes from the font's ascent and descent, not
    // from the glyphs drawn.
    xRectangle r = {int16_t(w < 0 ? x + w : x), int16_t(y - info.fontAscent),
                    uint16_t(std::min(std::abs(w), 65535)),
                    uint16_t(std::max(0, info.fontAscent + info.fontDescent))};
    if (r.width && r.height)
        gc->ops->PolyFillRect(d, gc, 1, &r);
    // The box is done, so the real foreground returns for the glyphs, while GXcopy and solid fill
    // stay in force until swap goes out of scope.
    GCValue fg = old[1];
    ChangeGC(gc, GCForeground, &fg);
    ValidateGC(d, gc);
    gc->ops->PolyGlyphBlt(d, gc, x, y, nglyph, ppci, pglyphBase);
    swap.saved[1] = old[1];
}

namespace
{

// Glyphs of a string; count 0 when the font or memory is lacking.
template <typename Fn>
int withGlyphs(GCPtr gc, int count, const unsigned char *chars, bool wide, Fn fn)
{
    // Returning 0 without calling fn means nothing is drawn and the text functions leave the pen
    // where it was.
    if (!gc->font || count <= 0)
        return 0;
    miScratch<CharInfoPtr, 256> glyphs{static_cast<unsigned long long>(count)};
    if (!glyphs.ptr)
        return 0;
    unsigned long n = 0;
    // A font with a nonzero last row is indexed by row and column, others by a single number; wide
    // says whether a character takes one or two bytes.
    int enc = wide ? (gc->font->info.lastRow ? TwoD16Bit : Linear16Bit)
                   : (gc->font->info.lastRow ? TwoD8Bit : Linear8Bit);
    gc->font->GetGlyphs(gc->font, unsigned(count), chars, enc, &n, glyphs.ptr);
    int width = 0;
    // Only the n glyphs that GetGlyphs reported are summed and drawn; n may differ from count.
    for (unsigned long i = 0; i < n; i++)
        width += glyphs.ptr[i]->metrics.characterWidth;
    if (n)
        fn(unsigned(n), glyphs.ptr);
    return width;
}

// Writes the high byte first whatever the host's byte order, so 0x1234 becomes 0x12, 0x34.
std::vector<unsigned char> bytesOf16(int count, const unsigned short *chars)
{
    std::vector<unsigned char> b;
    for (int i = 0; i < count; i++) {
        b.push_back(uint8_t(chars[i] >> 8));
        b.push_back(uint8_t(chars[i]));
    }
    return b;
}

} // namespace

int miPolyText8(DrawablePtr d, GCPtr gc, int x, int y, int count, char *chars)
{
    // The result is the pen position after the string, so a caller can continue from there.
    return x + withGlyphs(gc, count, reinterpret_cast<unsigned char *>(chars), false,
                          [&](unsigned n, CharInfoPtr *g) {
                              gc->ops->PolyGlyphBlt(d, gc, x, y, n, g, nullptr);
                          });
}

int miPolyText16(DrawablePtr d, GCPtr gc, int x, int y, int count, unsigned short *chars)
{
    auto b = bytesOf16(count, chars);
    return x + withGlyphs(gc, count, b.data(), true, [&](unsigned n, CharInfoPtr *g) {
               gc->ops->PolyGlyphBlt(d, gc, x, y, n, g, nullptr);
           });
}

void miImageText8(DrawablePtr d, GCPtr gc, int x, int y, int count, char *chars)
{
    withGlyphs(
        gc, count, reinterpret_cast<unsigned char *>(chars), false,
        [&](unsigned n, CharInfoPtr *g) { gc->ops->ImageGlyphBlt(d, gc, x, y, n, g, nullptr); });
}

void miImageText16(DrawablePtr d, GCPtr gc, int x, int y, int count, unsigned short *chars)
{
    auto b = bytesOf16(count, chars);
    withGlyphs(gc, count, b.data(), true, [&](unsigned n, CharInfoPtr *g) {
        gc->ops->ImageGlyphBlt(d, gc, x, y, n, g, nullptr);
    });
}

RegionPtr miHandleExposures(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy,
                            int width, int height, int dstx, int dsty, unsigned long plane)
{
    (void)plane;
    if (width <= 0 || height <= 0)
        return nullptr;
    // What the source can supply, in source drawable coordinates.
    RegionPtr visible = nullptr;
    // The clip regions of a window are in screen coordinates, so they are moved by the window's
    // origin. With IncludeInferiors, areas covered by child windows count as readable; otherwise
    // only the window's own clip list does. The clip list is copied because the region is
    // translated and freed here.
    if (pSrc->type == DRAWABLE_WINDOW) {
        auto *w = reinterpret_cast<WindowPtr>(pSrc);
        visible = pGC->subWindowMode == IncludeInferiors ? NotClippedByChildren(w)
                                                         : cfbRegionCreate(nullptr);
        if (visible && pGC->subWindowMode != IncludeInferiors)
            pixman_region_copy(visible, &w->clipList);
        if (visible)
            pixman_region_translate(visible, -pSrc->x, -pSrc->y);
    } else {
        BoxRec b = {0, 0, int16_t(pSrc->width), int16_t(pSrc->height)};
        visible = cfbRegionCreate(&b);
    }
    auto c16 = [](long v) { return int16_t(std::clamp(v, -32768l, 32767l)); };
    BoxRec sb = {c16(srcx), c16(srcy), c16(long(srcx) + width), c16(long(srcy) + height)};
    RegionPtr lost = cfbRegionCreate(&sb);
    if (!visible || !lost) {
        cfbRegionDestroy(visible);
        cfbRegionDestroy(lost);
        return nullptr;
    }
    // Takes what the source can supply from the requested rectangle and moves the rest to the
    // destination. Copying 20 columns from x = 90 of a 100-wide pixmap to x = 10 loses columns 100
    // to 110, which become 20 to 30.
    pixman_region_subtract(lost, lost, visible);
    pixman_region_translate(lost, dstx - srcx, dsty - srcy);
    // Only what the destination clip lets through is exposed.
    RegionPtr clip = cfb4GetGCPrivate(pGC)->pCompositeClip;
    if (clip) {
        // The composite clip is in screen coordinates, so lost moves there for the intersection
        // and back afterwards.
        pixman_region_translate(lost, pDst->x, pDst->y);
        pixman_region_intersect(lost, lost, clip);
        pixman_region_translate(lost, -pDst->x, -pDst->y);
    }
    cfbRegionDestroy(visible);
    // Recording happens whether or not the GC wants graphics exposures, and before lost may be
    // freed below.
    RecordExposure(pDst, true, lost);
    if (!pGC->graphicsExposures || !pixman_region_not_empty(lost)) {
        cfbRegionDestroy(lost);
        return nullptr;
    }
    return lost;
}

RegionPtr miCopyPlane(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int width,
                      int height, int dstx, int dsty, unsigned long bitPlane)
{
    // Only the part inside the source drawable can be read.
    int x1 = std::max(srcx, 0), y1 = std::max(srcy, 0);
    int x2 = std::min(srcx + width, int(pSrc->width)),
        y2 = std::min(srcy + height, int(pSrc->height));
    ScreenPtr s = pSrc->pScreen;
    if (x1 < x2 && y1 < y2 && s->GetImage && s->CreatePixmap) {
        int w = x2 - x1, h = y2 - y1;
        // Rows are padded to 32 bits: 9 pixels of 4 bits are 36 bits, giving a stride of 8 bytes.
        int bpp = pSrc->bitsPerPixel == 1 ? 1 : 4, stride = ((w * bpp + 31) >> 5) << 2;
        miScratch<char, 4096> img{static_cast<unsigned long long>(stride) * unsigned(h)};
        // If either allocation fails nothing is drawn, but the exposures are still worked out at
        // the end.
        PixmapPtr bitmap = img.ptr ? s->CreatePixmap(s, w, h, 1) : nullptr;
        if (bitmap) {
            s->GetImage(pSrc, x1, y1, w, h, ZPixmap, ~0ul, img.ptr);
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++) {
                    auto *row = reinterpret_cast<uint8_t *>(img.ptr) + size_t(j) * stride;
                    // Pixels are packed from the low end of each byte: at 4 bits the even pixel is
                    // the low nibble and the odd one the high nibble.
                    unsigned v = bpp == 1 ? row[i >> 3] >> (i & 7) & 1
                                          : (i & 1 ? row[i >> 1] >> 4 : row[i >> 1] & 0xF);
                    cfbPutPixel(&bitmap->drawable, i, j, (v & bitPlane) != 0);
                }
            // The plane as an opaque stipple placed on the destination rectangle.
            int ox = dstx + (x1 - srcx), oy = dsty + (y1 - srcy);
            {
                // The pattern origin puts bitmap pixel (0, 0) on the rectangle's corner, and both
                // have the same size, so the stipple does not repeat. Set bits paint the
                // foreground, clear bits the background. GCSwap is not used because it does not
                // save the stipple or its origin.
                GCValue vals[4] = {FillOpaqueStippled, reinterpret_cast<GCValue>(bitmap),
                                   GCValue(ox), GCValue(oy)};
                GCValue old[4] = {pGC->fillStyle, reinterpret_cast<GCValue>(pGC->stipple),
                                  GCValue(pGC->patOrg.x), GCValue(pGC->patOrg.y)};
                pGC->stipple->refcnt++; // kept alive for the restore
                ChangeGC(pGC, GCFillStyle | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin,
                         vals);
                ValidateGC(pDst, pGC);
                xRectangle r = {int16_t(ox), int16_t(oy), uint16_t(w), uint16_t(h)};
                // PolyFillRect may be a module's; the spans reach FillSpans either way.
                pGC->ops->PolyFillRect(pDst, pGC, 1, &r);
                ChangeGC(pGC, GCFillStyle | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin, old);
                // Gives up the extra reference taken above, once the GC has its old stipple back.
                // The restore must also come before bitmap is destroyed, or the GC would still
                // point at it.
                reinterpret_cast<PixmapPtr>(old[1])->drawable.pScreen->DestroyPixmap(
                    reinterpret_cast<PixmapPtr>(old[1]));
                ValidateGC(pDst, pGC);
            }
            s->DestroyPixmap(bitmap);
        }
    }
    // Uses the full requested rectangle, not the trimmed one, since the part outside the source is
    // just what has to be reported.
    return miHandleExposures(pSrc, pDst, pGC, srcx, srcy, width, height, dstx, dsty, bitPlane);
}

void miPaintWindow(WindowPtr pWin, RegionPtr pRegion, int what)
{
    ScreenPtr s = pWin->drawable.pScreen;
    WindowPtr root = WindowTable[s->myNum];
    if (!root || !pRegion || !pixman_region_not_empty(pRegion))
        return;
    // IncludeInferiors lets drawing on the root reach pixels covered by its child windows;
    // otherwise they would be clipped away and pWin could not be painted.
    GCValue vals[2] = {what == PW_BORDER ? pWin->borderPixel : pWin->backgroundPixel,
                       IncludeInferiors};
    int status;
    GCPtr gc = CreateGC(&root->drawable, GCForeground | GCSubwindowMode, vals, &status);
    if (!gc)
        return;
    ValidateGC(&root->drawable, gc);
    int n;
    // b points into the region's own storage, so pRegion must stay unchanged until the boxes are
    // copied. They hold two corners each and are turned into origin and size.
    pixman_box16_t *b = pixman_region_rectangles(pRegion, &n);
    miScratch<xRectangle, 64> rects{static_cast<unsigned long long>(n)};
    if (rects.ptr) {
        for (int i = 0; i < n; i++)
            rects.ptr[i] = {b[i].x1, b[i].y1, uint16_t(b[i].x2 - b[i].x1),
                            uint16_t(b[i].y2 - b[i].y1)};
        gc->ops->PolyFillRect(&root->drawable, gc, n, rects.ptr);
    }
    // Reached also when the rectangle memory could not be had, so the GC is freed either way.
    FreeGC(gc);
}
