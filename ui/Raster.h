#pragma once
// A small anti-aliasing rasteriser for the shapes that the amplifier screen draws on
// every frame: strokes of polylines (several widths of one line in one pass), the band
// between two lines that run left to right, discs, rings and rectangles, optionally
// limited to such a band. It writes straight into a software image's premultiplied
// pixels, which the framework's renderer cannot do cheaply for long, jagged lines: its
// stroker builds an outline of every joint and its scan converter sorts every crossing
// of every row. Here each pixel's coverage is the exact area of the pixel inside a band
// or rectangle, and, for strokes, the overlap of the pixel with the stroke across the
// pixel's distance to the line (exact for straight edges along either axis); colours
// are blended in floating point, premultiplied, in the order they are drawn.

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The pixel loops use SSE2 where the target has it (every 64-bit x86 does), with plain
// loops for the rest of a row and for other targets.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
 #include <emmintrin.h>
 #define VELVANE_RASTER_SSE2 1
#endif

namespace velvane
{
class Raster
{
public:
    // A colour premultiplied by its alpha, channels 0..255.
    struct Ink
    {
        float a = 0, r = 0, g = 0, b = 0;
        static Ink of(juce::Colour colour) noexcept;
    };

    // One stroke of a line: its full width in the painting's own units and its colour.
    struct StrokeLayer
    {
        float width;
        juce::Colour colour;
    };

    // How a stroke ends at the first and last point of an open line.
    enum class Ends { round, butt };

    // A run of points, stroked as one open line with round joints.
    struct Line
    {
        const juce::Point<float>* points;
        size_t count;
    };

    // The area between a top and a bottom line that share their x positions (in order of
    // x, rising or falling), closed by the vertical edges at the first and last x. Built
    // in device pixels by `Raster::setBand`; reusable for fills and clips while the
    // Raster lives.
    class Band
    {
    public:
        // The part of pixel (column, row) that lies inside the band, 0..1.
        float coverage(int column, int row) const noexcept;
        // Rows of a column that the band touches: [first, last) (empty when last <= first),
        // and those that it covers whole: [fullFirst, fullLast).
        struct Rows
        {
            int first = 0, last = 0, fullFirst = 0, fullLast = 0;
            int topFirst = 0, bottomLast = 0; // rows that the top or bottom line crosses start
                                              // at topFirst and end before bottomLast
            float span = 0;                   // horizontal part of the column inside the band
            size_t piece = 0;                 // the first piece of the lines in the column
        };
        Rows rows(int column) const noexcept;
        bool isEmpty() const noexcept { return x.size() < 2; }
        int firstColumn() const noexcept;
        int lastColumn() const noexcept; // exclusive

    private:
        friend class Raster;
        float integrate(int column, int row, bool top, size_t piece) const noexcept;
        float coverage(int column, int row, const Rows& r) const noexcept;
        size_t firstPiece(float x0) const noexcept;
        std::vector<float> x, top, bottom; // device pixels, x rising
    };

    // Draws into `image` (ARGB, software pixels) from now on; the image must outlive the
    // drawing. A point (x, y) of the painting lands on the pixel position
    // (x * scale + offset.x, y * scale + offset.y). The working storage is kept from one
    // target to the next, so a screen that draws every frame allocates nothing once warm.
    void setTarget(juce::Image& image, float scale, juce::Point<float> offset);

    float getScale() const noexcept { return scale; }
    juce::Point<float> getOffset() const noexcept { return offset; }
    // The image being drawn into (set by setTarget).
    juce::Image& getImage() const noexcept { return *image; }

    // Strokes every line with each layer in turn, as one stroke of all the lines per layer
    // (where lines overlap, a layer covers a pixel once).
    void stroke(std::span<const Line> lines, std::span<const StrokeLayer> layers, Ends ends);
    // Strokes separate straight segments, each from points[2i] to points[2i + 1], with butt
    // ends, as one stroke.
    void strokeSegments(std::span<const juce::Point<float>> points, float width, juce::Colour colour);

    // Builds the band between `top` and `bottom` (equal counts, same x for each index,
    // moved by `shift`), kept in `band`.
    void setBand(Band& band, std::span<const juce::Point<float>> top, std::span<const juce::Point<float>> bottom,
                 juce::Point<float> shift = {}) const;
    // Fills a band with one colour, or with a linear gradient (of the painting's
    // coordinates) that runs vertically.
    void fill(const Band& band, juce::Colour colour);
    void fill(const Band& band, const juce::ColourGradient& verticalGradient);

