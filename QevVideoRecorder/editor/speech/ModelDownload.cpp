#include "ModelDownload.h"

#include "settings/NetLog.h"

#include <QUuid>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace qev {

namespace {

const char* const kModelServerSilent = "Не удалось скачать модель: сервер не отвечает";
const char* const kModelWriteFailed = "Не удалось записать модель Whisper на диск";

// The checksum file that earlier versions wrote beside a model; never read, removed with the model.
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
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->lastData = std::chrono::steady_clock::now();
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

std::string hexDigest(EVP_MD_CTX* sha) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

using Sha1Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Sha1Context newSha1() {
    Sha1Context sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr);
    return sha;
}

// What a file's bytes hashed to, for the size and modification time they had then: hashing a
// 550 MB model takes a second or two, so each file is read once per process unless it changes.
struct KnownHash {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::string sha1;
};
std::mutex gHashMutex;
std::condition_variable gHashDone;
std::map<std::filesystem::path, KnownHash> gHashes;
// The files being hashed now: a second check of one waits for the first one's answer.
std::set<std::filesystem::path> gHashing;
std::atomic<std::uint64_t> gFilesHashed{0};

std::optional<KnownHash> fileStamp(const std::filesystem::path& file) {
    std::error_code ec;
    KnownHash stamp;
    stamp.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    stamp.modified = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return stamp;
}

void rememberHash(const std::filesystem::path& file, const std::string& sha1) {
    auto stamp = fileStamp(file);
    std::lock_guard lock(gHashMutex);
    if (!stamp) {
        gHashes.erase(file);
        return;
    }
    stamp->sha1 = sha1;
    gHashes[file] = *stamp;
}

// Under gHashMutex: the hash known for the file as it is now (same size and modification time).
std::optional<std::string> knownHash(const std::filesystem::path& file, const KnownHash& now) {
    auto known = gHashes.find(file);
    if (known != gHashes.end() && known->second.size == now.size && known->second.modified == now.modified)
        return known->second.sha1;
    return std::nullopt;
}

std::optional<std::string> readSha1(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!in) return std::nullopt;
    ++gFilesHashed;
    Sha1Context sha = newSha1();
    std::vector<char> block(1 << 20);
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in.get())) > 0) EVP_DigestUpdate(sha.get(), block.data(), n);
    if (std::ferror(in.get())) return std::nullopt;
    return hexDigest(sha.get());
}

// The SHA-1 of the file's bytes, none when it cannot be read. One read of a file at a time: a
// check that finds one under way waits for its answer rather than reading the file beside it.
std::optional<std::string> sha1OfFile(const std::filesystem::path& file) {
    std::unique_lock lock(gHashMutex);
    gHashDone.wait(lock, [&] { return !gHashing.contains(file); });
    const auto before = fileStamp(file);
    if (!before) return std::nullopt;
    if (auto known = knownHash(file, *before)) return known;
    gHashing.insert(file);
    lock.unlock();
    struct Done {
        const std::filesystem::path& file;
        ~Done() {
            {
                std::lock_guard lock(gHashMutex);
                gHashing.erase(file);
            }
            gHashDone.notify_all();
        }
    } done{file};
    const auto hex = readSha1(file);
    if (!hex) return std::nullopt;
    // A file that changed while it was read is hashed again next time.
    const auto after = fileStamp(file);
    if (after && after->size == before->size && after->modified == before->modified) rememberHash(file, *hex);
    return hex;
}

// The short Russian text for a failed transfer; the technical text goes to net.log.
std::string transferFailure(CURLcode code, long status, const std::string& url, const char* detail) {
    NetLog::write("speech: model download from " + url + " failed: " + curl_easy_strerror(code) +
                  (detail && *detail ? std::string(" (") + detail + ")" : std::string()) +
                  (status > 0 ? ", HTTP " + std::to_string(status) : std::string()));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "Не удалось скачать модель: нет связи с сервером";
    case CURLE_OPERATION_TIMEDOUT: return kModelServerSilent;
    case CURLE_HTTP_RETURNED_ERROR:
        return "Не удалось скачать модель: сервер ответил ошибкой " + std::to_string(status);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return "Не удалось скачать модель: связь прервалась";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "Не удалось скачать модель: защищённое соединение не установлено";
    case CURLE_WRITE_ERROR: return kModelWriteFailed;
    default: return "Не удалось скачать модель: ошибка сети";
    }
}

}  // namespace

