#include "services/updater.h"

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "models/identifiers.h"
#include "platform/opener.h"
#include "services/downloads/model_files.h"
#include "services/downloads/zip_unpacker.h"
#include "services/embeddings/embedding_runtime.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QStringDecoder>
#include <QUrl>
#include <QVariantList>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace quillora {

namespace fs = std::filesystem;

namespace {

std::string endpoint(const char* variable, const char* maker_address) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(maker_address);
}

}  // namespace

const std::string& UPDATE_URL() {
    static const std::string url = endpoint("QUILLORA_UPDATE_URL", "https://downloads.quillora.app/version.json");
    return url;
}

const std::optional<std::string>& MODEL_URL() {
    static const std::optional<std::string> url = [] {
        const char* value = std::getenv("QUILLORA_MODEL_URL");
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }();
    return url;
}

namespace {

struct RepositoryAddress {
    std::mutex mutex;
    std::string url = MODEL_REPOSITORY_URL;
};

RepositoryAddress& repository_address() {
    static RepositoryAddress address;
    return address;
}

}  // namespace

std::string model_repository_url() {
    RepositoryAddress& address = repository_address();
    std::lock_guard lock(address.mutex);
    return address.url;
}

void use_model_repository_at(std::string base_url) {
    RepositoryAddress& address = repository_address();
    std::lock_guard lock(address.mutex);
    address.url = std::move(base_url);
}

const std::string& VOSK_MODEL_URL() {
    // The speech model's own public archive: one folder,
    // vosk-model-small-en-us-0.15, as download_vosk_model unpacks it.
    static const std::string url =
        endpoint("QUILLORA_VOSK_MODEL_URL", "https://alphacephei.com/vosk/models/vosk-model-small-en-us-0.15.zip");
    return url;
}

namespace {

// ---- version and update file ----

QVariant to_variant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return QString::fromStdString(value.get<std::string>());
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return QVariant::fromValue(value.get<qlonglong>());
        case Json::value_t::number_unsigned:
            return QVariant::fromValue(value.get<qulonglong>());
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::array: {
            QVariantList list;
            for (const auto& item : value) list.append(to_variant(item));
            return list;
        }
        case Json::value_t::object: {
            QVariantMap map;
            for (const auto& [key, item] : value.items()) map.insert(QString::fromStdString(key), to_variant(item));
            return map;
        }
        default:
            return {};
    }
}

// None, false, zero and empty values offer no version.
bool names_no_version(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        default:
            return true;
    }
}

// ---- update download ----

bool is_loopback_host(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The image is a program the user is asked to install: it only travels over
// TLS. Plain http is allowed to this machine alone, where tests serve it.
void require_secure_image_address(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (address.isValid() && (scheme == "https" || (scheme == "http" && is_loopback_host(address.host())))) return;
    throw Error("the update image is offered only over https");
}

std::string sha256_of_file(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) throw Error("cannot read " + path.string());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) throw Error("cannot read " + path.string());
    return hash.result().toHex().toStdString();
}

