#include "PlateFont.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// Debian stand-ins, chosen for style and for full Cyrillic coverage (plates show Russian names):
// DejaVu Sans (fonts-dejavu-core) for the interface font, Comfortaa (fonts-comfortaa) for its
// rounded design, PT Serif and PT Mono (fonts-paratype) for the serif and monospaced designs,
// Nimbus Sans (fonts-urw-base35) for the Helvetica-like entry, Lato (fonts-lato) for the
// humanist-geometric one, URW Gothic (fonts-urw-base35) for the geometric one, C059
// (fonts-urw-base35) for the sturdy screen serif, Old Standard TT (fonts-oldstandard) for the
// Didone, and DejaVu Sans Mono, the face the Menlo design was drawn from.
constexpr const char* kRoundedFamily = "Comfortaa";
constexpr const char* kSerifFamily = "PT Serif";
constexpr const char* kMonoFamily = "PT Mono";

QFont interfaceFont(double size, int weight) {
    QFont font(QString::fromLatin1(PlateFont::interfaceFamily));
    font.setPixelSize(std::max(1, int(std::lround(std::isfinite(size) ? std::clamp(size, 1.0, 100000.0) : 1.0))));
    font.setWeight(QFont::Weight(std::clamp(weight, 1, 1000)));
    return font;
}

bool familyInstalled(const QString& family) {
    // The font database exists only with a GUI application.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
    return QFontDatabase::hasFamily(family);
}

}  // namespace

const char* const PlateFont::interfaceFamily = "DejaVu Sans";

const std::vector<PlateFont>& PlateFont::all() {
    static const std::vector<PlateFont> fonts{
        {"system", "DejaVu Sans", std::nullopt},
        {"rounded", "Comfortaa", "rounded"},
        {"serif", "PT Serif", "serif"},
        {"mono", "PT Mono", "mono"},
        {"helvetica", "Nimbus Sans", "Nimbus Sans"},
        {"avenir", "Lato", "Lato"},
        {"futura", "URW Gothic", "URW Gothic"},
        {"georgia", "C059", "C059"},
        {"didot", "Old Standard TT", "Old Standard TT"},
        {"menlo", "DejaVu Sans Mono", "DejaVu Sans Mono"},
    };
    return fonts;
}

std::optional<PlateFont> PlateFont::withID(std::string_view id) {
    for (const auto& font : all()) {
        if (font.id == id) return font;
    }
    return std::nullopt;
}

std::optional<std::string> PlateFont::designFamily(std::string_view design) {
    if (design == "rounded") return kRoundedFamily;
    if (design == "serif") return kSerifFamily;
    if (design == "mono") return kMonoFamily;
    return std::nullopt;
}

PlateFont::FamilyRequest PlateFont::familyRequest(int weight) {
    FamilyRequest request;
    request.boldTrait = weight >= QFont::DemiBold;
    if (weight == QFont::Bold) {
        request.scaleWeight = 9;
    } else if (weight == QFont::DemiBold) {
        request.scaleWeight = 7;
    } else {
        request.scaleWeight = 5;
    }
    return request;
}

QFont PlateFont::nsFont(double size, int weight) const {
    QFont fallback = interfaceFont(size, weight);
    if (!family) return fallback;

    if (auto design = designFamily(*family)) {
        QString name = QString::fromStdString(*design);
        if (!familyInstalled(name)) return fallback;
        QFont font = fallback;
        font.setFamily(name);
        return font;
    }

    QString name = QString::fromStdString(*family);
    if (!familyInstalled(name)) return fallback;
    FamilyRequest request = familyRequest(weight);
    QFont font = fallback;
    font.setFamily(name);
    // The 0-15 scale in Qt's terms; the bold trait alone still asks for a bold face.
    QFont::Weight qtWeight = QFont::Normal;
    if (request.scaleWeight == 9) {
        qtWeight = QFont::Bold;
    } else if (request.scaleWeight == 7) {
        qtWeight = QFont::DemiBold;
    } else if (request.boldTrait) {
        qtWeight = QFont::Bold;
    }
    font.setWeight(qtWeight);
    return font;
}

}  // namespace qev