bool isVerifiedModel(const std::filesystem::path& file, const std::string& sha1) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    const auto actual = sha1OfFile(file);
    return actual && *actual == sha1;
}

std::optional<bool> knownModelVerdict(const std::filesystem::path& file, const std::string& sha1) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    const auto now = fileStamp(file);
    if (!now) return false;
    std::lock_guard lock(gHashMutex);
    if (auto known = knownHash(file, *now)) return *known == sha1;
    return std::nullopt;
}

std::uint64_t modelFilesHashed() { return gFilesHashed.load(); }

ModelOnDisk checkModel(const std::filesystem::path& file, const std::string& sha1) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return ModelOnDisk::missing;
    if (isVerifiedModel(file, sha1)) return ModelOnDisk::verified;
    NetLog::write("speech: " + file.string() + " does not match its SHA-1 " + sha1);
    return ModelOnDisk::damaged;
}

void forgetModel(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(companion(file), ec);
    std::filesystem::remove(file, ec);
    std::lock_guard lock(gHashMutex);
    gHashes.erase(file);
}

std::optional<std::string> downloadModel(const ModelSource& source, const std::filesystem::path& file,
                                         const std::function<void(double)>& progress, std::stop_token stop,
                                         std::chrono::milliseconds stallLimit) {
    if (!allowedUrl(source.url)) return "Модель можно скачать только по HTTPS: " + source.url;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        NetLog::write("speech: cannot create " + file.parent_path().string() + ": " + ec.message());
        return "Не удалось создать папку модели";
    }
    // Same file system as the target, so the final move is one rename.
    const auto temp =
        file.parent_path() / (".download-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    std::filesystem::create_directories(temp, ec);
    if (ec) {
        NetLog::write("speech: cannot create " + temp.string() + ": " + ec.message());
        return "Не удалось создать временную папку";
    }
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
    Sha1Context sha = newSha1();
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
    // A crawling transfer (under 1 KB/s for a minute) fails instead of holding the transcription.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);

    // The multi interface waits on the socket and on a wake-up the stop sends, so a stop ends
    // the transfer at once rather than at curl's next progress call.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    curl_multi_add_handle(multi.get(), curl.get());
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), curl.get()};
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    CURLcode code = CURLE_OK;
    bool stalled = false;
    for (int running = 1; running;) {
        if (const CURLMcode failed = curl_multi_perform(multi.get(), &running); failed != CURLM_OK) {
            NetLog::write(std::string("speech: model download: ") + curl_multi_strerror(failed));
            code = CURLE_FAILED_INIT;
            break;
        }
        if (!running || stop.stop_requested()) break;
        if (std::chrono::steady_clock::now() - transfer.lastData >= stallLimit) {
            stalled = true;
            break;
        }
        // Wakes for data, for the stop, and at least every tenth of the stall limit to look at the clock.
        const auto wait = std::clamp<std::chrono::milliseconds>(stallLimit / 10, std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(1000));
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    const bool closed = std::fclose(transfer.out) == 0;
    if (stop.stop_requested()) return "Скачивание модели остановлено";
    if (stalled) {
        NetLog::write("speech: model download from " + source.url + " received nothing for " +
                      std::to_string(stallLimit.count()) + " ms");
        return kModelServerSilent;
    }
    if (code != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return transferFailure(code, status, source.url, errorText);
    }
    if (transfer.writeFailed || !closed) {
        NetLog::write("speech: could not write " + part.string());
        return kModelWriteFailed;
    }

    const std::string hex = hexDigest(sha.get());
    if (hex != source.sha1) {
        NetLog::write("speech: model from " + source.url + " has SHA-1 " + hex + ", expected " + source.sha1);
        return "Скачанная модель Whisper повреждена (контрольная сумма не сходится)";
    }

    forgetModel(file);
    std::filesystem::rename(part, file, ec);
    if (ec) {
        NetLog::write("speech: cannot move the model to " + file.string() + ": " + ec.message());
        return "Не удалось сохранить модель Whisper";
    }
    rememberHash(file, hex);
    if (progress && transfer.lastReported < 1.0) progress(1.0);
    return std::nullopt;
}

}  // namespace qev
