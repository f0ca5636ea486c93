#include "services/http/http_client.h"

#include "core/files.h"
#include "core/worker_thread.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace quillora::http {

// What the network thread learns about one transfer, read by its caller.
struct Response::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool head_ready = false;
    int status = 0;
    Headers headers;
    std::string pending;  // body bytes not yet taken by the caller
    bool finished = false;
    bool transport_failed = false;
    std::string failure;
    // The body bytes the network thread may take; beyond them it drops the
    // transfer and sets `too_large`.
    std::optional<long long> max_body_bytes;
    long long arrived = 0;
    bool too_large = false;
    // The caller has let go of the transfer: bytes still arriving are dropped.
    bool abandoned = false;
    // Touched only on the network thread.
    QPointer<QNetworkReply> reply;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds ERROR_BODY_GRACE{5};
using StatePtr = std::shared_ptr<Response::State>;

// The thread that owns the network access manager. Started on first use and
// kept until the process ends.
class NetworkThread : public WorkerThread {
public:
    NetworkThread() : WorkerThread(Lifetime::process) {
        setObjectName(QStringLiteral("quillora-network"));
        start();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return manager_ != nullptr; });
    }

    ~NetworkThread() override {
        quit();
        wait();
    }

    static NetworkThread& instance() {
        static NetworkThread thread;
        return thread;
    }

    // Runs `task` on the network thread, where the manager lives.
    template <typename Task>
    void post_task(Task task) {
        QMetaObject::invokeMethod(manager_, std::move(task), Qt::QueuedConnection);
    }

    QNetworkAccessManager* manager() const { return manager_; }

