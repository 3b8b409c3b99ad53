/*
 * A shared cache of colour cubes and preview swatches, keyed by filter id. cube() returns a cached
 * cube or builds one, either by parsing the .cube file at the filter's lutPath or by sampling a
 * built-in look over a grid; both paths end in finish(), which wraps the float entries in a
 * raster::CubeTable. swatch() draws a reference picture, runs it through that cube in place and
 * caches the result. The lock guards only the two maps and is never held while parsing, sampling
 * or drawing.
 */
#include "FilterCatalog.h"
#include "Raster.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qev {

// A function-local static, so it is built once, on first use, even when several threads call at
// the same time.
FilterCatalog& FilterCatalog::shared() {
    static FilterCatalog catalog;
    return catalog;
}

// Returns null for "none" and for a file that cannot be read or parsed. An id without a lutPath
// that look() does not know gives an identity cube.
FilterCatalog::CubeRef FilterCatalog::cube(const ColorFilter& filter) {
    const std::string& id = filter.id;
    const auto& lutPath = filter.lutPath;
    if (id == "none") return nullptr;
    {
        std::lock_guard guard(lock_);
        auto it = cubes_.find(id);
        if (it != cubes_.end()) return it->second;
    }
    // A lutPath takes precedence over the id.
    CubeRef made = lutPath ? parseCube(*lutPath) : generate(id);
    if (!made) return nullptr;  // a broken file is read again next time
    std::lock_guard guard(lock_);
    cubes_[id] = made;
    return made;
}

// Swatches are cached per id even when no cube was found, so such an id keeps its unfiltered
// picture from then on.
QImage FilterCatalog::swatch(const ColorFilter& filter) {
    const std::string& id = filter.id;
    {
        std::lock_guard guard(lock_);
        auto it = swatches_.find(id);
        if (it != swatches_.end()) return it->second;
    }
    QImage picture = referenceImage(QSize(kSwatchWidth, kSwatchHeight));
    if (picture.isNull()) picture = QImage(kSwatchWidth, kSwatchHeight, QImage::Format_ARGB32_Premultiplied);
    if (CubeRef c = cube(filter); c && c->table && !picture.isNull()) {
        auto view = raster::ImageView::of(picture);
        // The same view serves as source and destination, which applyColorCube allows; amount
        // defaults to 1, so there is no mix.
        raster::applyColorCube(view, view, *c->table);
    }
    std::lock_guard guard(lock_);
    swatches_[id] = picture;
    return picture;
}

// ---- .cube files ----

namespace {

// Splits at LF, CR, VT, FF, NEL and the Unicode line and paragraph separators.
bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0D || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A tab or any Unicode space separator; line breaks never reach here, because lines are split
// first.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimmed(const QString& line) {
    qsizetype b = 0, e = line.size();
    while (b < e && isBlank(line[b])) ++b;
    while (e > b && isBlank(line[e - 1])) --e;
    return line.mid(b, e - b);
}

// Tokens between runs of spaces (only U+0020 separates).
QStringList spaceTokens(const QString& line) { return line.split(u' ', Qt::SkipEmptyParts); }

// A decimal integer with an optional sign, nothing else.
std::optional<long long> readInteger(const QString& token) {
    // from_chars accepts a leading '-' but not '+', so a '+' is skipped by hand. "+33" gives 33,
    // while "+" alone and "33x" are rejected.
    QByteArray t = token.toUtf8();
    const char* b = t.constData();
    const char* e = b + t.size();
    if (b != e && *b == '+') ++b;
    long long v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e || b == e) return std::nullopt;
    return v;
}

// A 32-bit float in C notation: [sign] digits [. digits] [exponent], read in full.
std::optional<float> readFloat(const QString& token) {
    QByteArray t = token.toUtf8();
    const char* p = t.constData();
    const char* e = p + t.size();
    const char* start = p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    const char* digitsFrom = p;
    int digits = 0;
    while (p != e && *p >= '0' && *p <= '9') ++p, ++digits;
    if (p != e && *p == '.') {
        ++p;
        while (p != e && *p >= '0' && *p <= '9') ++p, ++digits;
    }
    // Digits on either side of the point count, so ".5" and "5." are both accepted, but "." and
    // "-" alone are not.
    if (digits == 0) return std::nullopt;
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != e && (*p == '+' || *p == '-')) ++p;
        int exp = 0;
        while (p != e && *p >= '0' && *p <= '9') ++p, ++exp;
        // An exponent needs at least one digit: "1e" and "1e+" are rejected.
        if (exp == 0) return std::nullopt;
    }
    if (p != e) return std::nullopt;
    float v = 0;
    // from_chars takes no leading '+'.
    const char* from = (*start == '+') ? digitsFrom : start;
    auto [end, ec] = std::from_chars(from, e, v);
    // A value out of float range, such as "1e99", sets ec and is rejected.
    if (ec != std::errc() || end != e) return std::nullopt;
    return v;
}

}  // namespace

