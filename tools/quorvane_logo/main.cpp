// quorvane-logo: draws the demo plug-in's logo and writes it as a PNG.
//
//   quorvane-logo <output.png>
//
// The logo is the word QUORVANE in white, round-capped strokes of a plain
// geometric alphabet, over a voice-like wave, on a transparent background:
// 1250 by 436 pixels, RGBA at 16 bits per channel. The strokes are rendered
// analytically (coverage from the distance to each stroke's centre line), so
// the output depends only on this program and zlib, byte for byte.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1250;   // pixels
constexpr int kHeight = 436;   // pixels
constexpr double kPi = 3.14159265358979323846;

// Letters: cap height and stroke width in pixels, and the row they sit in.
constexpr double kCapTop = 100.0;
constexpr double kCapBottom = 250.0;
constexpr double kStroke = 24.0;
constexpr double kLetterGap = 26.0;
// The wave under the word: centre row, largest swing, period and stroke.
constexpr double kWaveRow = 330.0;
constexpr double kWaveSwing = 36.0;
constexpr double kWavePeriod = 64.0;
constexpr double kWaveStroke = 8.0;

struct Point {
    double x, y;
};

// One stroke: a straight segment or a circular arc, with round caps.
struct Stroke {
    bool arc;
    Point a, b;           // segment ends
    Point centre;         // arc centre
    double radius;        // arc radius
    double from, to;      // arc angles in radians, from < to; y points down
    double halfWidth;
};

Stroke segment(Point a, Point b, double width) { return {false, a, b, {}, 0.0, 0.0, 0.0, width / 2}; }

Stroke arc(Point centre, double radius, double from, double to, double width) {
    return {true, {}, {}, centre, radius, from, to, width / 2};
}

