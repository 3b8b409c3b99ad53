// The profiles menu on a real studio: its items for each state of the list, saving under a
// trimmed name, applying, updating and deleting, and the list surviving a new studio.
#include "ScenesTestSupport.h"

#include "settings/ProfileStore.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

namespace qev::test {
namespace {

QStringList itemTexts(const ProfilesMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.menu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return texts;
}

QAction* item(const ProfilesMenu& menu, const QString& text) {
    for (QAction* action : menu.menu()->actions())
        if (action->text() == text) return action;
    return nullptr;
}

// Opens the naming popover from the menu, enters `name` (as pasted: tabs too) and presses
// Return.
void saveAs(ProfilesMenu& menu, const QString& name) {
    menu.saveAction()->trigger();
    ASSERT_TRUE(menu.isNaming());
    EXPECT_TRUE(menu.nameField()->text().isEmpty());
    menu.nameField()->insert(name);
    QTest::keyClick(menu.nameField(), Qt::Key_Return);
}

class ProfilesMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.open();
        menu().resize(menu().sizeHint());
        menu().show();
    }
    Studio& studio() { return *rig.studio; }
    ProfilesMenu& menu() { return *rig.menu; }
    ScenesRig rig;
};

TEST_F(ProfilesMenuTest, EmptyListHasOnlyTheSaveItem) {
    EXPECT_EQ(itemTexts(menu()), QStringList{QStringLiteral("Сохранить как новый…")});
    EXPECT_EQ(menu().activeName(), QStringLiteral("Профиль"));
    EXPECT_EQ(menu().updateAction(), nullptr);
    EXPECT_EQ(menu().deleteAction(), nullptr);
}

