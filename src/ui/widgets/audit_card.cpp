#include "ui/widgets/audit_card.h"

#include "core/error.h"
#include "core/json.h"
#include "ui/styles/audit_style.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_trail.h"
#include "ui/widgets/plain_text_box.h"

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

CollapsibleSection* system_prompt_section(const QString& prompt) {
    auto* section = new CollapsibleSection(QStringLiteral("System Prompt"));
    section->set_content_factory([prompt] {
        QLabel* label = wrapped(make_plain_label(prompt, nullptr, names::SYSTEM_PROMPT));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    });
    return section;
}

CollapsibleSection* tools_section(const QStringList& lines) {
    auto* section = new CollapsibleSection(count_title("Tools", static_cast<std::size_t>(lines.size())));
    section->set_content_factory([lines] {
        QWidget* body = section_body(2);
        for (const QString& line : lines)
            body->layout()->addWidget(wrapped(make_plain_label(line, nullptr, names::TOOL_ENTRY)));
        return body;
    });
    return section;
}

CollapsibleSection* messages_section(const std::vector<std::pair<QString, QString>>& shown) {
    auto* section = new CollapsibleSection(count_title("Messages", shown.size()));
    section->set_content_factory([shown] {
        QWidget* body = section_body(4);
        for (const auto& [role, content] : shown) {
            QVBoxLayout* frame = entry_frame(body, names::MESSAGE);
            frame->addWidget(make_plain_label(role, nullptr, names::MESSAGE_ROLE));
            frame->addWidget(wrapped(make_plain_label(content, nullptr, names::MESSAGE_CONTENT)));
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
    const bool zero =
        score && ((score->is_number() && score->get<double>() == 0.0) || (score->is_boolean() && !score->get<bool>()));
    if (!is_empty_text_or_null(score) && !zero) {
        parts << QStringLiteral("score: ") + from_utf8(score->is_number_float()
                                                           ? fixed_point_text(score->get<double>(), 2)
                                                           : json_value_text(*score));
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

AuditToolCallItem::ResultEntry result_entry(const Json& entry) {
    if (!entry.is_object()) return {.text = cut_text(json::dumps(entry), AuditToolCallItem::RESULT_TEXT_MAX_CHARS)};
    const Json* text = first_present(entry, "text", "content");
    return {.meta = result_meta(entry),
            .text = is_empty_text_or_null(text)
                        ? QString()
                        : cut_text(json_value_text(*text), AuditToolCallItem::RESULT_TEXT_MAX_CHARS)};
}

CollapsibleSection* results_section(const QString& title, const std::vector<std::pair<QString, QString>>& entries) {
    auto* section = new CollapsibleSection(title);
    section->set_content_factory([entries] {
        QWidget* body = section_body(4);
        for (const auto& [meta, text] : entries) {
            QVBoxLayout* frame = entry_frame(body, names::RESULT);
            if (!meta.isEmpty()) frame->addWidget(wrapped(make_plain_label(meta, nullptr, names::RESULT_META)));
            if (!text.isEmpty()) frame->addWidget(wrapped(make_plain_label(text, nullptr, names::RESULT_TEXT)));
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
    : AuditInteractionGroup(content_of(interaction, steps, response, tool_calls), parent) {}

AuditInteractionGroup::AuditInteractionGroup(const AuditCardContent& content, QWidget* parent) : QFrame(parent) {
    setObjectName(QLatin1String(names::CARD));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    layout->addWidget(wrapped(make_plain_label(content.question, nullptr, names::CARD_QUESTION)));
    layout->addWidget(make_plain_label(content.time, nullptr, names::TIME));
    if (!content.system_prompt.isEmpty()) layout->addWidget(system_prompt_section(content.system_prompt));
    if (content.tools) layout->addWidget(tools_section(*content.tools));
    if (content.messages) layout->addWidget(messages_section(*content.messages));
    for (const ExecutionStep& step : content.steps) layout->addWidget(new AuditStepItem(step));
    for (const AuditToolCallContent& call : content.tool_calls) layout->addWidget(new AuditToolCallItem(call));
    if (content.answer_line) {
        layout->addWidget(answer_separator());
        layout->addWidget(make_plain_label(*content.answer_line, nullptr, names::ANSWER_LINE));
    }
}

AuditCardContent AuditInteractionGroup::content_of(const Interaction& interaction,
                                                   const std::vector<ExecutionStep>& steps,
                                                   const std::optional<AIResponse>& response,
                                                   const std::vector<ToolCallRecord>& tool_calls) {
    AuditCardContent content{
        .question = from_utf8(interaction.query_text), .time = clock_text(interaction.created_at), .steps = steps};
    if (interaction.system_prompt) content.system_prompt = from_utf8(*interaction.system_prompt);
    if (interaction.tools && !interaction.tools->empty()) {
        QStringList lines;
        for (const Json& tool : *interaction.tools) lines << tool_text(tool);
        content.tools = std::move(lines);
    }
    if (interaction.messages && !interaction.messages->empty()) {
        std::vector<std::pair<QString, QString>> shown;
        shown.reserve(interaction.messages->size());
        for (const Json& message : *interaction.messages)
            shown.emplace_back(message_role(message), message_content(message));
        content.messages = std::move(shown);
    }
    content.tool_calls.reserve(tool_calls.size());
    for (const ToolCallRecord& call : tool_calls) content.tool_calls.push_back(AuditToolCallItem::content_of(call));
    if (response) {
        content.answer_line = from_utf8(response->model_used) + QStringLiteral(" \u00b7 ") +
                              QString::number(response->latency_ms) + QStringLiteral("ms");
    }
    return content;
}

QString AuditInteractionGroup::tool_text(const Json& tool) {
    if (!tool.is_object()) return from_utf8(json::dumps(tool));
    static const Json NO_FUNCTION = Json::object();
    const Json& function = tool.contains("function") && tool["function"].is_object() ? tool["function"] : NO_FUNCTION;
    const Json* name = tool.contains("name") ? &tool["name"] : first_present(function, "name");
    if (!name) name = first_present(tool, "type");  // the hosted tools carry only their type
    const Json* description =
        tool.contains("description") ? &tool["description"] : first_present(function, "description");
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

AuditToolCallItem::AuditToolCallItem(const ToolCallRecord& record, QWidget* parent)
    : AuditToolCallItem(content_of(record), parent) {}

AuditToolCallItem::AuditToolCallItem(const AuditToolCallContent& content, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(_make_dot(names::DOT_TOOL));
    header->addWidget(make_plain_label(content.name, nullptr, names::TOOL_NAME), 1);
    if (content.duration_ms) {
        header->addWidget(make_plain_label(QString::number(*content.duration_ms) + QStringLiteral("ms"), nullptr,
                                           names::TOOL_DURATION));
    }
    layout->addLayout(header);

    if (!content.query.isEmpty()) {
        layout->addWidget(wrapped(make_plain_label(QStringLiteral("Query: \"") + content.query + QStringLiteral("\""),
                                                   nullptr, names::TOOL_QUERY)));
    }
    if (content.results_title) layout->addWidget(results_section(*content.results_title, content.results));
}

AuditToolCallContent AuditToolCallItem::content_of(const ToolCallRecord& record) {
    AuditToolCallContent content{.name = from_utf8(record.tool_name), .duration_ms = record.duration_ms};
    const Json* query = first_present(record.arguments, "query");
    if (!is_empty_text_or_null(query)) content.query = from_utf8(json_value_text(*query));
    if (record.result) {
        ReadResult read = read_result(*record.result);
        content.results_title = std::move(read.title);
        content.results.reserve(read.entries.size());
        for (ResultEntry& entry : read.entries)
            content.results.emplace_back(std::move(entry.meta), std::move(entry.text));
    }
    return content;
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
