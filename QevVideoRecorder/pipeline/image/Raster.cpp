/*
 * Draws into ImageViews on the CPU: solid, gradient and blurred rectangle fills with fractional
 * edges, pictures placed and composited, rounded-corner drawing through masks, mirroring and
 * quarter turns through libyuv, green extraction and clears. Rectangles are in top-down pixel
 * coordinates. Fills turn the fractional part of an edge into coverage, computed once per column
 * and once per row and then multiplied. Most functions return silently on empty views, mismatched
 * pixel sizes or empty areas. Heavier row loops are split across the pool by parallelFor in row
 * ranges. Intermediate pictures live in per-thread scratch buffers chosen by slot.
 */
#include "Raster.h"
#include "GaussianBlur.h"
#include "RasterMath.h"
#include "Resample.h"

#include <QPainter>
#include <QPainterPath>

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace qev::raster {

QRectF fillPlacement(QSizeF image, const QRectF& r, double shift) {
    if (image.width() <= 0 || image.height() <= 0) return QRectF();
    // Scales to cover the rectangle. Example: a 100x50 picture into r = (0, 0, 200, 200) gives s =
    // 4, 400x200 at x = -100. With shift 1, x becomes -200, so the picture's right edge meets r's
    // right edge.
    double s = std::max(r.width() / image.width(), r.height() / image.height());
    double w = image.width() * s, h = image.height() * s;
    double x = r.center().x() - w / 2, y = r.center().y() - h / 2;
    if (shift != 0) {
        // Positive shift moves the visible window right and down: the picture moves left and up.
        x -= 0.5 * shift * (w - r.width());
        y -= 0.5 * shift * (h - r.height());
    }
    return QRectF(x, y, w, h);
}

QRectF fitPlacement(QSizeF image, const QRectF& r) {
    if (image.width() <= 0 || image.height() <= 0) return QRectF();
    // Scales to fit inside the rectangle. Example: the same 100x50 picture gives s = 2, 200x100
    // centred at y = 50.
    double s = std::min(r.width() / image.width(), r.height() / image.height());
    double w = image.width() * s, h = image.height() * s;
    return QRectF(r.center().x() - w / 2, r.center().y() - h / 2, w, h);
}

namespace {

// Fraction of each pixel in [lo, hi) that the span [a0, a1) covers.
std::vector<float> spanCoverage(double a0, double a1, int lo, int hi) {
    std::vector<float> cov(size_t(std::max(hi - lo, 0)));
    for (int i = lo; i < hi; ++i)
        cov[size_t(i - lo)] = float(std::clamp(std::min(i + 1.0, a1) - std::max(double(i), a0), 0.0, 1.0));
    return cov;
}

// The whole pixels a rectangle touches, inside the view.
QRect touchedPixels(const QRectF& r, const QRect& bounds) {
    if (!(r.width() > 0 && r.height() > 0)) return QRect();
    int x0 = int(std::floor(r.left())), y0 = int(std::floor(r.top()));
    // QRect corners are inclusive, hence the -1 on the far corner.
    int x1 = int(std::ceil(r.right())), y1 = int(std::ceil(r.bottom()));
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(bounds);
}

QRect roundedPixels(const QRectF& r) {
    // Rounding the edges selects the pixels whose centres lie inside. Example: a left edge of 0.4
    // includes pixel 0 (centre 0.5), while 0.6 starts at pixel 1.
    int x0 = int(std::lround(r.left())), y0 = int(std::lround(r.top()));
    int x1 = int(std::lround(r.right())), y1 = int(std::lround(r.bottom()));
    if (x1 <= x0 || y1 <= y0) return QRect();
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

// Writes premultiplied pixel `s` (scaled by coverage k of 255) into d.
inline void put(uint8_t* d, uint32_t s, uint32_t k, Composite mode) {
    uint32_t b = s & 0xff, g = (s >> 8) & 0xff, r = (s >> 16) & 0xff, a = s >> 24;
    // Coverage scales all four premultiplied channels alike.
    if (k != 255) b = div255(b * k), g = div255(g * k), r = div255(r * k), a = div255(a * k);
    if (mode == Composite::Copy) {
        d[0] = uint8_t(b), d[1] = uint8_t(g), d[2] = uint8_t(r), d[3] = uint8_t(a);
    } else {
        // Source-over on premultiplied values: d = s + d x (1 - a). The sums stay within 255
        // because no channel exceeds its alpha.
        uint32_t ia = 255 - a;
        d[0] = uint8_t(b + div255(d[0] * ia));
        d[1] = uint8_t(g + div255(d[1] * ia));
        d[2] = uint8_t(r + div255(d[2] * ia));
        d[3] = uint8_t(a + div255(d[3] * ia));
    }
}

}  // namespace

void fillRect(ImageView dst, const QRectF& r, const Color& c, Composite mode) {
    if (dst.empty() || dst.isMask()) return;
    QRect px = touchedPixels(r, dst.bounds());
    if (px.isEmpty()) return;
    auto cx = spanCoverage(r.left(), r.right(), px.left(), px.right() + 1);
    auto cy = spanCoverage(r.top(), r.bottom(), px.top(), px.bottom() + 1);
    uint32_t s = packPremultiplied(c);
    for (int y = px.top(); y <= px.bottom(); ++y) {
        float fy = cy[size_t(y - px.top())];
        uint8_t* d = dst.pixel(px.left(), y);
        for (int x = 0; x < px.width(); ++x, d += 4) {
            uint32_t k = uint32_t(roundHalfUp(fy * cx[size_t(x)] * 255.0f));
            // At full coverage, with Copy or an opaque colour, the word is stored as it is.
            if (k == 255 && (mode == Composite::Copy || (s >> 24) == 255)) {
                std::memcpy(d, &s, 4);
            } else if (k != 0 || mode == Composite::Copy) {
                put(d, s, k, mode);
            }
        }
    }
}

void fillLinearGradient(ImageView dst, const QRectF& r, QPointF p0, const Color& c0, QPointF p1, const Color& c1,
                        Composite mode) {
    if (dst.empty() || dst.isMask()) return;
    QRect px = touchedPixels(r, dst.bounds());
    if (px.isEmpty()) return;
    // 4096 precomputed colours are enough for t rounded to 1/4095.
    constexpr int kSteps = 4096;
    std::vector<uint32_t> table(kSteps);
    for (int i = 0; i < kSteps; ++i) {
        float t = float(i) / float(kSteps - 1);
        table[size_t(i)] = packPremultiplied(Color{c0.r + (c1.r - c0.r) * t, c0.g + (c1.g - c0.g) * t,
                                                   c0.b + (c1.b - c0.b) * t, c0.a + (c1.a - c0.a) * t});
    }
    double dx = p1.x() - p0.x(), dy = p1.y() - p0.y();
    double len2 = dx * dx + dy * dy;
    auto cx = spanCoverage(r.left(), r.right(), px.left(), px.right() + 1);
    auto cy = spanCoverage(r.top(), r.bottom(), px.top(), px.bottom() + 1);
    // t grows linearly along a row: start value and step per pixel.
    double step = len2 > 0 ? dx / len2 : 0;
    for (int y = px.top(); y <= px.bottom(); ++y) {
        float fy = cy[size_t(y - px.top())];
        uint8_t* d = dst.pixel(px.left(), y);
        // When p0 equals p1 the whole rectangle takes c1.
        double t = len2 > 0 ? ((px.left() + 0.5 - p0.x()) * dx + (y + 0.5 - p0.y()) * dy) / len2 : 1.0;
        for (int x = 0; x < px.width(); ++x, d += 4, t += step) {
            uint32_t s = table[size_t(roundHalfUp(std::clamp(t, 0.0, 1.0) * (kSteps - 1)))];
            float k = fy * cx[size_t(x)];
            if (k >= 1.0f && (mode == Composite::Copy || (s >> 24) == 255)) {
                std::memcpy(d, &s, 4);
            } else {
                put(d, s, uint32_t(roundHalfUp(k * 255.0f)), mode);
            }
        }
    }
}

void fillBlurredRect(ImageView dst, const QRectF& r, const Color& c, double sigma, WorkerPool* pool) {
    if (dst.empty() || dst.isMask() || !(r.width() > 0 && r.height() > 0)) return;
    // A sigma of at most 0.05, or NaN, gives a plain fill.
    if (!(sigma > 0.05)) {
        fillRect(dst, r, c, Composite::SourceOver);
        return;
    }
    // Beyond 3.5 sigma from the rectangle the blurred coverage is taken as zero.
    double reach = 3.5 * sigma;
    QRect px = touchedPixels(r.adjusted(-reach, -reach, reach, reach), dst.bounds());
    if (px.isEmpty()) return;
    double k = 1.0 / (sigma * std::sqrt(2.0));
    auto profile = [&](double a0, double a1, int lo, int hi) {
        std::vector<float> v(size_t(hi - lo));
        for (int i = lo; i < hi; ++i)
            v[size_t(i - lo)] = float(0.5 * (std::erf((i + 0.5 - a0) * k) - std::erf((i + 0.5 - a1) * k)));
        return v;
    };
    auto gx = profile(r.left(), r.right(), px.left(), px.right() + 1);
    auto gy = profile(r.top(), r.bottom(), px.top(), px.bottom() + 1);
    uint32_t s = packPremultiplied(c);
    parallelFor(
        pool, px.height(),
        [&](int b, int e) {
            for (int y = px.top() + b; y < px.top() + e; ++y) {
                uint8_t* d = dst.pixel(px.left(), y);
                for (int x = 0; x < px.width(); ++x, d += 4) {
                    uint32_t cov = uint32_t(
                        roundHalfUp(std::clamp(gx[size_t(x)] * gy[size_t(y - px.top())], 0.0f, 1.0f) * 255.0f));
                    // Zero coverage leaves the pixel untouched.
                    if (cov) put(d, s, cov, Composite::SourceOver);
                }
            }
        },
        32);
}

ImageView scratch(int slot, int width, int height, bool mask) {
    // Eight slots per kind and per thread. A buffer only grows: asking for 1000x500 and then
    // 500x1000 leaves 1000x1000. The view is cut to the requested size but keeps the buffer's
    // stride. Contents are whatever the slot last held, so callers clear when needed. A view stays
    // valid until the same slot is asked for a larger size on the same thread.
    thread_local std::array<PixelBufferRef, 8> pictures;
    thread_local std::array<PixelBufferRef, 8> masks;
    auto& held = (mask ? masks : pictures)[size_t(std::clamp(slot, 0, 7))];
    if (!held || held->width() < width || held->height() < height) {
        int w = std::max(width, held ? held->width() : 0), h = std::max(height, held ? held->height() : 0);
        held = PixelBuffer::create(mask ? PixelFormat::Gray8 : PixelFormat::BGRA, std::max(w, 1), std::max(h, 1));
        if (!held) return ImageView();
    }
    ImageView v = ImageView::of(*held);
    v.width = width;
    v.height = height;
    return v;
}

void drawAt(ImageView dst, ConstImageView src, QPoint at, Composite mode, float opacity, WorkerPool* pool) {
    if (dst.empty() || src.empty() || dst.bytesPerPixel != src.bytesPerPixel) return;
    QRect area = QRect(at, QSize(src.width, src.height)).intersected(dst.bounds());
    if (area.isEmpty()) return;
    // Opacity becomes 0 to 255.
    uint32_t o = uint32_t(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 255.0f));
    int bpp = dst.bytesPerPixel;
    parallelFor(
        pool, area.height(),
        [&](int b, int e) {
            for (int y = area.top() + b; y < area.top() + e; ++y) {
                const uint8_t* s = src.pixel(area.left() - at.x(), y - at.y());
                uint8_t* d = dst.pixel(area.left(), y);
                int n = area.width();
                // Full-opacity Copy copies whole rows, for masks as well.
                if (mode == Composite::Copy && o == 255) {
                    std::memcpy(d, s, size_t(n) * size_t(bpp));
                } else if (bpp == 1) {
                    // Masks are always written as scaled copies, whatever the mode.
                    for (int x = 0; x < n; ++x) d[x] = uint8_t(div255(s[x] * o));
                } else if (mode == Composite::Copy) {
                    for (int i = 0; i < n * 4; ++i) d[i] = uint8_t(div255(s[i] * o));
                } else {
                    // BGRA SourceOver goes through sourceOverRow with opacity o.
                    sourceOverRow(d, s, n, o);
                }
            }
        },
        32);
}

void drawImage(ImageView dst, ConstImageView src, const QRectF& placement, const QRectF& clip, Composite mode,
               float opacity, WorkerPool* pool) {
    if (dst.empty() || src.empty() || dst.bytesPerPixel != src.bytesPerPixel) return;
    // The pixels whose centres lie inside both the placement and the clip.
    QRect c = roundedPixels(placement).intersected(roundedPixels(clip)).intersected(dst.bounds());
    if (c.isEmpty()) return;
    // Copy at full opacity resamples straight into dst.
    if (mode == Composite::Copy && opacity >= 1.0f) {
        resampleInto(dst, c, src, placement, pool);
        return;
    }
    // Otherwise the picture is resampled into scratch slot 6, placed relative to c's corner, and
    // then composited by drawAt.
    ImageView tmp = scratch(6, c.width(), c.height(), src.isMask());
    if (tmp.empty()) return;
    resampleInto(tmp, tmp.bounds(), src, placement.translated(-c.x(), -c.y()), pool);
    drawAt(dst, tmp, c.topLeft(), mode, opacity, pool);
}

void scaleImage(ImageView dst, ConstImageView src, WorkerPool* pool, double blur) {
    if (dst.empty() || src.empty() || dst.bytesPerPixel != src.bytesPerPixel) return;
    // When enlarging along both axes, the blur is passed to the resampler. Otherwise the picture
    // is resampled first and then blurred in place.
    if (blur > 0.01 && dst.width >= src.width && dst.height >= src.height) {
        resampleInto(dst, dst.bounds(), src, QRectF(0, 0, dst.width, dst.height), pool, blur);
        return;
    }
    resampleInto(dst, dst.bounds(), src, QRectF(0, 0, dst.width, dst.height), pool);
    if (blur > 0.01) gaussianBlur(dst, dst, blur, pool);
}

namespace {

// d = (s x k + d x (255 - k)) / 255 rounded, k the mask byte of each pixel, over the leading
// part of a row that whole vectors cover; returns how many pixels it did. Exact in 16-bit lanes.
int blendRows(uint8_t* d, const uint8_t* s, const uint8_t* m, int width, int bpp) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128), full = _mm_set1_epi16(255);
    auto mix = [&](__m128i sv, __m128i dv, __m128i k) {
        // Per 16-bit lane, s x k + d x (255 - k) is at most 65025, which fits. Adding 128 and then
        // computing (v + v >> 8) >> 8 divides by 255 with rounding. Example: 65025 + 128 = 65153,
        // and (65153 + 254) >> 8 = 255.
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(sv, k), _mm_mullo_epi16(dv, _mm_sub_epi16(full, k)));
        v = _mm_add_epi16(v, half);
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
    };
    // One vector holds 4 BGRA pixels or 16 mask pixels.
    const int step = 16 / bpp;  // pixels a vector
    for (; x + step <= width; x += step) {
        __m128i k;
        if (bpp == 4) {
            int32_t four;
            std::memcpy(&four, m + x, 4);
            // Four zero mask bytes leave the destination as it is.
            if (four == 0) continue;
            k = _mm_cvtsi32_si128(four);
            // Each mask byte is spread across its pixel's four bytes.
            k = _mm_unpacklo_epi8(k, k);
            k = _mm_unpacklo_epi16(k, k);  // each mask byte across its pixel's four bytes
        } else {
            k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
            // A vector of sixteen zero mask bytes is skipped.
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(k, zero)) == 0xffff) continue;
        }
        uint8_t* dp = d + size_t(x) * size_t(bpp);
        __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(x) * size_t(bpp)));
        __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
        // Widened to 16-bit lanes in two halves, then packed back to bytes.
        __m128i lo = mix(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero), _mm_unpacklo_epi8(k, zero));
        __m128i hi = mix(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero), _mm_unpackhi_epi8(k, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), _mm_packus_epi16(lo, hi));
    }
