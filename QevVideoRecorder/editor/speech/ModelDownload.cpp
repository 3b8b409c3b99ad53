#include "ModelDownload.h"

#include <QUuid>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace qev {

namespace {

std::filesystem::path companion(const std::filesystem::path& file) {
    auto c = file;
    c += ".sha1";
    return c;
}

// Audio never leaves the machine, and the model comes over TLS: plain http is allowed only
// to this machine (the tests' server).
bool allowedUrl(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return true;
    for (const char* local : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"})
        if (url.rfind(local, 0) == 0) return true;
    return false;
}

struct Transfer {
    std::FILE* out = nullptr;
    EVP_MD_CTX* sha = nullptr;
    const std::function<void(double)>* progress = nullptr;
    std::stop_token stop;
    double lastReported = -1;
    bool writeFailed = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (std::fwrite(data, 1, n, t->out) != n) {
        t->writeFailed = true;
        return 0;
    }
    EVP_DigestUpdate(t->sha, data, n);
    return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Non-zero aborts the transfer.
    if (t->stop.stop_requested()) return 1;
    if (total <= 0 || !t->progress || !*t->progress) return 0;
    const double f = std::min(1.0, static_cast<double>(now) / static_cast<double>(total));
    // Whole percents are all anyone sees.
    if (f - t->lastReported >= 0.01 || (f == 1.0 && t->lastReported < 1.0)) {
        t->lastReported = f;
        (*t->progress)(f);
    }
    return 0;
}

}  // namespace

bool isVerifiedModel(const std::filesystem::path& file, const std::string& sha1) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(companion(file));
    std::string stored;
    in >> stored;
    return stored == sha1;
}

void forgetModel(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(companion(file), ec);
    std::filesystem::remove(file, ec);
}

std::optional<std::string> downloadModel(const ModelSource& source, const std::filesystem::path& file,
                                         const std::function<void(double)>& progress, std::stop_token stop) {
    if (!allowedUrl(source.url)) return "Модель можно скачать только по HTTPS: " + source.url;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return "Не удалось создать папку модели: " + ec.message();
    // Same file system as the target, so the final move is one rename.
    const auto temp =
        file.parent_path() / (".download-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    std::filesystem::create_directories(temp, ec);
    if (ec) return "Не удалось создать временную папку: " + ec.message();
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{temp};

    const auto part = temp / file.filename();
    Transfer transfer;
    transfer.out = std::fopen(part.c_str(), "wb");
    if (!transfer.out) return "Не удалось создать файл модели";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr);
    transfer.sha = sha.get();
    transfer.progress = &progress;
    transfer.stop = stop;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, source.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Redirects stay on TLS (the repository hands files to its CDN).
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR,
                     source.url.rfind("https://", 0) == 0 ? "https" : "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer (under 1 KB/s for a minute) fails instead of hanging the transcription.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl.get());
    const bool closed = std::fclose(transfer.out) == 0;
    if (code != CURLE_OK) {
        const std::string why = errorText[0] ? errorText : curl_easy_strerror(code);
        return "Не удалось скачать модель Whisper: " + why;
    }
    if (transfer.writeFailed || !closed) return "Не удалось записать модель Whisper на диск";

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    if (hex != source.sha1) return "Скачанная модель Whisper повреждена (контрольная сумма не сходится)";

    forgetModel(file);
    std::filesystem::rename(part, file, ec);
    if (ec) return "Не удалось сохранить модель Whisper: " + ec.message();
    std::ofstream(companion(file), std::ios::trunc) << hex << "\n";
    if (progress && transfer.lastReported < 1.0) progress(1.0);
    return std::nullopt;
}

}  // namespace qev
