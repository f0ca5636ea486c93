#include "ui/widgets/audit_view.h"

#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/threads/thread_release.h"
#include "ui/widgets/audit_card.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_style.h"
#include "ui/widgets/audit_trail.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <variant>

namespace quillora {

namespace styles = ui::styles;

namespace {

const QColor ICON_COLOR(0x88, 0x88, 0x88);

// The layout of one block of timeline rows. The timeline asks every block
// its height on each of its passes, and a box layout would lay out the text
// of its rows again each time for a width other than its last. This one
// remembers the heights of the widths asked for until its rows change.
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

// Heights a block stands at before it is measured, per row.
constexpr int FEED_ROW_ESTIMATE = 44;
constexpr int CARD_ESTIMATE = 420;

QWidget* row_widget(const AuditRow& row) {
    if (const auto* item = std::get_if<ChatFeedItem>(&row)) return new AuditFeedItem(*item);
    return new AuditInteractionGroup(std::get<AuditCardContent>(row));
}

int height_for(QWidget& widget, int width) {
    return widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height();
}

}  // namespace

// The timeline's layout: its items (blocks of rows, a note) stacked from the
// top, the free space below them. A block is measured (the text of its rows
// laid out for the width) only once it comes near the view: until
// then it stays hidden and stands at an estimated height, scaled by how the
// estimates of the blocks measured so far compared with their heights. Items
// away from the view (a screen's height around it) are hidden, so neither a
// layout pass nor a paint walks their rows. The scroll area reads the height
// at the present width from the minimum size (a box layout would be asked
// for heights at many widths, and measure every block at each).
class TimelineLayout : public QLayout {
public:
    explicit TimelineLayout(QWidget* parent) : QLayout(parent) {}
    ~TimelineLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }

    // A block of rows, hidden, standing at `estimated_height` until measured.
    void add_block(QWidget* block, int estimated_height) {
        block->hide();
        addChildWidget(block);
        entries_.push_back({.item = new QWidgetItem(block), .estimate = estimated_height});
        invalidate();
    }

    void addItem(QLayoutItem* item) override {
        entries_.push_back({.item = item});
        invalidate();
    }
    int count() const override { return static_cast<int>(entries_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? entries_[static_cast<std::size_t>(index)].item : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = entries_[static_cast<std::size_t>(index)].item;
        entries_.erase(entries_.begin() + index);
        invalidate();
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    QSize sizeHint() const override {
        const int width = geometry().isValid() ? geometry().width() : parentWidget()->width();
        int total = 0;
        for (const Entry& entry : entries_) total += height_used(entry, width) + spacing();
        reported_height_ = entries_.empty() ? 0 : total - spacing();
        return {0, reported_height_};
    }
    QSize minimumSize() const override { return sizeHint(); }
    void invalidate() override {
        // A block whose rows changed (a section opened) answers its new
        // height; the others answer from their layouts' caches.
        for (Entry& entry : entries_) entry.measured_width = entry.measured_width >= 0 ? REMEASURE : NOT_MEASURED;
        QLayout::invalidate();
    }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const int width = rect.width();
        const QRect near_view = view_.adjusted(0, -view_.height(), 0, view_.height());
        int top = rect.y();
        for (Entry& entry : entries_) {
            if (entry.measured_width == REMEASURE) measure(entry, width);
            QRect place(rect.x(), top, width, height_used(entry, width));
            if (entry.measured_width != width && place.intersects(near_view)) place.setHeight(measure(entry, width));
            QWidget* widget = entry.item->widget();
            if (widget->geometry() != place) widget->setGeometry(place);
            const bool shown = entry.measured_width == width && place.intersects(near_view);
            if (widget->isHidden() == shown) widget->setVisible(shown);
            top += place.height() + spacing();
        }
        const int total = entries_.empty() ? 0 : top - rect.y() - spacing();
        // Heights measured now: the scroll area reads the new height.
        if (total != reported_height_) update();
    }

    // The part of the timeline the scroll area shows, in the timeline's
    // coordinates: what is near it is measured and shown, the rest hidden.
    void set_view(const QRect& view) {
        view_ = view;
        if (geometry().isValid()) setGeometry(geometry());
    }

private:
    static constexpr int NOT_MEASURED = -1;
    static constexpr int REMEASURE = -2;  // measured, but its rows may have changed since

    struct Entry {
        QLayoutItem* item = nullptr;
        int estimate = -1;  // -1: measured at once (a note)
        int measured_width = NOT_MEASURED;
        int measured_height = 0;
        bool counted = false;  // in the sums behind the estimates' scale
    };

    // The measured height, the last one while it is measured again, else
    // the scaled estimate (a note is measured whenever it is asked).
    int height_used(const Entry& entry, int width) const {
        if (entry.measured_width == width || entry.measured_width == REMEASURE) return entry.measured_height;
        if (entry.estimate < 0) return height_for(*entry.item->widget(), width);
        return static_cast<int>(entry.estimate * estimate_scale());
    }

    int measure(Entry& entry, int width) {
        entry.measured_height = height_for(*entry.item->widget(), width);
        entry.measured_width = width;
        if (entry.estimate > 0 && !entry.counted) {
            entry.counted = true;
            measured_sum_ += entry.measured_height;
            estimated_sum_ += entry.estimate;
        }
        return entry.measured_height;
    }

    double estimate_scale() const { return estimated_sum_ > 0 ? double(measured_sum_) / double(estimated_sum_) : 1.0; }

    std::vector<Entry> entries_;
    QRect view_;
    // The heights and estimates of the blocks measured so far, summed.
    std::int64_t measured_sum_ = 0;
    std::int64_t estimated_sum_ = 0;
    mutable int reported_height_ = -1;  // the height the scroll area read last
};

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

AuditWindow::~AuditWindow() {
    if (_reader) {
        _reader->requestInterruption();
        release_when_finished(std::move(_reader));
    }
    for (std::unique_ptr<AuditCopyThread>& copy : _copy_threads) release_when_finished(std::move(copy));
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
    _timeline = new TimelineLayout(_container);
    _timeline->setContentsMargins(0, 0, 0, 0);
    _timeline->setSpacing(4);
    _scroll->setWidget(_container);
    _timeline->set_view(QRect(0, 0, WIDTH, HEIGHT));

    connect(_copy_btn, &QPushButton::clicked, this, &AuditWindow::_copy_session);
    connect(_close_btn, &QPushButton::clicked, this, &QWidget::close);
    _build_timer.setSingleShot(true);
    _build_timer.setInterval(0);
    connect(&_build_timer, &QTimer::timeout, this, &AuditWindow::_build_rows);
    QScrollBar* bar = _scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &AuditWindow::_on_scrolled);
    connect(bar, &QScrollBar::rangeChanged, this, &AuditWindow::_on_height_changed);
}