std::string lowercase_hex(std::string text) {
    text = text::strip(text);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Deletes a temporary file or folder when the step that made it fails.
class TemporaryPath {
public:
    explicit TemporaryPath(fs::path path) : path_(std::move(path)) {}
    ~TemporaryPath() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    const fs::path& path() const { return path_; }
    // The path was renamed into place and is no longer ours to delete.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

fs::path temporary_sibling(const fs::path& final_path, const char* suffix) {
    return final_path.parent_path() / ("." + final_path.filename().string() + "." + generate_id() + suffix);
}

// ---- one download per model archive ----

// A model download that is running. Everyone who asks for the same archive
// while it runs watches this one instead of starting another.
struct RunningDownload {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::map<int, ProgressCallback> watchers;
    int next_watcher = 0;
    std::optional<std::tuple<int, long long, long long>> last_progress;
    bool done = false;
    std::exception_ptr failure;

    int watch(const ProgressCallback& callback) {
        std::lock_guard lock(mutex);
        const int id = next_watcher++;
        if (callback) {
            watchers.emplace(id, callback);
            // A late watcher starts from where the download is.
            if (last_progress) std::apply(callback, *last_progress);
        }
        return id;
    }

    void unwatch(int id) {
        std::lock_guard lock(mutex);
        watchers.erase(id);
    }

    // Held while the callbacks run, so none runs after its watcher left.
    void report(int percent, long long downloaded, long long total) {
        std::lock_guard lock(mutex);
        last_progress.emplace(percent, downloaded, total);
        for (const auto& [id, callback] : watchers) callback(percent, downloaded, total);
    }
};

std::mutex& running_downloads_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<fs::path, std::shared_ptr<RunningDownload>>& running_downloads() {
    static std::map<fs::path, std::shared_ptr<RunningDownload>> downloads;
    return downloads;
}

// Runs `job` for `archive` unless a download of it runs already, in which
// case it waits for that one. Either way `callback` sees the progress and the
// call ends with the job's outcome. Without a job it only joins: it returns
// false at once when no download of the archive runs.
bool run_once_per_archive(const fs::path& archive, const ProgressCallback& callback,
                          const std::function<void(const ProgressCallback&)>& job) {
    std::shared_ptr<RunningDownload> download;
    bool starter = false;
    {
        std::lock_guard lock(running_downloads_mutex());
        const auto running = running_downloads().find(archive);
        if (running != running_downloads().end()) {
            download = running->second;
        } else if (job) {
            download = std::make_shared<RunningDownload>();
            running_downloads().emplace(archive, download);
            starter = true;
        } else {
            return false;
        }
    }
    const int watcher = download->watch(callback);

    if (starter) {
        std::exception_ptr failure;
        try {
            job([&download](int percent, long long downloaded, long long total) {
                download->report(percent, downloaded, total);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(running_downloads_mutex());
            running_downloads().erase(archive);
        }
        {
            std::lock_guard lock(download->mutex);
            download->done = true;
            download->failure = failure;
        }
        download->done_changed.notify_all();
    } else {
        std::unique_lock lock(download->mutex);
        download->done_changed.wait(lock, [&download] { return download->done; });
    }
    download->unwatch(watcher);
    if (download->failure) std::rethrow_exception(download->failure);
    return true;
}

struct ModelArchive {
    std::string url;
    const char* archive_name;
    const char* unpack_folder;  // inside the destination; null for the destination itself
};

fs::path archive_path_of(const ModelArchive& model, const std::string& dest_dir) {
    return fs::weakly_canonical(fs::absolute(fs::path(dest_dir)) / model.archive_name);
}

// The embedding model's folder in `dest_dir`: the key of its one running
// download, whether it comes as files or as an archive.
fs::path embedding_model_dir(const std::string& dest_dir) {
    return fs::weakly_canonical(fs::absolute(fs::path(dest_dir)) / MODEL_DIR_NAME);
}

// Downloads the archive to a temporary name, unpacks it into a temporary
// folder and only then moves the files into place, so a broken transfer or a
// refused archive never leaves a half model behind.
void download_model_archive(const ModelArchive& model, const std::string& dest_dir, const fs::path& download_key,
                            const ProgressCallback& progress_callback) {
    paths::create_private_dirs(fs::absolute(fs::path(dest_dir)));
    const fs::path archive_path = archive_path_of(model, dest_dir);

    run_once_per_archive(download_key, progress_callback, [&](const ProgressCallback& report) {
        TemporaryPath archive(temporary_sibling(archive_path, ".part"));
        http::download(model.url, archive.path(), _progress_hook(report));

        const fs::path target =
            model.unpack_folder ? archive_path.parent_path() / model.unpack_folder : archive_path.parent_path();
        TemporaryPath unpacked(temporary_sibling(archive_path, ".unpacking"));
        paths::create_private_dirs(unpacked.path());
        zip_unpacker::extract_all(archive.path(), unpacked.path());
        zip_unpacker::move_into_place(unpacked.path(), target);
    });
}

}  // namespace

fs::path _app_root() {
    // The code is linked into the executable, so the program's code folder
    // and the executable's folder are one.
    return paths::executable_dir();
}

Json read_version_value() {
    const fs::path path = _app_root() / "version.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Error("cannot read " + path.string());
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    file.close();
    const Json data = json::loads(text);
    if (!data.is_object()) throw ValueError(path.string() + " does not hold a JSON object");
    if (!data.contains("version")) throw KeyError(path.string() + " has no \"version\"");
    return data["version"];
}

std::string get_version() {
    const Json version = read_version_value();
    return version.is_string() ? version.get<std::string>() : json::dumps(version);
}

http::BlockHook _progress_hook(const ProgressCallback& callback) {
    if (!callback) return {};
    return [callback](long long block_num, int block_size, long long total_size) {
        if (total_size <= 0) return;
        const long long downloaded = block_num * block_size;
        const double share = static_cast<double>(downloaded * 100) / static_cast<double>(total_size);
        const int percent = share >= 100.0 ? 100 : static_cast<int>(share);
        callback(percent, downloaded, total_size);
    };
}

QVariantMap Updater::check_for_updates() const {
    const std::string body = http::fetch(UPDATE_URL(), http::DEFAULT_IDLE_TIMEOUT, MAX_UPDATE_FILE_BYTES);
    if (!text::is_valid_utf8(body)) throw ValueError("the update file is not UTF-8 text");
    const Json data = json::loads(body);
    if (!data.is_object()) throw ValueError("the update file does not hold a JSON object");

    const Json version = data.contains("version") ? data["version"] : Json();
    if (names_no_version(version)) return {{"available", false}};
    const std::string installed = get_version();
    if (version.is_string() && version.get<std::string>() == installed) return {{"available", false}};

    QVariantMap offer{{"available", true},
                      {"version", to_variant(version)},
                      {"url", data.contains("url") ? to_variant(data["url"]) : QVariant()},
                      {"notes", data.contains("notes") ? to_variant(data["notes"]) : QVariant(QString())}};
    if (data.contains("sha256") && !data["sha256"].is_null()) offer.insert("sha256", to_variant(data["sha256"]));
    return offer;
}

namespace {

// Characters that make a name show other than it is or lead elsewhere.
bool usable_file_name(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return false;
    for (const char32_t code_point : name.toUcs4()) {
        if (code_point == U'/' || code_point == U'\\') return false;
        const QChar::Category category = QChar::category(code_point);
        if (category == QChar::Other_Control || category == QChar::Other_Format) return false;
    }
    return true;
}

// The extension a numbered name keeps at its end: from the last dot, or from
// ".tar" for compressed tar archives ("Setup (1).tar.gz").
std::size_t extension_start(const std::string& name) {
    const std::size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return name.size();
    const std::size_t tar = name.rfind(".tar.");
    if (tar != std::string::npos && tar > 0 && tar + 4 == last) return tar;
    return last;
}

// The first name in `folder` that no entry has, from `name` on, taken by
// moving `file` there in one step.
constexpr int MAX_NUMBERED_NAMES = 10000;

fs::path move_to_free_name(const fs::path& file, const fs::path& folder, const std::string& name) {
    for (int n = 0; n < MAX_NUMBERED_NAMES; ++n) {
        const fs::path candidate = folder / numbered_file_name(name, n);
        if (files::move_without_replacing(file, candidate)) return candidate;
    }
    throw Error("every name like " + name + " is taken in " + folder.string());
}

}  // namespace

std::string update_file_name(const std::string& url) {
#if defined(__APPLE__)
    (void)url;
    return UPDATE_FILE_NAME;
#else
    // The last segment as sent, decoded only then: an encoded slash is part
    // of the name, not a step into another folder.
    const QByteArray path = QUrl(QString::fromStdString(url)).path(QUrl::FullyEncoded).toUtf8();
    // A byte-order mark at the start stays a character, to be refused like any other.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString name = utf8(QByteArray::fromPercentEncoding(path.mid(path.lastIndexOf('/') + 1)));
    return usable_file_name(name) ? name.toStdString() : std::string(UPDATE_FILE_NAME);
#endif
}

std::string numbered_file_name(const std::string& name, int n) {
    if (n == 0) return name;
    const std::size_t extension = extension_start(name);
    return name.substr(0, extension) + " (" + std::to_string(n) + ")" + name.substr(extension);
}

std::string Updater::download_update(const std::string& url, const http::BlockHook& callback,
                                     const std::optional<std::string>& sha256) const {
    require_secure_image_address(url);
    const fs::path downloads = paths::home_dir() / "Downloads";
    const std::string name = update_file_name(url);
    std::error_code failure;
    fs::create_directories(downloads, failure);
    if (!fs::is_directory(downloads)) {
        throw Error("cannot create the Downloads folder at " + downloads.string() + ": " + failure.message());
    }

    TemporaryPath partial(temporary_sibling(downloads / name, ".part"));
    http::download(url, partial.path(), callback);
    if (sha256 && sha256_of_file(partial.path()) != lowercase_hex(*sha256)) {
        throw Error("the downloaded update does not match its published checksum");
    }
    const fs::path destination = move_to_free_name(partial.path(), downloads, name);
    partial.keep();
    return destination.string();
}

void Updater::open_update(const std::string& path) const { platform::open_path(fs::path(path)); }

namespace {

ModelArchive speech_archive() { return {VOSK_MODEL_URL(), VOSK_ARCHIVE_NAME, nullptr}; }

std::vector<std::string> repository_files() { return {MODEL_REPOSITORY_FILES.begin(), MODEL_REPOSITORY_FILES.end()}; }

}  // namespace

void Updater::download_models(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    const fs::path model_dir = embedding_model_dir(dest_dir);
    if (const std::optional<std::string>& archive = MODEL_URL()) {
        download_model_archive({*archive, MODEL_ARCHIVE_NAME, MODEL_DIR_NAME}, dest_dir, model_dir, progress_callback);
        return;
    }
    paths::create_private_dirs(fs::absolute(fs::path(dest_dir)));
    const std::string base_url = model_repository_url();
    run_once_per_archive(model_dir, progress_callback, [&](const ProgressCallback& report) {
        model_files::download(base_url, repository_files(), model_dir, report);
    });
}

void Updater::download_vosk_model(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    const ModelArchive speech = speech_archive();
    download_model_archive(speech, dest_dir, archive_path_of(speech, dest_dir), progress_callback);
}

bool Updater::join_models_download(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    return run_once_per_archive(embedding_model_dir(dest_dir), progress_callback, {});
}

bool Updater::models_download_running(const std::string& dest_dir) const {
    const fs::path model_dir = embedding_model_dir(dest_dir);
    std::lock_guard lock(running_downloads_mutex());
    return running_downloads().count(model_dir) > 0;
}

void discard_unloadable_model(const std::string& model_dir) {
    try {
        embedding_runtime::environment();
    } catch (const Error&) {
        return;
    }
    model_files::discard(fs::path(model_dir));
}

}  // namespace quillora