protected:
    void work() override {
        QNetworkAccessManager manager;
        manager.setAutoDeleteReplies(false);
        {
            std::lock_guard lock(mutex_);
            manager_ = &manager;
        }
        ready_.notify_all();
        exec();
        std::lock_guard lock(mutex_);
        manager_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    QNetworkAccessManager* manager_ = nullptr;
};

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// Errors QNetworkReply derives from an HTTP status; the status itself reports them.
bool is_status_error(QNetworkReply::NetworkError error) {
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// The address as it may appear in a message: no user information, no query.
std::string describe_url(const QUrl& url) {
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString();
}

std::string seconds_text(std::chrono::milliseconds duration) {
    return QString::number(duration.count() / 1000.0).toStdString() + " s";
}

std::string size_text(long long bytes) {
    constexpr long long KIB = 1024;
    constexpr long long MIB = 1024 * KIB;
    if (bytes > 0 && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    if (bytes > 0 && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

void record_head(Response::State& state, QNetworkReply& reply) {
    state.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    state.headers.clear();
    for (const auto& [name, value] : reply.rawHeaderPairs()) {
        state.headers.emplace_back(name.toStdString(), value.toStdString());
    }
    state.head_ready = true;
}

constexpr const char* NOT_HTTPS = ", which is not an https address";

// Why a transfer failed; for a redirect that was not followed, also where it led.
std::string failure_text(QNetworkReply& reply, int status) {
    if (reply.error() == QNetworkReply::TooManyRedirectsError) {
        return "there were more than " + std::to_string(reply.request().maximumRedirectsAllowed()) + " redirects";
    }
    const std::string reason = reply.errorString().toStdString();
    if (!is_redirect_status(status) || !reply.hasRawHeader("Location")) return reason;
    const QUrl target = reply.url().resolved(QUrl::fromEncoded(reply.rawHeader("Location")));
    if (reply.error() == QNetworkReply::InsecureRedirectError) return "it leads to " + describe_url(target) + NOT_HTTPS;
    return "it leads to " + describe_url(target) + ": " + reason;
}

// Ends a transfer from the network thread, after the handler that decided so
// has returned (aborting inside a reply's own signal re-enters it).
void abort_later(QNetworkReply* reply) {
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            if (!reply->isFinished()) reply->abort();
        },
        Qt::QueuedConnection);
}

// The announced length, when it is there and a number.
std::optional<long long> announced_length(QNetworkReply& reply) {
    const QVariant header = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!header.isValid()) return std::nullopt;
    bool ok = false;
    const long long length = header.toLongLong(&ok);
    return ok && length >= 0 ? std::optional(length) : std::nullopt;
}

struct RedirectRules {
    std::optional<int> max_redirects;
    bool https_only = false;
};

// Stops a redirect that leads anywhere but to an https address, with a
// message saying where it led. Qt reports each redirect before it follows it.
// Runs on the network thread.
void refuse_unless_https(QNetworkReply* reply, const StatePtr& state, const QUrl& target) {
    if (target.scheme().toLower() == QLatin1String("https")) return;
    {
        std::lock_guard lock(state->mutex);
        if (state->failure.empty()) state->failure = "it leads to " + describe_url(target) + NOT_HTTPS;
    }
    reply->abort();
}

// Connects one reply to its transfer state. Runs on the network thread.
void watch_reply(QNetworkReply* reply, const StatePtr& state, bool follow_redirects, const RedirectRules& rules) {
    auto touch = [state] {
        std::lock_guard lock(state->mutex);
        state->last_activity = Clock::now();
    };
    if (follow_redirects && rules.https_only) {
        QObject::connect(reply, &QNetworkReply::redirected, reply,
                         [reply, state](const QUrl& target) { refuse_unless_https(reply, state, target); });
    }
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, follow_redirects] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An intermediate redirect is not the response the caller waits for,
        // nor an interim status, which Qt also reports while it sends a
        // redirected request again on a fresh connection.
        if (follow_redirects && is_redirect_status(status) && reply->hasRawHeader("Location")) return;
        if (status >= 100 && status < 200) return;
        bool refuse = false;
        {
            std::lock_guard lock(state->mutex);
            record_head(*state, *reply);
            state->last_activity = Clock::now();
            const auto announced = announced_length(*reply);
            refuse = state->max_body_bytes && announced && *announced > *state->max_body_bytes;
            if (refuse) state->too_large = true;
        }
        state->changed.notify_all();
        if (refuse) abort_later(reply);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        const QByteArray bytes = reply->readAll();
        bool refuse = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->head_ready) record_head(*state, *reply);
            state->last_activity = Clock::now();
            if (state->abandoned || state->too_large) return;
            state->arrived += bytes.size();
            if (state->max_body_bytes && state->arrived > *state->max_body_bytes) {
                // Nothing beyond the cap is kept, and nothing more is taken.
                state->too_large = true;
                state->pending.clear();
                state->pending.shrink_to_fit();
                refuse = true;
            } else {
                state->pending.append(bytes.constData(), static_cast<size_t>(bytes.size()));
            }
        }
        state->changed.notify_all();
        if (refuse) abort_later(reply);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, touch);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, touch);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state] {
        const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
        const auto error = reply->error();
        {
            std::lock_guard lock(state->mutex);
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 0 && (!state->head_ready || state->status != status)) record_head(*state, *reply);
            if (!state->abandoned && !state->too_large) {
                state->arrived += rest.size();
                if (state->max_body_bytes && state->arrived > *state->max_body_bytes) {
                    state->too_large = true;
                    state->pending.clear();
                } else {
                    state->pending.append(rest.constData(), static_cast<size_t>(rest.size()));
                }
            }
            if (error != QNetworkReply::NoError && !(state->status != 0 && is_status_error(error))) {
                state->transport_failed = true;
                // A redirect refused by the request's rules has said why already.
                if (state->failure.empty()) state->failure = failure_text(*reply, status);
            }
            state->finished = true;
            state->last_activity = Clock::now();
        }
        state->changed.notify_all();
        reply->deleteLater();
    });
}

void start_transfer(const Request& request, const QUrl& url, const StatePtr& state) {
    NetworkThread& thread = NetworkThread::instance();
    if (QThread::currentThread() == &thread) {
        throw HttpError("an HTTP transfer cannot wait on the network thread itself");
    }
    QNetworkRequest qrequest(url);
    const RedirectRules rules{.max_redirects = request.max_redirects, .https_only = request.https_redirects_only};
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, request.follow_redirects
                                                                        ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                        : QNetworkRequest::ManualRedirectPolicy);
    if (request.max_redirects) qrequest.setMaximumRedirectsAllowed(*request.max_redirects);
    // Bodies arrive as sent, so announced lengths and streamed events mean what they say.
    qrequest.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    const QByteArray method = QByteArray::fromStdString(request.method);
    const QByteArray body = QByteArray::fromStdString(request.body);
    const bool follow = request.follow_redirects;
    thread.post_task([qrequest, method, body, state, follow, rules] {
        QNetworkAccessManager* manager = NetworkThread::instance().manager();
        QNetworkReply* reply = (method == "GET" && body.isEmpty()) ? manager->get(qrequest)
                                                                   : manager->sendCustomRequest(qrequest, method, body);
        state->reply = reply;
        watch_reply(reply, state, follow, rules);
    });
}

