#include "services/updater.h"

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "models/identifiers.h"
#include "platform/opener.h"
#include "services/zip_unpacker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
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

const std::string& MODEL_URL() {
    static const std::string url =
        endpoint("QUILLORA_MODEL_URL", "https://files.quillora.app/models/embeddinggemma-onnx.zip");
    return url;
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
        case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return QVariant::fromValue(value.get<qlonglong>());
        case Json::value_t::number_unsigned: return QVariant::fromValue(value.get<qulonglong>());
        case Json::value_t::number_float: return value.get<double>();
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
        default: return {};
    }
}

// None, false, zero and empty values offer no version.
bool names_no_version(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return true;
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
    const std::string& url;
    const char* archive_name;
    const char* unpack_folder;  // inside the destination; null for the destination itself
};

// Where the archive of `model` is written for `dest_dir`: the key of its one
// running download.
fs::path archive_path_of(const ModelArchive& model, const std::string& dest_dir) {
    return fs::weakly_canonical(fs::absolute(fs::path(dest_dir)) / model.archive_name);
}

// Downloads the archive to a temporary name, unpacks it into a temporary
// folder and only then moves the files into place, so a broken transfer or a
// refused archive never leaves a half model behind.
void download_model_archive(const ModelArchive& model, const std::string& dest_dir,
                            const ProgressCallback& progress_callback) {
    paths::create_private_dirs(fs::absolute(fs::path(dest_dir)));
    const fs::path archive_path = archive_path_of(model, dest_dir);

    run_once_per_archive(archive_path, progress_callback, [&](const ProgressCallback& report) {
        TemporaryPath archive(temporary_sibling(archive_path, ".part"));
        http::download(model.url, archive.path(), _progress_hook(report));

        const fs::path target = model.unpack_folder ? archive_path.parent_path() / model.unpack_folder
                                                    : archive_path.parent_path();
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
    const std::string body = http::fetch(UPDATE_URL());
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

std::string update_file_name(const std::string& url) {
#if defined(__APPLE__)
    (void)url;
    return UPDATE_FILE_NAME;
#else
    const QString name = QUrl(QString::fromStdString(url)).fileName(QUrl::FullyDecoded);
    const bool usable = !name.isEmpty() && !name.startsWith(QLatin1Char('.')) &&
                        std::none_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    return usable ? name.toStdString() : std::string(UPDATE_FILE_NAME);
#endif
}

std::string Updater::download_update(const std::string& url, const http::BlockHook& callback,
                                     const std::optional<std::string>& sha256) const {
    require_secure_image_address(url);
    const fs::path downloads = paths::home_dir() / "Downloads";
    const fs::path destination = downloads / update_file_name(url);
    std::error_code failure;
    fs::create_directories(downloads, failure);
    if (!fs::is_directory(downloads)) {
        throw Error("cannot create the Downloads folder at " + downloads.string() + ": " + failure.message());
    }

    TemporaryPath partial(temporary_sibling(destination, ".part"));
    http::download(url, partial.path(), callback);
    if (sha256 && sha256_of_file(partial.path()) != lowercase_hex(*sha256)) {
        throw Error("the downloaded update does not match its published checksum");
    }
    fs::rename(partial.path(), destination);
    partial.keep();
    return destination.string();
}

void Updater::open_update(const std::string& path) const {
    platform::open_path(fs::path(path));
}

namespace {

ModelArchive embedding_archive() { return {MODEL_URL(), MODEL_ARCHIVE_NAME, MODEL_DIR_NAME}; }
ModelArchive speech_archive() { return {VOSK_MODEL_URL(), VOSK_ARCHIVE_NAME, nullptr}; }

}  // namespace

void Updater::download_models(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    download_model_archive(embedding_archive(), dest_dir, progress_callback);
}

void Updater::download_vosk_model(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    download_model_archive(speech_archive(), dest_dir, progress_callback);
}

bool Updater::join_models_download(const std::string& dest_dir, const ProgressCallback& progress_callback) const {
    return run_once_per_archive(archive_path_of(embedding_archive(), dest_dir), progress_callback, {});
}

bool Updater::models_download_running(const std::string& dest_dir) const {
    const fs::path archive = archive_path_of(embedding_archive(), dest_dir);
    std::lock_guard lock(running_downloads_mutex());
    return running_downloads().count(archive) > 0;
}

}  // namespace quillora
