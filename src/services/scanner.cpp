#include "services/scanner.h"

#include "core/error.h"
#include "services/gitignore.h"
#include "core/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace quillora {

const std::unordered_set<std::string> FileScanner::TEXT_EXTENSIONS = {
    ".adoc", ".bat", ".c", ".cpp", ".css", ".csv", ".dart", ".dockerfile", ".env", ".ex",
    ".exs", ".go", ".gradle", ".h", ".hs", ".html", ".java", ".js", ".json", ".jsx",
    ".kt", ".log", ".lua", ".makefile", ".md", ".ml", ".org", ".php", ".pl", ".ps1",
    ".py", ".r", ".rb", ".rs", ".rst", ".rtf", ".scala", ".sh", ".sql", ".swift",
    ".tex", ".toml", ".ts", ".tsx", ".txt", ".vim", ".xml", ".yaml", ".yml"};

const std::unordered_set<std::string> FileScanner::OFFICE_EXTENSIONS = {".docx", ".pptx", ".xlsx"};

const std::unordered_set<std::string> FileScanner::SUPPORTED_EXTENSIONS = [] {
    std::unordered_set<std::string> all = TEXT_EXTENSIONS;
    all.insert(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end());
    all.insert(".pdf");
    return all;
}();

const std::unordered_set<std::string> FileScanner::SKIP_DIRS = {
    ".cache", ".eggs", ".env", ".git", ".gradle", ".hg", ".idea", ".mypy_cache",
    ".next", ".nuxt", ".nyc_output", ".parcel-cache", ".pytest_cache", ".serverless",
    ".svn", ".terraform", ".tox", ".turbo", ".venv", ".vscode", "__pycache__", "build",
    "coverage", "dist", "node_modules", "target", "vendor", "venv"};

const std::unordered_set<std::string> FileScanner::SKIP_FILES = {
    ".DS_Store", ".gitkeep", "Cargo.lock", "Gemfile.lock", "Thumbs.db", "composer.lock",
    "go.sum", "package-lock.json", "pnpm-lock.yaml", "poetry.lock", "yarn.lock"};

const std::vector<std::string> FileScanner::SKIP_SUFFIXES = {".min.js", ".min.css", ".map", ".bundle.js"};

