#include "net/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/clock.h"
#include "common/text_forms.h"
#include "net/request_once.h"
#include "platform/system_proxy.h"

namespace zerva::net {

namespace {

void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] {
        // Not thread-safe in libcurl itself; call_once makes it so.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_view(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string trim(const std::string& s) {
    return std::string(trim_view(s));
}

// HTTP/2 status lines carry no reason phrase; callers still print one.
std::string standard_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

// Most answers are JSON in ASCII: those need no decoding pass and no copy.
bool is_plain_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return (static_cast<unsigned char>(ch) & 0x80) == 0; });
}

// Keeps well-formed UTF-8 sequences and drops every byte that is not part of one.
std::string drop_invalid_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            ++i;
            continue;
        }
        if (i + len > n) {
            ++i;
            continue;
        }
        std::uint32_t cp = c & (0xFFu >> (len + 1));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ++i;
            continue;
        }
        out.append(in, i, len);
        i += len;
    }
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct ReplyCollector {
    HttpResponse* response;
    std::string raw_body;
    SendOnceGuard* guard;
    std::size_t max_body = DEFAULT_MAX_BODY_BYTES;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<ReplyCollector*>(user);
    c->guard->reply_seen();
    const std::size_t n = size * count;
    if (n > c->max_body - c->raw_body.size()) {
        // Returning less than given makes libcurl end the transfer.
        c->too_large = true;
        return 0;
    }
    c->raw_body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<ReplyCollector*>(user);
    c->guard->reply_seen();
    // Views into libcurl's buffer: only the kept parts are copied.
    const std::string_view line = trim_view(std::string_view(data, size * count));
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (after a redirect or a 100 Continue): start the reply afresh.
        c->response->headers.clear();
        c->response->reason.clear();
        const auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) {
                c->response->reason = std::string(trim_view(line.substr(sp2 + 1)));
            }
        }
    } else if (!line.empty()) {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            c->response->headers.emplace_back(trim_view(line.substr(0, colon)),
                                              trim_view(line.substr(colon + 1)));
        }
    }
    return size * count;
}

std::string sanitized(const std::string& text) {
    std::string out = text;
    std::replace_if(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; },
        '?');
    return out;
}

// libcurl sends header lines as given: a CR or LF would end the line and start a header (or a
// body) of the caller's choosing, and a NUL would cut the line short. The value may be a
// credential, so the message names only the header.
void check_header_lines(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (common::has_control_chars(name) || name.find('	') != std::string::npos) {
            throw RequestError("header " + sanitized(name) + " holds a control character");
        }
        if (common::has_control_chars(value)) {
            throw RequestError("header " + sanitized(name) + " holds a control character");
        }
    }
}

// The kind of a failure to reach the peer; nothing for any other failure.
std::optional<ConnectionError::Kind> connection_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return ConnectionError::Kind::refused;
        case CURLE_OPERATION_TIMEDOUT:
            return ConnectionError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ConnectionError::Kind::resolve;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return ConnectionError::Kind::other;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HttpStatusError::HttpStatusError(long status, std::string reason, std::string body)
    : std::runtime_error("HTTP Error " + std::to_string(status) + ": " + reason),
      _status(status),
      _reason(std::move(reason)),
      _body(std::move(body)) {}

struct HttpSession::Impl {
    std::unique_ptr<CURL, EasyDeleter> easy;
    Headers default_headers;
    std::shared_ptr<common::Clock> clock;
    // End of the last transfer that left the connection open; absent before the first and
    // after a failure (libcurl closes the connection of a failed transfer).
    std::optional<double> last_done;

    bool connection_warm() const {
        return last_done && clock->monotonic_now() - *last_done < UNSAFE_REUSE_MAX_IDLE_SECONDS;
    }
};

HttpSession::HttpSession() : HttpSession(common::system_clock()) {}

HttpSession::HttpSession(std::shared_ptr<common::Clock> clock) : _impl(std::make_unique<Impl>()) {
    _impl->clock = std::move(clock);
    global_init_once();
    _impl->easy.reset(curl_easy_init());
    if (!_impl->easy) {
        throw std::runtime_error("curl_easy_init failed");
    }
}

HttpSession::~HttpSession() = default;

void HttpSession::set_default_headers(Headers headers) {
    check_header_lines(headers);
    std::lock_guard lock(_mutex);
    _impl->default_headers = std::move(headers);
}

namespace {

std::string upper_method(const std::string& method) {
    std::string out = method;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The options that are the same for every request of a session.
void set_fixed_options(CURL* h, char* error_buffer, ReplyCollector* collector) {
    // One connection per peer: a fresh one replaces the cached one instead of joining it.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, collector);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, collector);
}

// Whether the environment names a proxy libcurl itself will use.
bool environment_names_proxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// Loopback (the bridge, the sandbox) goes direct, always. Elsewhere a proxy the environment
// names is libcurl's; without one, the system's settings may name one (Windows: the user's).
// A certificate's revocation is checked where the revocation server answers: a check that
// cannot be made (offline, behind TLS inspection) does not fail the call, a revoked
// certificate still does (Schannel only; the other TLS back ends ignore the flag).
void set_network_options(CURL* h, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* scheme = nullptr;
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        curl_free(scheme);
        return;  // libcurl reports the bad address itself
    }
    const std::string scheme_text(scheme);
    const std::string host_text(host);
    curl_free(scheme);
    curl_free(host);
    if (platform::is_loopback_host(host_text)) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (!environment_names_proxy()) {
        if (const auto proxy = platform::system_proxy_for(scheme_text, host_text)) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        }
    }
}