FilterCatalog::CubeRef FilterCatalog::parseCube(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return nullptr;
    return parseCubeText(bytes.toStdString());
}

FilterCatalog::CubeRef FilterCatalog::parseCubeText(const std::string& bytes) {
    QStringDecoder decoder(QStringConverter::Utf8);
    QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    // Any invalid UTF-8 in the file rejects the whole file.
    if (decoder.hasError()) return nullptr;

    long long size = 0;
    std::vector<float> entries;
    auto handle = [&](const QString& raw) {
        QString line = trimmed(raw);
        if (line.isEmpty() || line.startsWith(u'#')) return;
        // The size comes from the last token. An unreadable value becomes 0, which fails the range
        // check further down, and a later LUT_3D_SIZE line replaces an earlier one.
        if (line.startsWith(QLatin1String("LUT_3D_SIZE"), Qt::CaseInsensitive)) {
            QStringList tokens = spaceTokens(line);
            auto v = tokens.isEmpty() ? std::nullopt : readInteger(tokens.last());
            size = v.value_or(0);
            return;
        }
        // Prefix matches, so keywords such as DOMAIN_MIN, DOMAIN_MAX and LUT_1D_SIZE are skipped
        // as well.
        if (line.startsWith(QLatin1String("TITLE"), Qt::CaseInsensitive) ||
            line.startsWith(QLatin1String("DOMAIN"), Qt::CaseInsensitive) ||
            line.startsWith(QLatin1String("LUT_1D"), Qt::CaseInsensitive))
            return;
        // Tokens that are not floats are ignored, and a line is kept only if exactly three tokens
        // are floats. "0.1 0.2 x 0.3" is kept, while "0.1 0.2 0.3 0.4" is dropped.
        float values[3];
        int count = 0;
        for (const QString& token : spaceTokens(line)) {
            if (auto v = readFloat(token)) {
                if (count < 3) values[count] = *v;
                ++count;
            }
        }
        if (count == 3) entries.insert(entries.end(), {values[0], values[1], values[2], 1.0f});
    };
    // Split at every line-break character; the pair CR LF gives one (empty) line less, which
    // does not matter as empty lines are dropped.
    qsizetype start = 0;
    // Running to i == size flushes the last line when the text has no final break.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineBreak(char32_t(text[i].unicode()))) {
            if (i > start) handle(text.mid(start, i - start));
            start = i + 1;
        }
    }
    // Sizes 2..128 are accepted, and the entry count must be exact. For size 33 that is 35937
    // rows, so 143748 floats with the alpha of 1 added to each.
    if (size < 2 || size > 128) return nullptr;
    if (entries.size() != size_t(size * size * size) * 4) return nullptr;
    return finish(int(size), std::move(entries));
}

// The entries stay in the Cube, in file order, which CubeTable reads as red fastest. The table
// builds its own 16-bit pairs from them.
FilterCatalog::CubeRef FilterCatalog::finish(int dimension, std::vector<float> data) {
    auto c = std::make_shared<Cube>();
    c->dimension = dimension;
    c->data = std::move(data);
    c->table = std::make_shared<raster::CubeTable>(dimension, c->data.data(), c->data.size());
    return c;
}

// ---- built-in looks ----

float FilterCatalog::sCurve(float x, float k) {
    // With t = 2x - 1, the values 0, 0.5 and 1 map to themselves, and k above 0 steepens the
    // middle. For example, k = 0.25 and x = 0.75 give t = 0.5, then 0.625 / 1.125 = 0.556, so
    // 0.778.
    float t = 2 * x - 1;
    return (t * (1 + k)) / (std::fabs(t) * k + 1) * 0.5f + 0.5f;
}

FilterCatalog::RGB FilterCatalog::sCurve(RGB c, float k) { return {sCurve(c.r, k), sCurve(c.g, k), sCurve(c.b, k)}; }

