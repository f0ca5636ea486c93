#pragma once

#include "core/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client of the program: every request (model calls, update
// file, model archives, feedback, crash reports) goes through here.
//
// All transfers run on one private network thread that owns a
// QNetworkAccessManager and its event loop. Callers on any thread (the main
// thread, worker threads, the crash hook) hand their request to it and block
// on a condition variable until bytes arrive; they never spin an event loop of
// their own, so nothing of the caller's thread (widgets, timers, queued slots)
// runs re-entrantly inside a transfer, and a thread without an event loop can
// transfer just as well. Several callers may transfer at once; each transfer
// has its own state and only the manager is shared.
//
// A response body is handed to the caller as it arrives (`Response::read_some`)
// so that event streams and downloads are processed while they are received.
// Every wait is bounded by an idle time-out: no progress for that long ends the
// transfer with an error. A request may also bound the whole transfer and the
// size of the body it accepts.
namespace quillora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds every wait of a transfer whose caller names no time-out of its own.
inline constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{60};

// A transfer that failed: an unusable address, no connection, a broken or
// stalled connection (`status` 0), or a final status outside 200 to 299.
// The message names the cause and the host; never a header or the body sent.
class HttpError : public Error {
public:
    HttpError(const std::string& message, int status = 0) : Error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    bool follow_redirects = true;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    // Bounds the whole transfer, from sending to the body's last byte, however
    // steadily the bytes arrive; none for no bound.
    std::optional<std::chrono::milliseconds> deadline;
    // The most body bytes the caller accepts: a longer body, announced or
    // received, fails at the read that shows it; none for no bound.
    std::optional<long long> max_body_bytes;
};

// An answered request whose body is read as it arrives. Destroying it before
// the end of the body abandons the transfer (the connection is aborted).
class Response {
public:
    // Sends the request and waits for the final response's status and headers
    // (after redirects, when they are followed). Throws HttpError when no
    // response arrives; an error status is not thrown here.
    explicit Response(Request request);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status() const { return status_; }
    bool ok() const { return status_ >= 200 && status_ <= 299; }
    const Headers& headers() const { return headers_; }
    // Case-insensitive lookup of a response header.
    std::optional<std::string> header(std::string_view name) const;
    // The announced body length, when the server announced one.
    std::optional<long long> content_length() const;

    // The body bytes received since the last call, waiting for at least one;
    // none once the body is complete. Throws HttpError on a broken connection,
    // a body shorter than announced, when the idle time-out or the deadline
    // passes, or when the body is larger than the request accepts.
    std::optional<std::string> read_some();
    // The rest of the body.
    std::string read_all();
    // Throws HttpError naming the status when it is outside 200 to 299.
    void raise_for_status() const;

    struct State;

private:
    // Waits until `ready` holds (for the head or for body bytes); aborts the
    // transfer and throws HttpError when the idle time-out or the deadline
    // passes first.
    void wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, bool for_body);
    void check_body_size() const;

    std::shared_ptr<State> state_;
    std::string where_;
    std::chrono::milliseconds idle_timeout_;
    std::optional<std::chrono::steady_clock::time_point> deadline_at_;
    std::optional<std::chrono::milliseconds> deadline_;
    std::optional<long long> max_body_bytes_;
    int status_ = 0;
    Headers headers_;
    bool body_done_ = false;
    long long received_ = 0;  // body bytes handed to the caller
};

// A GET whose whole body is read at once; redirects are followed. Throws
// HttpError on any failure, a final status outside 200 to 299 included.
std::string fetch(const std::string& url, std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);

inline constexpr int DOWNLOAD_BLOCK_SIZE = 8192;

// Called once before the first block (blocks 0) and once after each block:
// blocks received so far, the block size, the announced length or -1.
using BlockHook = std::function<void(long long blocks, int block_size, long long total)>;

// A GET whose body is written to `path` in blocks of DOWNLOAD_BLOCK_SIZE as it
// arrives. The file is opened (emptied or created) only once a success status
// arrived. Fails on an error status (file untouched), a broken connection, and
// when fewer bytes than announced arrived (the bytes so far stay in the file).
void download(const std::string& url, const std::filesystem::path& path, const BlockHook& hook = {},
              std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);

// A POST of `body` with the caller's headers. Redirects are never followed,
// because posts carry keys that must not travel to another address. Returns
// the final status; the body of the response is not read. Throws as fetch
// does. `timeout` bounds the connection and each wait on it; none means
// DEFAULT_IDLE_TIMEOUT.
int post(const std::string& url, const std::string& body, const Headers& headers = {},
         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quillora::http