void AuditWindow::_load_session(const std::string& session_id) {
    _reader = std::make_unique<AuditTimelineThread>(_db, session_id);
    connect(_reader.get(), &AuditTimelineThread::rows_read, this, &AuditWindow::_on_rows_read);
    connect(_reader.get(), &AuditTimelineThread::timeline_read, this, &AuditWindow::_on_timeline_read);
    connect(_reader.get(), &QThread::finished, this, [this] {
        // A failure on the thread ends it without its last signal: show
        // what came, and say that the rest could not be read.
        if (!_timeline_read) _on_timeline_read(true);
        release_when_finished(std::move(_reader));
    });
    _reader->start();
}

void AuditWindow::_on_rows_read(const AuditRows& rows) {
    _unbuilt.push_back(rows);
    if (!_build_timer.isActive()) _build_timer.start();
}

void AuditWindow::_on_timeline_read(bool incomplete) {
    _timeline_read = true;
    _incomplete = incomplete;
    if (_unbuilt.empty()) _finish_timeline();
}

void AuditWindow::_build_rows() {
    // One slice of building fills a block of its own, which joins the
    // timeline hidden, at an estimated height, until the view comes near it.
    const auto deadline = std::chrono::steady_clock::now() + BUILD_SLICE;
    auto* block = new QWidget(_container);
    block->hide();
    auto* rows = new TimelineBlockLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(_timeline->spacing());
    int estimate = 0;
    while (!_unbuilt.empty() && (rows->isEmpty() || std::chrono::steady_clock::now() < deadline)) {
        const AuditRow& row = (*_unbuilt.front())[_next_row];
        estimate += (std::holds_alternative<ChatFeedItem>(row) ? FEED_ROW_ESTIMATE : CARD_ESTIMATE) + rows->spacing();
        rows->addWidget(row_widget(row));
        ++_rows_built;
        if (++_next_row == _unbuilt.front()->size()) {
            _unbuilt.pop_front();
            _next_row = 0;
        }
    }
    if (rows->isEmpty()) {
        delete block;
    } else {
        _timeline->add_block(block, estimate);
    }
    if (!_unbuilt.empty()) {
        _build_timer.start();
    } else if (_timeline_read) {
        _finish_timeline();
    }
}

void AuditWindow::_finish_timeline() {
    if (_rows_built == 0 && !_incomplete) _add_item(centred_note("No events in this session yet"));
    if (_incomplete) _add_item(centred_note(UNREADABLE_RECORDS_TEXT));
}

void AuditWindow::_copy_session() {
    // Every click reads the store afresh; should the texts of two clicks
    // come back out of order, the later click's text stays.
    const std::uint64_t click = ++_copies_started;
    auto copy = std::make_unique<AuditCopyThread>(_db, _session_id);
    AuditCopyThread* started = copy.get();
    connect(started, &AuditCopyThread::copy_text_ready, this, [this, click](const QString& text) {
        if (click < _copy_shown) return;
        _copy_shown = click;
        QGuiApplication::clipboard()->setText(text);
    });
    connect(started, &QThread::finished, this, [this, started] {
        const auto ended = std::find_if(_copy_threads.begin(), _copy_threads.end(),
                                        [started](const auto& copy) { return copy.get() == started; });
        if (ended == _copy_threads.end()) return;
        release_when_finished(std::move(*ended));
        _copy_threads.erase(ended);
    });
    _copy_threads.push_back(std::move(copy));
    started->start();
}

void AuditWindow::_add_item(QWidget* widget) { _timeline->addWidget(widget); }

void AuditWindow::_on_scrolled(int value) {
    // The first item the view shows, and how far into it the view starts.
    _anchor = -1;
    for (int i = 0; i < _timeline->count(); ++i) {
        const QRect place = _timeline->itemAt(i)->widget()->geometry();
        if (place.bottom() < value) continue;
        _anchor = i;
        _anchor_offset = value - place.top();
        break;
    }
    _show_blocks_in_view();
}

void AuditWindow::_on_height_changed() {
    // Blocks measured above the view moved what it shows: it follows them.
    if (_anchor >= 0 && _anchor < _timeline->count()) {
        QScrollBar* bar = _scroll->verticalScrollBar();
        const int kept = _timeline->itemAt(_anchor)->widget()->geometry().top() + _anchor_offset;
        if (kept != bar->value() && kept <= bar->maximum()) {
            bar->setValue(kept);
            return;
        }
    }
    _show_blocks_in_view();
}

void AuditWindow::_show_blocks_in_view() {
    const QScrollBar* bar = _scroll->verticalScrollBar();
    _timeline->set_view(QRect(0, bar->value(), _container->width(), _scroll->viewport()->height()));
}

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