std::string file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_extension(std::string_view path) {
    const std::string name = file_name(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

namespace {

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

gitignore::IgnoreSpec read_ignore_file(const std::string& path) {
    extraction::RegularFile file(path);
    return gitignore::IgnoreSpec::from_text(file.read_all());
}

// The probe the walk runs: nothing when the file cannot be read, so one
// unreadable file is passed over instead of ending the walk.
std::optional<bool> probe_for_nul(const std::string& path) {
    try {
        extraction::RegularFile file(path);
        const std::string head = file.read(FileScanner::BINARY_PROBE_BYTES);
        return head.find('\0') != std::string::npos;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

struct FileWalk::State {
    struct Spec {
        gitignore::IgnoreSpec spec;
        std::size_t base_length;  // code points of the base folder's relative path
    };
    struct Folder {
        std::string path;
        std::string relative;  // "/"-separated from the top folder, "" for the top
        std::size_t inherited_specs;
    };

    std::string top;
    bool started = false;
    std::vector<Spec> specs;          // ancestors' specs of the current folder, outermost first
    std::vector<Folder> pending;      // folders still to visit, next one last
    Folder current;
    std::vector<std::string> files;   // file names of the current folder
    std::size_t next_file = 0;

    void start();
    void visit(Folder folder);
    bool ignored(const std::string& relative) const;
    bool keeps(const std::string& path, const std::string& name, const std::string& relative) const;
};

void FileWalk::State::start() {
    started = true;
    const std::string top_ignore = join(top, std::string(FileScanner::IGNORE_FILE_NAME));
    if (is_regular_file(top_ignore)) specs.push_back({read_ignore_file(top_ignore), 0});
    pending.push_back({top, "", specs.size()});
}

void FileWalk::State::visit(Folder folder) {
    specs.resize(folder.inherited_specs);
    files.clear();
    next_file = 0;
    current = std::move(folder);

    std::vector<std::string> subfolders;
    std::error_code ec;
    fs::directory_iterator it(current.path, ec);
    if (ec) return;  // an unlistable folder is passed over with everything below it
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().native();
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {
            if (FileScanner::SKIP_DIRS.count(name) || ends_with(name, FileScanner::SKIP_DIR_SUFFIX)) continue;
            std::error_code link_ec;
            if (entry.is_symlink(link_ec)) continue;  // listed as a folder, never entered
            subfolders.push_back(std::move(name));
        } else {
            files.push_back(std::move(name));
        }
    }

    if (!current.relative.empty()) {
        const std::string nested = join(current.path, std::string(FileScanner::IGNORE_FILE_NAME));
        if (is_regular_file(nested)) {
            specs.push_back({read_ignore_file(nested), text::length(current.relative)});
        }
    }
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) {
        pending.push_back({join(current.path, *sub),
                           current.relative.empty() ? *sub : current.relative + "/" + *sub,
                           specs.size()});
    }
}

bool FileWalk::State::ignored(const std::string& relative) const {
    if (specs.empty()) return false;
    const std::u32string path = text::to_code_points(relative);
    const std::u32string_view view = path;
    for (const Spec& spec : specs) {
        const auto below_base = spec.base_length == 0 ? view : view.substr(spec.base_length + 1);
        if (spec.spec.ignores(below_base)) return true;
    }
    return false;
}

bool FileWalk::State::keeps(const std::string& path, const std::string& name, const std::string& relative) const {
    if (FileScanner::SKIP_FILES.count(name)) return false;
    for (const auto& suffix : FileScanner::SKIP_SUFFIXES) {
        if (ends_with(name, suffix)) return false;
    }
    if (ignored(relative)) return false;
    const std::string extension = file_extension(name);
    if (!FileScanner::SUPPORTED_EXTENSIONS.count(extension)) return false;
    // Dangling links, files removed meanwhile and anything that is not a
    // regular file (a FIFO, a device) are passed over, never opened.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_size > FileScanner::MAX_FILE_SIZE) return false;
    if (FileScanner::TEXT_EXTENSIONS.count(extension)) {
        const std::optional<bool> binary = probe_for_nul(path);
        if (!binary || *binary) return false;
    }
    return true;
}

FileWalk::FileWalk(std::string directory) : state_(std::make_unique<State>()) {
    state_->top = std::move(directory);
}

FileWalk::~FileWalk() = default;
FileWalk::FileWalk(FileWalk&&) noexcept = default;
FileWalk& FileWalk::operator=(FileWalk&&) noexcept = default;

std::optional<std::string> FileWalk::next() {
    State& s = *state_;
    if (!s.started) s.start();
    while (true) {
        while (s.next_file < s.files.size()) {
            const std::string& name = s.files[s.next_file++];
            std::string path = join(s.current.path, name);
            const std::string relative = s.current.relative.empty() ? name : s.current.relative + "/" + name;
            if (s.keeps(path, name, relative)) return path;
        }
        if (s.pending.empty()) return std::nullopt;
        State::Folder folder = std::move(s.pending.back());
        s.pending.pop_back();
        s.visit(std::move(folder));
    }
}

std::vector<std::string> FileScanner::scan_directory(const std::string& directory) const {
    std::vector<std::string> paths;
    FileWalk walk = _walk_filtered(directory);
    while (auto path = walk.next()) paths.push_back(std::move(*path));
    return paths;
}

FolderEstimate FileScanner::estimate_folder_size(const std::string& directory) const {
    FolderEstimate estimate;
    FileWalk walk = _walk_filtered(directory);
    while (auto path = walk.next()) {
        struct stat info {};
        if (::stat(path->c_str(), &info) != 0) continue;  // removed since the walk kept it
        estimate.total_bytes += info.st_size;
        estimate.files.push_back(std::move(*path));
    }
    estimate.file_count = static_cast<std::int64_t>(estimate.files.size());
    return estimate;
}

FileWalk FileScanner::_walk_filtered(const std::string& directory) const {
    return FileWalk(directory);
}

bool FileScanner::_is_binary(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    return file.read(BINARY_PROBE_BYTES).find('\0') != std::string::npos;
}

}  // namespace quillora
