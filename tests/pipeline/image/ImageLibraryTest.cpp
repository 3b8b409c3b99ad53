/*
 * Tests ImageLibrary against an isolated application-support root and temporary folders. They
 * cover where its folders lie, listing newest first with hidden files left out, and moving a file
 * to the front by touching it. They also cover thumbnail sizing and caching by path, importing
 * under the next free numbered name or reusing a copy with equal contents, and deleting only
 * inside the application folder. age backdates modification times so the expected order is fixed
 * without sleeping.
 */
#include "support/TestSupport.h"

#include "pipeline/image/ImageLibrary.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fstream>

using namespace qev;
using namespace qev::test;
namespace fs = std::filesystem;

namespace {

// Sets the file's modification time to now minus secondsAgo, so a larger value makes the file
// older in the newest-first listing.
void age(const fs::path& p, int secondsAgo) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

}  // namespace

TEST(ImageLibrary, FoldersLieInApplicationSupport) {
    IsolatedPaths paths;
    EXPECT_EQ(ImageLibrary::root(), paths.applicationSupport());
    EXPECT_EQ(ImageLibrary::logos(), paths.applicationSupport() / "Logos");
    EXPECT_EQ(ImageLibrary::backgrounds(), paths.applicationSupport() / "Backgrounds");
    EXPECT_EQ(ImageLibrary::luts(), paths.applicationSupport() / "LUTs");
    // Asking for a folder's path does not create it, and listing a missing folder gives an empty
    // list, not an error.
    EXPECT_FALSE(fs::exists(ImageLibrary::logos()));  // listing creates nothing
    EXPECT_TRUE(ImageLibrary::all(ImageLibrary::logos()).empty());
}

// The .hidden file is written but must not appear in the listing.
TEST(ImageLibrary, ListsNewestFirstAndTouchMovesToFront) {
    TempDir dir;
    writeFile(dir / "a.png", "a");
    writeFile(dir / "b.png", "b");
    writeFile(dir / "c.png", "c");
    writeFile(dir / ".hidden", "h");
    // Ages of 300, 100 and 200 seconds give the order b (newest), c, a.
    age(dir / "a.png", 300);
    age(dir / "b.png", 100);
    age(dir / "c.png", 200);
    auto list = ImageLibrary::all(dir.path());
    ASSERT_EQ(list,
              (std::vector<std::string>{(dir / "b.png").string(), (dir / "c.png").string(), (dir / "a.png").string()}));
    // a.png was the oldest, so seeing it first afterwards shows that touch renewed its
    // modification time.
    ImageLibrary::touch(dir / "a.png");
    EXPECT_EQ(ImageLibrary::all(dir.path()).front(), (dir / "a.png").string());
    fs::create_directories(dir / "empty");
    EXPECT_TRUE(ImageLibrary::all(dir / "empty").empty());
}

TEST(ImageLibrary, ThumbnailsFitAndNeverEnlarge) {
    TempDir dir;
    struct Case {
        int w, h;
        double size;
        QSize expected;
    };
    // 4000x1000 into 200 scales by 0.05 to 200x50; 100x50 already fits and keeps its size; 300x600
    // into 100 is limited by height, scale 1/6, giving 50x100.
    const Case cases[] = {
        {4000, 1000, 200, QSize(200, 50)}, {100, 50, 200, QSize(100, 50)}, {300, 600, 100, QSize(50, 100)}};
    int n = 0;
    for (const auto& c : cases) {
        QImage img(c.w, c.h, QImage::Format_RGB32);
        img.fill(Qt::red);
        auto file = dir / ("pic" + std::to_string(n++) + ".png");
        ASSERT_TRUE(img.save(QString::fromStdString(file.string())));
        QImage t = ImageLibrary::thumbnail(file.string(), c.size);
        EXPECT_EQ(t.size(), c.expected);
        EXPECT_EQ(QColor(t.pixel(0, 0)), QColor(Qt::red));
        // Cached by path: another size gets the first thumbnail.
        EXPECT_EQ(ImageLibrary::thumbnail(file.string(), 10).size(), c.expected);
    }
    writeFile(dir / "not-a-picture.png", "text");
    // A file whose bytes are not an image gives a null QImage rather than a failure.
    EXPECT_TRUE(ImageLibrary::thumbnail((dir / "not-a-picture.png").string(), 100).isNull());
}

