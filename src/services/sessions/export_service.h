#pragma once

#include "core/error.h"
#include "core/time.h"
#include "models/enums.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::database {
class Database;
}

// A stored session as a Markdown document, and the one way an export reaches
// a file. The live session page and the session history both export through
// here, with the same text and the same writer.
namespace quillora {

// How a session's creation time reads: "Mar 05, 2025  02:07 PM". The
// history's session cards always write it in English; the export heading
// writes it in the process locale's words, and where that locale has no
// AM/PM marker, on its 24-hour clock (SESSION_DATE_FORMAT_24_HOUR: "Mär 05,
// 2025  14:07"), since a 12-hour time without its marker is ambiguous.
inline constexpr const char* SESSION_DATE_FORMAT = "%b %d, %Y  %I:%M %p";
inline constexpr const char* SESSION_DATE_FORMAT_24_HOUR = "%b %d, %Y  %H:%M";

inline constexpr const char* SESSION_EXPORT_FILE_NAME = "session-export.md";

// An export that could not be written; the message says where and why.
class ExportError : public Error {
public:
    using Error::Error;
};

// The export heading's date: the stored UTC creation time, not converted to
// local time, in the process locale's words (SESSION_DATE_FORMAT, or
// SESSION_DATE_FORMAT_24_HOUR in a locale without AM/PM); the empty text for
// a session stored without one.
std::string session_date_text(const std::optional<Timestamp>& created_at);

// "You" for the user's lines, "Other" for everyone else's.
std::string_view speaker_label(SpeakerType speaker);

// The session's heading, every stored transcript line (oldest first, lines
// added by re-transcription among them) and its questions and answers in
// feed order, as one Markdown text without a final line feed. Texts go in as
// stored, unescaped. Reads the database, writes nothing. A session id with no
// stored session throws KeyError.
std::string build_export_markdown(const std::string& session_id, database::Database& db);

// Writes `markdown` to `path` as UTF-8 (invalid bytes become U+FFFD), all at
// once: the new file appears whole or not at all, and a failed write leaves
// the file that was there untouched. Throws ExportError naming the path and
// the reason.
void write_export(const std::filesystem::path& path, std::string_view markdown);

}  // namespace quillora
