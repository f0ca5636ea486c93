#include "support/http_test_server.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quillora::testing {
namespace {

// ---- the test certificate ----

struct TlsIdentity {
    std::string certificate_pem;
    SSL_CTX* context = nullptr;
};

[[noreturn]] void tls_failure(const char* what) {
    throw std::runtime_error(std::string("the https test server cannot ") + what);
}

// A P-256 key and a certificate for 127.0.0.1 and localhost signed with it,
// valid from yesterday for a year; and the server context that presents them.
TlsIdentity make_tls_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) tls_failure("make a key");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                     std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
        if (extension == nullptr) tls_failure("describe its certificate");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, key, EVP_sha256()) == 0) tls_failure("sign its certificate");

    TlsIdentity identity;
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(pem, &data);
    identity.certificate_pem.assign(data, static_cast<size_t>(length));
    BIO_free(pem);

    identity.context = SSL_CTX_new(TLS_server_method());
    if (identity.context == nullptr || SSL_CTX_use_certificate(identity.context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(identity.context, key) != 1) {
        tls_failure("use its certificate");
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    // A client gone mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    return identity;
}

const TlsIdentity& tls_identity() {
    static const TlsIdentity identity = make_tls_identity();
    return identity;
}

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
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
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The range "bytes=a-b" or "bytes=a-" of a request for a body of `size`
// bytes: [first, end). None when the request asks for no range.
struct ByteRange {
    std::size_t first = 0;
    std::size_t end = 0;
};
std::optional<ByteRange> asked_range(const std::string& header, std::size_t size) {
    if (header.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string range_text = header.substr(6);
    const std::size_t dash = range_text.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    ByteRange range;
    range.first = std::stoul(range_text.substr(0, dash));
    range.end = dash + 1 < range_text.size() ? std::min(size, std::stoul(range_text.substr(dash + 1)) + 1) : size;
    return range;
}

}  // namespace

// One accepted connection, plain or TLS.
class HttpTestServer::Channel {
public:
    Channel(int socket, bool tls) : socket_(socket) {
        if (!tls) return;
        // A client that never finishes its handshake does not hold the server.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssl_ = SSL_new(tls_identity().context);
        SSL_set_fd(ssl_, socket);
        if (SSL_accept(ssl_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
            usable_ = false;
        }
        timeval none{};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    ~Channel() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool usable() const { return usable_; }

    // Bytes received within 20 ms: their count, 0 when none came, -1 once the
    // client has closed.
    ssize_t receive(char* buffer, size_t size) {
        if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) return 0;
        }
        if (ssl_ != nullptr) {
            const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
            return got > 0 ? got : -1;
        }
        const ssize_t got = ::recv(socket_, buffer, size, 0);
        return got > 0 ? got : -1;
    }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            if (ssl_ != nullptr) {
                const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
                if (sent <= 0) return false;
                bytes.remove_prefix(static_cast<size_t>(sent));
                continue;
            }
            const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // The end of a whole answer: nothing more comes, and the client reads
    // everything before the socket closes under it.
    void finish() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        ::shutdown(socket_, SHUT_WR);
        char drain[256];
        pollfd ready{socket_, POLLIN, 0};
        while (::poll(&ready, 1, 200) > 0 && ::recv(socket_, drain, sizeof drain, 0) > 0) {}
    }

    // The connection closes at once, with no orderly end of the TLS stream.
    void cut() { ::shutdown(socket_, SHUT_RDWR); }

private:
    int socket_;
    SSL* ssl_ = nullptr;
    bool usable_ = true;
};

namespace {

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Parses the head of a request; false when it is not an HTTP request head.
bool parse_head(std::string_view head, RecordedRequest& request) {
    size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const size_t space1 = first.find(' ');
    const size_t space2 = first.find(' ', space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) return false;
    request.method = std::string(first.substr(0, space1));
    request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
    while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
}

// A file script's answer to `request`: the script itself without a Range
// header, else the part asked for (206) or a refusal (416).
ScriptedResponse answer_range(const ScriptedResponse& file, const RecordedRequest& request) {
    const auto header = request.header("Range");
    if (!header) return file;
    std::string body;
    for (const auto& step : file.steps) {
        if (step.kind == ScriptedResponse::Step::Kind::send) body += step.bytes;
    }
    const std::string total = std::to_string(body.size());
    const std::optional<ByteRange> range = asked_range(*header, body.size());
    if (!range) return file;
    if (range->first >= body.size()) {
        return ScriptedResponse{.status = 416}.header("Content-Range", "bytes */" + total);
    }
    return ScriptedResponse{.status = 206}
        .header("Content-Range",
                "bytes " + std::to_string(range->first) + "-" + std::to_string(range->end - 1) + "/" + total)
        .send(body.substr(range->first, range->end - range->first));
}

}  // namespace

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

ScriptedResponse& ScriptedResponse::send(std::string bytes) {
    steps.push_back({Step::Kind::send, std::move(bytes), {}});
    return *this;
}

ScriptedResponse& ScriptedResponse::send_repeated(std::string bytes, std::size_t times) {
    steps.push_back({Step::Kind::send, std::move(bytes), {}, times});
    return *this;
}

ScriptedResponse& ScriptedResponse::pause(std::chrono::milliseconds delay) {
    steps.push_back({Step::Kind::pause, {}, delay, 1});
    return *this;
}

