// The live page's spine: its widgets, the brain list, the active brain and
// the current session. Asking is in live_view_asking.cpp, recording, export
// and rating in live_view_recording.cpp.
#include "ui/widgets/live_view.h"

#include "services/database/brain_repository.h"
#include "services/sessions/audio_service.h"
#include "ui/app_services.h"
#include "ui/icons.h"
#include "ui/styles/styles.h"
#include "ui/threads/query_execution_thread.h"
#include "ui/widgets/audit_view.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/plain_text_box.h"

#include <QComboBox>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora {

namespace styles = ui::styles;

namespace {

// The glyph colour of the page's icon buttons.
const QColor ICON_COLOUR(QStringLiteral("#888888"));
constexpr int ICON_BUTTON_SIZE = 24;
constexpr int SEND_BUTTON_SIZE = 28;
constexpr int BRAIN_ICON_SIZE = 18;

QPushButton* make_icon_button(QWidget* parent, const char* icon, int size, const QString& tooltip = {}) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("iconBtn"));
    button->setIcon(ui::icons::icon(icon, ICON_COLOUR));
    button->setFixedSize(size, size);
    button->setCursor(Qt::PointingHandCursor);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

// The list of preset questions: as tall as its rows are at the width it
// gets, up to its maximum height, beyond which it scrolls. (A scroll area
// would size itself once, by the content it had when first asked.)
class QuestionList : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override {
        const QSize hint = QScrollArea::sizeHint();
        return {hint.width(), heightForWidth(width())};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int frame = 2 * frameWidth();
        const QLayout* rows = widget() ? widget()->layout() : nullptr;
        if (!rows) return frame;
        const int content = rows->hasHeightForWidth() ? rows->totalHeightForWidth(std::max(0, width - frame))
                                                      : rows->totalSizeHint().height();
        return std::min(content + frame, maximumHeight());
    }
};

// The recording dot's fading. The stock effect renders its widget into a
// pixmap for every step of the pulse, and every such render walks all
// widgets of the window for moves and resizes still to deliver, so the pulse
// would cost the more the more rows the window's feeds hold. This one draws
// the dot once, when its look changed, and then only that picture at each
// step's opacity.
class DotOpacity : public QGraphicsOpacityEffect {
public:
    explicit DotOpacity(QLabel* dot) : QGraphicsOpacityEffect(dot), dot_(dot) {}

protected:
    void draw(QPainter* painter) override {
        if (opacity() <= 0.0) return;
        const Look look{dot_->size(), dot_->text(), dot_->palette().color(dot_->foregroundRole()), dot_->font(),
                        painter->device()->devicePixelRatio()};
        if (look != drawn_look_ || picture_.isNull()) {
            picture_ = QPixmap(look.size * look.ratio);
            picture_.setDevicePixelRatio(look.ratio);
            picture_.fill(Qt::transparent);
            QPainter on_picture(&picture_);
            drawSource(&on_picture);
            drawn_look_ = look;
        }
        painter->save();
        painter->setOpacity(painter->opacity() * opacity());
        painter->drawPixmap(QPoint(), picture_);
        painter->restore();
    }

private:
    struct Look {
        QSize size;
        QString text;
        QColor colour;
        QFont font;
        qreal ratio = 1;
        bool operator==(const Look&) const = default;
    };
    QLabel* dot_;
    QPixmap picture_;
    Look drawn_look_;
};

}  // namespace

LiveView::LiveView(AppServices& app_, QWidget* parent)
    : QWidget(parent), app(app_), _session_repo(*app.db), _settings_repo(*app.db), _feed_repo(*app.db) {
    styles::apply_shared_style_sheet(*this);
    _setup_ui();
    refresh_brains();
}

LiveView::~LiveView() {
    // A running thread is never destroyed: one still answering outlives the
    // page and deletes itself once it has ended.
    for (auto& [thread_id, thread] : _active_threads) {
        if (!thread->isRunning()) continue;
        QueryExecutionThread* still_running = thread.release();
        disconnect(still_running, nullptr, this, nullptr);
        connect(still_running, &QThread::finished, still_running, &QObject::deleteLater);
    }
}

// ---- brains and sessions ----

void LiveView::refresh_brains() {
    const QSignalBlocker blocker(_brain_combo);
    _brain_combo->clear();
    const std::vector<Brain> brains = app.brain_repo->get_all();
    for (const Brain& brain : brains) {
        _brain_combo->addItem(QString::fromStdString(brain.name), QString::fromStdString(brain.id));
    }
    if (brains.empty()) return;
    _active_brain = brains.front();
    _brain_combo->setCurrentIndex(0);
    _start_new_session();
    load_questions(_active_brain->id);
    _load_session_feed();
}

void LiveView::set_active_brain(const QString& brain_id) {
    for (int index = 0; index < _brain_combo->count(); ++index) {
        if (_brain_combo->itemData(index).toString() == brain_id) {
            _brain_combo->setCurrentIndex(index);
            return;
        }
    }
}

