#pragma once

#include "core/json.h"
#include "services/http/http_client.h"

#include <QVariantMap>

#include <array>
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
const std::string& VOSK_MODEL_URL();  // QUILLORA_VOSK_MODEL_URL
// QUILLORA_MODEL_URL: an embedding-model archive of one's own, a ZIP with
// tokenizer.json and onnx/model_q4.onnx at its root. None when the variable
// is unset: the model's files then come from MODEL_REPOSITORY_URL.
const std::optional<std::string>& MODEL_URL();

// The embedding model's public home, the Hugging Face repository
// onnx-community/embeddinggemma-300m-ONNX: each of its files is served at
// this address followed by "/" and the file's path in the repository.
inline constexpr const char* MODEL_REPOSITORY_URL =
    "https://huggingface.co/onnx-community/embeddinggemma-300m-ONNX/resolve/main";
// The files the embedder loads, at the same paths in the repository and in
// the model folder: the tokenizer, the graph, and the graph's weights, which
// the runtime reads from the graph's folder.
inline constexpr std::array<const char*, 3> MODEL_REPOSITORY_FILES = {"tokenizer.json", "onnx/model_q4.onnx",
                                                                      "onnx/model_q4.onnx_data"};

// MODEL_REPOSITORY_URL, unless a test build named another address with
// use_model_repository_at.
std::string model_repository_url();
// For test builds only, before the first download: serves the model
// repository from `base_url` (their loopback server) for the rest of the process.
void use_model_repository_at(std::string base_url);

inline constexpr const char* UPDATE_FILE_NAME = "Quillora-Update.dmg";
inline constexpr const char* MODEL_ARCHIVE_NAME = "models.zip";
inline constexpr const char* MODEL_DIR_NAME = "embeddinggemma-onnx";
inline constexpr const char* VOSK_ARCHIVE_NAME = "vosk-model.zip";

// The update file is far smaller; a longer one fails the check.
inline constexpr long long MAX_UPDATE_FILE_BYTES = 1024 * 1024;

// The name a downloaded update is saved under in ~/Downloads. On macOS the
// disk image is always "Quillora-Update.dmg"; elsewhere a disk image means
// nothing, so the file keeps the name that ends the URL's path (decoded).
// A name that could hide what it is or where it goes falls back to
// "Quillora-Update.dmg": an empty one, one starting with a dot, one holding
// a path separator, a control character or a format character (the
// bidirectional overrides among them).
std::string update_file_name(const std::string& url);

// `name` with " (n)" before its extension ("report (1).pdf"), as browsers
// number a download whose name is taken; n = 0 gives `name` itself.
std::string numbered_file_name(const std::string& name, int n);

// Removes the embedding model's folder when the model in it cannot be loaded,
// so that it counts as missing and the next download starts clean. A runtime
// that cannot be loaded is no fault of the model, which then stays.
void discard_unloadable_model(const std::string& model_dir);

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
    // into ~/Downloads (created when missing) under update_file_name(url), or
    // the first of its numbered names that no file has, and returns that
    // path. The transfer goes to a temporary name that takes the free name
    // only when it is complete and, when `sha256` is given, matches it; no
    // file in ~/Downloads is ever replaced.
    std::string download_update(const std::string& url, const http::BlockHook& callback = {},
                                const std::optional<std::string>& sha256 = std::nullopt) const;

    // Hands the image to the system's `open` and returns at once.
    void open_update(const std::string& path) const;

    // Brings the embedding model into its folder "embeddinggemma-onnx" in
    // `dest_dir` (created with its parents): the files of its repository
    // (see model_files), or with MODEL_URL set that archive, unpacked there.
    // One download per model folder runs at a time: a call made while another
    // runs waits for that one, sees its progress and shares its outcome.
    void download_models(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;
    // The same for the speech model, unpacked into `dest_dir` itself.
    void download_vosk_model(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;

    // Whether a download of the embedding model into `dest_dir` runs now.
    bool models_download_running(const std::string& dest_dir) const;
    // Joins that download: sees its progress and ends with its outcome.
    // Returns false at once, starting nothing, when none runs (it may have
    // just ended); true once the joined download succeeded.
    bool join_models_download(const std::string& dest_dir, const ProgressCallback& progress_callback = {}) const;
};

}  // namespace quillora