    // Fills a rectangle; with a clip, only the part inside the band.
    void fillRect(juce::Rectangle<float> area, juce::Colour colour, const Band* clip = nullptr);
    // Fills the parallelogram whose top edge runs from (topLeft, top) to (topLeft + width,
    // top) and whose bottom edge from (bottomLeft, bottom) to (bottomLeft + width, bottom);
    // with a clip, only the part inside the band.
    void fillSlantedBand(float top, float bottom, float topLeft, float bottomLeft, float width, juce::Colour colour,
                         const Band* clip = nullptr);
    // Lays a rectangle's fade into `colour` over the picture: the colour's opacity at each
    // pixel is keep(x, y) = 1 - (1 - left[x])(1 - right[x])(1 - top[y])(1 - bottom[y])
    // for opacities per device column and row (0..1), as the four linear fades drawn one
    // over another would give.
    void fadeEdges(juce::Colour colour, std::span<const float> columnFades, std::span<const float> rowFades,
                   std::span<const float> columnFades2, std::span<const float> rowFades2);

    // Fills a circle; strokes a circle's outline of the given line width.
    void fillDisc(juce::Point<float> centre, float radius, juce::Colour colour);
    void strokeCircle(juce::Point<float> centre, float radius, float lineWidth, juce::Colour colour);

private:
    struct Segment
    {
        float x0, y0, dx, dy, invLength2, length;
        float minX, maxX, minY, maxY;
        bool buttStart, buttEnd;
    };
    // Consecutive segments whose x never turns back, kept in order of rising x, so that the
    // search for a pixel's nearest segment can stop at the first one further away
    // sideways than the nearest found.
    struct Run
    {
        size_t begin, end;
        size_t home; // the segment at (or nearest before) the column being drawn
        float minX, maxX;
    };

    juce::Point<float> toDevice(juce::Point<float> p) const noexcept { return { p.x * scale + offset.x, p.y * scale + offset.y }; }
    void addSegment(juce::Point<float> a, juce::Point<float> b, bool buttStart, bool buttEnd);
    // Closes the run of segments added since the last call.
    void endRun();
    // Squared distance of a pixel centre from a segment's stroke middle; past a butt end,
    // measured so that the end falls `half` (the stroke's half width) from the middle.
    static float distance2To(const Segment& s, float cx, float cy, float half) noexcept;
    void rasteriseSegments(std::span<const StrokeLayer> layers);
    // Lowers distance2[rowA..rowB] to the squared distances of column cx's pixel centres
    // from a segment with round ends, where nearer.
    void nearestRound(const Segment& s, float cx, int rowA, int rowB) noexcept;
    // Lays a premultiplied colour over a pixel at a coverage 0..1.
    void blend(int x, int y, juce::PixelARGB colour, float coverage) noexcept
    {
        auto* p = reinterpret_cast<juce::PixelARGB*>(pixels->getPixelPointer(x, y));
        if (coverage >= 0.998f)
            p->blend(colour);
        else
            p->blend(colour, (juce::uint32) (coverage * 255.0f + 0.5f));
    }
    template <typename ColourForRow>
    void fillBand(const Band& band, ColourForRow&& colourForRow);
    // Lays one premultiplied colour over `count` pixels of a row.
    static void blendSpan(juce::PixelARGB* pixels, int count, juce::PixelARGB colour) noexcept;
    // Lays premultiplied colours over pixels one by one.
    static void blendSpan(juce::PixelARGB* pixels, int count, const juce::PixelARGB* colours) noexcept;
    juce::PixelARGB* line(int row) const noexcept { return reinterpret_cast<juce::PixelARGB*>(pixels->getLinePointer(row)); }

    juce::Image* image = nullptr;
    std::optional<juce::Image::BitmapData> pixels;
    float scale = 1.0f;
    juce::Point<float> offset;
    int width = 0, height = 0;

    // Working storage, kept between calls of one Raster.
    std::vector<Segment> segments;
    std::vector<Run> runs;
    size_t runStart = 0;
    std::vector<int> active;
    std::vector<int> wholeFirst, wholeLast; // per column, the rows a band covers whole
    std::vector<juce::PixelARGB> fadeColours;
    std::vector<float> distance2; // per row of the current column
    std::vector<juce::PixelARGB> gradientTable;
    std::vector<juce::PixelARGB> rowColours;
    std::vector<juce::PixelARGB> spanColours; // colours along one row
    std::vector<juce::PixelARGB> strokeColours; // a stroke's colour by distance from its line
};
} // namespace velvane