namespace {
float luma(const FilterCatalog::RGB& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
}  // namespace

FilterCatalog::RGB FilterCatalog::saturate(RGB c, float s) {
    float y = luma(c);
    return {y + (c.r - y) * s, y + (c.g - y) * s, y + (c.b - y) * s};
}

// Unknown ids pass the colour through unchanged. Results may leave 0..1; generate() clamps them.
FilterCatalog::RGB FilterCatalog::look(const std::string& id, RGB c) {
    float r = c.r, g = c.g, b = c.b;
    if (id == "warm") return sCurve({1.06f * r + 0.02f, 1.01f * g + 0.01f, 0.92f * b}, 0.08f);
    if (id == "cool") return sCurve({0.93f * r, g + 0.005f, 1.08f * b + 0.02f}, 0.08f);
    if (id == "portrait") {
        RGB s = sCurve(c, 0.05f);
        // Raises the black point: 0 becomes 0.03 and 1 becomes 0.98.
        auto lift = [](float x) { return 0.03f + x * 0.95000005f; };
        return saturate({lift(s.r) * 1.04f, lift(s.g), lift(s.b) * 0.96f}, 0.95f);
    }
    if (id == "vivid") return saturate(sCurve(c, 0.25f), 1.3f);
    if (id == "film") {
        RGB s = sCurve(c, 0.18f);
        return saturate(
            {(0.9f * s.r + 0.06f) * 1.03f, (0.9f * s.g + 0.06f) + 0.01f, (0.9f * s.b + 0.06f) * 0.95f + 0.02f}, 0.85f);
    }
    if (id == "fade") return saturate({0.84f * r + 0.1f, 0.84f * g + 0.1f, 0.84f * b + 0.1f}, 0.8f);
    if (id == "tealorange") {
        float y = luma(c);
        RGB t{r + 0.1f * y, g + 0.08f * (1 - y) + 0.03f * y, b + 0.12f * (1 - y) - 0.06f * y};
        return saturate(sCurve(t, 0.2f), 1.1f);
    }
    if (id == "mono") {
        float y = luma(sCurve(c, 0.1f));
        return {y, y, y};
    }
    if (id == "noir") {
        RGB s = sCurve(c, 0.35f);
        auto stretch = [](float x) { return (x - 0.5f) * 1.15f + 0.5f; };
        float y = luma({stretch(s.r), stretch(s.g), stretch(s.b)});
        return {y, y, y};
    }
    if (id == "sepia") {
        float y = luma(c);
        return {1.07f * y + 0.04f, 0.95f * y + 0.02f, 0.78f * y};
    }
    if (id == "studio") {
        auto stretch = [](float x) { return (x - 0.5f) * 1.08f + 0.5f + 0.01f; };
        return saturate({stretch(r), stretch(g), stretch(b)}, 1.08f);
    }
    return c;
}

// Grid steps are 1/32, so the last grid point reaches 1.0 only when kGridPoints is 33. i is the
// innermost loop, giving the red-fastest order the table expects.
FilterCatalog::CubeRef FilterCatalog::generate(const std::string& id) {
    constexpr int n = kGridPoints;
    std::vector<float> data;
    data.reserve(size_t(n) * n * n * 4);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                RGB out = look(id, {float(i) * 0.03125f, float(j) * 0.03125f, float(k) * 0.03125f});
                // Unlike file entries, which the table keeps up to ±8, built-in looks are clamped
                // to 0..1 here.
                data.insert(data.end(), {std::clamp(out.r, 0.0f, 1.0f), std::clamp(out.g, 0.0f, 1.0f),
                                         std::clamp(out.b, 0.0f, 1.0f), 1.0f});
            }
    return finish(n, std::move(data));
}

QImage FilterCatalog::referenceImage(QSize size) {
    // An empty size gives a null image, and swatch() then tries a plain image of the same size.
    if (size.isEmpty()) return QImage();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    auto view = raster::ImageView::of(image);
    double w = size.width(), h = size.height();
    // Drawn bottom-up: the gradient runs from the bottom-left corner to the top-right one.
    raster::fillLinearGradient(view, QRectF(0, 0, w, h), QPointF(0, h), {0.15f, 0.35f, 0.7f, 1}, QPointF(w, 0),
                               {0.95f, 0.75f, 0.4f, 1}, raster::Composite::Copy);
    // The patch is placed in the same bottom-up coordinates, converted by flipRect against the
    // height h.
    raster::fillRect(view, raster::flipRect(QRectF(18, 8, 28, 24), h), {0.86f, 0.64f, 0.52f, 1});
    return image;
}

}  // namespace qev
