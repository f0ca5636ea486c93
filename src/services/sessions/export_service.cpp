#include "services/sessions/export_service.h"

#include "core/text.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"

#include <QSaveFile>
#include <QString>

#include <vector>

namespace quillora {

namespace {

constexpr const char* PIECE_SEPARATOR = "\n\n";

std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string document;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) document += PIECE_SEPARATOR;
        document += pieces[i];
    }
    return document;
}

std::vector<std::string> question_and_answer_pieces(const std::vector<ChatFeedItem>& items) {
    std::vector<std::string> pieces;
    for (const ChatFeedItem& item : items) {
        if (item.item_type == FeedItemType::QUESTION) pieces.push_back("**Q:** " + item.content);
        if (item.item_type == FeedItemType::ANSWER) pieces.push_back("**A:** " + item.content);
    }
    return pieces;
}

std::string failure_text(const std::filesystem::path& path, const QString& reason) {
    return "Cannot write the export " + path.string() + ": " + reason.toStdString();
}

}  // namespace

std::string session_date_text(const std::optional<Timestamp>& created_at) {
    if (!created_at) return std::string();
    return format_utc(*created_at, locale_has_am_pm() ? SESSION_DATE_FORMAT : SESSION_DATE_FORMAT_24_HOUR);
}

std::string_view speaker_label(SpeakerType speaker) { return speaker == SpeakerType::USER ? "You" : "Other"; }

std::string build_export_markdown(const std::string& session_id, database::Database& db) {
    const std::optional<Session> session = database::SessionRepository(db).get(session_id);
    if (!session) throw KeyError("no stored session to export");
    const std::vector<TranscriptEntry> entries = database::TranscriptEntryRepository(db).get_by_session(session_id);
    const std::vector<ChatFeedItem> items = database::ChatFeedItemRepository(db).get_by_session(session_id);

    std::vector<std::string> pieces{"# Session - " + session_date_text(session->created_at), "", "## Transcript"};
    for (const TranscriptEntry& entry : entries) {
        pieces.push_back("**" + std::string(speaker_label(entry.speaker)) + ":** " + entry.text);
    }
    std::vector<std::string> answered = question_and_answer_pieces(items);
    if (!answered.empty()) {
        pieces.push_back("");
        pieces.push_back("## Questions & Answers");
        pieces.insert(pieces.end(), std::make_move_iterator(answered.begin()), std::make_move_iterator(answered.end()));
    }
    return join_pieces(pieces);
}

void write_export(const std::filesystem::path& path, std::string_view markdown) {
    const std::string utf8 =
        text::is_valid_utf8(markdown) ? std::string(markdown) : text::from_code_points(text::to_code_points(markdown));
    QSaveFile file(QString::fromStdString(path.string()));
    // Unbuffered, so a write the disk refuses fails here: a failure in the
    // flush at commit time would go unnoticed and commit a cut file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        throw ExportError(failure_text(path, file.errorString()));
    }
    // A disk that takes only part of the text says why at the next write,
    // not at the short one.
    const char* rest = utf8.data();
    qint64 left = static_cast<qint64>(utf8.size());
    while (left > 0) {
        const qint64 written = file.write(rest, left);
        if (written <= 0) {
            const QString reason = file.errorString();
            file.cancelWriting();
            throw ExportError(failure_text(path, reason));
        }
        rest += written;
        left -= written;
    }
    // Only here does the new file replace the old one, and only when every byte reached the disk.
    if (!file.commit()) throw ExportError(failure_text(path, file.errorString()));
}

}  // namespace quillora
