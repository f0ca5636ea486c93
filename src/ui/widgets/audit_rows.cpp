#include "ui/widgets/audit_rows.h"

#include "core/error.h"
#include "core/json.h"
#include "ui/styles/audit_style.h"
#include "ui/widgets/audit_trail.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStringList>
#include <QVBoxLayout>

#include <optional>
#include <utility>

namespace quillora {

namespace names = audit_names;

namespace {

constexpr int DOT_WIDTH = 12;
constexpr int ARROW_WIDTH = 12;

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// The query and the found files of a search step, when its details are the
// map the question pipeline writes.
struct SearchDetails {
    QString query;
    QStringList matched_files;
};

std::optional<SearchDetails> read_search_details(const std::string& details) {
    Json parsed;
    try {
        parsed = json::loads(details);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    if (!parsed.is_object() || !parsed.contains("query") || !parsed["query"].is_string() ||
        !parsed.contains("matched_files") || !parsed["matched_files"].is_array()) {
        return std::nullopt;
    }
    SearchDetails read{.query = from_utf8(parsed["query"].get<std::string>())};
    for (const Json& name : parsed["matched_files"]) {
        if (!name.is_string()) return std::nullopt;
        read.matched_files << from_utf8(name.get<std::string>());
    }
    return read;
}

}  // namespace

QLabel* _make_dot(const char* dot_name) {
    QLabel* dot = make_plain_label(QString::fromUtf8(DOT_GLYPH), nullptr, dot_name);
    dot->setFixedWidth(DOT_WIDTH);
    dot->setAlignment(Qt::AlignTop);
    return dot;
}

QLabel* wrapped(QLabel* label) {
    label->setWordWrap(true);
    label->setMinimumWidth(1);
    return label;
}

// ---- CollapsibleSection

// The header takes every press of any button on itself or on its labels
// (which let presses through) and toggles the section. The second click of
// a double-click arrives as a double-click event, whose default handling is
// a press: it toggles again.
class CollapsibleSection::Header : public QFrame {
public:
    explicit Header(CollapsibleSection& section) : QFrame(&section), section_(section) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        section_._toggle();
    }

private:
    CollapsibleSection& section_;
};

CollapsibleSection::CollapsibleSection(const QString& title, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _header = new Header(*this);
    _header->setObjectName(QLatin1String(names::SECTION_HEADER));
    _header->setCursor(Qt::PointingHandCursor);
    auto* header_layout = new QHBoxLayout(_header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->setSpacing(6);
    _arrow = make_plain_label(QString::fromUtf8(CLOSED_ARROW), nullptr, names::SECTION_ARROW);
    _arrow->setFixedWidth(ARROW_WIDTH);
    header_layout->addWidget(_arrow);
    _title = make_plain_label(title, nullptr, names::SECTION_TITLE);
    header_layout->addWidget(_title, 1);
    layout->addWidget(_header);

    _body = new QWidget(this);
    _body->hide();
    _body_layout = new QVBoxLayout(_body);
    _body_layout->setContentsMargins(18, 4, 0, 4);
    _body_layout->setSpacing(2);
    layout->addWidget(_body);
}

void CollapsibleSection::set_content(QWidget* widget) { _body_layout->addWidget(widget); }

void CollapsibleSection::set_content_factory(std::function<QWidget*()> build) {
    if (is_open()) {
        set_content(build());
        return;
    }
    _pending_content = std::move(build);
}

bool CollapsibleSection::is_open() const { return !_body->isHidden(); }

QString CollapsibleSection::title() const { return _title->text(); }

QString CollapsibleSection::arrow_text() const { return _arrow->text(); }

void CollapsibleSection::_toggle() {
    // The body's own shown state, not Qt's isVisible: a section that is not
    // on screen yet still opens and closes.
    const bool open = !is_open();
    if (open && _pending_content) set_content(std::exchange(_pending_content, nullptr)());
    _body->setVisible(open);
    _arrow->setText(QString::fromUtf8(open ? OPEN_ARROW : CLOSED_ARROW));
}

// ---- AuditFeedItem

AuditFeedItem::AuditFeedItem(const ChatFeedItem& item, QWidget* parent) : QFrame(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(6);
    layout->addWidget(_make_dot(dot_name(item)));

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const QString content = from_utf8(item.content);
    switch (item.item_type) {
        case FeedItemType::QUESTION:
            column->addWidget(wrapped(make_plain_label(content, nullptr, names::FEED_QUESTION)));
            break;
        case FeedItemType::ANSWER:
            column->addWidget(wrapped(make_plain_label(content, nullptr, names::FEED_ANSWER)));
            break;
        case FeedItemType::TRANSCRIPT:
            column->addWidget(wrapped(make_plain_label(content, nullptr, names::FEED_TRANSCRIPT)));
            break;
        case FeedItemType::STATUS:
            break;
    }
    column->addWidget(make_plain_label(clock_text(item.created_at), nullptr, names::TIME));
    layout->addLayout(column, 1);
}

const char* AuditFeedItem::dot_name(const ChatFeedItem& item) {
    switch (item.item_type) {
        case FeedItemType::QUESTION:
            return names::DOT_QUESTION;
        case FeedItemType::ANSWER:
            return names::DOT_ANSWER;
        case FeedItemType::TRANSCRIPT:
            return item.content.starts_with("You: ") ? names::DOT_YOU : names::DOT_OTHER;
        case FeedItemType::STATUS:
            break;
    }
    return names::DOT_PLAIN;
}

// ---- AuditStepItem

AuditStepItem::AuditStepItem(const ExecutionStep& step, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 3, 10, 3);
    layout->setSpacing(2);

    auto* first_line = new QHBoxLayout;
    first_line->setSpacing(8);
    first_line->addWidget(_make_dot(names::DOT_STEP));
    first_line->addWidget(make_plain_label(step_label(step.step_type), nullptr, names::STEP_LABEL), 1);
    const char* status_name = step.status == StepStatus::FAILED ? names::STEP_STATUS_FAILED : names::STEP_STATUS;
    first_line->addWidget(make_plain_label(status_text(step), nullptr, status_name));
    layout->addLayout(first_line);

    if (step.step_type != StepType::SEARCHING_FILES || !step.details || step.details->empty()) return;
    if (const std::optional<SearchDetails> details = read_search_details(*step.details)) {
        layout->addWidget(make_plain_label(QStringLiteral("Search: \"") + details->query + QStringLiteral("\""),
                                           nullptr, names::STEP_DETAIL));
        layout->addWidget(
            wrapped(make_plain_label(QStringLiteral("Found: ") + details->matched_files.join(QStringLiteral(", ")),
                                     nullptr, names::STEP_DETAIL)));
    } else {
        // Details in a form the program never writes: shown as stored.
        layout->addWidget(wrapped(
            make_plain_label(QStringLiteral("Details: ") + from_utf8(*step.details), nullptr, names::STEP_DETAIL)));
    }
}

QString AuditStepItem::step_label(StepType type) {
    switch (type) {
        case StepType::LISTENING:
            return QStringLiteral("Listening to conversation");
        case StepType::SEARCHING_FILES:
            return QStringLiteral("Looking through files");
        case StepType::READING_FILE:
            return QStringLiteral("Reading file");
        case StepType::GENERATING:
            break;
    }
    return QStringLiteral("Thinking...");
}

QString AuditStepItem::status_text(const ExecutionStep& step) {
    if (const std::optional<double> seconds = step_duration_seconds(step)) {
        return from_utf8(fixed_point_text(*seconds, 1)) + QStringLiteral("s");
    }
    if (step.status == StepStatus::FAILED) return QStringLiteral("failed");
    return from_utf8(std::string(to_text(step.status)));
}

}  // namespace quillora
