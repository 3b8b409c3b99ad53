/*
 * Manages the application's folders of imported pictures and lookup tables through
 * std::filesystem, always passing error codes so that no failure throws. Listing orders entries by
 * last-write time, and touch rewrites that time, so importFile and touch together decide what
 * lists first. importFile and remove both rely on isInside, which compares resolved paths one
 * component at a time. importFile recognises an earlier import by comparing bytes, so importing
 * the same file twice keeps one copy. Thumbnails are decoded once per path into a process-wide map
 * guarded by a mutex.
 */
#include "ImageLibrary.h"

#include "platform/Paths.h"

#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace qev {

fs::path ImageLibrary::root() { return Paths::applicationSupport(); }
fs::path ImageLibrary::logos() { return root() / "Logos"; }
fs::path ImageLibrary::backgrounds() { return root() / "Backgrounds"; }
fs::path ImageLibrary::luts() { return root() / "LUTs"; }

// Returns nullopt when the time cannot be read, for example when the file is missing or cannot be
// accessed.
std::optional<fs::file_time_type> ImageLibrary::date(const fs::path& file) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return t;
}

std::vector<std::string> ImageLibrary::all(const fs::path& folder) {
    struct Entry {
        std::string path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    // Incrementing with an error code ends the loop at the first failing step and keeps the
    // entries gathered so far.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        // Names starting with a dot are the hidden entries.
        if (p.filename().string().starts_with(".")) continue;
        // An entry whose time cannot be read gets the earliest possible time, so it sorts last.
        entries.push_back({p.string(), date(p).value_or(fs::file_time_type::min())});
    }
    // The comparison puts newer times first; the stable sort keeps the directory's own order among
    // entries with equal times.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.path));
    return out;
}

QImage ImageLibrary::thumbnail(const std::string& path, double size) {
    static std::mutex lock;
    static std::map<std::string, QImage> thumbs;
    std::lock_guard guard(lock);
    // A cached picture is returned whatever size is asked for now, so the size of the first
    // request for a path stays. Failed reads are not cached. The lock is held while decoding, so
    // concurrent requests wait for one another.
    if (auto it = thumbs.find(path); it != thumbs.end()) return it->second;
    QImageReader reader(QString::fromStdString(path));
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return QImage();
    double w = image.width(), h = image.height();
    // The smallest of the two fitting factors and 1, so a picture is never enlarged. Example:
    // 4000x3000 with size 200 gives scale 0.05 and a 200x150 thumbnail. max(.., 1) avoids dividing
    // by zero.
    double scale = std::min({size / std::max(w, 1.0), size / std::max(h, 1.0), 1.0});
    // The 1e-9 keeps a product such as 149.99999 that should be 150 from flooring to 149. Each
    // side is at least 1 pixel.
    int tw = std::max(int(std::floor(w * scale + 1e-9)), 1), th = std::max(int(std::floor(h * scale + 1e-9)), 1);
    QImage thumb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                       .scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    thumbs[path] = thumb;
    return thumb;
}

void ImageLibrary::touch(const fs::path& file) {
    std::error_code ec;
    // A failure is ignored; the file then keeps its old time and its place in the list.
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

namespace {

// Absolute, with "." and ".." resolved and symbolic links of the folders followed; the last
// component itself is kept as named (a link in the library is the entry, not its target).
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // Resolves "." and ".." as text first, so a link is never followed before ".." has been
    // applied.
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec) return fs::path();
    if (abs.has_filename()) {
        // Only the parent folders are canonicalised, following their links. If that fails, the
        // normalised absolute path is used instead.
        fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
        if (ec) return abs;
        return parent / abs.filename();
    }
    // A path ending in a separator has no last entry to keep, so the whole path is canonicalised.
    fs::path c = fs::weakly_canonical(abs, ec);
    return ec ? abs : c;
}

bool sameContents(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto sa = fs::file_size(a, ec);
    if (ec) return false;
    auto sb = fs::file_size(b, ec);
    if (ec || sa != sb) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    // The files are compared in 64 KiB chunks.
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        // Chunks of different lengths mean the files differ, even though their sizes were equal
        // when checked.
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    // A read error stops the loop without reaching end of file, so it counts as different
    // contents.
    return fa.eof() && fb.eof();
}

}  // namespace

bool ImageLibrary::isInside(const fs::path& path, const fs::path& folder) {
    fs::path p = resolved(path), f = resolved(folder);
    if (p.empty() || f.empty()) return false;
    auto pi = p.begin(), fi = f.begin();
    // Every component of the folder must equal the path's component at the same place. Whole
    // components are compared, so /a/bc is not inside /a/b.
    for (; fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    // At least one non-empty component must follow. Example: "/a/b/" against folder "/a/b" is the
    // folder itself and gives false.
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

void ImageLibrary::remove(const std::string& path) {
    // The resolved form is removed, so a path spelled with ".." is deleted only when it resolves
    // inside root.
    if (!isInside(path, root())) return;
    std::error_code ec;
    fs::remove(resolved(path), ec);
}

std::string ImageLibrary::importFile(const fs::path& file, const fs::path& folder) {
    // A file already in the folder is neither copied nor touched.
    if (isInside(file, folder)) return file.string();
    std::error_code ec;
    // Errors are ignored here; when the folder is missing, copy_file fails below and the source
    // path is returned.
    fs::create_directories(folder, ec);
    std::string stem = file.stem().string();
    std::string ext = file.extension().string();  // with its dot, or empty
    // The dot is stripped because numbered names add their own. Example: "logo.png" tries
    // "logo.png", then "logo 2.png", "logo 3.png" and so on.
    if (!ext.empty()) ext.erase(0, 1);
    fs::path candidate = folder / file.filename();
    for (int n = 2; fs::exists(candidate, ec); ++n) {
        // A copy with the very same contents is this file, imported before.
        if (sameContents(candidate, file)) {
            touch(candidate);
            return candidate.string();
        }
        candidate = folder / (stem + " " + std::to_string(n) + "." + ext);
    }
    // copy_options::none refuses to overwrite, so a file created at the candidate name after the
    // exists check makes the copy fail.
    if (!fs::copy_file(file, candidate, fs::copy_options::none, ec) || ec) {
        // No half-written copy stays behind (a file that appeared meanwhile is not ours).
        if (ec != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove(candidate, ignored);
        }
        // On failure the caller still gets a working path, the source itself.
        return file.string();
    }
    return candidate.string();
}

}  // namespace qev