TEST_F(ProfilesMenuTest, NamesAreTrimmedOfSpacesAndTabs) {
    struct Row {
        const char* typed;
        const char* saved;  // none: nothing may be saved
    };
    const Row rows[] = {
        {"  Подкаст\t ", "Подкаст"}, {"Вечерний эфир", "Вечерний эфир"}, {"\t ", nullptr}, {"   ", nullptr},
        {"A & B", "A & B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const size_t count = studio().profiles().size();
        saveAs(menu(), QString::fromUtf8(row.typed));
        if (!row.saved) {
            EXPECT_FALSE(menu().confirmButton()->isEnabled());
            EXPECT_TRUE(menu().isNaming());  // Return did nothing; the popover stays
            EXPECT_EQ(studio().profiles().size(), count);
            menu().cancelButton()->click();
            EXPECT_FALSE(menu().isNaming());
            continue;
        }
        EXPECT_FALSE(menu().isNaming());
        ASSERT_EQ(studio().profiles().size(), count + 1);
        EXPECT_EQ(studio().profiles().back().name, row.saved);
        // The new profile is active at once: the button shows it and its item is checked.
        EXPECT_EQ(studio().activeProfileID(), studio().profiles().back().id);
        EXPECT_EQ(menu().activeName(), QString::fromUtf8(row.saved));
    }
    // A name the list already has adds a second profile of that name.
    saveAs(menu(), QStringLiteral("Подкаст"));
    EXPECT_EQ(std::count_if(studio().profiles().begin(), studio().profiles().end(),
                            [](const Profile& p) { return p.name == "Подкаст"; }),
              2);
    // "&" shows as itself in the menu, not as a mnemonic.
    EXPECT_NE(item(menu(), QStringLiteral("A && B")), nullptr);
}

TEST_F(ProfilesMenuTest, ApplyUpdateDelete) {
    // Two set-ups, each saved under its name.
    studio().setScene(SceneKind::split);
    saveAs(menu(), QStringLiteral("Интервью"));
    const QUuid interview = studio().profiles().back().id;
    studio().setScene(SceneKind::grid);
    saveAs(menu(), QStringLiteral("Звонок"));
    const QUuid call = studio().profiles().back().id;

    EXPECT_EQ(itemTexts(menu()),
              (QStringList{QStringLiteral("Интервью"), QStringLiteral("Звонок"), QStringLiteral("—"),
                           QStringLiteral("Сохранить как новый…"), QStringLiteral("Обновить «Звонок»"),
                           QStringLiteral("Удалить «Звонок»")}));
    EXPECT_TRUE(item(menu(), QStringLiteral("Звонок"))->icon().isNull() == false);
    EXPECT_TRUE(item(menu(), QStringLiteral("Интервью"))->icon().isNull());

    // Choosing a profile applies its settings and makes it active.
    item(menu(), QStringLiteral("Интервью"))->trigger();
    EXPECT_EQ(studio().scene(), SceneKind::split);
    EXPECT_EQ(studio().activeProfileID(), interview);
    EXPECT_EQ(menu().activeName(), QStringLiteral("Интервью"));
    // … also when it already is.
    studio().setScene(SceneKind::camera);
    item(menu(), QStringLiteral("Интервью"))->trigger();
    EXPECT_EQ(studio().scene(), SceneKind::split);

    // Update stores the current set-up in the active profile only.
    studio().setScene(SceneKind::pip);
    menu().updateAction()->trigger();
    EXPECT_EQ(studio().profiles()[0].settings.scene, SceneKind::pip);
    EXPECT_EQ(studio().profiles()[1].settings.scene, SceneKind::grid);

    // Delete removes the active one; the button falls back to "Профиль".
    menu().deleteAction()->trigger();
    ASSERT_EQ(studio().profiles().size(), 1u);
    EXPECT_EQ(studio().profiles()[0].id, call);
    EXPECT_FALSE(studio().activeProfileID());
    EXPECT_EQ(menu().activeName(), QStringLiteral("Профиль"));
    EXPECT_EQ(itemTexts(menu()),
              (QStringList{QStringLiteral("Звонок"), QStringLiteral("—"), QStringLiteral("Сохранить как новый…")}));

    // An active id no profile has: no check, no update or delete.
    studio().setActiveProfileID(QUuid::createUuid());
    EXPECT_EQ(menu().activeName(), QStringLiteral("Профиль"));
    EXPECT_EQ(menu().updateAction(), nullptr);
    EXPECT_TRUE(item(menu(), QStringLiteral("Звонок"))->icon().isNull());
}

TEST_F(ProfilesMenuTest, DisabledWhileRecording) {
    studio().setIsRecording(true);
    EXPECT_FALSE(menu().isEnabled());
    studio().setIsRecording(false);
    EXPECT_TRUE(menu().isEnabled());
}

TEST_F(ProfilesMenuTest, SavingEmptiesTheNameOnlyWhenNamingAgain) {
    saveAs(menu(), QStringLiteral("Один"));
    EXPECT_EQ(menu().nameField()->text(), QStringLiteral("Один"));
    menu().saveAction()->trigger();
    EXPECT_TRUE(menu().nameField()->text().isEmpty());
    menu().cancelButton()->click();
}

TEST(ProfilesMenuRestart, ProfilesSurviveANewStudio) {
    ScenesRig first;
    first.open();
    first.studio->setScene(SceneKind::pip);
    saveAs(*first.menu, QStringLiteral("  Лекция в аудитории "));
    const QUuid id = first.studio->profiles().back().id;

    // A second studio on the same stored settings.
    ScenesRig* rig = &first;
    rig->binding.reset();
    rig->menu.reset();
    rig->panel.reset();
    rig->studio.reset();
    // Read back from the file, as a new start of the program would.
    rig->defaults->sync();
    rig->defaults = std::make_shared<UserDefaults>(rig->paths.userDefaults());
    rig->open();
    ASSERT_EQ(rig->studio->profiles().size(), 1u);
    EXPECT_EQ(rig->studio->profiles()[0].name, "Лекция в аудитории");
    EXPECT_EQ(rig->studio->profiles()[0].id, id);
    EXPECT_EQ(itemTexts(*rig->menu).front(), QStringLiteral("Лекция в аудитории"));
    rig->studio->setScene(SceneKind::camera);
    item(*rig->menu, QStringLiteral("Лекция в аудитории"))->trigger();
    EXPECT_EQ(rig->studio->scene(), SceneKind::pip);
}

}  // namespace
}  // namespace qev::test
