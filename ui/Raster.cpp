/*
 * Draws antialiased strokes, bands between two lines, rectangles, slanted bands, discs and circles
 * straight into an image's pixels, working out coverage by formula rather than by sampling.
 * setTarget comes first: it opens the pixels and sets the scale and offset that map the caller's
 * coordinates to device pixels. Strokes are collected as runs of segments, then swept column by
 * column, with the nearest distance per row choosing a colour from a table. Bands made by setBand
 * are filled by area and can clip rectangles and slanted bands. Working buffers are members,
 * reused between calls.
 */
#include "ui/Raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>


namespace velvane
{
namespace
{
// Marks a row no segment has reached in the current column. distance2 holds nothing else between
// columns and between strokes, so the nearest distance can be found with a plain minimum.
constexpr float kFar = std::numeric_limits<float>::max();
constexpr float kSteps = 32.0f; // a stroke's colour table: entries per pixel of distance

// The integral of clamp(z, 0, 1) from 0 to z.
inline float rampArea(float z) noexcept
{
    if (z <= 0.0f)
        return 0.0f;
    if (z >= 1.0f)
        return z - 0.5f;
    // The pieces meet at z = 1 with area 0.5. From there each unit adds a full unit: z = 3 gives
    // 0.5 + 2 = 2.5.
    return 0.5f * z * z;
}

// The integral of clamp(g, 0, 1) over an interval of `length` along which g runs
// linearly from g0 to g1.
inline float rampIntegral(float g0, float g1, float length) noexcept
{
    const float rise = g1 - g0;
    if (std::abs(rise) < 1.0e-6f)
        return std::clamp(0.5f * (g0 + g1), 0.0f, 1.0f) * length;
    // Changing the variable from position to g turns the integral into a difference of areas. From
    // -1 to 1 over length 1 it is (0.5 - 0) / 2 = 0.25: the ramp is above zero for half the way
    // and averages 0.5 there.
    return (rampArea(g1) - rampArea(g0)) / rise * length;
}

// The part of a pixel whose centre lies at distance d from the middle of a band of half
// width h that the band covers, measured across the band.
inline float bandOverlap(float h, float d) noexcept
{
    // With h = 0.7, a pixel at d = 1 spans 0.5 to 1.5 and is covered by 0.2. A hairline with h =
    // 0.25 gives 0.5 at d = 0, so thin lines fade instead of vanishing.
    return std::clamp(std::min(h, d + 0.5f) - std::max(-h, d - 0.5f), 0.0f, 1.0f);
}

// Length of the part of [a, b] inside [c, c + 1].
inline float overlapUnit(float a, float b, float c) noexcept
{
    return std::max(0.0f, std::min(b, c + 1.0f) - std::max(a, c));
}
} // namespace

Raster::Ink Raster::Ink::of(juce::Colour colour) noexcept
{
    const auto p = colour.getPixelARGB(); // premultiplied
    return { (float) p.getAlpha(), (float) p.getRed(), (float) p.getGreen(), (float) p.getBlue() };
}

void Raster::blendSpan(juce::PixelARGB* p, int count, juce::PixelARGB colour) noexcept
{
    // The framework's blend of a premultiplied colour: each channel becomes
    // colour + pixel x (256 - colour's alpha) / 256, limited to 255.
    const std::uint32_t alpha = colour.getAlpha();
    // Alpha 0 alone is not enough to stop: the blend adds the colour's channels whatever its
    // alpha.
    if (alpha == 0 && colour.getNativeARGB() == 0)
        return;
    int x = 0;
#if VELVANE_RASTER_SSE2
    const __m128i source = _mm_set1_epi32((int) colour.getNativeARGB());
    const __m128i keep = _mm_set1_epi16((short) (256u - alpha));
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= count; x += 4)
    {
        // 255 x 256 = 65280 still fits an unsigned 16-bit lane, and the logical shift treats it as
        // unsigned. A channel of 200 under alpha 128 becomes 200 x 128 / 256 = 100 before the
        // source is added.
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), keep), 8);
        const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), keep), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), _mm_adds_epu8(_mm_packus_epi16(lo, hi), source));
    }
#endif
    for (; x < count; ++x)
        p[x].blend(colour);
}

#if VELVANE_RASTER_SSE2
// Four premultiplied colours s laid over four pixels d, as the framework's blend of each.
inline __m128i blendFour(__m128i d, __m128i s) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    // 256 does not fit in a byte, hence the 16-bit lanes. A zero source keeps its pixel unchanged,
    // as d x 256 / 256 = d; rasteriseSegments uses that for rows outside the stroke.
    const __m128i full = _mm_set1_epi16(256);
    // Each source pixel's alpha in all four 16-bit lanes of its half.
    const __m128i sl = _mm_unpacklo_epi8(s, zero), sh = _mm_unpackhi_epi8(s, zero);
    const __m128i al = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sl, 0xff), 0xff);
    const __m128i ah = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sh, 0xff), 0xff);
    const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, al)), 8);
    const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, ah)), 8);
    return _mm_adds_epu8(_mm_packus_epi16(lo, hi), s);
}
#endif

void Raster::blendSpan(juce::PixelARGB* p, int count, const juce::PixelARGB* colours) noexcept
{
    int x = 0;
#if VELVANE_RASTER_SSE2
    for (; x + 4 <= count; x += 4)
    {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + x));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), blendFour(d, s));
    }
#endif
    for (; x < count; ++x)
        p[x].blend(colours[x]);
}

void Raster::setTarget(juce::Image& target, float newScale, juce::Point<float> newOffset)
{
    // The old pixel access ends before the new one begins, so the two do not overlap even when the
    // same image is set again. The image's address is kept, so the target has to outlive its use
    // here.
    pixels.reset();
    image = &target;
    pixels.emplace(target, juce::Image::BitmapData::readWrite);
    scale = newScale;
    offset = newOffset;
    width = target.getWidth();
    height = target.getHeight();
    if (distance2.size() < (size_t) height)
        distance2.assign((size_t) height, kFar);
}

