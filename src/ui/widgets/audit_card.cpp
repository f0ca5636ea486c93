#include "ui/widgets/audit_card.h"

#include "core/error.h"
#include "core/json.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_style.h"
#include "ui/widgets/audit_trail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include <string>
#include <utility>

namespace quillora {

namespace names = audit_names;

namespace {

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// The value under `key`, else under `fallback` (only when `key` is absent),
// else none.
const Json* first_present(const Json& map, const char* key, const char* fallback = nullptr) {
    if (!map.is_object()) return nullptr;
    if (map.contains(key)) return &map[key];
    if (fallback && map.contains(fallback)) return &map[fallback];
    return nullptr;
}

bool is_empty_text_or_null(const Json* value) {
    return !value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// A frame for one message or result entry, with its layout.
QVBoxLayout* entry_frame(QWidget* parent, const char* frame_name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(frame_name));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    parent->layout()->addWidget(frame);
    return layout;
}

// A plain widget whose vertical layout holds the section's rows.
QWidget* section_body(int spacing) {
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return body;
}

QString count_title(const char* name, std::size_t count) {
    return QLatin1String(name) + QStringLiteral(" (") + QString::number(count) + QStringLiteral(")");
}

CollapsibleSection* system_prompt_section(const std::string& prompt) {
    auto* section = new CollapsibleSection(QStringLiteral("System Prompt"));
    section->set_content_factory([text = from_utf8(prompt)] {
        QLabel* label = audit_label(text, names::SYSTEM_PROMPT, true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    });
    return section;
}

CollapsibleSection* tools_section(const std::vector<Json>& tools) {
    auto* section = new CollapsibleSection(count_title("Tools", tools.size()));
    QStringList lines;
    for (const Json& tool : tools) lines << AuditInteractionGroup::tool_text(tool);
    section->set_content_factory([lines] {
        QWidget* body = section_body(2);
        for (const QString& line : lines) body->layout()->addWidget(audit_label(line, names::TOOL_ENTRY, true));
        return body;
    });
    return section;
}

CollapsibleSection* messages_section(const std::vector<Json>& messages) {
    auto* section = new CollapsibleSection(count_title("Messages", messages.size()));
    std::vector<std::pair<QString, QString>> shown;  // (role, content)
    for (const Json& message : messages) {
        shown.emplace_back(AuditInteractionGroup::message_role(message), AuditInteractionGroup::message_content(message));
    }
    section->set_content_factory([shown = std::move(shown)] {
        QWidget* body = section_body(4);
        for (const auto& [role, content] : shown) {
            QVBoxLayout* frame = entry_frame(body, names::MESSAGE);
            frame->addWidget(audit_label(role, names::MESSAGE_ROLE, false));
            frame->addWidget(audit_label(content, names::MESSAGE_CONTENT, true));
        }
        return body;
    });
    return section;
}

QWidget* answer_separator() {
    auto* line = new QFrame;
    line->setObjectName(QLatin1String(names::ANSWER_DIVIDER));
    line->setFixedHeight(1);
    return line;
}

// The parts of a result entry's meta line: its source, then its score.
QString result_meta(const Json& entry) {
    QStringList parts;
    const Json* source = first_present(entry, "filepath", "source");
    if (!is_empty_text_or_null(source)) parts << from_utf8(json_value_text(*source));
    const Json* score = first_present(entry, "relevance_score", "score");
    const bool zero = score && ((score->is_number() && score->get<double>() == 0.0) ||
                                (score->is_boolean() && !score->get<bool>()));
    if (!is_empty_text_or_null(score) && !zero) {
        parts << QStringLiteral("score: ") +
                     from_utf8(score->is_number_float() ? fixed_point_text(score->get<double>(), 2) : json_value_text(*score));
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

AuditToolCallItem::ResultEntry result_entry(const Json& entry) {
    if (!entry.is_object()) return {.text = cut_text(json::dumps(entry), AuditToolCallItem::RESULT_TEXT_MAX_CHARS)};
    const Json* text = first_present(entry, "text", "content");
    return {.meta = result_meta(entry),
            .text = is_empty_text_or_null(text) ? QString()
                                                : cut_text(json_value_text(*text), AuditToolCallItem::RESULT_TEXT_MAX_CHARS)};
}

CollapsibleSection* results_section(const std::string& result) {
    AuditToolCallItem::ReadResult read = AuditToolCallItem::read_result(result);
    auto* section = new CollapsibleSection(read.title);
    section->set_content_factory([entries = std::move(read.entries)] {
        QWidget* body = section_body(4);
        for (const AuditToolCallItem::ResultEntry& entry : entries) {
            QVBoxLayout* frame = entry_frame(body, names::RESULT);
            if (!entry.meta.isEmpty()) frame->addWidget(audit_label(entry.meta, names::RESULT_META, true));
            if (!entry.text.isEmpty()) frame->addWidget(audit_label(entry.text, names::RESULT_TEXT, true));
        }
        return body;
    });
    return section;
}

}  // namespace

// ---- AuditInteractionGroup

AuditInteractionGroup::AuditInteractionGroup(const Interaction& interaction, const std::vector<ExecutionStep>& steps,
                                             const std::optional<AIResponse>& response,
                                             const std::vector<ToolCallRecord>& tool_calls, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QLatin1String(names::CARD));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    layout->addWidget(audit_label(from_utf8(interaction.query_text), names::CARD_QUESTION, true));
    layout->addWidget(audit_label(clock_text(interaction.created_at), names::TIME, false));
    if (interaction.system_prompt && !interaction.system_prompt->empty()) {
        layout->addWidget(system_prompt_section(*interaction.system_prompt));
    }
    if (interaction.tools && !interaction.tools->empty()) layout->addWidget(tools_section(*interaction.tools));
    if (interaction.messages && !interaction.messages->empty()) {
        layout->addWidget(messages_section(*interaction.messages));
    }
    for (const ExecutionStep& step : steps) layout->addWidget(new AuditStepItem(step));
    for (const ToolCallRecord& call : tool_calls) layout->addWidget(new AuditToolCallItem(call));
    if (response) {
        layout->addWidget(answer_separator());
        layout->addWidget(audit_label(from_utf8(response->model_used) + QStringLiteral(" \u00b7 ") +
                                          QString::number(response->latency_ms) + QStringLiteral("ms"),
                                      names::ANSWER_LINE, false));
    }
}

QString AuditInteractionGroup::tool_text(const Json& tool) {
    if (!tool.is_object()) return from_utf8(json::dumps(tool));
    static const Json NO_FUNCTION = Json::object();
    const Json& function = tool.contains("function") && tool["function"].is_object() ? tool["function"] : NO_FUNCTION;
    const Json* name = tool.contains("name") ? &tool["name"] : first_present(function, "name");
    if (!name) name = first_present(tool, "type");  // the hosted tools carry only their type
    const Json* description = tool.contains("description") ? &tool["description"] : first_present(function, "description");
    const QString name_text = name ? from_utf8(json_value_text(*name)) : QString();
    if (is_empty_text_or_null(description)) return name_text;
    return name_text + QStringLiteral(": ") + from_utf8(json_value_text(*description));
}

QString AuditInteractionGroup::message_role(const Json& message) {
    const Json* role = first_present(message, "role");
    return role ? from_utf8(json_value_text(*role)) : QStringLiteral("unknown");
}

QString AuditInteractionGroup::message_content(const Json& message) {
    if (!message.is_object()) return cut_text(json::dumps(message), MESSAGE_CONTENT_MAX_CHARS);
    const Json* content = first_present(message, "content");
    return content ? cut_text(json_value_text(*content), MESSAGE_CONTENT_MAX_CHARS) : QString();
}

// ---- AuditToolCallItem

AuditToolCallItem::AuditToolCallItem(const ToolCallRecord& record, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(_make_dot(names::DOT_TOOL));
    header->addWidget(audit_label(from_utf8(record.tool_name), names::TOOL_NAME, false), 1);
    if (record.duration_ms) {
        header->addWidget(audit_label(QString::number(*record.duration_ms) + QStringLiteral("ms"), names::TOOL_DURATION, false));
    }
    layout->addLayout(header);

    const Json* query = first_present(record.arguments, "query");
    if (!is_empty_text_or_null(query)) {
        layout->addWidget(audit_label(QStringLiteral("Query: \"") + from_utf8(json_value_text(*query)) + QStringLiteral("\""),
                                      names::TOOL_QUERY, true));
    }
    if (record.result) layout->addWidget(results_section(*record.result));
}

AuditToolCallItem::ReadResult AuditToolCallItem::read_result(const std::string& result) {
    std::optional<Json> parsed;
    try {
        parsed = json::loads(result);
    } catch (const ValueError&) {
        // A file read returns the file's own text, which is not JSON.
    }
    if (!parsed || !parsed->is_array()) {
        return {.title = QStringLiteral("Result"), .entries = {{.text = cut_text(result, RESULT_TEXT_MAX_CHARS)}}};
    }
    ReadResult read{.title = count_title("Results", parsed->size())};
    read.entries.reserve(parsed->size());
    for (const Json& entry : *parsed) read.entries.push_back(result_entry(entry));
    return read;
}

}  // namespace quillora
