#pragma once

#include "core/worker_thread.h"
#include "models/records.h"
#include "ui/widgets/audit_card.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quillora::database {
class Database;
}

// The audit window's reads of its session, away from the main thread: a
// long session's records (each question's messages hold the transcript of
// its moment) take seconds to read and to turn into text.
namespace quillora {

// One row of the audit window's timeline, ready to be built: a stored feed
// row or a question's card.
using AuditRow = std::variant<ChatFeedItem, AuditCardContent>;
// Rows handed from the reading thread to the window, in timeline order.
using AuditRows = std::shared_ptr<const std::vector<AuditRow>>;

// Reads the session's timeline once, in order (feed rows and questions by
// time), and hands it over in batches: the first as soon as it holds a
// screenful, then whatever was read every BATCH_INTERVAL. Ends with
// `timeline_read`, unless it was asked to stop.
class AuditTimelineThread : public WorkerThread {
    Q_OBJECT
public:
    // Events in the first batch: more than one screen of the window holds.
    static constexpr std::size_t FIRST_ROWS = 40;
    static constexpr std::chrono::milliseconds BATCH_INTERVAL{30};

    // Only keeps the values; the database outlives the thread.
    AuditTimelineThread(database::Database& db, std::string session_id);

signals:
    void rows_read(const quillora::AuditRows& rows);
    // Every row was handed over; `incomplete` when a damaged stored value
    // kept some from being read.
    void timeline_read(bool incomplete);

protected:
    void work() override;

private:
    database::Database& _db;
    const std::string _session_id;
};

// Reads the session afresh and writes its copy text (the clipboard's text
// of the audit window's copy button).
class AuditCopyThread : public WorkerThread {
    Q_OBJECT
public:
    AuditCopyThread(database::Database& db, std::string session_id);

signals:
    void copy_text_ready(const QString& text);

protected:
    void work() override;

private:
    database::Database& _db;
    const std::string _session_id;
};

}  // namespace quillora