void LiveView::_on_brain_changed(int index) {
    if (index < 0) return;
    const std::string brain_id = _brain_combo->itemData(index).toString().toStdString();
    _active_brain = app.brain_repo->get(brain_id);
    // Running questions are not waited for: one cannot be interrupted, and a
    // question stalled on the network would hold the page at every change
    // of brain. They go on; their answers are stored in their rows of the
    // session they were asked in and reach their groups while the feed shows
    // them. Only quitting the program waits for them.
    _start_new_session();
    load_questions(brain_id);
    _load_session_feed();
}

bool LiveView::is_recording() const {
    const std::shared_ptr<Session> recorded = app.audio_service->get_current_session();
    return recorded && _session && recorded->id == _session->id;
}

void LiveView::_start_new_session() {
    if (!_active_brain) return;
    // The recorded session stays current until its stop, which opens the
    // next idle session itself.
    if (is_recording()) return;
    // A session that ended already (a stopped recording) keeps its end time.
    if (_session && !_session->ended_at) _session_repo.end_session(_session->id);
    auto idle = std::make_shared<Session>();
    idle->name = _active_brain->name;
    idle->current_brain_id = _active_brain->id;
    _session_repo.create(*idle);
    _session = std::move(idle);
}

void LiveView::_load_session_feed() {
    // A recording stays current across a change of brain and a reload of the
    // brain list, and so does its feed, as the user left it: its questions
    // still streaming, their tool-call cards, the rows of earlier recordings.
    if (is_recording()) return;
    // Otherwise the current session is a new idle one, which has no rows yet.
    _chat_feed->clear_feed();
}

// ---- the page's widgets ----
// Each widget is made with its parent, so it takes the page's style as it is
// made instead of being styled again when a layout adopts it.

void LiveView::_setup_ui() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(16, 12, 16, 12);
    page->setSpacing(12);
    page->addLayout(_build_header());
    page->addWidget(_build_transcript_area());
    page->addWidget(_build_questions_area());
    _chat_feed = new ChatFeedWidget(this);
    _chat_feed->scroll_area()->verticalScrollBar()->setStyleSheet(styles::THIN_SCROLL_BAR_STYLE);
    page->addWidget(_chat_feed, 1);
    page->addLayout(_build_input_area());
}

QHBoxLayout* LiveView::_build_header() {
    auto* header = new QHBoxLayout;
    header->setSpacing(8);

    _pop_out_btn = make_icon_button(this, "mdi.open-in-new", ICON_BUTTON_SIZE, QStringLiteral("Open in window"));
    header->addWidget(_pop_out_btn);

    auto* brain_icon = new QLabel(this);
    brain_icon->setPixmap(ui::icons::pixmap("mdi.brain", QColor(styles::ACCENT), BRAIN_ICON_SIZE));
    header->addWidget(brain_icon);

    _brain_combo = new QComboBox(this);
    _brain_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header->addWidget(_brain_combo);

    QPushButton* edit_btn = make_icon_button(this, "mdi.pencil", ICON_BUTTON_SIZE);
    QPushButton* add_btn = make_icon_button(this, "mdi.plus", ICON_BUTTON_SIZE);
    QPushButton* history_btn =
        make_icon_button(this, "mdi.history", ICON_BUTTON_SIZE, QStringLiteral("Session history"));
    QPushButton* audit_btn =
        make_icon_button(this, "mdi.format-list-bulleted", ICON_BUTTON_SIZE, QStringLiteral("Session details"));
    QPushButton* settings_btn = make_icon_button(this, "mdi.cog", ICON_BUTTON_SIZE);
    for (QPushButton* button : {edit_btn, add_btn, history_btn, audit_btn, settings_btn}) header->addWidget(button);

    connect(_pop_out_btn, &QPushButton::clicked, this, &LiveView::pop_out_requested);
    connect(_brain_combo, &QComboBox::currentIndexChanged, this, &LiveView::_on_brain_changed);
    connect(edit_btn, &QPushButton::clicked, this, &LiveView::_edit_current_brain);
    connect(add_btn, &QPushButton::clicked, this, &LiveView::navigate_to_picker);
    connect(history_btn, &QPushButton::clicked, this, &LiveView::_show_history);
    connect(audit_btn, &QPushButton::clicked, this, &LiveView::_show_audit);
    connect(settings_btn, &QPushButton::clicked, this, &LiveView::navigate_to_settings);
    return header;
}

