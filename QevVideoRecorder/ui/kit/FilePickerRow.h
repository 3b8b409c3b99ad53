#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QFileDialog;
#include <vector>

class QAbstractButton;

namespace qev {

class PickerTile;

// Picks one picture from a folder of the application's image library: a grid of tiles in
// three columns, newest first, between a tile for no picture and a tile for adding one. The
// caller keeps the choice: it shows it with setPath and hears the user's requests through the
// signals; the row only lists, draws and asks. Main thread.
class FilePickerRow : public QWidget {
    Q_OBJECT
public:
    static constexpr double kTileAspect = 16.0 / 11.0;
    static constexpr double kThumbnailSize = 160;

    // The folder the row lists and what is done with its files. The kit knows no image
    // library of its own: the program hands in its library's operations (see of()).
    struct Library {
        std::filesystem::path folder;
        // Logos: pictures with transparency, fitted on a checkerboard; else filled on black.
        bool transparentPictures = false;
        std::function<std::vector<std::string>(const std::filesystem::path& folder)> list;
        std::function<QImage(const std::string& path, double size)> thumbnail;
        std::function<void(const std::filesystem::path& file)> touch;
        std::function<void(const std::string& path)> remove;
        std::function<std::string(const std::filesystem::path& file, const std::filesystem::path& folder)> importFile;

        // The operations of a library type with the static all / thumbnail / touch / remove /
        // importFile / logos of the program's ImageLibrary.
        template <class L>
        static Library of(std::filesystem::path folder) {
            Library library;
            library.transparentPictures = folder == L::logos();
            library.folder = std::move(folder);
            library.list = [](const std::filesystem::path& f) { return L::all(f); };
            library.thumbnail = [](const std::string& p, double size) { return L::thumbnail(p, size); };
            library.touch = [](const std::filesystem::path& f) { L::touch(f); };
            library.remove = [](const std::string& p) { L::remove(p); };
            library.importFile = [](const std::filesystem::path& f, const std::filesystem::path& into) {
                return L::importFile(f, into);
            };
            return library;
        }
    };

    // Asks the user for one picture file; none when cancelled.
    using Chooser = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;
    // A modal file dialog of our own (not the desktop's) for one PNG, JPEG, HEIC or TIFF
    // picture, titled "Выбор картинки"; `message` (a hint sentence) is shown inside it.
    static Chooser dialogChooser(const QString& message);
    // Sets up an open dialog of our own for one existing file: a short `title` in its title
    // bar, `message` as a line of text under the file list (a window title is no place for a
    // sentence).
    static void setUpOpenDialog(QFileDialog& dialog, const QString& title, const QString& message);

    FilePickerRow(const QString& title, Library library, QWidget* parent = nullptr);

    // The caller's current choice (a full path); none: no picture.
    void setPath(std::optional<QString> path);
    const std::optional<QString>& path() const { return path_; }
    const Library& library() const { return library_; }

    // Reads the folder again. The row does so when it is shown, after an add and after a
    // deletion; a click on a tile does not reorder the grid.
    void relist();
    const QStringList& listed() const { return listed_; }

    // The usual add: asks `chooser` for a file and copies it into the folder. The copy's
    // path, or none when the user cancelled.
    std::optional<QString> importWith(const Chooser& chooser);

    // The tiles as shown now; the image tiles in the order of listed().
    PickerTile* noneTile() const { return none_; }
    PickerTile* addTile() const { return add_; }
    PickerTile* tile(const QString& path) const;
    // The path whose delete button shows (the tile under the pointer), none when none does.
    const std::optional<QString>& hovered() const { return hovered_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The add tile was clicked: add a picture (importWith), then choose it. The row lists
    // the folder again after the handlers return.
    void chooseRequested();
    // The none tile was clicked, or the chosen picture was deleted.
    void clearRequested();
    // An image tile was clicked (after the file was marked as the newest).
    void selectRequested(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class PickerTile;
    void placeTiles();
    void setHovered(const std::optional<QString>& path);
    void leave(const QString& path);
    void deleteFile(const QString& path);
    double tileWidth(int width) const;

    QString title_;
    Library library_;
    std::optional<QString> path_;
    QStringList listed_;
    std::optional<QString> hovered_;
    PickerTile* none_;
    PickerTile* add_;
    std::vector<PickerTile*> images_;
};

// One tile of a file picker row. The widget reaches 5 px past the tile's top and right
// edges, where an image tile's delete button overhangs its corner.
class PickerTile : public QWidget {
public:
    enum class Kind { none, image, add };
    static constexpr int kOverhang = 5;

    PickerTile(Kind kind, const QString& path, FilePickerRow* row);
    Kind kind() const { return kind_; }
    const QString& path() const { return path_; }
    bool isSelected() const;
    // The tile's help text: "Без картинки", "Добавить картинку…" or the file's name.
    QString helpText() const;
    // The tile's own rectangle, without the overhang.
    QRect tileRect() const { return QRect(0, kOverhang, width() - kOverhang, height() - kOverhang); }
    // The border as drawn: its width and colour.
    qreal borderWidth() const;
    QColor borderColor() const;
    QColor symbolColor() const;
    QAbstractButton* deleteButton() const { return delete_; }
    void setDeleteShown(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Kind kind_;
    QString path_;
    FilePickerRow* row_;
    QAbstractButton* delete_ = nullptr;
};

}  // namespace qev
