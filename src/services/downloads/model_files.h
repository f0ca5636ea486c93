#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A model fetched as the files of its public repository, each from its own
// address, and put in place only once every one of them is whole.
//
// The files go into a staging folder beside the model's folder (a hidden name
// in the same parent), each under a temporary name until it is complete and
// as long as announced. Only when all are there does the staging folder take
// the model folder's name, in one rename; a model folder that was there
// before is moved aside first and removed after. So nothing half-downloaded
// ever looks like a model, and a model's graph never exists before its weights.
namespace quillora::model_files {

// The redirects one file's address may take at most, each to https.
inline constexpr int MAX_REDIRECTS = 5;

// (percent, bytes so far, bytes of all files) as the model download reports it.
using Progress = std::function<void(int percent, long long downloaded, long long total)>;

// Where the files of `model_dir` are gathered while they arrive.
std::filesystem::path staging_dir(const std::filesystem::path& model_dir);

// Downloads every path of `files` from `base_url` + "/" + path into
// `model_dir` (see above). The lengths of all files are asked for first, so
// the progress counts the bytes of all of them against their total: it never
// goes back and reaches 100 only once the last byte is there.
//
// Requests carry no key or other credential; a redirect is followed only to
// https, at most MAX_REDIRECTS times. A transfer that breaks off leaves its
// staged bytes, which the next call continues with a Range request when the
// server allows; every other failure (an error answer, a refused redirect, a
// wrong length, a full disk) removes the staging folder. Throws Error naming
// the file and the cause.
void download(const std::string& base_url, const std::vector<std::string>& files,
              const std::filesystem::path& model_dir, const Progress& progress);

// Removes a model folder that cannot be used, so the next download starts
// clean: it vanishes in one rename, then its files are deleted.
void discard(const std::filesystem::path& model_dir);

}  // namespace quillora::model_files