QWidget* LiveView::_build_transcript_area() {
    _transcript_container = new QWidget(this);
    auto* area = new QVBoxLayout(_transcript_container);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    _record_btn = new QPushButton(QStringLiteral("Start Recording"), _transcript_container);
    _record_btn->setCursor(Qt::PointingHandCursor);
    _record_btn->setStyleSheet(QStringLiteral("QPushButton { background-color: ") + styles::RECORDING_COLOR +
                               QStringLiteral("; border: none; border-radius: 8px; padding: 12px; color: white; "
                                              "font-weight: 600; font-size: 14px; } "
                                              "QPushButton:hover { background-color: #ff6666; }"));
    area->addWidget(_record_btn);

    _listening_bar = new QWidget(_transcript_container);
    _listening_bar->setStyleSheet(QStringLiteral("QWidget { background-color: ") + styles::BG_CARD +
                                  QStringLiteral("; border-radius: 8px; }"));
    auto* listening_layout = new QHBoxLayout(_listening_bar);
    listening_layout->setContentsMargins(10, 8, 10, 8);
    listening_layout->setSpacing(6);

    _recording_dot = new QLabel(QStringLiteral("⬤"), _listening_bar);
    _recording_dot->setFixedSize(16, 16);
    _recording_dot->setAlignment(Qt::AlignCenter);
    _recording_dot->setStyleSheet(QStringLiteral("color: ") + styles::RECORDING_COLOR +
                                  QStringLiteral("; font-size: 10px;"));
    _dot_opacity = new DotOpacity(_recording_dot);
    _recording_dot->setGraphicsEffect(_dot_opacity);
    _dot_anim = new QPropertyAnimation(_dot_opacity, "opacity", _recording_dot);
    _dot_anim->setDuration(DOT_PULSE_MS);
    _dot_anim->setKeyValueAt(0.0, 1.0);
    _dot_anim->setKeyValueAt(0.5, 0.15);
    _dot_anim->setKeyValueAt(1.0, 1.0);
    _dot_anim->setEasingCurve(QEasingCurve::InOutSine);
    _dot_anim->setLoopCount(-1);
    listening_layout->addWidget(_recording_dot);

    // The recogniser's words are shown as heard, never as markup.
    _listening_text = make_plain_label(QString(), _listening_bar);
    _listening_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _listening_text->setWordWrap(false);
    // A text wider than the bar is cut at its edge rather than widening the page.
    _listening_text->setMinimumWidth(1);
    _listening_text->setStyleSheet(QStringLiteral("color: ") + styles::TEXT_SECONDARY + QStringLiteral(";"));
    listening_layout->addWidget(_listening_text, 1);

    _stop_btn = make_icon_button(_listening_bar, "mdi.stop", ICON_BUTTON_SIZE);
    listening_layout->addWidget(_stop_btn);

    _listening_bar->hide();
    area->addWidget(_listening_bar);

    connect(_record_btn, &QPushButton::clicked, this, &LiveView::_toggle_recording);
    // The stop button always stops, even a recording whose audio thread
    // ended by itself.
    connect(_stop_btn, &QPushButton::clicked, this, &LiveView::_stop_recording);
    return _transcript_container;
}

QWidget* LiveView::_build_questions_area() {
    auto* container = new QWidget(this);
    auto* area = new QVBoxLayout(container);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(4);

    auto* heading = new QLabel(QStringLiteral("QUESTIONS"), container);
    heading->setObjectName(QStringLiteral("sectionLabel"));
    area->addWidget(heading);

    _questions_scroll = new QuestionList(container);
    _questions_scroll->setWidgetResizable(true);
    _questions_scroll->setMaximumHeight(QUESTIONS_MAX_HEIGHT);
    _questions_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Never squeezed below its rows: the feed is the part that gives way.
    _questions_scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _questions_widget = new QWidget(_questions_scroll->viewport());
    _questions_layout = new QVBoxLayout(_questions_widget);
    _questions_layout->setSpacing(4);
    _questions_layout->setContentsMargins(0, 0, 0, 0);
    _questions_layout->addStretch();
    _questions_scroll->setWidget(_questions_widget);
    _questions_scroll->verticalScrollBar()->setStyleSheet(styles::THIN_SCROLL_BAR_STYLE);
    area->addWidget(_questions_scroll);
    return container;
}

QHBoxLayout* LiveView::_build_input_area() {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    _input = new QLineEdit(this);
    _input->setPlaceholderText(QStringLiteral("Ask anything..."));
    row->addWidget(_input, 1);
    _send_btn = make_icon_button(this, "mdi.send", SEND_BUTTON_SIZE);
    row->addWidget(_send_btn);

    connect(_input, &QLineEdit::returnPressed, this, &LiveView::_send_freeform);
    connect(_send_btn, &QPushButton::clicked, this, &LiveView::_send_freeform);
    return row;
}

void LiveView::set_detached(bool detached) {
    _pop_out_btn->setIcon(ui::icons::icon(detached ? "mdi.arrow-collapse" : "mdi.open-in-new", ICON_COLOUR));
    _pop_out_btn->setToolTip(detached ? QStringLiteral("Back to menu bar") : QStringLiteral("Open in window"));
}

void LiveView::set_pop_out_available(bool available) { _pop_out_btn->setVisible(available); }

void LiveView::_edit_current_brain() {
    if (_active_brain) emit navigate_to_brain_edit(QString::fromStdString(_active_brain->id));
}

void LiveView::_show_history() {
    if (!_active_brain) return;
    emit navigate_to_history(QString::fromStdString(_active_brain->id),
                             _session ? QString::fromStdString(_session->id) : QString());
}

void LiveView::_show_audit() {
    if (!_session) return;
    // One window at a time, showing what is stored now: the last one goes.
    if (_audit_window) _audit_window->close();
    _audit_window = std::make_unique<AuditWindow>(_session->id, *app.db);
    _audit_window->show();
}

}  // namespace quillora
