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
// transfer with an error. A request may also bound the whole transfer, the
// size of the body it accepts and the redirects it follows.
namespace quillora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds every wait of a transfer whose caller names no time-out of its own.
inline constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{60};
// The most a body read whole into memory (`Response::read_all`) may hold when
// its request names no cap of its own: far above any reply the program reads
// that way, far below what would exhaust the memory of the machine.
inline constexpr long long MAX_BODY_IN_MEMORY = 16LL * 1024 * 1024;
// What is kept of the reply to a post, whose body nobody reads.
inline constexpr long long POST_REPLY_MAX_BYTES = 64LL * 1024;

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

// A body that broke off, stalled or ended before its announced length after
// its response had begun. A download keeps what reached its file, so a later
// attempt can continue from there.
class BodyBrokeOff : public HttpError {
public:
    using HttpError::HttpError;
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
    // received, fails at the read that shows it; none for no bound. The
    // network thread stops taking bytes beyond it, so no more than this is
    // ever held for the transfer, whether or not the caller reads.
    std::optional<long long> max_body_bytes;
    // The most redirects followed; none for the network library's own limit.
    std::optional<int> max_redirects;
    // Follows a redirect only to an https address: one to any other scheme
    // fails the transfer with a message naming where it led.
    bool https_redirects_only = false;
};

// A Content-Range header: "bytes 100-199/1000", or "bytes */1000" on a
// refused range.
struct ContentRange {
    std::optional<long long> first;  // none for "*"
    std::optional<long long> last;
    std::optional<long long> length;  // the whole resource's length; none for "*"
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
    // The Content-Range header, when it is there and well formed.
    std::optional<ContentRange> content_range() const;

    // The body bytes received since the last call, waiting for at least one;
    // none once the body is complete. Throws HttpError on a broken connection,
    // a body shorter than announced, when the idle time-out or the deadline
    // passes, or when the body is larger than the request accepts.
    std::optional<std::string> read_some();
    // The rest of the body, held in memory: a body beyond the request's cap,
    // or MAX_BODY_IN_MEMORY when it names none, fails as too large.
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
// HttpError on any failure, a final status outside 200 to 299 included, and
// on a body beyond `max_body_bytes` (MAX_BODY_IN_MEMORY when none is named).
std::string fetch(const std::string& url, std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT,
                  std::optional<long long> max_body_bytes = std::nullopt);

inline constexpr int DOWNLOAD_BLOCK_SIZE = 8192;

// Called once before the first block (blocks 0) and once after each block:
// blocks received so far, the block size, the announced length or -1.
using BlockHook = std::function<void(long long blocks, int block_size, long long total)>;

// A GET whose body is written to `path` in blocks of DOWNLOAD_BLOCK_SIZE as it
// arrives. The file is opened (emptied or created) only once a success status
// arrived. Fails on an error status (file untouched), a broken connection, and
// when fewer bytes than announced arrived (BodyBrokeOff; the bytes so far stay
// in the file); a write the disk refuses fails with the system's reason.
void download(const std::string& url, const std::filesystem::path& path, const BlockHook& hook = {},
              std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);

struct DownloadOptions {
    std::optional<int> max_redirects;
    bool https_redirects_only = false;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    // Continues a file that already holds bytes: asks for the rest with a
    // Range request and appends it when the server answers 206 from exactly
    // where the file ends, or keeps the file as it is when the server answers
    // 416 naming exactly its length. Any other answer writes the file again
    // from its first byte.
    bool resume = false;
    // Once before the first block and after each block written: the bytes the
    // file holds now and its whole length as announced (-1 when none was).
    std::function<void(long long file_bytes, long long file_length)> progress;
};

// What a download to a file ended with.
struct Downloaded {
    long long bytes = 0;    // the file's length now
    long long length = -1;  // the length the server announced for the whole file; -1 when none
    bool resumed = false;   // the bytes the file held before were kept
};

// A GET whose body goes to `path` as download() writes it, with the options
// above. Throws as download() does.
Downloaded download_file(const std::string& url, const std::filesystem::path& path, const DownloadOptions& options);

// The whole length of the file at `url`, asked for with a request for its
// first byte only (from a server that ignores ranges only the announced
// length of the whole body is read). None when the server announces no
// length. Throws HttpError as fetch() does, with the options' redirect rules.
std::optional<long long> file_length(const std::string& url, const DownloadOptions& options);

// A POST of `body` with the caller's headers. Redirects are never followed,
// because posts carry keys that must not travel to another address. Returns
// the final status; the body of the response is not read, and no more than
// POST_REPLY_MAX_BYTES of it is ever held. Throws as fetch does. `timeout`
// bounds the whole post, however steadily bytes arrive; none means
// DEFAULT_IDLE_TIMEOUT for each wait.
int post(const std::string& url, const std::string& body, const Headers& headers = {},
         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quillora::http
