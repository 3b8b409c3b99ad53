// Caption and title pictures from a project.json anyone may have edited: whatever the stored
// style, title and words, a picture costs bounded work (libFuzzer's time limit catches a slow
// one) and is never larger than the engine allows.
#include "FuzzCheck.h"

#include "editor/core/CaptionStyle.h"
#include "editor/core/TitleClip.h"
#include "editor/media/TextDrawing.h"
#include "platform/JsonText.h"
#include "settings/Profile.h"

#include <QGuiApplication>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace qev;

// Input: a JSON object with an optional "style" (a caption style), "title" (a title clip),
// "words" (an array of texts) and "breaks" (indexes of words after which a row ends).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_text_drawing";
    static char* argv[] = {name, nullptr};
    static auto* app = new QGuiApplication(argc, argv);
    (void)app;

    auto input = json_text::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input || !input->is_object()) return 0;
    TextImages images(QSizeF(640, 360));
    const double most = images.maxPixels();

    if (auto title = input->find("title"); title != input->end()) {
        if (auto clip = decodeJSON<TitleClip>(*title)) {
            const QImage image = images.rasterizeTitle(*clip);
            if (!image.isNull()) QEV_FUZZ_CHECK(double(image.width()) * image.height() <= most);
            (void)images.titleTextBounds(*clip);
        }
    }
    auto style = input->contains("style") ? decodeJSON<CaptionStyle>((*input)["style"]) : std::optional(CaptionStyle{});
    auto words = input->find("words");
    if (!style || words == input->end() || !words->is_array()) return 0;
    std::vector<Word> list;
    double t = 0;
    for (const auto& w : *words) {
        if (!w.is_string()) return 0;
        list.emplace_back(w.get<std::string>(), t, t + 0.4, 1.0);
        t += 0.5;
    }
    WordIDSet breaks;
    if (auto b = input->find("breaks"); b != input->end() && b->is_array())
        for (const auto& index : *b)
            if (index.is_number_unsigned() && index.get<uint64_t>() < list.size())
                breaks.insert(list[size_t(index.get<uint64_t>())].id);
    const CaptionGroup group(list, std::make_shared<const WordIDSet>());
    for (std::optional<std::size_t> highlight : {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
        const QImage image = images.rasterizeCaption(group, *style, highlight, true, breaks);
        if (!image.isNull()) QEV_FUZZ_CHECK(double(image.width()) * image.height() <= most);
    }
    return 0;
}