#else
    (void)d, (void)s, (void)m, (void)width, (void)bpp;
#endif
    // Without SSE2 this returns 0, and the scalar loop does the whole row.
    return x;
}

}  // namespace

void blendWithMask(ImageView dst, ConstImageView src, ConstImageView mask, QPoint maskAt, WorkerPool* pool) {
    if (dst.empty() || src.empty() || mask.empty() || dst.isMask() != src.isMask()) return;
    // src and dst share coordinates; only the mask is offset by maskAt.
    QRect area = QRect(maskAt, QSize(mask.width, mask.height))
                     .intersected(dst.bounds())
                     .intersected(QRect(0, 0, src.width, src.height));
    if (area.isEmpty()) return;
    int bpp = dst.bytesPerPixel;
    // A BGRA mask is read through its green byte, 4 bytes apart. Only 1-byte masks take the vector
    // path.
    int mstep = mask.bytesPerPixel, moff = mask.bytesPerPixel == 4 ? 1 : 0;  // green of a BGRA mask
    parallelFor(
        pool, area.height(),
        [&](int b, int e) {
            const int width = area.width();
            for (int y = area.top() + b; y < area.top() + e; ++y) {
                uint8_t* d = dst.pixel(area.left(), y);
                const uint8_t* s = src.pixel(area.left(), y);
                const uint8_t* m = mask.pixel(area.left() - maskAt.x(), y - maskAt.y()) + moff;
                int x = mstep == 1 ? blendRows(d, s, m, width, bpp) : 0;
                d += x * bpp, s += x * bpp, m += x;
                for (; x < width; ++x, d += bpp, s += bpp, m += mstep) {
                    // A mask value of 255 copies the pixel and 0 leaves it untouched.
                    uint32_t k = *m, ik = 255 - k;
                    if (k == 255) {
                        std::memcpy(d, s, size_t(bpp));
                    } else if (k) {
                        for (int ch = 0; ch < bpp; ++ch) d[ch] = uint8_t(div255(s[ch] * k + d[ch] * ik));
                    }
                }
            }
        },
        32);
}

