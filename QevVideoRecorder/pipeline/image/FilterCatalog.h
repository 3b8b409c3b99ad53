#pragma once

#include "ColorOps.h"
#include "settings/ColorFilter.h"

#include <QImage>
#include <QSize>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// Where colour cubes come from: the built-in looks computed from their formulas on a 33-point
// grid, imported looks read from `.cube` files. Every cube and swatch is cached by the look's
// identifier for the life of the process. Thread-safe: the lock guards only the two maps, so
// two threads asking for the same missing cube may both make it (the results are equal).
class FilterCatalog {
public:
    // A 3D colour lookup table: dimension N and N^3 entries of (red, green, blue, alpha) floats,
    // red varying fastest, then green, then blue. Entry (i, j, k) is the output for the input
    // (i, j, k) / (N - 1); alpha is always 1. `table` is the same cube prepared for the raster
    // layer's lookup.
    struct Cube {
        int dimension = 0;
        std::vector<float> data;
        std::shared_ptr<const raster::CubeTable> table;
    };
    using CubeRef = std::shared_ptr<const Cube>;

    struct RGB {
        float r = 0, g = 0, b = 0;
    };

    static FilterCatalog& shared();

    // The cube of a look: none for "none" and for a file look whose file does not parse. A look
    // with a file path is read from that file; any other identifier is generated.
    CubeRef cube(const ColorFilter& filter);
    // A 64 x 40 picture of the reference image through the look. Always a picture.
    QImage swatch(const ColorFilter& filter);

    static CubeRef parseCube(const std::string& path);
    // Same rules, from the file's bytes.
    static CubeRef parseCubeText(const std::string& bytes);
    static CubeRef generate(const std::string& id);
    static RGB look(const std::string& id, RGB c);
    static float sCurve(float x, float k);
    static RGB sCurve(RGB c, float k);
    static RGB saturate(RGB c, float s);
    // The swatches' test picture (BGRA premultiplied).
    static QImage referenceImage(QSize size);

    static constexpr int kSwatchWidth = 64;
    static constexpr int kSwatchHeight = 40;
    static constexpr int kGridPoints = 33;

    FilterCatalog() = default;

private:
    static CubeRef finish(int dimension, std::vector<float> data);

    std::mutex lock_;
    std::map<std::string, CubeRef> cubes_;
    std::map<std::string, QImage> swatches_;
};

}  // namespace qev
