/*
 * Holds the teleprompter's settings, visibility, scroll offset and running state, and keeps the
 * settings as JSON in the user defaults. The constructor lays the stored settings over the
 * defaults, and setSettings publishes each change and then saves it. While running, a timer calls
 * tick, which moves the offset by the elapsed clock time times the speed and stops the scroll at
 * the content's end.
 */
#include "Teleprompter.h"

#include "platform/Published.h"

#include "platform/HostClock.h"
#include "platform/UserDefaults.h"

#include <QTimer>

#include <algorithm>

namespace qev {

void to_json(Json& json, const PrompterSettings& s) {
    json = Json::object();
    json["text"] = s.text;
    json["speed"] = s.speed;
    json["fontSize"] = s.fontSize;
    json["opacity"] = s.opacity;
    json["height"] = s.height;
    json["width"] = s.width;
    json["position"] = s.position;
    json["autoStart"] = s.autoStart;
    json["placed"] = s.placed;
}

// Reads into a fresh object and assigns only at the end, so a read that throws leaves `s` as it
// was.
void from_json(const Json& json, PrompterSettings& s) {
    using namespace json_coding;
    requireObject(json);
    PrompterSettings out;
    read(json, "text", out.text);
    read(json, "speed", out.speed);
    read(json, "fontSize", out.fontSize);
    read(json, "opacity", out.opacity);
    read(json, "height", out.height);
    read(json, "width", out.width);
    read(json, "position", out.position);
    read(json, "autoStart", out.autoStart);
    read(json, "placed", out.placed);
    s = std::move(out);
}

Prompter::Prompter(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults ? std::move(defaults) : std::make_shared<UserDefaults>()),
      clock_([] { return HostClock::nowSeconds(); }) {
    load();
}

Prompter::~Prompter() = default;

// Example: a stored {"speed": 60} becomes all nine default keys with speed 60, which then decodes
// under the strict rules, and setSettings saves it back complete. A missing, non-object or
// undecodable value returns early, leaving the defaults in place and unsaved.
void Prompter::load() {
    std::optional<Json> stored = defaults_->jsonValue(storageKey);
    if (!stored || !stored->is_object()) return;
    Json merged;
    try {
        merged = PrompterSettings{};
        // One level deep: a stored "position" replaces the default one whole.
        for (auto it = stored->begin(); it != stored->end(); ++it) merged[it.key()] = it.value();
    } catch (const std::exception&) {
        return;
    }
    std::optional<PrompterSettings> decoded = decodeJSON<PrompterSettings>(merged);
    if (!decoded) return;
    setSettings(std::move(*decoded));
}

void Prompter::setSettings(PrompterSettings settings) {
    publish(this, settings_, std::move(settings), &Prompter::settingsChanged);
    save();
}

void Prompter::updateSettings(const std::function<void(PrompterSettings&)>& edit) {
    PrompterSettings s = settings_;
    edit(s);
    setSettings(std::move(s));
}

void Prompter::save() {
    Json json;
    try {
        json = settings_;
    } catch (const std::exception&) {
        return;
    }
    defaults_->setJSON(storageKey, json);
}

void Prompter::setVisible(bool visible) { publish(this, visible_, visible, &Prompter::visibleChanged); }

void Prompter::setOffset(double offset) { publish(this, offset_, offset, &Prompter::offsetChanged); }

void Prompter::setRunning(bool running) {
    publish(this, running_, running, &Prompter::runningChanged);
    if (running_) {
        startTimer();
    } else if (timer_) {
        timer_->stop();
        timer_.reset();
    }
}

void Prompter::startTimer() {
    if (timer_) return;
    // Timing starts from now, so time spent stopped is never added. An existing timer returns
    // early and keeps its last tick.
    lastTick_ = clock_();
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(int(kTickInterval * 1000));  // 16 ms; the advance uses the real interval
    connect(timer_.get(), &QTimer::timeout, this, &Prompter::tick);
    timer_->start();
}

// Example: speed 40 and a tick 0.025 s after the last one add 1.0 point. Reaching max(0,
// contentHeight) stops the scroll, so a zero or negative height stops it on the first tick.
void Prompter::tick() {
    if (!lastTick_) return;
    double now = clock_();
    double dt = now - *lastTick_;
    setOffset(offset_ + dt * settings_.speed);
    lastTick_ = now;
    if (offset_ >= std::max(0.0, contentHeight)) setRunning(false);
}

// A positive delta lowers the offset, and the result is clamped between 0 and max(0,
// contentHeight). Example: offset 10 minus 30 gives 0.
void Prompter::scrollBy(double delta) {
    if (running_) return;
    setOffset(std::min(std::max(0.0, contentHeight), std::max(0.0, offset_ - delta)));
}

}  // namespace qev