// ---------------------------------------------------------------------------------
// Strokes

void Raster::addSegment(juce::Point<float> a, juce::Point<float> b, bool buttStart, bool buttEnd)
{
    Segment s;
    s.x0 = a.x;
    s.y0 = a.y;
    s.dx = b.x - a.x;
    s.dy = b.y - a.y;
    const float length2 = s.dx * s.dx + s.dy * s.dy;
    s.length = std::sqrt(length2);
    // 0 marks a segment too short to have a direction; distance2To treats it as a point.
    s.invLength2 = length2 > 1.0e-12f ? 1.0f / length2 : 0.0f;
    s.minX = std::min(a.x, b.x);
    s.maxX = std::max(a.x, b.x);
    s.minY = std::min(a.y, b.y);
    s.maxY = std::max(a.y, b.y);
    s.buttStart = buttStart;
    s.buttEnd = buttEnd;
    if (! (std::isfinite(s.minX) && std::isfinite(s.maxX) && std::isfinite(s.minY) && std::isfinite(s.maxY)))
    {
        endRun();
        return;
    }
    // A segment going the other way sideways from the run's starts a new run.
    if (segments.size() > runStart)
    {
        const auto& first = segments[runStart];
        // A vertical segment has no sideways direction and does not end the run. With points at x
        // = 0, 5 and 3, the second segment goes left after a first going right, so it opens a new
        // run; the sweep needs a run's segments in order of x.
        const float direction = ! juce::exactlyEqual(first.dx, 0.0f) ? first.dx : s.dx;
        if ((direction > 0.0f && s.dx < 0.0f) || (direction < 0.0f && s.dx > 0.0f))
            endRun();
    }
    segments.push_back(s);
}

void Raster::endRun()
{
    if (segments.size() == runStart)
        return;
    // Rising x within the run.
    if (segments.back().minX < segments[runStart].minX)
        std::reverse(segments.begin() + (std::ptrdiff_t) runStart, segments.end());
    // Indices, not pointers: segments may move in memory as more are added. Reversing the order
    // above leaves each segment's own ends and butt flags as they were.
    runs.push_back({ runStart, segments.size(), runStart, segments[runStart].minX, segments[runStart].maxX });
    for (size_t i = runStart; i < segments.size(); ++i)
        runs.back().maxX = std::max(runs.back().maxX, segments[i].maxX);
    runStart = segments.size();
}

forcedinline float Raster::distance2To(const Segment& s, float cx, float cy, float half) noexcept
{
    // t is the foot of the pixel centre on the segment, 0 at its start and 1 at its end. Between
    // them the distance is the perpendicular one; beyond an end it is measured to the end point
    // for a round end, or as a square cut for a butt end. Working with squares saves a square root
    // per segment and row.
    const float ex = cx - s.x0, ey = cy - s.y0;
    const float t = (ex * s.dx + ey * s.dy) * s.invLength2;
    if (t < 0.0f || juce::exactlyEqual(s.invLength2, 0.0f))
    {
        if (! s.buttStart)
            return ex * ex + ey * ey;
        // A point with butt ends has no length to show: kFar leaves it undrawn.
        if (juce::exactlyEqual(s.invLength2, 0.0f))
            return kFar;
        const float across = (ex * s.dy - ey * s.dx) / s.length;
        // half is the widest layer's half width, so the cut is softened like a stroke's side. With
        // half = 2, a centre 0.25 px past the end gets distance 2.25, which bandOverlap turns into
        // a coverage of 0.25.
        const float along = -t * s.length + half;
        return std::max(across * across, along * along);
    }
    if (t > 1.0f)
    {
        if (! s.buttEnd)
        {
            const float fx = ex - s.dx, fy = ey - s.dy;
            return fx * fx + fy * fy;
        }
        const float across = (ex * s.dy - ey * s.dx) / s.length;
        const float along = (t - 1.0f) * s.length + half;
        return std::max(across * across, along * along);
    }
    const float px = ex - t * s.dx, py = ey - t * s.dy;
    return px * px + py * py;
}

void Raster::nearestRound(const Segment& s, float cx, int rowA, int rowB) noexcept
{
    // Squared distances from a round-ended segment of the pixel centres (cx, row + 0.5)
    // of rows rowA..rowB, each kept where it is the nearest yet: four rows at a time,
    // as distance2To computes them one by one.
    float* d2 = distance2.data();
    int row = rowA;
#if VELVANE_RASTER_SSE2
    const float ex = cx - s.x0;
    const __m128 vex = _mm_set1_ps(ex), vexdx = _mm_set1_ps(ex * s.dx), y0 = _mm_set1_ps(s.y0);
    const __m128 dx = _mm_set1_ps(s.dx), dy = _mm_set1_ps(s.dy), inv = _mm_set1_ps(s.invLength2);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), four = _mm_set1_ps(4.0f);
    __m128 cy = _mm_setr_ps((float) row + 0.5f, (float) row + 1.5f, (float) row + 2.5f, (float) row + 3.5f);
    for (; row + 3 <= rowB; row += 4)
    {
        const __m128 ey = _mm_sub_ps(cy, y0);
        // Clamping t to 0..1 picks the nearest point of the segment without branches. A
        // zero-length segment has inv = 0, hence t = 0 and the distance to its start.
        const __m128 t = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_add_ps(vexdx, _mm_mul_ps(ey, dy)), inv), zero), one);
        const __m128 px = _mm_sub_ps(vex, _mm_mul_ps(t, dx)), py = _mm_sub_ps(ey, _mm_mul_ps(t, dy));
        const __m128 d = _mm_add_ps(_mm_mul_ps(px, px), _mm_mul_ps(py, py));
        _mm_storeu_ps(d2 + row, _mm_min_ps(_mm_loadu_ps(d2 + row), d));
        cy = _mm_add_ps(cy, four);
    }
