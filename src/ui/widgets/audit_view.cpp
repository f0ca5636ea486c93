#include "ui/widgets/audit_view.h"

#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/widgets/audit_card.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_style.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora {

namespace styles = ui::styles;

namespace {

const QColor ICON_COLOR(0x88, 0x88, 0x88);

// The layout of one block of timeline rows. The scroll area asks the
// timeline's height for two widths in turn (with and without its scroll
// bar), and a box layout remembers only one, so every new batch would lay
// out the text of every row again. This one remembers the heights of the
// widths asked for until its rows change.
class TimelineBlockLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    int heightForWidth(int width) const override { return heights(width).first; }
    int minimumHeightForWidth(int width) const override { return heights(width).second; }
    void invalidate() override {
        cached_.clear();
        QVBoxLayout::invalidate();
    }

private:
    std::pair<int, int> heights(int width) const {
        for (const auto& [cached_width, cached] : cached_) {
            if (cached_width == width) return cached;
        }
        const int height = QVBoxLayout::heightForWidth(width);
        cached_.emplace_back(width, std::pair(height, height));
        // The box layout's minimum asks heightForWidth again (found above)
        // and answers with the minimum it worked out along with the height.
        const int minimum = QVBoxLayout::minimumHeightForWidth(width);
        cached_.back().second.second = minimum;
        return cached_.back().second;
    }

    mutable std::vector<std::pair<int, std::pair<int, int>>> cached_;  // (width, (height, minimum height))
};

QLabel* centred_note(const char* text) {
    QLabel* label = audit_label(QString::fromUtf8(text), audit_names::NOTE, true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

AuditWindow::AuditWindow(const std::string& session_id, database::Database& db, QWidget* parent)
    : QWidget(parent), _session_id(session_id), _db(db) {
    setWindowFlags(Qt::Window);
    setFixedSize(WIDTH, HEIGHT);
    setWindowTitle(QStringLiteral("Session Details"));
    setStyleSheet(styles::STYLE_SHEET + QStringLiteral("\nQWidget { background-color: ") + styles::BG_PRIMARY +
                  QStringLiteral("; }") + styles::audit_style());
    _setup_ui();
    _load_session(session_id);
}

void AuditWindow::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Session Details"), this);
    title->setObjectName(QLatin1String(audit_names::WINDOW_TITLE));
    header->addWidget(title, 1);
    _copy_btn = ui::icons::icon_button("mdi.content-copy", ICON_COLOR, this);
    _copy_btn->setToolTip(QStringLiteral("Copy full session data"));
    header->addWidget(_copy_btn);
    _close_btn = ui::icons::icon_button("mdi.close", ICON_COLOR, this);
    header->addWidget(_close_btn);
    layout->addLayout(header);

    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(_scroll, 1);
    _container = new QWidget;
    _timeline = new QVBoxLayout(_container);
    _timeline->setContentsMargins(0, 0, 0, 0);
    _timeline->setSpacing(4);
    _timeline->addStretch();
    _scroll->setWidget(_container);

    connect(_copy_btn, &QPushButton::clicked, this, &AuditWindow::_copy_session);
    connect(_close_btn, &QPushButton::clicked, this, &QWidget::close);
    connect(&_batch_timer, &QTimer::timeout, this, [this] { _build_rows(ROWS_PER_BATCH); });
}

void AuditWindow::_load_session(const std::string& session_id) {
    _audit = read_session_audit(session_id, _db);
    _events.reserve(_audit.feed_items.size() + _audit.interactions.size());
    for (const ChatFeedItem& item : _audit.feed_items) _events.push_back({item.created_at, &item});
    for (const InteractionAudit& trail : _audit.interactions) _events.push_back({trail.interaction.created_at, &trail});
    // Equal times keep the order gathered: feed rows (by position) before interactions.
    std::stable_sort(_events.begin(), _events.end(),
                     [](const TimelineEvent& a, const TimelineEvent& b) { return a.timestamp < b.timestamp; });

    if (_events.empty() && !_audit.incomplete) _add_item(centred_note("No events in this session yet"));
    _batch_timer.setInterval(0);
    _build_rows(FIRST_ROWS);
}

void AuditWindow::_build_rows(std::size_t count) {
    // The batch fills a block of its own before the block joins the shown
    // timeline, so its rows are polished and shown together, once.
    auto* block = new QWidget;
    auto* rows = new TimelineBlockLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(_timeline->spacing());
    const std::size_t end = std::min(_events.size(), _next_event + count);
    for (; _next_event < end; ++_next_event) {
        const TimelineEvent& event = _events[_next_event];
        if (const auto* item = std::get_if<const ChatFeedItem*>(&event.record)) {
            rows->addWidget(new AuditFeedItem(**item));
        } else {
            const InteractionAudit& trail = *std::get<const InteractionAudit*>(event.record);
            rows->addWidget(new AuditInteractionGroup(trail.interaction, trail.steps, trail.response, trail.tool_calls));
        }
    }
    if (rows->isEmpty()) {
        delete block;
    } else {
        _add_item(block);
    }
    if (!is_timeline_complete()) {
        _batch_timer.start();
        return;
    }
    _batch_timer.stop();
    if (_audit.incomplete) _add_item(centred_note(UNREADABLE_RECORDS_TEXT));
    _events.clear();
    _events.shrink_to_fit();
    _next_event = 0;
    _audit = {};
}

void AuditWindow::_copy_session() {
    const std::string text = session_audit_text(read_session_audit(_session_id, _db));
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void AuditWindow::_add_item(QWidget* widget) { _timeline->insertWidget(_timeline->count() - 1, widget); }

std::vector<QWidget*> AuditWindow::timeline_rows() const {
    std::vector<QWidget*> rows;
    for (int b = 0; b < _timeline->count(); ++b) {
        QWidget* widget = _timeline->itemAt(b)->widget();
        if (!widget) continue;
        const auto* block = dynamic_cast<const TimelineBlockLayout*>(widget->layout());
        if (!block) {
            rows.push_back(widget);
            continue;
        }
        for (int i = 0; i < block->count(); ++i) rows.push_back(block->itemAt(i)->widget());
    }
    return rows;
}

}  // namespace quillora
