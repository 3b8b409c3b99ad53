/*
 * Wires the scenes panel's controls, and the profiles menu when there is one, to the studio's look
 * values. Each bind step takes one look (call layout, background, screen layer, avatar, plate,
 * logo, programme quality, profiles) and registers in links_ how a studio change signal updates
 * its views and how a view's signal writes back. The accessor objects built by field, indexField
 * and colorField read one member of a look and write by copying the whole look, editing that
 * member and handing the copy to the studio's setter, so every edit goes through the setter.
 * Lambdas hold the studio by reference and the views by raw pointer, so both must outlive the
 * binding.
 */
#include "ScenesBinding.h"

#include "settings/PlateFont.h"

#include <QLineEdit>

namespace qev {

namespace {

// Read and write one field of one of the studio's look values (callLayout, avatar …): the
// read gives the field, the write replaces the whole value through the studio's setter, so
// the compositor gets the new configuration.
template <class T, class F>
auto field(const T& (Studio::*get)() const, void (Studio::*set)(T), F T::*member) {
    // An aggregate of the three member pointers whose two call operators let one object serve as
    // both the reader and the writer passed to twoWay.
    struct Access {
        const T& (Studio::*get)() const;
        void (Studio::*set)(T);
        F T::*member;
        // Reads through the getter's const reference and returns the field by value, so the view
        // never holds a reference into the studio.
        F operator()(Studio& studio) const { return (studio.*get)().*member; }
        void operator()(Studio& studio, const F& value) const {
            // Copy, edit, then set: the other fields of the look keep their current studio values,
            // and the getter's const reference could not be written through anyway.
            T edited = (studio.*get)();
            edited.*member = value;
            (studio.*set)(std::move(edited));
        }
    };
    return Access{get, set, member};
}

// An enum field shown by a segmented control as its index.
template <class T, class E>
auto indexField(const T& (Studio::*get)() const, void (Studio::*set)(T), E T::*member) {
    struct Access {
        const T& (Studio::*get)() const;
        void (Studio::*set)(T);
        E T::*member;
        // The enum's underlying value is the segment index, so a control's segments must be listed
        // in the same order as the enum's values.
        int operator()(Studio& studio) const { return int((studio.*get)().*member); }
        void operator()(Studio& studio, int index) const {
            T edited = (studio.*get)();
            edited.*member = E(index);
            (studio.*set)(std::move(edited));
        }
    };
    return Access{get, set, member};
}

// A colour field: shown opaque, stored without the alpha the dialog may offer.
template <class T>
auto colorField(const T& (Studio::*get)() const, void (Studio::*set)(T), ColorRGB T::*member) {
    struct Access {
        const T& (Studio::*get)() const;
        void (Studio::*set)(T);
        ColorRGB T::*member;
        // The stored ColorRGB is converted to a QColor for the well.
        QColor operator()(Studio& studio) const { return ((studio.*get)().*member).qColor(); }
        void operator()(Studio& studio, const QColor& value) const {
            T edited = (studio.*get)();
            edited.*member = ColorRGB(value);
            (studio.*set)(std::move(edited));
        }
    };
    return Access{get, set, member};
}

// Used as the view setter of the plate's text fields, which runs on every lower-third change,
// including the ones caused by the field's own typing.
void showText(QLineEdit& edit, const std::string& text) {
    const QString value = QString::fromStdString(text);
    // Setting the same text again would move the caret to the end while the user types.
    if (edit.text() != value) edit.setText(value);
}

}  // namespace

// chooser_ starts as the dialog chooser carrying kChooserMessage; the picture rows read chooser_
// through this at click time, so a later setImageChooser also applies to rows bound here.
ScenesBinding::ScenesBinding(Studio& studio, ScenesPanel& panel, ProfilesMenu* menu)
    : studio_(studio), panel_(panel), chooser_(FilePickerRow::dialogChooser(kChooserMessage)) {
    bindFrame();
    bindParticipants();
    bindBackground();
    bindScreenLayer();
    bindAvatar();
    bindPlate();
    bindLogo();
    bindProgram();
    // Without a menu no profile links are made at all.
    if (menu) bindProfiles(*menu);
}

void ScenesBinding::bindFrame() {
    Studio& s = studio_;
    // The views are captured as raw pointers and the studio by reference; none of the lambdas owns
    // what it uses.
    ScenesPanel* panel = &panel_;
    TemplateGrid* grid = panel->templates();
    links_.follow(&s, &Studio::sceneChanged, [&s, panel] { panel->setScene(s.scene()); });
    // Bound to both signals because the selected target is looked up by id in the target list: a
    // new list can change its title or leave the id pointing at nothing, which shows as no source.
    auto showSource = [&s, panel] {
        const std::optional<ScreenTarget> target = s.selectedScreenTarget();
        panel->setScreenSource(target ? std::optional<QString>(QString::fromStdString(target->title)) : std::nullopt);
    };
    links_.follow(&s, &Studio::selectedScreenTargetIDChanged, showSource);
    links_.follow(&s, &Studio::screenTargetsChanged, showSource);
    links_.follow(&s, &Studio::thumbnailsChanged, [&s, grid] { grid->setThumbnails(s.thumbnails()); });
    links_.follow(&s, &Studio::avatarChanged, [&s, grid] { grid->setAvatar(s.avatar()); });
    links_.follow(&s, &Studio::lastTemplateIDChanged, [&s, grid] { grid->setHighlighted(s.lastTemplateID()); });
    // An id that SceneTemplate::find does not know is ignored and changes nothing.
    links_.request(grid, &TemplateGrid::templateChosen, [&s](const QString& id) {
        if (const SceneTemplate* chosen = SceneTemplate::find(id.toStdString())) s.applyTemplate(*chosen);
    });
}

void ScenesBinding::bindParticipants() {
    Studio& s = studio_;
    const ScenesPanel::Participants& p = panel_.participants();
    using L = CallLayout;
    const auto get = &Studio::callLayout;
    const auto set = &Studio::setCallLayout;
    const auto changed = &Studio::callLayoutChanged;
    // These helpers run only inside this method, so capturing its locals by reference is enough;
    // the access object itself is passed on by value.
    auto segments = [&](auto access, SegmentedText* view) {
        links_.twoWay(&s, access, access, changed, view, &SegmentedText::setSelection,
                      &SegmentedText::selectionChanged);
    };
    auto slider = [&](auto access, LabeledSlider* view) {
        links_.twoWay(&s, access, access, changed, view, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    };
    // Every row pairs one CallLayout member with its control and listens to the same
    // callLayoutChanged signal, so any layout change reaches all of the card's controls.
    segments(indexField(get, set, &L::style), p.style);
    segments(indexField(get, set, &L::tileAspect), p.aspect);
    segments(indexField(get, set, &L::stageSide), p.side);
    slider(field(get, set, &L::stageStrip), p.strip);
    slider(field(get, set, &L::gap), p.gap);
    slider(field(get, set, &L::cornerRadius), p.corner);
    const auto names = field(get, set, &L::showNames);
    links_.twoWay(&s, names, names, changed, p.names, &LabeledSwitch::setOn, &LabeledSwitch::toggled);
}

// The corner is not a stored field but derived from the overlay's position, so reading uses
// nearestCorner and writing uses snap instead of a field accessor.
void ScenesBinding::bindCorner(CornerGrid* grid, OverlayKind kind, void (Studio::*changed)()) {
    Studio& s = studio_;
    // The corner the overlay's centre lies in; choosing one moves the overlay there.
    links_.twoWay(
        &s, [kind](Studio& studio) { return studio.nearestCorner(kind); },
        [kind](Studio& studio, AvatarStyle::Corner corner) { studio.snap(kind, corner); }, changed, grid,
        &CornerGrid::setCorner, &CornerGrid::cornerChanged);
    // An overlay's height, and so its centre, follows the programme's shape.
    links_.follow(&s, &Studio::programSizeChanged, [&s, grid, kind] { grid->setCorner(s.nearestCorner(kind)); });
}

void ScenesBinding::bindBackground() {
    Studio& s = studio_;
    ScenesPanel* panel = &panel_;
    const ScenesPanel::Background& b = panel->background();
    using B = SceneBackground;
    const auto get = &Studio::sceneBackground;
    const auto set = &Studio::setSceneBackground;
    const auto changed = &Studio::sceneBackgroundChanged;
    // One follow shows kind, selected gradient and picture path together; those three controls
    // only write (request), so they need no two-way reader of their own.
    links_.follow(&s, changed, [&s, panel] {
        const SceneBackground& background = s.sceneBackground();
        // The kind goes over as its int value, which must match the ids given to the kind icons in
        // the panel.
        panel->setBackgroundKind(int(background.kind));
        panel->setSelectedGradient(QString::fromStdString(background.gradientID));
        panel->background().picture->setPath(background.imagePath
                                                 ? std::optional<QString>(QString::fromStdString(*background.imagePath))
                                                 : std::nullopt);
    });
    const auto kind = indexField(get, set, &B::kind);
    // The icon id arrives as a QVariant and is stored as the enum index.
    links_.request(b.kind, &SegmentedIcons::selectionChanged,
                   [&s, kind](const QVariant& value) { kind(s, value.toInt()); });
    const auto gradient = field(get, set, &B::gradientID);
    links_.request(panel, &ScenesPanel::gradientChosen,
                   [&s, gradient](const QString& id) { gradient(s, id.toStdString()); });
    const auto color = colorField(get, set, &B::color);
    links_.twoWay(&s, color, color, changed, b.color, &ColorWell::setColor, &ColorWell::colorChosen);

    const auto path = field(get, set, &B::imagePath);
    FilePickerRow* row = b.picture;
    // importWith runs whatever chooser_ is at that moment; when it returns no path, as on a
    // cancel, the stored path stays as it was.
    links_.request(row, &FilePickerRow::chooseRequested, [this, &s, path, row] {
        if (std::optional<QString> chosen = row->importWith(chooser_)) path(s, chosen->toStdString());
    });
    // Clearing stores nullopt, which the follow above shows as no picture.
    links_.request(row, &FilePickerRow::clearRequested, [&s, path] { path(s, std::nullopt); });
    // A file picked from the row's library is written as given, without going through the chooser.
    links_.request(row, &FilePickerRow::selectRequested,
                   [&s, path](const QString& file) { path(s, file.toStdString()); });
}

void ScenesBinding::bindScreenLayer() {
    Studio& s = studio_;
    ScenesPanel* panel = &panel_;
    const ScenesPanel::ScreenLayerControls& c = panel->screenLayer();
    using S = ScreenLayer;
    const auto get = &Studio::screenLayer;
    const auto set = &Studio::setScreenLayer;
    const auto changed = &Studio::screenLayerChanged;
    const auto fullscreen = field(get, set, &S::fullscreen);
    // The view setter goes through the panel rather than the toggle alone, so turning fullscreen
    // on also hides the size and corner card.
    links_.twoWay(
        &s, fullscreen, fullscreen, changed, c.fullscreen,
        [panel](SettingToggle&, bool on) { panel->setFullscreenScreen(on); }, &SettingToggle::toggled);
    // The corner grid follows screenLayerChanged, so moving the layer on the preview also updates
    // the grid.
    bindCorner(c.corner, OverlayKind::screen, changed);
    const auto size = field(get, set, &S::size);
    links_.twoWay(&s, size, size, changed, c.size, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    const auto rounded = field(get, set, &S::rounded);
    links_.twoWay(&s, rounded, rounded, changed, c.rounded, &LabeledSwitch::setOn, &LabeledSwitch::toggled);
}

void ScenesBinding::bindAvatar() {
    Studio& s = studio_;
    ScenesPanel* panel = &panel_;
    const ScenesPanel::Avatar& a = panel->avatar();
    const auto get = &Studio::avatar;
    const auto set = &Studio::setAvatar;
    const auto changed = &Studio::avatarChanged;
    bindCorner(a.corner, OverlayKind::avatar, changed);
    // The shape buttons are plain buttons rather than one bound control, so their selection is
    // pushed by a separate follow.
    links_.follow(&s, changed, [&s, panel] { panel->setAvatarShape(int(s.avatar().shape)); });
    // Pressing the chosen shape stores it again, which pushes the configuration again.
    const auto shape = indexField(get, set, &AvatarStyle::shape);
    // The index is the button's position in the panel, 0 to 2.
    links_.request(panel, &ScenesPanel::avatarShapeChosen, [&s, shape](int index) { shape(s, index); });
    const auto size = field(get, set, &AvatarStyle::size);
    links_.twoWay(&s, size, size, changed, a.size, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
}

void ScenesBinding::bindPlate() {
    Studio& s = studio_;
    ScenesPanel* panel = &panel_;
    const ScenesPanel::Plate& p = panel->plate();
    using P = LowerThird;
    const auto get = &Studio::lowerThird;
    const auto set = &Studio::setLowerThird;
    const auto changed = &Studio::lowerThirdChanged;
    auto slider = [&](auto access, LabeledSlider* view) {
        links_.twoWay(&s, access, access, changed, view, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    };
    auto color = [&](ColorRGB P::*member, ColorWell* view) {
        const auto access = colorField(get, set, member);
        links_.twoWay(&s, access, access, changed, view, &ColorWell::setColor, &ColorWell::colorChosen);
    };
    // Writes are tied to textEdited, which Qt emits only for user edits and not for setText, so
    // showing a studio value never loops back into a write.
    auto text = [&](std::string P::*member, QLineEdit* view) {
        const auto access = field(get, set, member);
        links_.twoWay(
            &s, access, [access](Studio& studio, const QString& value) { access(studio, value.toStdString()); },
            changed, view, [](QLineEdit& edit, const std::string& value) { showText(edit, value); },
            &QLineEdit::textEdited);
    };

    const auto enabled = field(get, set, &P::enabled);
    // Through the panel so that switching the plate also opens or closes its detail controls.
    links_.twoWay(
        &s, enabled, enabled, changed, p.enabled, [panel](SettingToggle&, bool on) { panel->setPlateEnabled(on); },
        &SettingToggle::toggled);
    text(&P::name, p.name);
    text(&P::subtitle, p.subtitle);
    bindCorner(p.corner, OverlayKind::plate, changed);
    slider(field(get, set, &P::scale), p.scale);
    // A font id no entry has (older settings) is drawn in the fallback font, so that is the
    // one the dropdown shows.
    const auto font = field(get, set, &P::fontID);
    // The dropdown hands back a QString id, so the writer converts it before storing.
    links_.twoWay(
        &s, font, [font](Studio& studio, const QString& id) { font(studio, id.toStdString()); }, changed, p.font,
        [](Dropdown& dropdown, const std::string& id) {
            dropdown.setSelection(QString::fromStdString(PlateFont::withID(id) ? id : std::string("system")));
        },
        &Dropdown::chosen);
    // Two separate but equal accessors serve as reader and writer here.
    links_.twoWay(&s, indexField(get, set, &P::weight), indexField(get, set, &P::weight), changed, p.weight,
                  &SegmentedText::setSelection, &SegmentedText::selectionChanged);
    slider(field(get, set, &P::fontSize), p.fontSize);
    color(&P::textColor, p.textColor);
    const auto bar = field(get, set, &P::showBar);
    links_.twoWay(&s, bar, bar, changed, p.bar, &LabeledSwitch::setOn, &LabeledSwitch::toggled);
    // The accent well is usable only while the bar is shown; because this runs on every
    // lower-third change, it also holds after a profile or template is applied.
    links_.follow(&s, changed, [&s, accent = p.accent] { accent->setEnabled(s.lowerThird().showBar); });
    color(&P::accent, p.accent);
    color(&P::backgroundColor, p.background);
    slider(field(get, set, &P::backgroundOpacity), p.opacity);
    slider(field(get, set, &P::cornerRadius), p.corners);
}

void ScenesBinding::bindLogo() {
    Studio& s = studio_;
    ScenesPanel* panel = &panel_;
    const ScenesPanel::Logo& l = panel->logo();
    using W = Watermark;
    const auto get = &Studio::watermark;
    const auto set = &Studio::setWatermark;
    const auto changed = &Studio::watermarkChanged;
    const auto enabled = field(get, set, &W::enabled);
    links_.twoWay(
        &s, enabled, enabled, changed, l.enabled, [panel](SettingToggle&, bool on) { panel->setLogoEnabled(on); },
        &SettingToggle::toggled);
    // Shown through setLogoPath so that the panel's warning note follows whether a file is set.
    links_.follow(&s, changed, [&s, panel] {
        const std::optional<std::string>& path = s.watermark().imagePath;
        panel->setLogoPath(path ? std::optional<QString>(QString::fromStdString(*path)) : std::nullopt);
    });
    const auto path = field(get, set, &W::imagePath);
    FilePickerRow* row = l.picture;
    // Same flow as the background picture: a chooser result with no path leaves the stored path
    // alone.
    links_.request(row, &FilePickerRow::chooseRequested, [this, &s, path, row] {
        if (std::optional<QString> chosen = row->importWith(chooser_)) path(s, chosen->toStdString());
    });
    links_.request(row, &FilePickerRow::clearRequested, [&s, path] { path(s, std::nullopt); });
    links_.request(row, &FilePickerRow::selectRequested,
                   [&s, path](const QString& file) { path(s, file.toStdString()); });
    // The logo corner is derived from its position and snapped like the other overlays.
    bindCorner(l.corner, OverlayKind::logo, changed);
    const auto size = field(get, set, &W::size);
    links_.twoWay(&s, size, size, changed, l.size, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    const auto opacity = field(get, set, &W::opacity);
    links_.twoWay(&s, opacity, opacity, changed, l.opacity, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
}

void ScenesBinding::bindProgram() {
    Studio& s = studio_;
    // The read id comes from the enum's raw value and must match one of the dropdown's option ids,
    // fullHD or native.
    links_.twoWay(
        &s, [](Studio& studio) { return QString::fromUtf8(std::string(rawValue(studio.programQuality()))); },
        [](Studio& studio, const QString& id) {
            // Any id other than native selects fullHD.
            studio.setProgramQuality(id == QStringLiteral("native") ? ProgramQuality::native : ProgramQuality::fullHD);
        },
        &Studio::programQualityChanged, panel_.programQuality(), &Dropdown::setSelection, &Dropdown::chosen);
}

void ScenesBinding::bindProfiles(ProfilesMenu& menu) {
    Studio& s = studio_;
    ProfilesMenu* view = &menu;
    // Rebuilds the whole entry list each time and passes the active id, so both a list change and
    // an active-profile change redraw the menu.
    auto showProfiles = [&s, view] {
        std::vector<ProfilesMenu::Entry> entries;
        for (const Profile& profile : s.profiles())
            entries.push_back({profile.id, QString::fromStdString(profile.name)});
        view->setProfiles(std::move(entries), s.activeProfileID());
    };
    links_.follow(&s, &Studio::profilesChanged, showProfiles);
    links_.follow(&s, &Studio::activeProfileIDChanged, showProfiles);
    // The menu is disabled for as long as recording runs.
    links_.follow(&s, &Studio::isRecordingChanged, [&s, view] { view->setEnabled(!s.isRecording()); });
    // An id with no matching profile ends the loop without applying anything.
    links_.request(view, &ProfilesMenu::profileChosen, [&s](const QUuid& id) {
        for (const Profile& profile : s.profiles())
            if (profile.id == id) {
                // A copy: applying may replace the list the profile lives in.
                s.applyProfile(Profile(profile));
                return;
            }
    });
    links_.request(view, &ProfilesMenu::saveRequested,
                   [&s](const QString& name) { s.saveProfile(name.toStdString()); });
    links_.request(view, &ProfilesMenu::updateRequested, [&s] { s.updateActiveProfile(); });
    links_.request(view, &ProfilesMenu::deleteRequested, [&s](const QUuid& id) {
        for (const Profile& profile : s.profiles())
            if (profile.id == id) {
                // Passed as a copy for the same reason: deleting changes the list the loop walks,
                // and the loop returns right after the call.
                s.deleteProfile(Profile(profile));
                return;
            }
    });
}

}  // namespace qev
