#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
struct RecordedRequest;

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
        std::size_t times = 1;  // how often `bytes` is sent, one copy after another
    };

    int status = 200;
    HeaderList headers;
    Framing framing = Framing::length;
    std::string path;         // serves only requests for this path ("" for any)
    bool repeat = false;      // serves every matching request, not only the next one
    bool stall_head = false;  // sends nothing, not even the status, until `release_stalls`
    // Serves only the requests for which this holds; none serves every one.
    std::function<bool(const RecordedRequest&)> when;
    // Answers a request with a Range header as a file server does: 206 with
    // the part asked for out of the sent bytes, or 416 for a range past their end.
    bool serves_ranges = false;
    std::vector<Step> steps;

    ScriptedResponse& header(std::string name, std::string value);
    ScriptedResponse& send(std::string bytes);
    // `bytes` sent `times` times in a row, without holding all of them: a
    // server that keeps sending.
    ScriptedResponse& send_repeated(std::string bytes, std::size_t times);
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

// A file served as a static file server serves it: every request for `path`,
// the whole file or, for a Range request, the part asked for.
ScriptedResponse served_file(std::string path, std::string bytes);

// Whether a request asked for a range of its target, and which ("bytes=0-0").
std::function<bool(const RecordedRequest&)> with_range(std::string range);
std::function<bool(const RecordedRequest&)> without_range();

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, serving scripted
// responses on its own threads and recording every request. Each connection
// carries one request ("Connection: close"). Requests that match no script
// get 404. The https one speaks TLS with test_certificate(), which the
// program trusts once trust_test_certificate() has run.
class HttpTestServer {
public:
    enum class Scheme { http, https };

    explicit HttpTestServer(Scheme scheme = Scheme::http);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by `path`.
    std::string url(std::string_view path = "") const;

    // Queues a response; matching scripts are served in the order added.
    void add(ScriptedResponse response);
    // Queues a response served before every script added so far.
    void add_first(ScriptedResponse response);
    void release_stalls();

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    class Channel;

    void accept_loop();
    void serve(int socket);
    std::optional<ScriptedResponse> take_script(const RecordedRequest& request);
    bool play(Channel& channel, const ScriptedResponse& response, std::uint64_t released_before);
    // Sleeps for `delay`, or without one waits until `releases` releases
    // happened; false when the server stops first.
    bool wait(std::optional<std::chrono::milliseconds> delay, std::uint64_t releases);

    Scheme scheme_;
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

// The self-signed certificate of the https test servers (for 127.0.0.1 and
// localhost), made once per test process, in PEM form.
const std::string& test_certificate();
// Makes this process's HTTP client trust test_certificate().
void trust_test_certificate();

}  // namespace quillora::testing