void roundedRectMask(ImageView mask, const QRectF& r, double radius) {
    if (mask.empty() || !mask.isMask()) return;
    // Cleared first, so everything outside the shape is 0; a rectangle with no area leaves the
    // mask all zero.
    clear(mask, 0);
    if (!(r.width() > 0 && r.height() > 0)) return;
    QImage img = mask.qimage();
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The radius is limited to half the shorter side.
    double rad = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    if (rad > 0) {
        p.drawRoundedRect(r, rad, rad, Qt::AbsoluteSize);
    } else {
        QPainterPath path;
        path.addRect(r);
        p.drawPath(path);
    }
}

namespace {

// Rounded placement restricted to the pixels of `part`: picture and mask drawn into scratches of
// that size, then blended.
void drawRoundedPart(ImageView dst, ConstImageView src, const QRectF& placement, const QRectF& r, double radius,
                     const QRect& part, WorkerPool* pool) {
    if (part.isEmpty()) return;
    // Pictures and masks use separate slot arrays, so both slot-0 views coexist.
    ImageView picture = scratch(0, part.width(), part.height(), false);
    ImageView mask = scratch(0, part.width(), part.height(), true);
    if (picture.empty() || mask.empty()) return;
    // Cleared so that pixels the placement misses blend in as transparent.
    clear(picture, 0);
    QPointF shift(-part.x(), -part.y());
    QRectF all(0, 0, part.width(), part.height());
    drawImage(picture, src, placement.translated(shift), all, Composite::Copy, 1.0f, pool);
    roundedRectMask(mask, r.translated(shift), radius);
    // Picture, mask and dst.sub(part) all start at part's corner.
    blendWithMask(dst.sub(part), picture, mask, QPoint(0, 0), pool);
}

}  // namespace

