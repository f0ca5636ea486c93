#pragma once

#include "models/audit_records.h"

#include <QFrame>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The audit window's card of one question: what was sent to the language
// model (system prompt, tool definitions, input messages), every step and
// tool call of the run, and the answer's model and latency. Built once from
// stored records, never updated, read-only. It accepts whatever the store
// holds: a missing response, steps still in progress, a tool result that is
// plain text, JSON values of unexpected kinds.
namespace quillora {

// What the row of one tool call shows, worked out from its record.
struct AuditToolCallContent {
    QString name;
    std::optional<std::int64_t> duration_ms;
    QString query;  // empty: no query line
    // The results section's title and entries; none without a stored result.
    std::optional<QString> results_title;
    std::vector<std::pair<QString, QString>> results;  // (source and score line, cut text); either may be empty
};

// What a card shows, worked out from the stored records (JSON read, texts
// cut) without a widget, so that a worker thread can do it for the audit
// window; building the card from it is then only widgets.
struct AuditCardContent {
    QString question;
    QString time;
    QString system_prompt;                                             // empty: no section
    std::optional<QStringList> tools;                                  // the tool lines; none: no section
    std::optional<std::vector<std::pair<QString, QString>>> messages;  // (role, cut content); none: no section
    std::vector<ExecutionStep> steps;
    std::vector<AuditToolCallContent> tool_calls;
    std::optional<QString> answer_line;  // "model · latency"; none without a response
};

class AuditInteractionGroup : public QFrame {
    Q_OBJECT
public:
    // Message contents are cut to this many characters, then "...".
    static constexpr std::size_t MESSAGE_CONTENT_MAX_CHARS = 300;

    AuditInteractionGroup(const Interaction& interaction, const std::vector<ExecutionStep>& steps,
                          const std::optional<AIResponse>& response, const std::vector<ToolCallRecord>& tool_calls,
                          QWidget* parent = nullptr);
    explicit AuditInteractionGroup(const AuditCardContent& content, QWidget* parent = nullptr);

    // The card's content; safe on any thread.
    static AuditCardContent content_of(const Interaction& interaction, const std::vector<ExecutionStep>& steps,
                                       const std::optional<AIResponse>& response,
                                       const std::vector<ToolCallRecord>& tool_calls);

    // The label of a tool definition: its name (for a hosted tool, which has
    // none, its type), then ": " and its description when it has one.
    static QString tool_text(const Json& tool);
    // A message's role, "unknown" without one.
    static QString message_role(const Json& message);
    // A message's content as its label shows it: a list as JSON text, cut.
    static QString message_content(const Json& message);
};

// The row of one tool call: its name and duration, the search query, and
// its results in a section (a file search's hits, or a plain-text result
// such as a file read).
class AuditToolCallItem : public QFrame {
    Q_OBJECT
public:
    // Result texts are cut to this many characters, then "...".
    static constexpr std::size_t RESULT_TEXT_MAX_CHARS = 200;

    explicit AuditToolCallItem(const ToolCallRecord& record, QWidget* parent = nullptr);
    explicit AuditToolCallItem(const AuditToolCallContent& content, QWidget* parent = nullptr);

    // The row's content; safe on any thread.
    static AuditToolCallContent content_of(const ToolCallRecord& record);

    // One result as its entry frame shows it: the source and score line
    // (empty when it has neither) and the cut text (empty when it has none).
    struct ResultEntry {
        QString meta;
        QString text;
    };
    // The entries of a stored result and the section's title: "Results (n)"
    // for a JSON list, "Result" with one text entry for anything else.
    struct ReadResult {
        QString title;
        std::vector<ResultEntry> entries;
    };
    static ReadResult read_result(const std::string& result);
};

}  // namespace quillora