#endif
    for (; row <= rowB; ++row)
        d2[row] = std::min(d2[row], distance2To(s, cx, (float) row + 0.5f, 0.0f));
}

void Raster::stroke(std::span<const Line> lines, std::span<const StrokeLayer> layers, Ends ends)
{
    segments.clear();
    runs.clear();
    runStart = 0;
    const bool butt = ends == Ends::butt;
    for (const auto& line : lines)
    {
        // A single point becomes a zero-length segment: a dot with round ends, nothing with butt
        // ends.
        if (line.count == 1)
            addSegment(toDevice(line.points[0]), toDevice(line.points[0]), butt, butt);
        // The cut applies to the line's outer ends only; inner joints stay round so that no gap
        // opens at a corner. With four points, k runs from 0 to 2, and the end is cut at k = 2.
        for (size_t k = 0; k + 1 < line.count; ++k)
            addSegment(toDevice(line.points[k]), toDevice(line.points[k + 1]), butt && k == 0, butt && k + 2 == line.count);
        endRun();
    }
    rasteriseSegments(layers);
}

void Raster::strokeSegments(std::span<const juce::Point<float>> points, float lineWidth, juce::Colour colour)
{
    segments.clear();
    runs.clear();
    runStart = 0;
    // Points are taken in pairs, each pair its own run, so separate pieces are not joined. An odd
    // last point is left out.
    for (size_t k = 0; k + 1 < points.size(); k += 2)
    {
        addSegment(toDevice(points[k]), toDevice(points[k + 1]), true, true);
        endRun();
    }
    const StrokeLayer layer { lineWidth, colour };
    rasteriseSegments({ &layer, 1 });
}