TEST(ImageLibrary, ImportCopiesUnderFreeNames) {
    IsolatedPaths paths;
    TempDir src;
    fs::path folder = ImageLibrary::logos();
    writeFile(src / "logo.png", "new picture");
    writeFile(folder / "logo.png", "older, other size");
    writeFile(folder / "logo 2.png", "another");
    // logo.png and logo 2.png are taken, so the copy gets the first free number, 3.
    std::string copied = ImageLibrary::importFile(src / "logo.png", folder);
    EXPECT_EQ(copied, (folder / "logo 3.png").string());
    EXPECT_EQ(readFile(copied), "new picture");
    // Importing the same file again copies nothing and hands back the copy, touched.
    age(copied, 500);
    // The copy was backdated by 500 seconds; finding it first again below proves the repeated
    // import touched it.
    EXPECT_EQ(ImageLibrary::importFile(src / "logo.png", folder), copied);
    EXPECT_EQ(ImageLibrary::all(folder).front(), copied);
    EXPECT_FALSE(fs::exists(folder / "logo 4.png"));

    // Same name and size but other contents: a new numbered copy, not the old file.
    writeFile(src / "mark.png", "AAAA");
    writeFile(folder / "mark.png", "BBBB");
    // Both files are four bytes long, so a size comparison alone would wrongly take the existing
    // file.
    EXPECT_EQ(ImageLibrary::importFile(src / "mark.png", folder), (folder / "mark 2.png").string());
    EXPECT_EQ(readFile(folder / "mark.png"), "BBBB");

    // Same name, same contents: the existing file.
    writeFile(src / "same.png", "CCCC");
    writeFile(folder / "same.png", "CCCC");
    EXPECT_EQ(ImageLibrary::importFile(src / "same.png", folder), (folder / "same.png").string());

    // Already in the folder: unchanged, nothing copied.
    size_t before = ImageLibrary::all(folder).size();
    // A source already inside the destination folder is returned as is, and the listing count
    // stays the same.
    EXPECT_EQ(ImageLibrary::importFile(folder / "mark.png", folder), (folder / "mark.png").string());
    EXPECT_EQ(ImageLibrary::all(folder).size(), before);

    // No extension: the numbered name ends with the dot.
    writeFile(src / "README", "x");
    writeFile(folder / "README", "yy");
    // The number goes before the extension; with no extension the name keeps a trailing dot.
    EXPECT_EQ(ImageLibrary::importFile(src / "README", folder), (folder / "README 2.").string());

    // A folder that cannot be made (a file is in the way): the source path comes back.
    writeFile(paths.applicationSupport() / "Blocked", "file");
    EXPECT_EQ(ImageLibrary::importFile(src / "logo.png", paths.applicationSupport() / "Blocked"),
              (src / "logo.png").string());
    // A source that cannot be read: the source path, and no empty copy left behind.
    EXPECT_EQ(ImageLibrary::importFile(src / "missing.png", folder), (src / "missing.png").string());
    // The failed read must not leave an empty file under the source's name.
    EXPECT_FALSE(fs::exists(folder / "missing.png"));
}

// None of the calls before the positive check may delete anything: a path next to the root, the
// same path reached through "..", a sibling folder whose name starts like the root's, and the root
// itself.
TEST(ImageLibrary, RemoveDeletesOnlyInsideTheApplicationFolder) {
    IsolatedPaths paths;
    fs::path root = paths.applicationSupport();
    writeFile(root / "Logos" / "a.png", "a");
    writeFile(root.parent_path() / "outside.png", "o");
    writeFile(root.parent_path() / "Qev Recorder2" / "b.png", "b");

    ImageLibrary::remove((root.parent_path() / "outside.png").string());
    ImageLibrary::remove((root / ".." / "outside.png").string());
    ImageLibrary::remove((root / "Logos" / ".." / ".." / "outside.png").string());
    ImageLibrary::remove((root.parent_path() / "Qev Recorder2" / "b.png").string());
    ImageLibrary::remove(root.string());
    EXPECT_TRUE(fs::exists(root.parent_path() / "outside.png"));
    EXPECT_TRUE(fs::exists(root.parent_path() / "Qev Recorder2" / "b.png"));
    EXPECT_TRUE(fs::exists(root));

    ImageLibrary::remove((root / "Logos" / "a.png").string());
    EXPECT_FALSE(fs::exists(root / "Logos" / "a.png"));
    // Removing a file that does not exist must neither throw nor fail the test.
    ImageLibrary::remove((root / "Logos" / "missing.png").string());  // errors are ignored
}