void drawRounded(ImageView dst, ConstImageView src, const QRectF& placement, const QRectF& r, double radius,
                 WorkerPool* pool) {
    if (dst.empty() || src.empty() || dst.isMask()) return;
    QRect box = touchedPixels(r, dst.bounds());
    if (box.isEmpty()) return;
    // Inside the straight sections the mask is fully on: there the picture is simply copied, and
    // only the rim (the corner bands and the side columns) goes through the mask.
    double rad = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    // inner holds the whole pixel columns inside r and the rows outside the two radius bands.
    // Example: r = (10.3, 20, 100, 50) with radius 8 gives columns 11 to 109 and rows 28 to 61.
    int x0 = int(std::ceil(r.left())), x1 = int(std::floor(r.right()));
    int y0 = int(std::ceil(r.top() + rad)), y1 = int(std::floor(r.bottom() - rad));
    QRect inner = QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(box);
    QRect covered = roundedPixels(placement);
    // A Copy drawImage leaves pixels the placement misses untouched, while the masked path makes
    // them transparent. So unless the placement covers inner, the whole box goes through the mask.
    if (inner.isEmpty() || !covered.contains(inner)) {
        drawRoundedPart(dst, src, placement, r, radius, box, pool);
        return;
    }
    // The four bands below tile the box around inner without overlapping: top and bottom at full
    // width, then the left and right columns beside inner.
    drawImage(dst, src, placement, QRectF(inner), Composite::Copy, 1.0f, pool);
    drawRoundedPart(dst, src, placement, r, radius, QRect(box.left(), box.top(), box.width(), inner.top() - box.top()),
                    pool);
    drawRoundedPart(dst, src, placement, r, radius,
                    QRect(box.left(), inner.bottom() + 1, box.width(), box.bottom() - inner.bottom()), pool);
    drawRoundedPart(dst, src, placement, r, radius,
                    QRect(box.left(), inner.top(), inner.left() - box.left(), inner.height()), pool);
    drawRoundedPart(dst, src, placement, r, radius,
                    QRect(inner.right() + 1, inner.top(), box.right() - inner.right(), inner.height()), pool);
}

