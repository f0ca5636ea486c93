#pragma once

#include "core/json.h"
#include "services/embeddings/tokenizer/added_vocabulary.h"
#include "services/embeddings/tokenizer/models.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The compact form of a tokenizer definition: what loading the definition
// built (the model's tables, its added tokens and the rest of its settings),
// kept in a file of its own so that the next load reads the tables instead
// of parsing and resolving half a million entries again. The form records
// the size, modification time and content hash of the definition it was made
// from, and is used only for that very file.
namespace quillora::tokenizer {

// A definition file, open for reading.
class DefinitionFile {
public:
    // Throws Error when the file cannot be opened.
    explicit DefinitionFile(const std::filesystem::path& path);
    ~DefinitionFile();
    DefinitionFile(const DefinitionFile&) = delete;
    DefinitionFile& operator=(const DefinitionFile&) = delete;

    // The whole content, from its start. Throws Error when it cannot be read.
    std::string read_all();
    // The content hash, read from its start; none when it cannot be read.
    std::optional<std::uint64_t> content_hash();
    // Only a regular file has a size and time that say whether it changed.
    bool is_regular() const { return S_ISREG(info_.st_mode); }
    // Whether size and modification time are still those of the opening.
    bool unchanged() const;
    const struct stat& info() const { return info_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    struct stat info_ {};
};

// What a compact form holds: the definition without its model's vocab and
// merges and without its added tokens, those added tokens, and the built
// model.
struct CompactForm {
    Json settings;
    std::vector<AddedToken> added_tokens;
    std::unique_ptr<Model> model;
};

// The form at `path` when it was made from `definition` as it is now; none
// when there is none, it was made from another file or another version of
// it, or it is damaged in any way.
std::optional<CompactForm> read_compact_form(const std::filesystem::path& path, DefinitionFile& definition);

// Writes the form for a definition of that size, time and content hash
// (`settings` is the JSON text of the definition's other parts),
// replacing the file at `path` in one step (readable by its owner only).
// A model without a compact form, or a form that cannot be written, leaves
// things as they are: the next load reads the definition again.
void write_compact_form(const std::filesystem::path& path, const struct stat& definition_info,
                        std::uint64_t definition_hash, const std::string& settings,
                        const std::vector<AddedToken>& added_tokens, const Model& model);

// The content hash of text read whole, as content_hash computes it.
std::uint64_t content_hash_of(const std::string& text);

}  // namespace quillora::tokenizer
