#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One response the server plays back: status line, headers, then the body as
// a script of steps (send bytes, pause, stall until released, cut the
// connection). Built in a few lines:
//     ScriptedResponse{.status = 200}.send("abc").pause(50ms).send("def").cut()
struct ScriptedResponse {
    enum class Framing {
        length,   // Content-Length of all sent bytes, unless the headers name one
        close,    // no length: the body ends when the connection closes
        chunked,  // each send step is one chunk
    };
    struct Step {
        enum class Kind { send, pause, stall, cut } kind;
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };

    int status = 200;
    HeaderList headers;
    Framing framing = Framing::length;
    std::string path;     // serves only requests for this path ("" for any)
    bool repeat = false;  // serves every matching request, not only the next one
    bool stall_head = false;  // sends nothing, not even the status, until `release_stalls`
    std::vector<Step> steps;

    ScriptedResponse& header(std::string name, std::string value);
    ScriptedResponse& send(std::string bytes);
    ScriptedResponse& pause(std::chrono::milliseconds delay);
    // Holds the connection open without sending until `release_stalls`: the
    // n-th stall of a response goes on at the n-th release after its request
    // arrived, so a release never misses a stall the test already waits on.
    ScriptedResponse& stall();
    // Closes the connection at once, whatever the framing promised.
    ScriptedResponse& cut();
};

struct RecordedRequest {
    std::string raw;  // the request exactly as received
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    // When the request's first byte arrived.
    std::chrono::steady_clock::time_point first_byte_at;

    std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, serving scripted
// responses on its own threads and recording every request. Each connection
// carries one request ("Connection: close"). Requests that match no script
// get 404.
class HttpTestServer {
public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Queues a response; matching scripts are served in the order added.
    void add(ScriptedResponse response);
    void release_stalls();

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void accept_loop();
    void serve(int socket);
    std::optional<ScriptedResponse> take_script(const std::string& target);
    bool play(int socket, const ScriptedResponse& response, std::uint64_t released_before);
    // Sleeps for `delay`, or without one waits until `releases` releases
    // happened; false when the server stops first.
    bool wait(std::optional<std::chrono::milliseconds> delay, std::uint64_t releases);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t releases_ = 0;
    std::vector<ScriptedResponse> scripts_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A port of 127.0.0.1 on which nothing listens (a server's, closed again):
// connecting to it is refused.
std::uint16_t closed_port();

}  // namespace quillora::testing