void Raster::rasteriseSegments(std::span<const StrokeLayer> layers)
{
    // Goes over the image one column at a time. For each column, distance2 gathers the rows'
    // distances to the nearest segment, whichever run it belongs to; then each pixel is blended
    // once with the table's colour for that distance. Blending once matters for translucent
    // strokes, which would otherwise look heavier where segments meet or cross.
    constexpr int maxLayers = 8;
    const size_t layerCount = std::min(layers.size(), (size_t) maxLayers);
    if (segments.empty() || layerCount == 0 || width <= 0 || height <= 0)
        return;

    float half[maxLayers];
    Ink inks[maxLayers];
    float reach = 0.0f;
    for (size_t i = 0; i < layerCount; ++i)
    {
        half[i] = std::max(0.0f, layers[i].width * scale * 0.5f);
        inks[i] = Ink::of(layers[i].colour);
        // bandOverlap is 0 from half a pixel beyond the half width on, so no layer colours a pixel
        // farther away than this.
        reach = std::max(reach, half[i] + 0.5f);
    }
    // A reach of 0.5 means that no layer has any width. The upper limit bounds the colour table,
    // at 4096 x 32 + 2 entries.
    if (! (reach > 0.5f) || ! std::isfinite(reach) || reach > 4096.0f)
        return;
    const float reach2 = reach * reach;
    const float buttHalf = *std::max_element(half, half + layerCount);

    // The layers laid over each other depend only on a pixel's distance from the line:
    // tabulated in steps of 1/32 pixel, taken at each step's middle.
    strokeColours.resize((size_t) (reach * kSteps) + 2);
    // A 2 px line at scale 1 has half = 1 and reach = 1.5, so 50 entries. Distance 1 falls in
    // entry 32, worked out for d = 1.0156, where the coverage is about 0.48. The two spare entries
    // keep an index near the reach inside the table.
    for (size_t k = 0; k < strokeColours.size(); ++k)
    {
        const float d = ((float) k + 0.5f) / kSteps;
        Ink sum;
        for (size_t i = 0; i < layerCount; ++i)
        {
            const float c = bandOverlap(half[i], d);
            if (c <= 0.0f)
                continue;
            // Later layers lie over earlier ones: what was there is weakened by the new layer's
            // alpha times its coverage.
            const float keep = 1.0f - inks[i].a * c * (1.0f / 255.0f);
            sum.a = inks[i].a * c + sum.a * keep;
            sum.r = inks[i].r * c + sum.r * keep;
            sum.g = inks[i].g * c + sum.g * keep;
            sum.b = inks[i].b * c + sum.b * keep;
        }
        const auto byte = [](float v) { return (juce::uint8) std::clamp(v + 0.5f, 0.0f, 255.0f); };
        strokeColours[k] = juce::PixelARGB(byte(sum.a), byte(sum.r), byte(sum.g), byte(sum.b));
    }

    if (runs.empty())
        return;
    // Sorted by left edge, runs can be taken up in order as the sweep reaches them. This says
    // nothing about right edges, so the farthest one is searched for over all runs.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.minX < b.minX; });
    float right = runs.front().maxX;
    for (const auto& r : runs)
        right = std::max(right, r.maxX);
    const int firstColumn = std::max(0, (int) std::floor(runs.front().minX - reach));
    const int endColumn = std::min(width, (int) std::ceil(right + reach) + 1);

    active.clear();
    size_t next = 0;
    for (int column = firstColumn; column < endColumn; ++column)
    {
        const float cx = (float) column + 0.5f;
        const float windowLeft = cx - reach, windowRight = cx + reach;
        // A run comes in once, when the window reaches its left edge, and goes out when its right
        // edge has been passed; next only moves forward.
        while (next < runs.size() && runs[next].minX <= windowRight)
            active.push_back((int) next++);
        std::erase_if(active, [&](int i) { return runs[(size_t) i].maxX < windowLeft; });
        if (active.empty())
        {
            if (next == runs.size())
                break;
            continue;
        }

        int lo = height, hi = -1;
        for (const int index : active)
        {
            Run& run = runs[(size_t) index];
            // The run's segment at this column (or the nearest one); from it, sideways both
            // ways, every segment within reach of the column, each over the rows it reaches.
            const auto* first = segments.data() + run.begin;
            const auto* last = segments.data() + run.end;
            // Columns go left to right: the run's segment at this column lies at or after
            // the one at the last.
            while (run.home + 1 < run.end && segments[run.home].maxX < cx)
                ++run.home;
            const auto* home = segments.data() + run.home;
            const auto near = [&](const Segment& s)
            {
                // The part of the segment within reach sideways of this column's pixel centres.
                float ya = s.minY, yb = s.maxY;
                // A long diagonal would otherwise claim all its rows in each column. From (0, 0)
                // to (100, 100) with a window of 49 to 51, y is narrowed to 49..51. A nearly
                // vertical segment keeps its whole height, which avoids dividing by almost
                // nothing.
                if (std::abs(s.dx) > 1.0e-6f)
                {
                    const float t0 = std::clamp((windowLeft - s.x0) / s.dx, 0.0f, 1.0f);
                    const float t1 = std::clamp((windowRight - s.x0) / s.dx, 0.0f, 1.0f);
                    ya = s.y0 + t0 * s.dy;
                    yb = s.y0 + t1 * s.dy;
                    if (ya > yb)
                        std::swap(ya, yb);
                }
                // A round-ended segment reaches no further up or down than the stroke's
                // reach less its sideways gap from the column allows.
                const bool round = ! s.buttStart && ! s.buttEnd;
                // With reach 5 and a gap of 3, the vertical reach is 4, from 25 - 9 = 16.
                const float gap = std::max({ 0.0f, s.minX - cx, cx - s.maxX });
                const float vertical = round ? std::sqrt(std::max(0.0f, reach2 - gap * gap)) : reach;
                // Half a pixel comes off because centres count: a lower limit of 2.2 gives row 2,
                // whose centre is 2.5, and an upper limit of 4.2 gives row 3, centre 3.5.
                const int rowA = std::max(0, (int) std::ceil(ya - vertical - 0.5f));
                const int rowB = std::min(height - 1, (int) std::floor(yb + vertical - 0.5f));
                if (rowA > rowB)
                    return;
                lo = std::min(lo, rowA);
                hi = std::max(hi, rowB);
                if (round)
                    nearestRound(s, cx, rowA, rowB);
                else
                    for (int row = rowA; row <= rowB; ++row)
                    {
                        float& slot = distance2[(size_t) row];
                        slot = std::min(slot, distance2To(s, cx, (float) row + 0.5f, buttHalf));
                    }
            };
            // From home outwards, each walk ends at the first segment out of the window. That
            // depends on the run's order by x.
            for (auto* s = home; s >= first && s->maxX >= windowLeft; --s)
                near(*s);
            for (auto* s = home + 1; s < last && s->minX <= windowRight; ++s)
                near(*s);
        }

        // Each pixel's colour by its distance, laid over it; the distances made ready for
        // the next column.
        int row = std::max(lo, 0);
#if VELVANE_RASTER_SSE2
        auto* const top = reinterpret_cast<std::uint8_t*>(pixels->getPixelPointer(column, 0));
        const auto stride = (std::ptrdiff_t) pixels->lineStride;
        const __m128 limit = _mm_set1_ps(reach2), steps = _mm_set1_ps(kSteps), far = _mm_set1_ps(kFar);
        for (; row + 3 <= hi; row += 4)
        {
            const __m128 d2 = _mm_loadu_ps(distance2.data() + row);
            // Reset before any early exit, or the next column would see this one's distances.
            _mm_storeu_ps(distance2.data() + row, far);
            const int inside = _mm_movemask_ps(_mm_cmplt_ps(d2, limit));
            if (inside == 0)
                continue;
            alignas(16) std::int32_t index[4];
            // For rows out of reach the index may be meaningless; the test of inside below keeps
            // it from being used.
            _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(_mm_mul_ps(_mm_sqrt_ps(d2), steps)));
            alignas(16) std::uint32_t colour[4], pixel[4];
            std::uint32_t any = 0;
            for (int k = 0; k < 4; ++k)
            {
                colour[k] = (inside >> k) & 1 ? strokeColours[(size_t) index[k]].getNativeARGB() : 0u;
                any |= colour[k];
            }
            if (any == 0)
                continue;
            // Rows of one column are a stride apart in memory, so the four pixels are gathered,
            // blended together and put back.
            for (int k = 0; k < 4; ++k)
                std::memcpy(&pixel[k], top + (row + k) * stride, sizeof(std::uint32_t));
            _mm_store_si128(reinterpret_cast<__m128i*>(pixel),
                            blendFour(_mm_load_si128(reinterpret_cast<const __m128i*>(pixel)),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(colour))));
            for (int k = 0; k < 4; ++k)
                std::memcpy(top + (row + k) * stride, &pixel[k], sizeof(std::uint32_t));
        }
#endif
        for (; row <= hi; ++row)
        {
            float& slot = distance2[(size_t) row];
            const float d2 = slot;
            slot = kFar;
            if (d2 >= reach2)
                continue;
            const auto colour = strokeColours[(size_t) (std::sqrt(d2) * kSteps)];
            if (colour.getAlpha() != 0)
                reinterpret_cast<juce::PixelARGB*>(pixels->getPixelPointer(column, row))->blend(colour);
        }
    }
}

// ---------------------------------------------------------------------------------
// Bands