void mirror(ImageView dst, ConstImageView src) {
    if (dst.empty() || src.empty() || dst.width != src.width || dst.height != src.height ||
        dst.bytesPerPixel != src.bytesPerPixel)
        return;
    if (dst.isMask()) {
        // Mirrors left to right; source and destination must have the same size.
        libyuv::MirrorPlane(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
    } else {
        libyuv::ARGBMirror(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
    }
}

void rotateQuarter(ImageView dst, ConstImageView src, bool clockwise) {
    if (dst.empty() || src.empty() || dst.width != src.height || dst.height != src.width ||
        dst.bytesPerPixel != src.bytesPerPixel)
        return;
    // Turns by 90 degrees clockwise, or by 270 degrees, which is a quarter turn anticlockwise. dst
    // has the width and height swapped.
    auto mode = clockwise ? libyuv::kRotate90 : libyuv::kRotate270;
    if (dst.isMask()) {
        libyuv::RotatePlane(src.data, src.stride, dst.data, dst.stride, src.width, src.height, mode);
    } else {
        libyuv::ARGBRotate(src.data, src.stride, dst.data, dst.stride, src.width, src.height, mode);
    }
}

void extractGreen(ImageView dst, ConstImageView src) {
    if (dst.empty() || src.empty() || !dst.isMask() || src.isMask()) return;
    // Only the area common to both views is written.
    int w = std::min(dst.width, src.width), h = std::min(dst.height, src.height);
    for (int y = 0; y < h; ++y) {
        // Offset 1 points at the green byte of each BGRA pixel.
        const uint8_t* s = src.row(y) + 1;
        uint8_t* d = dst.row(y);
        for (int x = 0; x < w; ++x) d[x] = s[size_t(x) * 4];
    }
}

void clear(ImageView dst, uint32_t value) {
    if (dst.empty()) return;
    for (int y = 0; y < dst.height; ++y) {
        uint8_t* d = dst.row(y);
        if (dst.isMask()) {
            // A mask is filled with the low byte of value.
            std::memset(d, int(value & 0xff), size_t(dst.width));
        } else if (value == 0) {
            std::memset(d, 0, size_t(dst.width) * 4);
        } else {
            // value is written as a word, its bytes in memory order as packPremultiplied lays them
            // out.
            for (int x = 0; x < dst.width; ++x) std::memcpy(d + size_t(x) * 4, &value, 4);
        }
    }
}

}  // namespace qev::raster