// The address, redirects, time-out and whether the request needs a connection of its own.
void set_request_options(CURL* h, const HttpRequest& req, bool fresh_connection) {
    if (fresh_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    const double timeout = req.timeout_seconds > 0 ? req.timeout_seconds : 10.0;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000.0));
    // An announced length past the cap ends the transfer before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
}

// `method` is upper case; the body, when given, must outlive the transfer.
void set_method(CURL* h, const std::string& method, const std::optional<std::string>& body) {
    if (method == "GET" && !body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
    }
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
}

void append_line(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
        throw std::runtime_error("curl_slist_append failed");
    }
    (void)list.release();
    list.reset(next);
}

// The session's default headers the request does not set itself, then the request's own, then
// an empty "Expect:" unless one of them sets it.
Slist header_list(const Headers& defaults, const Headers& own) {
    Slist list;
    bool has_expect = false;
    auto add_all = [&](const Headers& headers, const Headers* overrides) {
        for (const auto& header : headers) {
            const std::string& key = header.first;
            if (overrides != nullptr &&
                std::any_of(overrides->begin(), overrides->end(),
                            [&key](const auto& o) { return iequals(o.first, key); })) {
                continue;
            }
            has_expect = has_expect || iequals(key, "Expect");
            // "Name;" is curl's way of sending a header with an empty value.
            std::string line = key;
            if (header.second.empty()) {
                line += ';';
            } else {
                line.append(": ").append(header.second);
            }
            append_line(list, line);
        }
    };
    add_all(defaults, &own);
    add_all(own, nullptr);
    if (!has_expect) {
        // Waiting for "100 Continue" costs a round trip (or a second) on every larger POST.
        append_line(list, "Expect:");
    }
    return list;
}

// The failed transfer's error, as the kind of failure it was.
[[noreturn]] void throw_failure(CURL* h, CURLcode code, const char* error_buffer) {
    std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    if (const auto kind = connection_kind(code)) {
        // Bytes of this transfer's request that reached the socket (reset per transfer).
        long sent = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
        throw ConnectionError(*kind, trim(reason), sent > 0);
    }
    throw RequestError(trim(reason));
}

}  // namespace

HttpResponse HttpSession::request(const HttpRequest& req) {
    check_header_lines(req.headers);
    std::lock_guard lock(_mutex);
    CURL* h = _impl->easy.get();
    // Reset keeps the connection cache, so the next request reuses the open connection.
    curl_easy_reset(h);

    const std::string method = upper_method(req.method);
    const bool replay_safe = is_replay_safe(method);
    SendOnceGuard guard(!replay_safe);
    guard.attach(h);
    HttpResponse response;
    ReplyCollector collector{&response, {}, &guard, req.max_body_bytes};
    char error_buffer[CURL_ERROR_SIZE] = {0};
    set_fixed_options(h, error_buffer, &collector);
    set_request_options(h, req, !replay_safe && !_impl->connection_warm());
    set_network_options(h, req.url);
    set_method(h, method, req.body);
    const Slist list = header_list(_impl->default_headers, req.headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    const CURLcode code = curl_easy_perform(h);
    // The list and the error buffer live on this stack frame: unhook them before leaving.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    _impl->last_done.reset();
    if (guard.resend_refused()) {
        // The words libcurl uses when the same happens on a new connection.
        throw ConnectionError(ConnectionError::Kind::other,
                              "Empty reply from server (the request was not sent again)",
                              /*request_sent=*/true);
    }
    if (collector.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        throw ConnectionError(ConnectionError::Kind::other,
                              "reply body larger than " + std::to_string(req.max_body_bytes) + " bytes",
                              /*request_sent=*/true);
    }
    if (code != CURLE_OK) {
        throw_failure(h, code, error_buffer);
    }
    _impl->last_done = _impl->clock->monotonic_now();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.reason.empty()) {
        response.reason = standard_reason(response.status);
    }
    response.body = is_plain_ascii(collector.raw_body) ? std::move(collector.raw_body)
                                                       : drop_invalid_utf8(collector.raw_body);
    return response;
}

HttpResponse HttpSession::request_checked(const HttpRequest& req) {
    HttpResponse response = request(req);
    if (response.status >= 400) {
        throw HttpStatusError(response.status, response.reason, response.body);
    }
    return response;
}

std::optional<double> retry_after_seconds(const HttpResponse& response,
                                          std::chrono::system_clock::time_point now) {
    const auto header = response.header("Retry-After");
    if (!header) {
        return std::nullopt;
    }
    const std::string text = trim(*header);
    if (text.empty()) {
        return std::nullopt;
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Beyond any pause a caller would honour; longer texts need not be read to the end.
        return text.size() > 9 ? 1e9 : std::stod(text);
    }
    const time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) {
        return std::nullopt;
    }
    const double left =
        static_cast<double>(at) - std::chrono::duration<double>(now.time_since_epoch()).count();
    return left > 0 ? left : 0.0;
}

std::string url_encode(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace zerva::net