void Raster::setBand(Band& band, std::span<const juce::Point<float>> topLine, std::span<const juce::Point<float>> bottomLine,
                     juce::Point<float> shift) const
{
    // Takes as many points as the shorter line has, ordered by rising x. The bottom line's own x
    // is not stored: its points are taken to lie at the x of the top line's points with the same
    // index.
    const size_t m = std::min(topLine.size(), bottomLine.size());
    band.x.resize(m);
    band.top.resize(m);
    band.bottom.resize(m);
    const bool falling = m > 1 && topLine[0].x > topLine[m - 1].x;
    for (size_t k = 0; k < m; ++k)
    {
        const size_t i = falling ? m - 1 - k : k;
        const auto t = toDevice(topLine[i] + shift);
        band.x[k] = t.x;
        band.top[k] = t.y;
        band.bottom[k] = toDevice(bottomLine[i] + shift).y;
    }
    // A band with anything not finite in it is not drawn.
    for (size_t k = 0; k < m; ++k)
        if (! (std::isfinite(band.x[k]) && std::isfinite(band.top[k]) && std::isfinite(band.bottom[k]))
            || (k > 0 && band.x[k] < band.x[k - 1]))
        {
            // An x that turns back empties the band too, since firstPiece and integrate need x in
            // rising order. Equal x values are allowed and make a vertical step.
            band.x.clear();
            band.top.clear();
            band.bottom.clear();
            return;
        }
}

int Raster::Band::firstColumn() const noexcept
{
    return isEmpty() ? 0 : (int) std::floor(x.front());
}

int Raster::Band::lastColumn() const noexcept
{
    // One past the last column touched: x from 2.3 to 5.6 gives 2 and 6, so columns 2 to 5.
    return isEmpty() ? 0 : (int) std::ceil(x.back());
}

size_t Raster::Band::firstPiece(float x0) const noexcept
{
    // The last point at or before x0 starts the piece. For x = 0, 2, 2, 5 and x0 = 2 that is index
    // 2, which skips the zero-width step. The limit keeps a following point available, so the band
    // needs at least two points.
    const auto it = std::upper_bound(x.begin(), x.end(), x0);
    const auto i = (size_t) std::max<std::ptrdiff_t>(0, (it - x.begin()) - 1);
    return std::min(i, x.size() - 2);
}

float Raster::Band::integrate(int column, int row, bool isTop, size_t piece) const noexcept
{
    // The area inside one pixel on the inner side of one line, summed piece by piece over the part
    // of the column the band spans. A level top line at y = 3.25 gives 4 - 3.25 = 0.75 for row 3.
    const float xa = std::max((float) column, x.front()), xb = std::min((float) column + 1.0f, x.back());
    const auto& y = isTop ? top : bottom;
    float sum = 0.0f;
    for (size_t i = piece; i + 1 < x.size() && x[i] < xb; ++i)
    {
        const float u = std::max(x[i], xa), v = std::min(x[i + 1], xb);
        if (v <= u)
            continue;
        const float run = x[i + 1] - x[i];
        const float slope = run > 0.0f ? (y[i + 1] - y[i]) / run : 0.0f;
        const float yu = y[i] + slope * (u - x[i]), yv = y[i] + slope * (v - x[i]);
        // Below the top line: the row's bottom edge minus the line; above the bottom line:
        // the line minus the row's top edge.
        if (isTop)
            sum += rampIntegral((float) row + 1.0f - yu, (float) row + 1.0f - yv, v - u);
        else
            sum += rampIntegral(yu - (float) row, yv - (float) row, v - u);
    }
    return sum;
}

float Raster::Band::coverage(int column, int row) const noexcept
{
    return coverage(column, row, rows(column));
}

float Raster::Band::coverage(int column, int row, const Rows& r) const noexcept
{
    if (r.span <= 0.0f || row < r.first || row >= r.last)
        return 0.0f;
    // Neither line cuts the pixel here, so its coverage is the column's spanned width, without
    // integrating.
    if (row >= r.fullFirst && row < r.fullLast)
        return r.span;
    // The part below the top line plus the part above the bottom line, less the column.
    const float belowTop = row >= r.fullFirst ? r.span : integrate(column, row, true, r.piece);
    // For a top at 3.25 and a bottom at 3.75, row 3 gets 0.75 + 0.75 - 1 = 0.5. Where the lines
    // cross over, the sum can fall below 0, hence the clamp.
    const float aboveBottom = row < r.fullLast ? r.span : integrate(column, row, false, r.piece);
    return std::clamp(belowTop + aboveBottom - r.span, 0.0f, 1.0f);
}

Raster::Band::Rows Raster::Band::rows(int column) const noexcept
{
    Rows r;
    if (isEmpty())
        return r;
    const float xa = std::max((float) column, x.front()), xb = std::min((float) column + 1.0f, x.back());
    if (xb <= xa)
        return r;
    r.span = xb - xa;
    const size_t i0 = firstPiece(xa);
    r.piece = i0;
    const auto at = [this](const std::vector<float>& y, size_t i, float px)
    {
        const float run = x[i + 1] - x[i];
        return run > 0.0f ? y[i] + (y[i + 1] - y[i]) * (px - x[i]) / run : y[i];
    };
    // Straight pieces have their extremes at their ends, so the column's two edges and the points
    // between them are enough to bound both lines.
    float topLow = at(top, i0, xa), topHigh = topLow, bottomLow = at(bottom, i0, xa), bottomHigh = bottomLow;
    size_t i = i0;
    for (; i + 1 < x.size() && x[i + 1] < xb; ++i)
    {
        topLow = std::min(topLow, top[i + 1]);
        topHigh = std::max(topHigh, top[i + 1]);
        bottomLow = std::min(bottomLow, bottom[i + 1]);
        bottomHigh = std::max(bottomHigh, bottom[i + 1]);
    }
    const float topEnd = at(top, std::min(i, x.size() - 2), xb), bottomEnd = at(bottom, std::min(i, x.size() - 2), xb);
    topLow = std::min(topLow, topEnd);
    topHigh = std::max(topHigh, topEnd);
    bottomLow = std::min(bottomLow, bottomEnd);
    bottomHigh = std::max(bottomHigh, bottomEnd);

    // A top between 3.2 and 3.8 over a bottom between 9.1 and 9.6 gives first 3, last 10,
    // fullFirst 4 and fullLast 9: rows 4 to 8 are whole, 3 and 9 are partly covered.
    r.first = (int) std::floor(std::min(topLow, bottomLow));
    r.last = (int) std::ceil(std::max(topHigh, bottomHigh));
    r.fullFirst = (int) std::ceil(topHigh);
    r.fullLast = (int) std::floor(bottomLow);
    return r;
}