void abort_transfer(const StatePtr& state) {
    {
        // Whatever is still on its way is dropped as it arrives.
        std::lock_guard lock(state->mutex);
        state->abandoned = true;
        std::string().swap(state->pending);
    }
    NetworkThread::instance().post_task([state] {
        QNetworkReply* reply = state->reply;
        if (!reply || reply->isFinished() || reply->error() != QNetworkReply::NoError) return;
        // A reply with an error status is about to finish with Qt's own error,
        // and aborting it at once makes Qt report a second one; only one whose
        // body does not end is aborted, a little later.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400) {
            QTimer::singleShot(ERROR_BODY_GRACE, reply, [reply] {
                if (!reply->isFinished() && reply->error() == QNetworkReply::NoError) reply->abort();
            });
            return;
        }
        reply->abort();
    });
}

}  // namespace

Response::Response(Request request)
    : state_(std::make_shared<State>()),
      idle_timeout_(request.idle_timeout),
      deadline_(request.deadline),
      max_body_bytes_(request.max_body_bytes) {
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https")) {
        throw HttpError("not an http or https address");
    }
    if (url.host().isEmpty()) throw HttpError("the address names no host");
    where_ = describe_url(url);
    if (deadline_) deadline_at_ = Clock::now() + *deadline_;
    state_->max_body_bytes = max_body_bytes_;
    start_transfer(request, url, state_);

    std::unique_lock lock(state_->mutex);
    wait_for(
        lock, [this] { return state_->head_ready || state_->finished; }, false);
    if (!state_->head_ready) {
        const std::string failure = state_->failure.empty() ? "no response" : state_->failure;
        throw HttpError("HTTP request to " + where_ + " failed: " + failure);
    }
    // Qt stops at a redirect it refuses to follow (to another scheme, from
    // https to http, one too many) and fails the transfer.
    if (request.follow_redirects && state_->transport_failed && is_redirect_status(state_->status)) {
        throw HttpError("the redirect from " + where_ + " was not followed: " + state_->failure);
    }
    status_ = state_->status;
    headers_ = state_->headers;
}

void Response::wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, bool for_body) {
    while (!ready()) {
        const auto idle_end = state_->last_activity + idle_timeout_;
        const auto wake = deadline_at_ ? std::min(idle_end, *deadline_at_) : idle_end;
        if (state_->changed.wait_until(lock, wake) == std::cv_status::no_timeout || ready()) continue;
        const auto now = Clock::now();
        const bool past_deadline = deadline_at_ && now >= *deadline_at_;
        if (!past_deadline && now < state_->last_activity + idle_timeout_) continue;
        lock.unlock();
        abort_transfer(state_);
        body_done_ = true;
        if (past_deadline) {
            throw HttpError("the transfer from " + where_ + " did not finish within " + seconds_text(*deadline_));
        }
        if (!for_body) throw HttpError("no response from " + where_ + " within " + seconds_text(idle_timeout_));
        throw BodyBrokeOff("the connection to " + where_ + " stalled: nothing arrived for " +
                           seconds_text(idle_timeout_));
    }
}

void Response::check_body_size() const {
    if (max_body_bytes_ && (received_ > *max_body_bytes_ || content_length().value_or(0) > *max_body_bytes_)) {
        throw HttpError("the response from " + where_ + " is larger than the limit of " + size_text(*max_body_bytes_));
    }
}