ScriptedResponse& ScriptedResponse::stall() {
    steps.push_back({Step::Kind::stall, {}, {}});
    return *this;
}

ScriptedResponse& ScriptedResponse::cut() {
    steps.push_back({Step::Kind::cut, {}, {}});
    return *this;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

ScriptedResponse served_file(std::string path, std::string bytes) {
    return ScriptedResponse{.status = 200, .path = std::move(path), .repeat = true, .serves_ranges = true}.send(
        std::move(bytes));
}

std::function<bool(const RecordedRequest&)> with_range(std::string range) {
    return [range = std::move(range)](const RecordedRequest& request) { return request.header("Range") == range; };
}

std::function<bool(const RecordedRequest&)> without_range() {
    return [](const RecordedRequest& request) { return !request.header("Range"); };
}

const std::string& test_certificate() { return tls_identity().certificate_pem; }

void trust_test_certificate() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(test_certificate())));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

HttpTestServer::HttpTestServer(Scheme scheme) : scheme_(scheme) {
    if (scheme_ == Scheme::https) tls_identity();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("cannot open the test server's socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1 for the test server");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
}

std::uint16_t closed_port() {
    HttpTestServer server;
    return server.port();
}

std::string HttpTestServer::url(std::string_view path) const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

void HttpTestServer::add(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(response));
}

void HttpTestServer::add_first(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    scripts_.insert(scripts_.begin(), std::move(response));
}

void HttpTestServer::release_stalls() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpTestServer::accept_loop() {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, socket] {
            serve(socket);
            ::close(socket);
        });
    }
}

void HttpTestServer::serve(int socket) {
    Channel channel(socket, scheme_ == Scheme::https);
    if (!channel.usable()) return;
    std::string received;
    size_t head_end = std::string::npos;
    size_t body_length = 0;
    RecordedRequest request;
    char buffer[16384];
    while (true) {
        if (head_end != std::string::npos && received.size() >= head_end + 4 + body_length) break;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        const ssize_t got = channel.receive(buffer, sizeof buffer);
        if (got == 0) continue;
        if (got < 0) return;
        if (received.empty()) request.first_byte_at = std::chrono::steady_clock::now();
        received.append(buffer, static_cast<size_t>(got));
        if (head_end == std::string::npos) {
            head_end = received.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            if (!parse_head(std::string_view(received).substr(0, head_end + 2), request)) return;
            if (const auto length = request.header("Content-Length")) body_length = std::stoul(*length);
        }
    }
    request.raw = received.substr(0, head_end + 4 + body_length);
    request.body = received.substr(head_end + 4, body_length);
    std::uint64_t released_before;
    {
        std::lock_guard lock(mutex_);
        // Releases count from the moment the test can see the request.
        released_before = releases_;
        requests_.push_back(request);
    }
    changed_.notify_all();

    std::optional<ScriptedResponse> script = take_script(request);

    if (!script) script = ScriptedResponse{.status = 404}.send("no scripted response for " + request.target);
    if (script->serves_ranges) script = answer_range(*script, request);
    play(channel, *script, released_before);
}

std::optional<ScriptedResponse> HttpTestServer::take_script(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (!it->path.empty() && it->path != request.target) continue;
        if (it->when && !it->when(request)) continue;
        ScriptedResponse script = *it;
        if (!it->repeat) scripts_.erase(it);
        return script;
    }
    return std::nullopt;
}

bool HttpTestServer::play(Channel& channel, const ScriptedResponse& response, std::uint64_t released_before) {
    using Framing = ScriptedResponse::Framing;
    using Kind = ScriptedResponse::Step::Kind;
    // The n-th stall of a response waits for the n-th release after its request.
    std::uint64_t stalls = 0;
    if (response.stall_head && !wait(std::nullopt, released_before + ++stalls)) return false;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.framing == Framing::length && !find_header(response.headers, "Content-Length")) {
        size_t total = 0;
        for (const auto& step : response.steps) {
            if (step.kind == Kind::send) total += step.bytes.size() * step.times;
        }
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (response.framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!find_header(response.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!channel.send_all(head)) return false;

    for (const auto& step : response.steps) {
        switch (step.kind) {
            case Kind::send:
                for (std::size_t copy = 0; copy < step.times; ++copy) {
                    if (response.framing == Framing::chunked) {
                        if (step.bytes.empty()) break;
                        char size[32];
                        std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
                        if (!channel.send_all(std::string(size) + step.bytes + "\r\n")) return false;
                    } else if (!channel.send_all(step.bytes)) {
                        return false;
                    }
                }
                break;
            case Kind::pause:
                if (!wait(step.delay, 0)) return false;
                break;
            case Kind::stall:
                if (!wait(std::nullopt, released_before + ++stalls)) return false;
                break;
            case Kind::cut:
                channel.cut();
                return false;
        }
    }
    if (response.framing == Framing::chunked && !channel.send_all("0\r\n\r\n")) return false;
    channel.finish();
    return true;
}

bool HttpTestServer::wait(std::optional<std::chrono::milliseconds> delay, std::uint64_t releases) {
    std::unique_lock lock(mutex_);
    if (delay) {
        changed_.wait_for(lock, *delay, [&] { return stopping_; });
    } else {
        changed_.wait(lock, [&] { return stopping_ || releases_ >= releases; });
    }
    return !stopping_;
}

}  // namespace quillora::testing