template <typename ColourForRow>
void Raster::fillBand(const Band& band, ColourForRow&& colourForRow)
{
    if (band.isEmpty())
        return;
    const int c0 = std::max(0, band.firstColumn()), c1 = std::min(width, band.lastColumn());
    if (c1 <= c0)
        return;
    // The edges pixel by pixel, column by column; then the rows that columns cover whole,
    // in runs along each row.
    wholeFirst.resize((size_t) (c1 - c0));
    wholeLast.resize((size_t) (c1 - c0));
    int top = height, bottom = 0;
    for (int column = c0; column < c1; ++column)
    {
        const auto r = band.rows(column);
        const int first = std::max(0, r.first), last = std::min(height, r.last);
        int wf = 0, wl = 0;
        // Only a column the band spans in full can have whole rows. In the partly spanned columns
        // at the band's ends wf and wl stay 0, so all rows there are blended by their coverage.
        if (r.span >= 0.998f)
        {
            wf = std::clamp(r.fullFirst, first, last);
            wl = std::clamp(r.fullLast, wf, last);
        }
        wholeFirst[(size_t) (column - c0)] = wf;
        wholeLast[(size_t) (column - c0)] = wl;
        if (wl > wf)
        {
            top = std::min(top, wf);
            bottom = std::max(bottom, wl);
        }
        for (int row = first; row < last; ++row)
        {
            if (row == wf && wl > wf)
            {
                // Jumps over the rows left to the second pass, since blending them in both would
                // apply the colour twice.
                row = wl - 1;
                continue;
            }
            const float c = band.coverage(column, row, r);
            if (c > 0.0f)
                blend(column, row, colourForRow(row), c);
        }
    }
    const int* wf = wholeFirst.data();
    const int* wl = wholeLast.data();
    const int n = c1 - c0;
    // Which of the four columns from i are covered whole at a row, one bit each.
    const auto wholeAt = [wf, wl, n](int row, int i) noexcept
    {
#if VELVANE_RASTER_SSE2
        if (i + 4 <= n)
        {
            const __m128i r = _mm_set1_epi32(row);
            // SSE2 has no greater-or-equal for integers, so row >= wf is written as row > wf - 1.
            const __m128i after = _mm_cmpgt_epi32(r, _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wf + i)), _mm_set1_epi32(1)));
            const __m128i before = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wl + i)), r);
            return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(after, before)));
        }
#endif
        int bits = 0;
        for (int k = 0; k < 4 && i + k < n; ++k)
            if (row >= wf[i + k] && row < wl[i + k])
                bits |= 1 << k;
        return bits;
    };
    for (int row = top; row < bottom; ++row)
    {
        const juce::PixelARGB colour = colourForRow(row);
        auto* pixelsOfRow = line(row) + c0;
        // Runs of covered columns, found four columns at a time.
        int start = -1;
        for (int i = 0; i < n; i += 4)
        {
            const int bits = wholeAt(row, i);
            if (bits == 0xf && start >= 0)
                continue;
            for (int k = 0; k < 4 && i + k < n; ++k)
            {
                const bool inside = (bits >> k) & 1;
                if (inside && start < 0)
                    start = i + k;
                else if (! inside && start >= 0)
                {
                    blendSpan(pixelsOfRow + start, i + k - start, colour);
                    start = -1;
                }
            }
        }
        // A run that reaches the last column is still open here.
        if (start >= 0)
            blendSpan(pixelsOfRow + start, n - start, colour);
    }
}

void Raster::fill(const Band& band, juce::Colour colour)
{
    const auto premultiplied = colour.getPixelARGB();
    if (premultiplied.getAlpha() == 0)
        return;
    fillBand(band, [premultiplied](int) { return premultiplied; });
}

void Raster::fill(const Band& band, const juce::ColourGradient& gradient)
{
    if (band.isEmpty() || height <= 0)
        return;
    // The framework's own colour table and its sampling of a vertical gradient at each
    // device row, so the colours match what it would draw.
    const auto p1 = toDevice(gradient.point1), p2 = toDevice(gradient.point2);
    // Three entries per device pixel of length, at most 256 per step between colours: a two-colour
    // gradient 50 px long gets 150 entries, one 100 px long gets 256.
    const int entries = juce::jlimit(1, juce::jmax(1, (gradient.getNumColours() - 1) << 8), 3 * (int) p1.getDistanceFrom(p2));
    gradientTable.resize((size_t) entries);
    gradient.createLookupTable(gradientTable.data(), entries);
    rowColours.resize((size_t) height);
    const float run = p2.y - p1.y;
    // Table entries per row in fixed point with 12 fraction bits. 150 entries over 50 px give
    // 12288, that is 3 entries a row, so 10 rows below point1 the index is 30. A gradient running
    // upwards gives a negative step; one without height stays at the first entry.
    const int step = std::abs(run) > 1.0e-6f ? juce::roundToInt((double) ((std::int64_t) entries << 12) / (double) run) : 0;
    const int start = juce::roundToInt(p1.y * (float) step);
    for (int row = 0; row < height; ++row)
    {
        const int index = step != 0 ? juce::jlimit(0, entries - 1, (row * step - start) >> 12) : 0;
        rowColours[(size_t) row] = gradientTable[(size_t) index];
    }
    fillBand(band, [this](int row) { return rowColours[(size_t) row]; });
}