double distanceToSegment(const Stroke& s, Point p) {
    const double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((p.x - s.a.x) * dx + (p.y - s.a.y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (s.a.x + t * dx), p.y - (s.a.y + t * dy));
}

double distanceToArc(const Stroke& s, Point p) {
    const double dx = p.x - s.centre.x, dy = p.y - s.centre.y;
    double angle = std::atan2(dy, dx);
    // Bring the angle into [from, from + 2 pi).
    while (angle < s.from) angle += 2 * kPi;
    while (angle >= s.from + 2 * kPi) angle -= 2 * kPi;
    if (angle <= s.to) return std::fabs(std::hypot(dx, dy) - s.radius);
    const Point ends[2] = {{s.centre.x + s.radius * std::cos(s.from), s.centre.y + s.radius * std::sin(s.from)},
                           {s.centre.x + s.radius * std::cos(s.to), s.centre.y + s.radius * std::sin(s.to)}};
    return std::min(std::hypot(p.x - ends[0].x, p.y - ends[0].y),
                    std::hypot(p.x - ends[1].x, p.y - ends[1].y));
}

// Appends the strokes of one capital in the box [x0, x0 + width] and returns
// the box's right edge. Centre lines sit half a stroke inside the box so the
// painted letter fills it.
double letter(char c, double x0, double width, std::vector<Stroke>& out) {
    const double h = kStroke / 2;
    const double l = x0 + h, r = x0 + width - h, t = kCapTop + h, b = kCapBottom - h;
    const double cx = (l + r) / 2, cy = (t + b) / 2;
    const double w = kStroke;
    switch (c) {
        case 'O':
        case 'Q': {
            const double radius = (b - t) / 2;
            out.push_back(arc({cx, cy}, radius, -kPi, kPi, w));
            if (c == 'Q')
                out.push_back(segment({cx + 0.35 * radius, cy + 0.35 * radius},
                                      {cx + 0.95 * radius, cy + 0.95 * radius}, w));
            break;
        }
        case 'U': {
            const double radius = (r - l) / 2;
            out.push_back(segment({l, t}, {l, b - radius}, w));
            out.push_back(segment({r, t}, {r, b - radius}, w));
            out.push_back(arc({cx, b - radius}, radius, 0.0, kPi, w));
            break;
        }
        case 'R': {
            const double waist = t + 0.55 * (b - t);
            const double radius = (waist - t) / 2;
            out.push_back(segment({l, t}, {l, b}, w));
            out.push_back(segment({l, t}, {r - radius, t}, w));
            out.push_back(arc({r - radius, t + radius}, radius, -kPi / 2, kPi / 2, w));
            out.push_back(segment({r - radius, waist}, {l, waist}, w));
            out.push_back(segment({l + 0.45 * (r - l), waist}, {r, b}, w));
            break;
        }
        case 'V':
            out.push_back(segment({l, t}, {cx, b}, w));
            out.push_back(segment({r, t}, {cx, b}, w));
            break;
        case 'A': {
            out.push_back(segment({l, b}, {cx, t}, w));
            out.push_back(segment({r, b}, {cx, t}, w));
            const double bar = t + 0.65 * (b - t);
            const double inset = (cx - l) * (b - bar) / (b - t);
            out.push_back(segment({l + inset, bar}, {r - inset, bar}, w));
            break;
        }
        case 'N':
            out.push_back(segment({l, b}, {l, t}, w));
            out.push_back(segment({l, t}, {r, b}, w));
            out.push_back(segment({r, b}, {r, t}, w));
            break;
        case 'E':
            out.push_back(segment({l, t}, {l, b}, w));
            out.push_back(segment({l, t}, {r, t}, w));
            out.push_back(segment({l, cy}, {r - 0.15 * (r - l), cy}, w));
            out.push_back(segment({l, b}, {r, b}, w));
            break;
        default:
            break;
    }
    return x0 + width;
}

std::vector<Stroke> logoStrokes() {
    struct Glyph {
        char c;
        double width;  // pixels
    };
    const Glyph word[] = {{'Q', 150}, {'U', 118}, {'O', 150}, {'R', 118},
                          {'V', 128}, {'A', 128}, {'N', 118}, {'E', 104}};
    double total = kLetterGap * (std::size(word) - 1);
    for (const Glyph& g : word) total += g.width;

    std::vector<Stroke> strokes;
    const double left = std::floor((kWidth - total) / 2);
    double x = left;
    for (const Glyph& g : word) x = letter(g.c, x, g.width, strokes) + kLetterGap;
    const double right = x - kLetterGap;

    // The wave: a sine under a half-sine envelope across the word's width,
    // drawn as short segments.
    const int pieces = static_cast<int>((right - left) / 4);
    auto wave = [&](int i) {
        const double u = static_cast<double>(i) / pieces;
        const double px = left + u * (right - left);
        return Point{px, kWaveRow + kWaveSwing * std::sin(kPi * u) * std::sin(2 * kPi * (px - left) / kWavePeriod)};
    };
    for (int i = 0; i < pieces; ++i) strokes.push_back(segment(wave(i), wave(i + 1), kWaveStroke));
    return strokes;
}

// Coverage 0..1 per pixel: the union of all strokes, each pixel sampled at
// its centre with a one-pixel soft edge.
std::vector<double> render(const std::vector<Stroke>& strokes) {
    std::vector<double> coverage(static_cast<size_t>(kWidth) * kHeight, 0.0);
    for (const Stroke& s : strokes) {
        double x0, x1, y0, y1;
        if (s.arc) {
            x0 = s.centre.x - s.radius; x1 = s.centre.x + s.radius;
            y0 = s.centre.y - s.radius; y1 = s.centre.y + s.radius;
        } else {
            x0 = std::min(s.a.x, s.b.x); x1 = std::max(s.a.x, s.b.x);
            y0 = std::min(s.a.y, s.b.y); y1 = std::max(s.a.y, s.b.y);
        }
        const double pad = s.halfWidth + 1.0;
        const int px0 = std::max(0, static_cast<int>(std::floor(x0 - pad)));
        const int px1 = std::min(kWidth - 1, static_cast<int>(std::ceil(x1 + pad)));
        const int py0 = std::max(0, static_cast<int>(std::floor(y0 - pad)));
        const int py1 = std::min(kHeight - 1, static_cast<int>(std::ceil(y1 + pad)));
        for (int py = py0; py <= py1; ++py)
            for (int px = px0; px <= px1; ++px) {
                const Point p{px + 0.5, py + 0.5};
                const double d = s.arc ? distanceToArc(s, p) : distanceToSegment(s, p);
                const double c = std::clamp(s.halfWidth + 0.5 - d, 0.0, 1.0);
                double& dst = coverage[static_cast<size_t>(py) * kWidth + static_cast<size_t>(px)];
                dst = std::max(dst, c);
            }
    }
    return coverage;
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(std::vector<unsigned char>& png, const char type[4], const std::vector<unsigned char>& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(png.size() - start));
    put32(png, static_cast<uint32_t>(crc));
}

// White everywhere, the coverage in the alpha channel; each row uses the
// Sub filter (every byte minus the one a pixel earlier).
bool encodePng(const std::vector<double>& coverage, std::vector<unsigned char>& png) {
    constexpr int kBytesPerPixel = 8;  // RGBA, 16 bits each, big-endian
    const size_t rowBytes = static_cast<size_t>(kWidth) * kBytesPerPixel;
    std::vector<unsigned char> raw;
    raw.reserve((rowBytes + 1) * kHeight);
    std::vector<unsigned char> row(rowBytes);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double c = coverage[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)];
            const auto alpha = static_cast<uint16_t>(std::lround(c * 65535.0));
            unsigned char* px = row.data() + static_cast<size_t>(x) * kBytesPerPixel;
            for (int k = 0; k < 6; ++k) px[k] = 0xFF;
            px[6] = static_cast<unsigned char>(alpha >> 8);
            px[7] = static_cast<unsigned char>(alpha & 0xFF);
        }
        raw.push_back(1);  // filter type Sub
        for (size_t i = 0; i < rowBytes; ++i)
            raw.push_back(static_cast<unsigned char>(row[i] - (i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0)));
    }

    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);

    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.assign(signature, signature + 8);
    std::vector<unsigned char> header;
    put32(header, kWidth);
    put32(header, kHeight);
    header.push_back(16);  // bits per channel
    header.push_back(6);   // colour type: RGB with alpha
    header.push_back(0);   // deflate
    header.push_back(0);   // adaptive filtering
    header.push_back(0);   // no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane-logo <output.png>\n");
        return 2;
    }
    std::vector<unsigned char> png;
    if (!encodePng(render(logoStrokes()), png)) {
        std::fprintf(stderr, "quorvane-logo: compression failed\n");
        return 1;
    }
    // Written under a temporary name and renamed, so an interrupted run
    // never leaves a truncated logo that the build would embed.
    const std::string temporary = std::string(argv[1]) + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "quorvane-logo: cannot write %s\n", temporary.c_str());
        return 1;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "quorvane-logo: cannot write %s\n", argv[1]);
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
