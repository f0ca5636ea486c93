#include "services/http/http_client.h"

#include "core/worker_thread.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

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

// Connects one reply to its transfer state. Runs on the network thread.
void watch_reply(QNetworkReply* reply, const StatePtr& state, bool follow_redirects) {
    auto touch = [state] {
        std::lock_guard lock(state->mutex);
        state->last_activity = Clock::now();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, follow_redirects] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An intermediate redirect is not the response the caller waits for.
        if (follow_redirects && is_redirect_status(status) && reply->hasRawHeader("Location")) return;
        {
            std::lock_guard lock(state->mutex);
            record_head(*state, *reply);
            state->last_activity = Clock::now();
        }
        state->changed.notify_all();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        const QByteArray bytes = reply->readAll();
        {
            std::lock_guard lock(state->mutex);
            if (!state->head_ready) record_head(*state, *reply);
            state->pending.append(bytes.constData(), static_cast<size_t>(bytes.size()));
            state->last_activity = Clock::now();
        }
        state->changed.notify_all();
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
            state->pending.append(rest.constData(), static_cast<size_t>(rest.size()));
            if (error != QNetworkReply::NoError && !(state->status != 0 && is_status_error(error))) {
                state->transport_failed = true;
                state->failure = reply->errorString().toStdString();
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
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          request.follow_redirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                   : QNetworkRequest::ManualRedirectPolicy);
    // Bodies arrive as sent, so announced lengths and streamed events mean what they say.
    qrequest.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    const QByteArray method = QByteArray::fromStdString(request.method);
    const QByteArray body = QByteArray::fromStdString(request.body);
    const bool follow = request.follow_redirects;
    thread.post_task([qrequest, method, body, state, follow] {
        QNetworkAccessManager* manager = NetworkThread::instance().manager();
        QNetworkReply* reply = (method == "GET" && body.isEmpty())
                                   ? manager->get(qrequest)
                                   : manager->sendCustomRequest(qrequest, method, body);
        state->reply = reply;
        watch_reply(reply, state, follow);
    });
}

void abort_transfer(const StatePtr& state) {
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
    start_transfer(request, url, state_);

    std::unique_lock lock(state_->mutex);
    wait_for(lock, [this] { return state_->head_ready || state_->finished; }, false);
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
        throw HttpError("the connection to " + where_ + " stalled: nothing arrived for " + seconds_text(idle_timeout_));
    }
}

void Response::check_body_size() const {
    if (max_body_bytes_ && (received_ > *max_body_bytes_ || content_length().value_or(0) > *max_body_bytes_)) {
        throw HttpError("the response from " + where_ + " is larger than the limit of " +
                        size_text(*max_body_bytes_));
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
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                   std::tolower(static_cast<unsigned char>(b)); })) {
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
    wait_for(lock, [this] { return !state_->pending.empty() || state_->finished; }, true);
    if (!state_->pending.empty()) {
        std::string bytes = std::move(state_->pending);
        state_->pending.clear();
        lock.unlock();
        received_ += static_cast<long long>(bytes.size());
        refuse_oversized_body();
        return bytes;
    }
    body_done_ = true;
    if (state_->transport_failed) {
        throw HttpError("the connection to " + where_ + " broke: " + state_->failure);
    }
    // Qt does not always report a body that ended before its announced length.
    const auto announced = content_length();
    if (announced && received_ < *announced) {
        throw HttpError("the body from " + where_ + " ended early: got only " + std::to_string(received_) + " of " +
                        std::to_string(*announced) + " bytes");
    }
    return std::nullopt;
}

std::string Response::read_all() {
    std::string body;
    while (auto bytes = read_some()) body += *bytes;
    return body;
}

void Response::raise_for_status() const {
    if (!ok()) {
        throw HttpError("HTTP status " + std::to_string(status_) + " from " + where_, status_);
    }
}

std::string fetch(const std::string& url, std::chrono::milliseconds idle_timeout) {
    Response response(Request{.url = url, .idle_timeout = idle_timeout});
    response.raise_for_status();
    return response.read_all();
}

void download(const std::string& url, const std::filesystem::path& path, const BlockHook& hook,
              std::chrono::milliseconds idle_timeout) {
    Response response(Request{.url = url, .idle_timeout = idle_timeout});
    response.raise_for_status();
    const long long total = response.content_length().value_or(-1);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw Error("cannot write the download to " + path.string());
    long long blocks = 0;
    long long received = 0;
    if (hook) hook(blocks, DOWNLOAD_BLOCK_SIZE, total);

    std::string block;
    auto write_block = [&] {
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!file) throw Error("cannot write the download to " + path.string());
        received += static_cast<long long>(block.size());
        block.clear();
        ++blocks;
        if (hook) hook(blocks, DOWNLOAD_BLOCK_SIZE, total);
    };
    auto finish_short_check = [&] {
        if (total >= 0 && received < total) {
            throw HttpError("download from the server ended early: got only " + std::to_string(received) +
                            " of " + std::to_string(total) + " bytes");
        }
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
    } catch (const HttpError&) {
        if (!block.empty()) write_block();
        file.flush();
        finish_short_check();
        throw;
    }
    if (!block.empty()) write_block();
    file.flush();
    finish_short_check();
}

int post(const std::string& url, const std::string& body, const Headers& headers,
         std::optional<std::chrono::milliseconds> timeout) {
    Response response(Request{.method = "POST",
                              .url = url,
                              .headers = headers,
                              .body = body,
                              .follow_redirects = false,
                              .idle_timeout = timeout.value_or(DEFAULT_IDLE_TIMEOUT)});
    response.raise_for_status();
    return response.status();
}

}  // namespace quillora::http