// ---------------------------------------------------------------------------------
// Rectangles, slanted bands and circles

void Raster::fillRect(juce::Rectangle<float> area, juce::Colour colour, const Band* clip)
{
    const auto ink = colour.getPixelARGB();
    if (ink.getAlpha() == 0 || area.isEmpty())
        return;
    const float x0 = area.getX() * scale + offset.x, x1 = area.getRight() * scale + offset.x;
    const float y0 = area.getY() * scale + offset.y, y1 = area.getBottom() * scale + offset.y;
    if (! (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1)))
        return;
    const int c0 = std::max(0, (int) std::floor(x0)), c1 = std::min(width, (int) std::ceil(x1));
    const int r0 = std::max(0, (int) std::floor(y0)), r1 = std::min(height, (int) std::ceil(y1));
    if (clip == nullptr)
    {
        // Whole columns in the middle of each row, partly covered ones at its ends.
        const int inner0 = std::max(c0, (int) std::ceil(x0)), inner1 = std::max(inner0, std::min(c1, (int) std::floor(x1)));
        // For x from 2.3 to 6.8, columns 2 and 6 get 0.7 and 0.8, and 3 to 5 go as one span. A
        // rectangle within a single column is handled by the first loop alone.
        for (int row = r0; row < r1; ++row)
        {
            const float v = overlapUnit(y0, y1, (float) row);
            for (int column = c0; column < inner0; ++column)
                blend(column, row, ink, v * overlapUnit(x0, x1, (float) column));
            if (inner1 > inner0)
            {
                auto spanInk = ink;
                if (v < 0.998f)
                    spanInk.multiplyAlpha((int) (v * 255.0f + 0.5f));
                blendSpan(line(row) + inner0, inner1 - inner0, spanInk);
            }
            for (int column = inner1; column < c1; ++column)
                blend(column, row, ink, v * overlapUnit(x0, x1, (float) column));
        }
        return;
    }
    for (int column = c0; column < c1; ++column)
    {
        const float u = overlapUnit(x0, x1, (float) column);
        const auto inside = clip->rows(column);
        for (int row = std::max(r0, inside.first); row < std::min(r1, inside.last); ++row)
        {
            // The clip's coverage is multiplied in as though independent of the rectangle's, which
            // is exact wherever one of them is 0 or 1.
            const float c = u * overlapUnit(y0, y1, (float) row) * clip->coverage(column, row, inside);
            if (c > 0.0f)
                blend(column, row, ink, c);
        }
    }
}

void Raster::fillSlantedBand(float top, float bottom, float topLeft, float bottomLeft, float bandWidth,
                             juce::Colour colour, const Band* clip)
{
    const auto ink = colour.getPixelARGB();
    const float yT = top * scale + offset.y, yB = bottom * scale + offset.y;
    if (ink.getAlpha() == 0 || ! (yB > yT) || ! (bandWidth > 0.0f) || ! std::isfinite(yT) || ! std::isfinite(yB))
        return;
    const float xT = topLeft * scale + offset.x, xB = bottomLeft * scale + offset.x, w = bandWidth * scale;
    if (! std::isfinite(xT) || ! std::isfinite(xB))
        return;
    // Sideways movement of the left edge per pixel down; the check above has made sure that the
    // divisor is positive.
    const float slope = (xB - xT) / (yB - yT);
    const int r0 = std::max(0, (int) std::floor(yT)), r1 = std::min(height, (int) std::ceil(yB));
    const int c0 = std::max(0, (int) std::floor(std::min(xT, xB))), c1 = std::min(width, (int) std::ceil(std::max(xT, xB) + w));
    for (int column = c0; column < c1; ++column)
    {
        const float cl = (float) column;
        Band::Rows inside;
        if (clip != nullptr)
            inside = clip->rows(column);
        const int first = clip != nullptr ? std::max(r0, inside.first) : r0;
        const int last = clip != nullptr ? std::min(r1, inside.last) : r1;
        for (int row = first; row < last; ++row)
        {
            // A row cut by the band's top or bottom counts with less than its full height, which
            // softens those edges.
            const float ya = std::max((float) row, yT), yb = std::min((float) row + 1.0f, yB);
            // An upright band at x = 2.25 and 0.5 wide gives column 2 the value 0.75 - 0.25 = 0.5.
            const float la = xT + slope * (ya - yT), lb = xT + slope * (yb - yT);
            // Down the row: the part of the column left of the right edge, less the part
            // left of the left edge.
            float c = rampIntegral(la + w - cl, lb + w - cl, yb - ya) - rampIntegral(la - cl, lb - cl, yb - ya);
            if (clip != nullptr && c > 0.0f)
                c *= clip->coverage(column, row, inside);
            if (c > 0.0f)
                blend(column, row, ink, std::min(c, 1.0f));
        }
    }
}

