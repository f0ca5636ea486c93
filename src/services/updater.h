#pragma once

#include "core/json.h"
#include "services/http/http_client.h"

#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The installed version, the update check and download, and the model
// archive downloads.
namespace quillora {

// Endpoints, each fixed for the life of the process when it is first asked
// for (before any request of its own): the environment variable when it is
// set (even to an empty text, which makes every request to it fail), else the
// built-in address: the maker's, and for the speech model its public archive.
const std::string& UPDATE_URL();      // QUILLORA_UPDATE_URL
const std::string& MODEL_URL();       // QUILLORA_MODEL_URL
const std::string& VOSK_MODEL_URL();  // QUILLORA_VOSK_MODEL_URL

inline constexpr const char* UPDATE_FILE_NAME = "Quillora-Update.dmg";
inline constexpr const char* MODEL_ARCHIVE_NAME = "models.zip";
inline constexpr const char* MODEL_DIR_NAME = "embeddinggemma-onnx";
inline constexpr const char* VOSK_ARCHIVE_NAME = "vosk-model.zip";

// The name a downloaded update is saved under in ~/Downloads. On macOS the
// disk image is always "Quillora-Update.dmg"; elsewhere a disk image means
// nothing, so the file keeps the name that ends the URL's path (decoded),
// falling back to "Quillora-Update.dmg" when that name is empty, "." or "..",
// hidden, or holds a control character.
std::string update_file_name(const std::string& url);

// The folder that holds version.json: the program's own folder.
std::filesystem::path _app_root();

// The value under "version" in version.json, read afresh on every call.
// Throws when the file is missing, not JSON, not an object or has no "version".
Json read_version_value();

// The "version" of version.json as text; a value that is not text is given
// as its JSON text.
std::string get_version();

// (percent, bytes so far, bytes announced) of a model download.
using ProgressCallback = std::function<void(int percent, long long downloaded, long long total)>;

// The block hook that turns the HTTP client's block reports into
// percentages; none without a callback. Reports without an announced length
// are dropped.
http::BlockHook _progress_hook(const ProgressCallback& callback);

// Holds nothing: any number of instances behave alike and may be used from
// several threads at once.
class Updater {
public:
    // Reads the update file at UPDATE_URL(). An offer is {"available": true,
    // "version", "url" (null when absent), "notes" ("" when absent)}, plus
    // "sha256" when the file carries one; otherwise {"available": false}.
    // Throws on a failed transfer and on a body that is not a JSON object.
    QVariantMap check_for_updates() const;

    // Downloads the update at `url` (https only; http only to this machine)
    // into ~/Downloads (created when missing) under update_file_name(url) and
    // returns that path. The transfer goes to a temporary name that replaces
    // the file only when it is complete and, when `sha256` is given, matches
    // it; a failure leaves any earlier file as it was.
    std::string download_update(const std::string& url, const http::BlockHook& callback = {},
                                const std::optional<std::string>& sha256 = std::nullopt) const;

    // Hands the image to the system's `open` and returns at once.
    void open_update(const std::string& path) const;

    // Downloads the embedding-model archive into `dest_dir` (created with its
    // parents) and unpacks it into its folder "embeddinggemma-onnx" there.
    // One download per archive path runs at a time: a call made while another
    // runs waits for that one, sees its progress and shares its outcome.
    void download_models(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;
    // The same for the speech model, unpacked into `dest_dir` itself.
    void download_vosk_model(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;

    // Whether a download of the embedding-model archive into `dest_dir` runs now.
    bool models_download_running(const std::string& dest_dir) const;
    // Joins that download: sees its progress and ends with its outcome.
    // Returns false at once, starting nothing, when none runs (it may have
    // just ended); true once the joined download succeeded.
    bool join_models_download(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;
};

}  // namespace quillora
