#pragma once

// moc needs only the names of these types; their headers pull in more than it can parse.
#ifndef Q_MOC_RUN
#include "settings/JsonCoding.h"
#include "settings/NormPoint.h"
#endif

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace qev {

class UserDefaults;

// Everything the user sets on the teleprompter, kept under "qev.prompter". Its JSON is strict:
// all nine keys with values of the right type, or nothing decodes.
struct PrompterSettings {
    std::string text;
    double speed = 40;  // points of script per second
    double fontSize = 34;
    double opacity = 0.8;  // of the panel's black background
    double height = 0.26;  // of the stage height
    double width = 0.6;    // of the stage width
    NormPoint position{0.2, 0};
    bool autoStart = true;  // follows recording starts and resumes
    bool placed = false;    // the user has moved or resized the panel

    bool operator==(const PrompterSettings&) const = default;
};

void to_json(Json& json, const PrompterSettings& settings);
void from_json(const Json& json, PrompterSettings& settings);

// The teleprompter: its settings, whether it is shown, how far the script has scrolled and
// whether it scrolls. Main thread only. Scrolling advances by the time that really passed
// between ticks, read from the monotonic clock, so a late tick or a change of the wall clock
// neither slows nor jumps the script.
class Prompter final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* storageKey = "qev.prompter";
    static constexpr double kTickInterval = 1.0 / 60.0;

    // The defaults, then the stored settings laid over them (and stored back complete).
    // `defaults` none: the user's own defaults file.
    explicit Prompter(std::shared_ptr<UserDefaults> defaults = nullptr, QObject* parent = nullptr);
    ~Prompter() override;

    const PrompterSettings& settings() const { return settings_; }
    // Every assignment stores the whole settings.
    void setSettings(PrompterSettings settings);
    // Edits one or more fields, then stores, like an assignment.
    void updateSettings(const std::function<void(PrompterSettings&)>& edit);
    void save();

    bool visible() const { return visible_; }
    void setVisible(bool visible);
    double offset() const { return offset_; }
    void setOffset(double offset);
    bool running() const { return running_; }
    // True starts the scroll timer (a running one keeps going), false stops it.
    void setRunning(bool running);

    // Written by the panel's measurement of the laid-out script.
    double contentHeight = 0;

    // The scroll wheel: `delta` points, positive towards the top. Ignored while scrolling.
    void scrollBy(double delta);

    bool hasTimer() const { return timer_ != nullptr; }
    // The clock the scroll reads, in seconds (the monotonic host clock unless replaced).
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

signals:
    void willChange();
    void settingsChanged();
    void visibleChanged();
    void offsetChanged();
    void runningChanged();

private:
    void load();
    void startTimer();
    void tick();

    std::shared_ptr<UserDefaults> defaults_;
    PrompterSettings settings_;
    bool visible_ = false;
    double offset_ = 0;
    bool running_ = false;
    std::unique_ptr<QTimer> timer_;
    std::optional<double> lastTick_;
    std::function<double()> clock_;
};

}  // namespace qev
