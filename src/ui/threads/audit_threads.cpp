#include "ui/threads/audit_threads.h"

#include "ui/widgets/audit_trail.h"

#include <utility>

namespace quillora {

namespace {

// Events read between two looks at the clock and at a request to stop.
constexpr std::size_t READ_STEP = 8;

AuditRow row_of(TimelineEvent&& event) {
    if (auto* item = std::get_if<ChatFeedItem>(&event.record)) return std::move(*item);
    const InteractionAudit& trail = std::get<InteractionAudit>(event.record);
    return AuditInteractionGroup::content_of(trail.interaction, trail.steps, trail.response, trail.tool_calls);
}

}  // namespace

AuditTimelineThread::AuditTimelineThread(database::Database& db, std::string session_id)
    : _db(db), _session_id(std::move(session_id)) {}

void AuditTimelineThread::work() {
    SessionTimelineReader reader(_session_id, _db);
    auto batch = std::make_shared<std::vector<AuditRow>>();
    bool first = true;
    auto last_handed = std::chrono::steady_clock::now();
    const auto hand_over = [&] {
        if (!batch->empty()) emit rows_read(std::move(batch));
        batch = std::make_shared<std::vector<AuditRow>>();
        last_handed = std::chrono::steady_clock::now();
        first = false;
    };
    while (!reader.at_end()) {
        if (isInterruptionRequested()) return;
        for (TimelineEvent& event : reader.next(READ_STEP)) batch->push_back(row_of(std::move(event)));
        const bool due =
            first ? batch->size() >= FIRST_ROWS : std::chrono::steady_clock::now() - last_handed >= BATCH_INTERVAL;
        if (due) hand_over();
    }
    hand_over();
    emit timeline_read(reader.incomplete());
}

AuditCopyThread::AuditCopyThread(database::Database& db, std::string session_id)
    : _db(db), _session_id(std::move(session_id)) {}

void AuditCopyThread::work() {
    emit copy_text_ready(QString::fromStdString(session_audit_text(read_session_audit(_session_id, _db))));
}

}  // namespace quillora
