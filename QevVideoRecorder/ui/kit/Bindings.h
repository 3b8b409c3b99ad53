#pragma once

#include <QObject>
#include <QPointer>
#include <QSignalBlocker>

#include <functional>
#include <type_traits>
#include <utility>

namespace qev {

namespace detail {
// The value a one-argument signal carries.
template <class Signal>
struct SignalValue;
template <class Sender, class Arg>
struct SignalValue<void (Sender::*)(Arg)> {
    using type = std::decay_t<Arg>;
};
}  // namespace detail

// The connections of one binding object: the one place that knows both a model (the studio,
// a call, an edit session) and the views that show it. Views stay free of models; the
// binding object keeps a Bindings and describes each tie in one line. Every connection made
// here ends with the Bindings, so a binding object must live no longer than the models and
// views it ties. Main thread.
//
//   links_.follow(&studio, &Studio::sceneChanged, [&] { toolbar->setScene(studio.scene()); });
//   links_.request(toolbar, &StageToolbar::pauseToggleRequested, [&] { studio.togglePause(); });
//   links_.twoWay(&effects, &Effects::blur, &Effects::setBlur, &Effects::blurChanged,
//                 slider, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
class Bindings {
public:
    Bindings() = default;
    Bindings(const Bindings&) = delete;
    Bindings& operator=(const Bindings&) = delete;

    // Runs `show` now and after every `changed` of `model`.
    template <class Model, class Changed, class Show>
    void follow(Model* model, Changed changed, Show show) {
        QObject::connect(model, changed, &context_, show);
        show();
    }

    // Runs `act` on every `signal` of `view` (a request the user made), with the signal's
    // arguments.
    template <class View, class Signal, class Act>
    void request(View* view, Signal signal, Act act) {
        QObject::connect(view, signal, &context_, std::move(act));
    }

    // Keeps a view and a model value in step both ways. The view shows `get` now and after
    // every `changed`; an `edited` value goes to `set`, and the view then shows what the model
    // kept, which differs when the model clamps or refuses it. The view is fed with its
    // signals blocked, so showing a value never reads as the user's edit and a clamped value
    // never writes back. `get` / `set` / `show` may be member pointers or callables.
    template <class Model, class Get, class Set, class Changed, class View, class Show, class Edited>
    void twoWay(Model* model, Get get, Set set, Changed changed, View* view, Show show, Edited edited) {
        using Value = typename detail::SignalValue<Edited>::type;
        QPointer<View> target(view);
        auto display = [model, get, show, target] {
            if (!target) return;
            const QSignalBlocker quiet(target.data());
            std::invoke(show, *target, std::invoke(get, *model));
        };
        QObject::connect(model, changed, &context_, display);
        QObject::connect(view, edited, &context_, [model, set, display](const Value& value) {
            std::invoke(set, *model, value);
            // A model that kept its old value announces nothing; the view must still let go
            // of the refused one.
            display();
        });
        display();
    }

    // The receiver of every connection above, for ties the helpers do not cover.
    QObject* context() { return &context_; }

private:
    QObject context_;
};

}  // namespace qev
