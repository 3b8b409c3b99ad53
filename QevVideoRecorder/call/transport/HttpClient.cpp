/*
 * Implements HttpClient with libcurl's easy interface, using a fresh handle for each request, so
 * concurrent calls share no handle. Two process-wide instances exist, one fetching only http and
 * one only https. Each refuses a URL of any other scheme before curl sees it, and also limits
 * curl's allowed protocols to that scheme. The answer body flows through appendBody into the
 * Response, while BodySink carries the size limit and records whether it was hit.
 */
#include "call/transport/HttpClient.h"

#include <curl/curl.h>

#include <mutex>

namespace qev {

namespace {

struct BodySink {
    std::string* body;
    size_t limit;
    bool overflowed = false;
};

// curl may call this many times per answer, passing size * count bytes each time. The body never
// exceeds the limit, so limit minus body size is the room left, and the subtraction can't wrap.
// For example, with a limit of 65536 and 65000 bytes held, a 1000-byte piece doesn't fit and ends
// the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    const size_t n = size * count;
    if (n > sink->limit - sink->body->size()) {
        // Anything but n makes curl stop the transfer with a write error.
        sink->overflowed = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

class CurlClient final : public HttpClient {
public:
    // `scheme`: the one protocol fetched ("http" or "https").
    explicit CurlClient(std::string scheme) : scheme_(std::move(scheme)), prefix_(scheme_ + "://") {
        // curl_global_init isn't thread-safe, so it runs exactly once for both instances.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    Response perform(const Request& request) override {
        Response response;
        // starts_with is exact and case-sensitive, so only URLs beginning with the lowercase
        // prefix pass.
        if (!request.url.starts_with(prefix_)) {
            response.error = "only " + prefix_ + " is fetched";
            return response;
        }
        CURL* curl = curl_easy_init();
        if (!curl) {
            response.error = "no HTTP client";
            return response;
        }
        curl_slist* headers = nullptr;
        // curl would otherwise add its own "Expect" to a POST and wait for the device to agree.
        headers = curl_slist_append(headers, "Expect:");
        for (const auto& [name, value] : request.headers)
            headers = curl_slist_append(headers, (name + ": " + value).c_str());

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Limits both the first request and any redirect target to the one scheme, on top of the
        // prefix check.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme_.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty proxy together with a no-proxy list of "*" keeps curl from taking a proxy from
        // environment variables.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Keeps curl from using signals for time-outs, which matters when perform runs off the
        // main thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
        // The sink lives on this stack frame, which outlasts curl_easy_perform.
        BodySink sink{&response.body, request.maxBodyBytes};
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // CURLOPT_POSTFIELDS doesn't copy the body, so request.body must stay unchanged until
        // perform returns. Methods other than GET and POST are sent through CUSTOMREQUEST with no
        // body.
        if (request.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        } else if (request.method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        CURLcode code = curl_easy_perform(curl);
        // An HTTP error status still counts as ok: only transport failures clear ok, and the
        // status is left for the caller to judge.
        if (code == CURLE_OK) {
            response.ok = true;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        } else if (sink.overflowed) {
            response.error = "answer larger than " + std::to_string(request.maxBodyBytes) + " bytes";
        } else {
            response.error = curl_easy_strerror(code);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return response;
    }

private:
    const std::string scheme_;
    const std::string prefix_;
};

}  // namespace

// A function-local static, created on first use and then shared by all callers.
std::shared_ptr<HttpClient> HttpClient::standard() {
    static const auto client = std::make_shared<CurlClient>("http");
    return client;
}

std::shared_ptr<HttpClient> HttpClient::secureWeb() {
    static const auto client = std::make_shared<CurlClient>("https");
    return client;
}

}  // namespace qev
