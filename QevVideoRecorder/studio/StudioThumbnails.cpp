// What the compositor draws: the render configuration made from the studio's look on every
// push, the one-time scene thumbnails, the colour looks on offer and the import of a `.cube`.

#include "Studio.h"

#include "pipeline/image/FilterCatalog.h"
#include "pipeline/image/ImageLibrary.h"

#include "platform/MainQueue.h"

#include <thread>

namespace qev {

// Always pushes: nothing is compared with the previous configuration.
void Studio::pushCompositorConfig() {
    RenderConfig config = RenderConfig::from(snapshot());
    compositor_->configure(config);
    emit compositorConfigured(config);

    if (thumbnailTask_) return;
    // Prepared once per studio, off the main thread; a studio gone meanwhile gets nothing.
    thumbnailTask_ = std::make_shared<int>(0);
    auto alive = alive_;
    std::thread([this, alive] {
        std::map<std::string, RenderConfig> configs = thumbnailConfigs();
        onMain([this, alive, configs = std::move(configs)] {
            if (*alive) compositor_->configureThumbnails(configs);
        });
    }).detach();
}

std::map<std::string, RenderConfig> Studio::thumbnailConfigs() {
    const StudioSettings defaults;
    std::map<std::string, RenderConfig> configs;
    for (const SceneTemplate& sceneTemplate : SceneTemplate::all()) {
        StudioSettings s = defaults;
        if (sceneTemplate.apply) sceneTemplate.apply(s);
        if (s.lowerThird.enabled && s.lowerThird.name.empty()) s.lowerThird.name = "Имя Фамилия";
        configs[sceneTemplate.id] = RenderConfig::from(s);
    }
    for (SceneKind kind : allCases<SceneKind>()) {
        StudioSettings s = defaults;
        s.scene = kind;
        configs["layout-" + std::string(rawValue(kind))] = RenderConfig::from(s);
    }
    return configs;
}

std::vector<ColorFilter> Studio::availableFilters() const {
    std::vector<ColorFilter> filters = ColorFilter::builtIn();
    if (effects_.filterLUTPath) filters.push_back(ColorFilter::imported(*effects_.filterLUTPath));
    return filters;
}

void Studio::importLUT(const std::filesystem::path& chosen) {
    if (chosen.empty()) return;
    std::string path = ImageLibrary::importFile(chosen, ImageLibrary::luts());
    ColorFilter filter = ColorFilter::imported(path);
    if (!FilterCatalog::shared().cube(filter)) {
        setErrorMessage("Не удалось прочитать LUT: " + std::filesystem::path(path).filename().string());
        return;
    }
    CameraEffects e = effects_;
    e.filterLUTPath = path;
    setEffects(e);
    e.filterID = filter.id;
    setEffects(e);
}

}  // namespace qev
