#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace quillora::testing {
namespace {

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
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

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

}  // namespace

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

ScriptedResponse& ScriptedResponse::send(std::string bytes) {
    steps.push_back({Step::Kind::send, std::move(bytes), {}});
    return *this;
}

ScriptedResponse& ScriptedResponse::pause(std::chrono::milliseconds delay) {
    steps.push_back({Step::Kind::pause, {}, delay});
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

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

HttpTestServer::HttpTestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("cannot open the test server's socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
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
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::add(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(response));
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
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return;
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
    const std::string target = request.target;
    std::uint64_t released_before;
    {
        std::lock_guard lock(mutex_);
        // Releases count from the moment the test can see the request.
        released_before = releases_;
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    std::optional<ScriptedResponse> script = take_script(target);
    if (!script) script = ScriptedResponse{.status = 404}.send("no scripted response for " + target);
    play(socket, *script, released_before);
}

std::optional<ScriptedResponse> HttpTestServer::take_script(const std::string& target) {
    std::lock_guard lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (!it->path.empty() && it->path != target) continue;
        ScriptedResponse script = *it;
        if (!it->repeat) scripts_.erase(it);
        return script;
    }
    return std::nullopt;
}

bool HttpTestServer::play(int socket, const ScriptedResponse& response, std::uint64_t released_before) {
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
            if (step.kind == Kind::send) total += step.bytes.size();
        }
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (response.framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!find_header(response.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(socket, head)) return false;

    for (const auto& step : response.steps) {
        switch (step.kind) {
        case Kind::send:
            if (response.framing == Framing::chunked) {
                if (step.bytes.empty()) break;
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
                if (!send_all(socket, std::string(size) + step.bytes + "\r\n")) return false;
            } else if (!send_all(socket, step.bytes)) {
                return false;
            }
            break;
        case Kind::pause:
            if (!wait(step.delay, 0)) return false;
            break;
        case Kind::stall:
            if (!wait(std::nullopt, released_before + ++stalls)) return false;
            break;
        case Kind::cut:
            ::shutdown(socket, SHUT_RDWR);
            return false;
        }
    }
    if (response.framing == Framing::chunked && !send_all(socket, "0\r\n\r\n")) return false;
    ::shutdown(socket, SHUT_WR);
    // Lets the client read everything before the socket closes under it.
    char drain[256];
    pollfd ready{socket, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0 && ::recv(socket, drain, sizeof drain, 0) > 0) {
    }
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