void Raster::fadeEdges(juce::Colour colour, std::span<const float> left, std::span<const float> top,
                       std::span<const float> right, std::span<const float> bottom)
{
    const auto ink = colour.getPixelARGB();
    const int w = std::min({ width, (int) left.size(), (int) right.size() });
    const int h = std::min({ height, (int) top.size(), (int) bottom.size() });
    if (w <= 0 || h <= 0)
        return;
    fadeColours.resize((size_t) w);
    spanColours.resize((size_t) w);
    // keep is the share of the picture left after the fades, the product of what each leaves. Left
    // 0.5 and top 0.5 give 0.25, so the colour is laid on at 0.75 of its alpha.
    const auto colourFor = [&ink](float keep)
    {
        auto c = ink;
        c.multiplyAlpha((int) ((1.0f - keep) * 255.0f + 0.5f));
        return c;
    };
    for (int x = 0; x < w; ++x)
        fadeColours[(size_t) x] = colourFor((1.0f - left[(size_t) x]) * (1.0f - right[(size_t) x]));
    // The side fades' columns; rows that the top and bottom fades leave alone need only
    // those.
    int leftEnd = 0;
    // Each side fade is taken as unbroken from its edge inwards: the search stops at the first
    // column of strength 0.
    while (leftEnd < w && left[(size_t) leftEnd] > 0.0f)
        ++leftEnd;
    int rightStart = w;
    // Stopping at leftEnd keeps the two parts apart, so no column is blended twice where the fades
    // meet.
    while (rightStart > leftEnd && right[(size_t) rightStart - 1] > 0.0f)
        --rightStart;
    for (int y = 0; y < h; ++y)
    {
        const float rowKeep = (1.0f - top[(size_t) y]) * (1.0f - bottom[(size_t) y]);
        auto* p = line(y);
        if (rowKeep >= 1.0f)
        {
            blendSpan(p, leftEnd, fadeColours.data());
            blendSpan(p + rightStart, w - rightStart, fadeColours.data() + rightStart);
            continue;
        }
        for (int x = 0; x < w; ++x)
            spanColours[(size_t) x] = colourFor(rowKeep * (1.0f - left[(size_t) x]) * (1.0f - right[(size_t) x]));
        blendSpan(p, w, spanColours.data());
    }
}

void Raster::fillDisc(juce::Point<float> centre, float radius, juce::Colour colour)
{
    const auto ink = colour.getPixelARGB();
    const auto c = toDevice(centre);
    const float r = radius * scale;
    if (ink.getAlpha() == 0 || ! (r > 0.0f) || ! std::isfinite(c.x) || ! std::isfinite(c.y) || ! std::isfinite(r))
        return;
    // A dot smaller than a pixel covers no more than its area.
    const float most = std::min(1.0f, juce::MathConstants<float>::pi * r * r);
    // The rows take in pixels whose centres lie up to half a pixel outside the rim. For a radius
    // of 0.3, coverage is limited to about 0.28, the dot's area.
    const int r0 = std::max(0, (int) std::floor(c.y - r - 0.5f)), r1 = std::min(height, (int) std::ceil(c.y + r + 0.5f));
    const float solid = r - 0.5f; // pixel centres this close are covered whole
    for (int row = r0; row < r1; ++row)
    {
        const float dy = (float) row + 0.5f - c.y;
        const float outer2 = (r + 0.5f) * (r + 0.5f) - dy * dy;
        if (outer2 <= 0.0f)
            continue;
        const float reachX = std::sqrt(outer2);
        const int a = std::max(0, (int) std::floor(c.x - reachX - 0.5f)), b = std::min(width, (int) std::ceil(c.x + reachX + 0.5f));
        // The run of whole pixels in the middle of the row.
        int fullA = b, fullB = b;
        // A disc of radius 3 centred at x = 10 has solid = 2.5. On a row through its centre,
        // pixels 7 to 12 are whole, with centres from 7.5 to 12.5, and go as one span.
        if (most >= 1.0f && solid > 0.0f && solid * solid > dy * dy)
        {
            const float inner = std::sqrt(solid * solid - dy * dy);
            fullA = std::max(a, (int) std::ceil(c.x - inner - 0.5f));
            fullB = std::min(b, (int) std::floor(c.x + inner - 0.5f) + 1);
        }
        if (fullB > fullA)
            blendSpan(line(row) + fullA, fullB - fullA, ink);
        for (int column = a; column < b; ++column)
        {
            if (column >= fullA && column < fullB)
            {
                column = fullB - 1;
                continue;
            }
            const float dx = (float) column + 0.5f - c.x;
            // Coverage falls from 1 to 0 over one pixel of distance around the rim, and is 0.5 at
            // the rim itself.
            const float cov = std::min(most, std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f));
            if (cov > 0.0f)
                blend(column, row, ink, cov);
        }
    }
}

void Raster::strokeCircle(juce::Point<float> centre, float radius, float lineWidth, juce::Colour colour)
{
    const auto ink = colour.getPixelARGB();
    const auto c = toDevice(centre);
    const float r = radius * scale, h = 0.5f * lineWidth * scale;
    if (ink.getAlpha() == 0 || ! (h > 0.0f) || ! (r >= 0.0f) || ! std::isfinite(c.x) || ! std::isfinite(c.y) || ! std::isfinite(r))
        return;
    // Half a pixel is added outside, and taken off inside, for the softened edges: radius 10 with
    // a width of 2 gives 11.5 and 8.5.
    const float outer = r + h + 0.5f;
    const int r0 = std::max(0, (int) std::floor(c.y - outer)), r1 = std::min(height, (int) std::ceil(c.y + outer) + 1);
    const int c0 = std::max(0, (int) std::floor(c.x - outer)), c1 = std::min(width, (int) std::ceil(c.x + outer) + 1);
    const float inner = std::max(0.0f, r - h - 0.5f);
    for (int row = r0; row < r1; ++row)
    {
        const float dy = (float) row + 0.5f - c.y;
        for (int column = c0; column < c1; ++column)
        {
            const float dx = (float) column + 0.5f - c.x;
            const float d2 = dx * dx + dy * dy;
            if (d2 >= outer * outer || d2 <= inner * inner)
                continue;
            // The ring is a band bent round the centre: at distance 10.8 from it, with radius 10
            // and h = 1, the offset of 0.8 gives a coverage of 0.7.
            const float cov = bandOverlap(h, std::abs(std::sqrt(d2) - r));
            if (cov > 0.0f)
                blend(column, row, ink, cov);
        }
    }
}
} // namespace velvane
