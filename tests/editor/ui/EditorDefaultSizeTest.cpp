// The editor window at its default size (1200 x 780) with a project open that uses every tool:
// on every tab of the bottom bar every text it shows is shown whole, the tools column's too
// (what it holds below its view shows by scrolling).
#include "EditorUiTestSupport.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"
#include "ui/kit/WholeText.h"

#include <QTest>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;

TEST_F(EditorSessionTest, EveryTabShowsItsTextsWholeAtTheDefaultSize) {
    EditProject project = test::knownProject();
    project.captionsEnabled = true;
    project.titles = {TitleClip("ТЕКСТ", 0, 3), TitleClip("Второй титр", 2, 5)};
    open(recording("2024-05-01_12-30-00", project));
    session->setSelection(WordRange{1, 2});
    EditorView view(*session);
    view.resize(1200, 780);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(view.showsEditing());
    auto* tools = view.toolsColumn()->findChild<EditToolsPanel*>();
    ASSERT_NE(tools, nullptr);
    const char* names[] = {"Текст · резать", "Субтитры · как текст", "Титры", "Субтитры · список"};
    int texts = 0;
    for (int tab : {0, 1, 3, 2}) {
        view.tabs()->setTab(tab);
        QApplication::processEvents();
        test::saveArtefact(view, (std::string("editor-default-size-tab") + std::to_string(tab) + ".png").c_str());
        texts += test::expectEveryTextWhole(&view, names[tab]);
    }
    EXPECT_GE(texts, 40);
}

}  // namespace
}  // namespace qev
