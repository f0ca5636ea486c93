#include "services/downloads/model_files.h"

#include "core/error.h"
#include "core/paths.h"
#include "services/http/http_client.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <system_error>

namespace quillora::model_files {

namespace fs = std::filesystem;

namespace {

constexpr const char* PART_SUFFIX = ".part";

// A failure of one file. `resumable` when what reached its staged file may
// be continued by a later attempt.
class FileFailure : public Error {
public:
    FileFailure(const std::string& file, const std::string& cause, bool resumable)
        : Error("the model file " + file + " could not be downloaded: " + cause), resumable(resumable) {}
    const bool resumable;
};

http::DownloadOptions transfer_rules() { return {.max_redirects = MAX_REDIRECTS, .https_redirects_only = true}; }

std::string address_of(const std::string& base_url, const std::string& file) {
    const bool slash = !base_url.empty() && base_url.back() == '/';
    return base_url + (slash ? "" : "/") + file;
}

fs::path beside(const fs::path& model_dir, const char* suffix) {
    return model_dir.parent_path() / ("." + model_dir.filename().string() + suffix);
}

// The progress of all files together. Each file counts the bytes its
// download reported as on its file; lengths come from the first answers and
// from the downloads as they begin. The percentage never goes back, and is
// 100 only once everything is there.
class Tally {
public:
    Tally(const Progress& progress, std::size_t files) : progress_(progress), lengths_(files, -1), bytes_(files, 0) {}

    void learn_length(std::size_t file, long long length) {
        if (length >= 0) lengths_[file] = length;
    }
    void set_bytes(std::size_t file, long long bytes) {
        bytes_[file] = bytes;
        report(false);
    }
    void report(bool complete) {
        const long long total =
            std::accumulate(lengths_.begin(), lengths_.end(), 0LL,
                            [](long long sum, long long length) { return sum + std::max(0LL, length); });
        if (!progress_ || total <= 0) return;
        const long long downloaded = std::accumulate(bytes_.begin(), bytes_.end(), 0LL);
        const double share = static_cast<double>(downloaded * 100) / static_cast<double>(total);
        int percent = complete ? 100 : std::min(99, static_cast<int>(share));
        percent = std::max(percent, last_percent_);
        last_percent_ = percent;
        progress_(percent, downloaded, total);
    }

private:
    const Progress& progress_;
    std::vector<long long> lengths_;
    std::vector<long long> bytes_;
    int last_percent_ = 0;
};

std::optional<long long> length_of(const std::string& address, const std::string& file) {
    try {
        return http::file_length(address, transfer_rules());
    } catch (const Error& error) {
        throw FileFailure(file, error.what(), false);
    }
}

// Brings one file to `staging`/`file`, continuing what an earlier attempt
// staged of it.
void fetch_file(const std::string& address, const fs::path& staging, const std::string& file, std::size_t index,
                std::optional<long long> first_length, Tally& tally) {
    const fs::path done = staging / fs::path(file);
    const fs::path part = staging / fs::path(file + PART_SUFFIX);
    paths::create_private_dirs(part.parent_path());
    // A file that an earlier attempt completed is asked for like a partial
    // one: only the server's answer says whether it is still whole.
    std::error_code ignored;
    if (fs::exists(done, ignored)) {
        if (fs::exists(part, ignored))
            fs::remove(done, ignored);
        else
            fs::rename(done, part);
    }
    http::DownloadOptions options = transfer_rules();
    options.resume = true;
    options.progress = [&](long long bytes, long long length) {
        tally.learn_length(index, length);
        tally.set_bytes(index, bytes);
    };
    http::Downloaded fetched;
    try {
        fetched = http::download_file(address, part, options);
    } catch (const http::BodyBrokeOff& error) {
        throw FileFailure(file, error.what(), true);
    } catch (const Error& error) {
        throw FileFailure(file, error.what(), false);
    }
    const long long announced = fetched.length >= 0 ? fetched.length : first_length.value_or(-1);
    if (announced < 0) throw FileFailure(file, "the server announced no length for it", false);
    if (fetched.bytes != announced) {
        throw FileFailure(file,
                          "it arrived with " + std::to_string(fetched.bytes) + " bytes, but " +
                              std::to_string(announced) + " were announced",
                          false);
    }
    fs::rename(part, done);
}

// The staging folder becomes the model folder in one rename.
void move_into_place(const fs::path& staging, const fs::path& model_dir) {
    const fs::path aside = beside(model_dir, ".old");
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    const bool replacing = fs::exists(fs::symlink_status(model_dir, ignored));
    if (replacing) fs::rename(model_dir, aside);
    std::error_code failure;
    fs::rename(staging, model_dir, failure);
    if (failure) {
        if (replacing) fs::rename(aside, model_dir, ignored);
        throw Error("cannot put the model in place at " + model_dir.string() + ": " + failure.message());
    }
    if (replacing) fs::remove_all(aside, ignored);
}

}  // namespace

fs::path staging_dir(const fs::path& model_dir) { return beside(model_dir, ".download"); }

void download(const std::string& base_url, const std::vector<std::string>& files, const fs::path& model_dir,
              const Progress& progress) {
    const fs::path staging = staging_dir(model_dir);
    paths::create_private_dirs(staging);
    try {
        Tally tally(progress, files.size());
        std::vector<std::optional<long long>> lengths;
        for (std::size_t i = 0; i < files.size(); ++i) {
            lengths.push_back(length_of(address_of(base_url, files[i]), files[i]));
            tally.learn_length(i, lengths.back().value_or(-1));
        }
        tally.report(false);
        for (std::size_t i = 0; i < files.size(); ++i) {
            fetch_file(address_of(base_url, files[i]), staging, files[i], i, lengths[i], tally);
        }
        tally.report(true);
        move_into_place(staging, model_dir);
    } catch (const FileFailure& failure) {
        std::error_code ignored;
        if (!failure.resumable) fs::remove_all(staging, ignored);
        throw;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

void discard(const fs::path& model_dir) {
    const fs::path aside = beside(model_dir, ".old");
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    fs::rename(model_dir, aside, ignored);
    fs::remove_all(aside, ignored);
}

}  // namespace quillora::model_files
