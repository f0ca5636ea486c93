#pragma once

#include "core/json.h"
#include "models/audit_records.h"
#include "models/records.h"
#include "services/llm/interfaces.h"
#include "services/question/conversation.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a question is told about its brain before the first model round: the
// file tree of its folders, their file names, the text of its single files,
// its images as pictures, and the question's messages. Each call sees the
// folders and files as they are now: the folders' listings come from
// folder_listings(), which walks a folder again only once something in it
// changed, so the tree and the names of one question share one walk.
namespace quillora {

// The single files that are pictures, never text.
inline constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {".png",  ".jpg", ".jpeg", ".gif",
                                                                     ".webp", ".bmp", ".svg",  ".ico"};
inline constexpr std::size_t MAX_TREE_FILES_PER_FOLDER = 50;
// Longest side of a picture drawn from an SVG file.
inline constexpr int MAX_SVG_SIDE = 2048;

bool is_image_path(std::string_view path);

// Each existing folder as "<name>/" and up to 50 of its files (the first the
// walk met, sorted) as "  <relative path>", then "  ... and N more files";
// none when no folder gave a line.
std::optional<std::string> _build_file_tree(const std::vector<Resource>& folder_resources);

// The base name of every file of every existing folder, in walk order.
std::vector<std::string> folder_file_names(const std::vector<Resource>& folder_resources);

// "[<name>]\n<text>" per single text file with text, joined by "\n---\n".
// A file that is missing or cannot be read gives its missing_file_line
// instead, so that one vanished file does not cost the question.
std::string file_context_text(const std::vector<Resource>& resources);

// The one line that tells the model an attached file is left out.
std::string missing_file_line(const Resource& resource);
// The documents text with the given lines appended as blocks of their own.
std::string with_document_lines(std::string documents, const std::vector<std::string>& lines);

// The MIME type sent for a picture with this extension: image/png for the
// kinds the model does not take (which are converted) and for unknown ones.
std::string image_mime_type(std::string_view path);
// The file as a "data:<type>;base64,..." URL. BMP, ICO and SVG pictures are
// converted to PNG first. Throws Error when the file cannot be read or a
// picture to convert cannot be decoded.
std::string image_data_url(const std::string& path);

struct ImageContent {
    std::vector<Json> blocks;               // {"type": "input_image", "image_url": ...}
    std::vector<FileReference> references;  // one per block, in the same order
    // A missing_file_line for each picture that could not be read; such a
    // picture has no block and no reference.
    std::vector<std::string> missing;
};
ImageContent image_content(const std::vector<Resource>& resources);

// The conversation's messages, then the question: plain text without
// pictures, else a text block followed by the picture blocks.
std::vector<llm::Message> build_question_messages(const ConversationContext& conversation, const std::string& query,
                                                  const std::vector<Json>& image_blocks);

}  // namespace quillora