Response::~Response() {
    bool done;
    {
        std::lock_guard lock(state_->mutex);
        done = state_->finished;
    }
    if (!done) abort_transfer(state_);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<long long> Response::content_length() const {
    const auto value = header("Content-Length");
    if (!value) return std::nullopt;
    try {
        size_t used = 0;
        const long long length = std::stoll(*value, &used);
        if (used != value->size() || length < 0) return std::nullopt;
        return length;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> Response::read_some() {
    if (body_done_) return std::nullopt;
    auto refuse_oversized_body = [this] {
        try {
            check_body_size();
        } catch (const HttpError&) {
            abort_transfer(state_);
            body_done_ = true;
            throw;
        }
    };
    refuse_oversized_body();
    std::unique_lock lock(state_->mutex);
    wait_for(
        lock, [this] { return !state_->pending.empty() || state_->finished || state_->too_large; }, true);
    if (state_->too_large) {
        // The network thread dropped the transfer at the cap.
        lock.unlock();
        body_done_ = true;
        throw HttpError("the response from " + where_ + " is larger than the limit of " + size_text(*max_body_bytes_));
    }
    if (!state_->pending.empty()) {
        std::string bytes = std::move(state_->pending);
        state_->pending.clear();
        lock.unlock();
        received_ += static_cast<long long>(bytes.size());
        refuse_oversized_body();
        return bytes;
    }
    body_done_ = true;
    // Qt reports a body that ended before its announced length sometimes as
    // a closed connection, sometimes not at all.
    const auto announced = content_length();
    if (announced && received_ < *announced) {
        throw BodyBrokeOff("the body from " + where_ + " ended early: got only " + std::to_string(received_) + " of " +
                           std::to_string(*announced) + " bytes");
    }
    if (state_->transport_failed) {
        throw BodyBrokeOff("the connection to " + where_ + " broke: " + state_->failure);
    }
    return std::nullopt;
}

std::string Response::read_all() {
    if (!max_body_bytes_) {
        max_body_bytes_ = MAX_BODY_IN_MEMORY;
        std::lock_guard lock(state_->mutex);
        state_->max_body_bytes = max_body_bytes_;
    }
    std::string body;
    while (auto bytes = read_some()) body += *bytes;
    return body;
}

void Response::raise_for_status() const {
    if (!ok()) {
        throw HttpError("HTTP status " + std::to_string(status_) + " from " + where_, status_);
    }
}

std::string fetch(const std::string& url, std::chrono::milliseconds idle_timeout,
                  std::optional<long long> max_body_bytes) {
    Response response(Request{.url = url, .idle_timeout = idle_timeout, .max_body_bytes = max_body_bytes});
    response.raise_for_status();
    return response.read_all();
}

namespace {

Request download_request(const std::string& url, const DownloadOptions& options) {
    return Request{.url = url,
                   .idle_timeout = options.idle_timeout,
                   .max_redirects = options.max_redirects,
                   .https_redirects_only = options.https_redirects_only};
}

long long length_on_disk(const std::filesystem::path& path) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path, missing);
    return missing ? 0 : static_cast<long long>(size);
}

// Writes the body of `response` to `file` in blocks of DOWNLOAD_BLOCK_SIZE.
// A body that breaks off leaves every byte that arrived on the file.
void write_body(Response& response, files::FileOutput& file, long long length, const DownloadOptions& options) {
    auto report = [&] {
        if (options.progress) options.progress(file.size(), length);
    };
    report();
    std::string block;
    auto write_block = [&] {
        file.write(block);
        block.clear();
        report();
    };
    try {
        while (auto bytes = response.read_some()) {
            size_t offset = 0;
            while (offset < bytes->size()) {
                const size_t take = std::min(bytes->size() - offset, DOWNLOAD_BLOCK_SIZE - block.size());
                block.append(*bytes, offset, take);
                offset += take;
                if (block.size() == DOWNLOAD_BLOCK_SIZE) write_block();
            }
        }
    } catch (const BodyBrokeOff&) {
        if (!block.empty()) write_block();
        file.finish();
        throw;
    }
    if (!block.empty()) write_block();
    file.finish();
    if (length >= 0 && file.size() != length) {
        throw BodyBrokeOff("the download from the server ended early: the file holds " + std::to_string(file.size()) +
                           " of " + std::to_string(length) + " bytes");
    }
}

// A 206 that continues the file where it ends and runs to the end of the resource.
bool continues_at(const Response& response, long long held) {
    const auto range = response.content_range();
    return response.status() == 206 && range && range->first == held && range->length && range->last &&
           *range->last == *range->length - 1;
}

// A 416 whose resource is exactly as long as the file: nothing is missing.
bool already_whole(const Response& response, long long held) {
    const auto range = response.content_range();
    return response.status() == 416 && range && !range->first && range->length == held;
}

}  // namespace

std::optional<ContentRange> Response::content_range() const {
    const auto value = header("Content-Range");
    if (!value) return std::nullopt;
    const QString text = QString::fromStdString(*value).trimmed();
    if (!text.startsWith(QLatin1String("bytes "))) return std::nullopt;
    const QString range_text = text.mid(6).trimmed();
    const qsizetype slash = range_text.indexOf('/');
    if (slash < 0) return std::nullopt;
    auto number = [](const QString& part) -> std::optional<long long> {
        bool ok = false;
        const long long n = part.toLongLong(&ok);
        return ok && n >= 0 ? std::optional(n) : std::nullopt;
    };
    ContentRange range;
    const QString span = range_text.left(slash);
    const QString whole = range_text.mid(slash + 1);
    if (whole != QLatin1String("*")) {
        range.length = number(whole);
        if (!range.length) return std::nullopt;
    }
    if (span != QLatin1String("*")) {
        const qsizetype dash = span.indexOf('-');
        if (dash < 0) return std::nullopt;
        range.first = number(span.left(dash));
        range.last = number(span.mid(dash + 1));
        if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
    }
    return range;
}

Downloaded download_file(const std::string& url, const std::filesystem::path& path, const DownloadOptions& options) {
    const long long held = options.resume ? length_on_disk(path) : 0;
    Request request = download_request(url, options);
    if (held > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(held) + "-");
    auto response = std::make_unique<Response>(request);
    if (held > 0) {
        if (continues_at(*response, held)) {
            const long long length = *response->content_range()->length;
            files::FileOutput file(path, files::FileOutput::Mode::append);
            write_body(*response, file, length, options);
            return {.bytes = file.size(), .length = length, .resumed = true};
        }
        if (already_whole(*response, held)) {
            if (options.progress) options.progress(held, held);
            return {.bytes = held, .length = held, .resumed = true};
        }
        // Another part, or another length: the whole file, from its first byte.
        if (response->status() != 200) response = std::make_unique<Response>(download_request(url, options));
    }
    response->raise_for_status();
    if (response->status() == 206) {
        throw HttpError("the server at " + QUrl(QString::fromStdString(url)).host().toStdString() +
                        " sent part of a file when the whole was asked for");
    }
    const long long length = response->content_length().value_or(-1);
    files::FileOutput file(path, files::FileOutput::Mode::replace);
    write_body(*response, file, length, options);
    return {.bytes = file.size(), .length = length, .resumed = false};
}

void download(const std::string& url, const std::filesystem::path& path, const BlockHook& hook,
              std::chrono::milliseconds idle_timeout) {
    DownloadOptions options{.idle_timeout = idle_timeout};
    if (hook) {
        // Every block is full but the last, so the blocks written so far are
        // the bytes on the file rounded up to whole blocks.
        options.progress = [&hook](long long file_bytes, long long length) {
            hook((file_bytes + DOWNLOAD_BLOCK_SIZE - 1) / DOWNLOAD_BLOCK_SIZE, DOWNLOAD_BLOCK_SIZE, length);
        };
    }
    download_file(url, path, options);
}

std::optional<long long> file_length(const std::string& url, const DownloadOptions& options) {
    Request request = download_request(url, options);
    request.headers.emplace_back("Range", "bytes=0-0");
    // The one byte asked for; a server that ignores ranges is not read beyond its head.
    request.max_body_bytes = 1;
    Response response(request);
    response.raise_for_status();
    if (response.status() == 206) {
        const auto range = response.content_range();
        return range ? range->length : std::nullopt;
    }
    return response.content_length();
}

int post(const std::string& url, const std::string& body, const Headers& headers,
         std::optional<std::chrono::milliseconds> timeout) {
    Response response(Request{.method = "POST",
                              .url = url,
                              .headers = headers,
                              .body = body,
                              .follow_redirects = false,
                              .idle_timeout = timeout.value_or(DEFAULT_IDLE_TIMEOUT),
                              .deadline = timeout,
                              .max_body_bytes = POST_REPLY_MAX_BYTES});
    response.raise_for_status();
    return response.status();
}

}  // namespace quillora::http
