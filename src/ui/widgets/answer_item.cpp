#include "ui/widgets/answer_item.h"

#include "core/error.h"
#include "core/json.h"
#include "platform/opener.h"
#include "ui/markdown_renderer.h"
#include "ui/styles/feed_style.h"
#include "ui/styles/styles.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <map>

namespace quillora {

namespace styles = ui::styles;

namespace {

// The shape in which the converter writes every link without a title.
const QRegularExpression LINK_PATTERN(QStringLiteral("<a href=\"([^\"]+)\">(.+?)</a>"));

// Pixels the browser is taller than its document.
constexpr int HEIGHT_PADDING = 4;

// Room in and between the cells of an answer's tables, and a rule under the
// header row.
QString table_style() {
    return QStringLiteral(
               "table { border-collapse: collapse; } th, td { padding: 3px 12px 3px 0; } "
               "th { border-bottom: 1px solid ") +
           styles::FEED_DIVIDER + QStringLiteral("; }");
}

const QStringList WEB_SCHEMES = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto")};

// The answer's HTML in chunks of whole top-level blocks, each of at least
// CHUNK_SIZE bytes but the last.
std::vector<QString> markdown_chunks(const QString& markdown) {
    const ui::RenderedMarkdown rendered = ui::render_markdown_blocks(markdown.toStdString());
    const std::string& html = rendered.html;
    std::vector<QString> chunks;
    std::size_t chunk_start = 0;
    for (const std::size_t block_end : rendered.block_ends) {
        if (block_end - chunk_start < static_cast<std::size_t>(AnswerItem::CHUNK_SIZE)) continue;
        chunks.push_back(QString::fromUtf8(html.data() + chunk_start, static_cast<qsizetype>(block_end - chunk_start)));
        chunk_start = block_end;
    }
    if (chunk_start < html.size())
        chunks.push_back(
            QString::fromUtf8(html.data() + chunk_start, static_cast<qsizetype>(html.size() - chunk_start)));
    return chunks;
}

// An href as the browser reads it: the converter writes &, <, > and " in a
// link target as character references.
QString decode_character_references(const QString& href) {
    if (!href.contains(QLatin1Char('&'))) return href;
    static const QRegularExpression reference(QStringLiteral("&(amp|lt|gt|quot|#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6});"));
    QString decoded;
    qsizetype copied = 0;
    for (const QRegularExpressionMatch& match : reference.globalMatch(href)) {
        decoded += href.mid(copied, match.capturedStart() - copied);
        const QString name = match.captured(1);
        if (name == QLatin1String("amp")) {
            decoded += QLatin1Char('&');
        } else if (name == QLatin1String("lt")) {
            decoded += QLatin1Char('<');
        } else if (name == QLatin1String("gt")) {
            decoded += QLatin1Char('>');
        } else if (name == QLatin1String("quot")) {
            decoded += QLatin1Char('"');
        } else {
            const bool hex = name[1] == QLatin1Char('x') || name[1] == QLatin1Char('X');
            const char32_t code_point = name.mid(hex ? 2 : 1).toUInt(nullptr, hex ? 16 : 10);
            decoded += QString::fromUcs4(&code_point, 1);
        }
        copied = match.capturedEnd();
    }
    return decoded + href.mid(copied);
}

// A value as Python's str() writes it.
QString python_text(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.is_number_float()) return QString::fromStdString(json::float_repr(value.get<double>()));
    return QString::fromStdString(json::dumps(value));
}

// Whether Python counts the value as true.
bool is_truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// "#page=N" for a passage of a PDF page, else nothing.
QString page_fragment(const FileReference& reference) {
    if (!reference.source_meta || !reference.source_meta->is_object()) return {};
    const auto page = reference.source_meta->find("page");
    if (page == reference.source_meta->end() || !is_truthy(*page)) return {};
    return QStringLiteral("#page=") + python_text(*page);
}

// The path as a file URL path: written as stored, except the characters that
// would change how the URL or the HTML attribute reads.
QString file_url_path(const QString& path) {
    QString encoded;
    encoded.reserve(path.size());
    for (const QChar c : path) {
        switch (c.unicode()) {
            case '%':
                encoded += QLatin1String("%25");
                break;
            case '#':
                encoded += QLatin1String("%23");
                break;
            case '?':
                encoded += QLatin1String("%3F");
                break;
            case '"':
                encoded += QLatin1String("%22");
                break;
            case '&':
                encoded += QLatin1String("%26");
                break;
            case '<':
                encoded += QLatin1String("%3C");
                break;
            case '>':
                encoded += QLatin1String("%3E");
                break;
            default:
                encoded += c;
                break;
        }
    }
    return encoded;
}

QImage blank_image() {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

// --- The browser ---

AnswerBrowser::AnswerBrowser(QWidget* parent) : QTextBrowser(parent) {}

QVariant AnswerBrowser::loadResource(int type, const QUrl& /*name*/) {
    // An empty answer would send the document to read the resource itself.
    switch (type) {
        case QTextDocument::ImageResource: {
            static const QImage blank = blank_image();
            return blank;
        }
        case QTextDocument::StyleSheetResource:
            return QStringLiteral("");
        default:
            return QByteArray("");
    }
}

QSize AnswerBrowser::sizeHint() const {
    // A browser fitted to its answer keeps that height: asked again here, a
    // long document would be laid out whole at a width it may just be leaving.
    const int height = minimumHeight() > 0 && minimumHeight() == maximumHeight()
                           ? minimumHeight()
                           : static_cast<int>(document()->size().height()) + HEIGHT_PADDING;
    return {QTextBrowser::sizeHint().width(), height};
}

void AnswerBrowser::showEvent(QShowEvent* event) {
    QTextBrowser::showEvent(event);
    emit reflowed();
}

void AnswerBrowser::resizeEvent(QResizeEvent* event) {
    const bool new_width = event->size().width() != event->oldSize().width();
    if (new_width) emit about_to_reflow();
    QTextBrowser::resizeEvent(event);
    if (new_width) emit reflowed();
}

// --- The answer ---

AnswerItem::AnswerItem(QWidget* parent)
    : QFrame(parent),
      _dot(new QLabel(QStringLiteral("•"))),
      _browser(new AnswerBrowser),
      _render_timer(new QTimer(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);
    row->setAlignment(Qt::AlignTop);

    _dot->setObjectName(QLatin1String(feed_names::BULLET_ANSWER));
    _dot->setFixedWidth(10);
    _dot->setAlignment(Qt::AlignTop);
    row->addWidget(_dot);

    _browser->setOpenLinks(false);
    _browser->setOpenExternalLinks(false);
    _browser->setFrameShape(QFrame::NoFrame);
    _browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _browser->document()->setDocumentMargin(0);
    // Nothing in the browser is ever undone; chunks added to a long answer
    // would pile up as undo steps.
    _browser->document()->setUndoRedoEnabled(false);
    // Rich text draws table cells without room around them.
    _browser->document()->setDefaultStyleSheet(table_style());
    // Transparent, without border or padding (the feed's sheet): the page's
    // sheet pads text edits, which would move the answer off its bullet and
    // cut its last lines off.
    _browser->setObjectName(QLatin1String(feed_names::ANSWER_BROWSER));
    row->addWidget(_browser, 1);

    _render_timer->setSingleShot(true);
    _render_timer->setInterval(RENDER_INTERVAL_MS);

    connect(_browser, &QTextBrowser::anchorClicked, this, &AnswerItem::_on_link_clicked);
    connect(_render_timer, &QTimer::timeout, this, &AnswerItem::_flush_delta);
    connect(_browser, &AnswerBrowser::about_to_reflow, this, &AnswerItem::_keep_first_chunk);
    // A browser fits its answer once it is on screen with its width. The
    // refit waits for the event loop: a height set from inside the browser's
    // own resize would leave its viewport at the old height.
    connect(
        _browser, &AnswerBrowser::reflowed, this,
        [this] {
            if (!_chunks.empty()) _adjust_height();
        },
        Qt::QueuedConnection);
}

void AnswerItem::append_delta(const QString& delta) {
    _pending_delta += delta;
    if (!_render_timer->isActive()) _render_timer->start();
}

void AnswerItem::set_complete(const std::vector<FileReference>& file_refs) {
    if (!_pending_delta.isEmpty()) {
        _text += _pending_delta;
        _pending_delta.clear();
    }
    _render_timer->stop();
    _faded = true;
    _file_refs = file_refs;
    _linked_files.clear();
    std::vector<QString> chunks = markdown_chunks(_text);
    for (QString& chunk : chunks) chunk = _linkify_sources(chunk);
    _render(std::move(chunks));
}

void AnswerItem::set_text(const QString& text) {
    _text = text;
    _linked_files.clear();
    _render(markdown_chunks(_text));
}

void AnswerItem::set_stored_text(const QString& text) {
    _text = text;
    _pending_delta.clear();
    set_complete();
}

void AnswerItem::hold_height(int height) {
    if (is_fully_shown()) return;
    const QMargins margins = layout()->contentsMargins();
    const int browser_height = std::min(height - margins.top() - margins.bottom(), QWIDGETSIZE_MAX);
    // The browser keeps its height while chunks go in (see _adjust_height).
    if (browser_height <= _browser->minimumHeight()) return;
    _browser->setMinimumHeight(browser_height);
    _browser->setMaximumHeight(browser_height);
}

void AnswerItem::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (!_text.isEmpty()) _adjust_height();
}

void AnswerItem::_flush_delta() {
    if (_pending_delta.isEmpty()) return;
    const auto start = std::chrono::steady_clock::now();
    if (start < _next_render_at) {
        _render_timer->start();
        return;
    }
    _text += _pending_delta;
    _pending_delta.clear();
    _linked_files.clear();
    _render(markdown_chunks(_text));
    // Renders that cost little follow the render timer alone.
    const auto cost = std::chrono::steady_clock::now() - start;
    _next_render_at = cost * RENDER_COST_FACTOR > std::chrono::milliseconds(RENDER_INTERVAL_MS)
                          ? start + cost * RENDER_COST_FACTOR
                          : std::chrono::steady_clock::time_point();
}

const QString& AnswerItem::shown_html() const {
    if (!_shown_html_current) {
        // Qt applies the style block's body rule (colour, font, margins) only
        // to an element named body.
        QString body;
        for (const QString& chunk : _chunks) body += chunk;
        _shown_html = _wrap_html(QStringLiteral("<body>") + body + QStringLiteral("</body>"));
        _shown_html_current = true;
    }
    return _shown_html;
}

void AnswerItem::_render(std::vector<QString> bodies) {
    if (bodies.empty()) bodies.emplace_back();
    _chunks = std::move(bodies);
    _shown_html_current = false;
    _fill_document();
}

// One turn of putting the chunks of the last render into the document:
// those that changed go out, the missing ones go in for FILL_TURN_MS, and
// another turn follows while some are left. Off screen only the first goes
// in: the rest would be laid out at a width the answer never gets.
void AnswerItem::_fill_document() {
    QElapsedTimer clock;
    clock.start();
    std::size_t kept = 0;
    if (_shown_faded == _faded) {
        while (kept < _shown_chunks.size() && kept < _chunks.size() && _shown_chunks[kept] == _chunks[kept]) ++kept;
    }
    if (kept == 0) {
        // The first chunk, as the only one, is the whole answer's HTML.
        _browser->setHtml(_chunks.size() == 1
                              ? shown_html()
                              : _wrap_html(QStringLiteral("<body>") + _chunks[0] + QStringLiteral("</body>")));
        _shown_chunks = {_chunks[0]};
        _chunk_starts = {0};
        _shown_faded = _faded;
    } else if (kept < _shown_chunks.size()) {
        // From the block end before the first chunk that changed.
        QTextCursor cursor(_browser->document());
        cursor.setPosition(_chunk_starts[kept] - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        _shown_chunks.resize(kept);
        _chunk_starts.resize(kept);
    }
    const bool filling = !is_fully_shown();
    while (_browser->isVisible() && _shown_chunks.size() < _chunks.size() && clock.elapsed() < FILL_TURN_MS)
        _append_chunk(_chunks[_shown_chunks.size()]);
    _adjust_height();
    // The height it has now is the answer's own, no longer one it held while
    // the text went in; a row that stood at the height held, even the same,
    // hears of it.
    if (filling && is_fully_shown()) updateGeometry();
}

// Laid out again at once, a long answer would hold the event loop (the
// browser lays out all it shows, and it shows the whole answer): before its
// width changes, all but the first chunk go, to go in again at the new width.
void AnswerItem::_keep_first_chunk() {
    if (_shown_chunks.size() <= 1) return;
    _browser->setHtml(_wrap_html(QStringLiteral("<body>") + _shown_chunks[0] + QStringLiteral("</body>")));
    _shown_chunks.resize(1);
    _chunk_starts.resize(1);
}

void AnswerItem::_continue_filling() {
    if (_fill_pending || _shown_chunks.size() >= _chunks.size()) return;
    _fill_pending = true;
    // A timer, not a posted call: posted calls run before the timers and
    // input that have waited, and each turn would follow the last at once.
    QTimer::singleShot(1, this, [this] {
        _fill_pending = false;
        _fill_document();
    });
}

// Adds a chunk after the document's last block. The chunk is read into a
// document of its own behind one block of its own, and what follows that
// block's end is copied over: it begins with a block separator that carries
// the chunk's first block format, which a copy that began at the first block
// would lose to the block it joins.
void AnswerItem::_append_chunk(const QString& body) {
    QTextDocument* document = _browser->document();
    // The browser reads the resources the chunk names, as it does for the whole answer.
    QTextDocument chunk(_browser);
    chunk.setDefaultStyleSheet(document->defaultStyleSheet());
    chunk.setHtml(_wrap_html(QStringLiteral("<body><p>.</p>") + body + QStringLiteral("</body>")));
    QTextCursor source(&chunk);
    source.setPosition(chunk.begin().length() - 1);
    source.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    _chunk_starts.push_back(end.position() + 1);
    end.insertFragment(source.selection());
    _shown_chunks.push_back(body);
}

// Adds the files it links to _linked_files, which its caller clears first.
QString AnswerItem::_linkify_sources(const QString& html) {
    if (_file_refs.empty()) return html;
    std::map<QString, const FileReference*> by_display_name;
    for (const FileReference& reference : _file_refs)
        by_display_name[QString::fromStdString(reference.display_name)] = &reference;

    const auto replace_href = [&](const QRegularExpressionMatch& match) {
        // A display name with &, <, > or " reaches the HTML as character references.
        const auto found = by_display_name.find(decode_character_references(match.captured(1)));
        if (found == by_display_name.end()) return match.captured(0);
        const FileReference& reference = *found->second;
        const QString path = QString::fromStdString(reference.filepath);
        _linked_files.insert(path);
        return QStringLiteral("<a href=\"file://") + file_url_path(path) + page_fragment(reference) +
               QStringLiteral("\">") + match.captured(2) + QStringLiteral("</a>");
    };

    QString linked;
    linked.reserve(html.size());
    qsizetype copied = 0;
    for (const QRegularExpressionMatch& match : LINK_PATTERN.globalMatch(html)) {
        linked += QStringView(html).mid(copied, match.capturedStart() - copied);
        linked += replace_href(match);
        copied = match.capturedEnd();
    }
    linked += QStringView(html).mid(copied);
    return linked;
}

void AnswerItem::_on_link_clicked(const QUrl& url) {
    const QString path = url.toLocalFile();
    if (path.isEmpty()) {
        if (WEB_SCHEMES.contains(url.scheme())) QDesktopServices::openUrl(url);
        return;
    }
    // A file link that the model wrote itself is never launched.
    if (!_linked_files.contains(path)) return;
    const std::filesystem::path file(path.toStdString());
    try {
        if (QGuiApplication::keyboardModifiers() & REVEAL_MODIFIER) {
            platform::reveal_path(file);
        } else {
            platform::open_path(file);
        }
    } catch (const Error& error) {
        // As a browser does with a link it cannot follow: nothing to tell the user.
        qWarning("A cited file could not be opened: %s", error.what());
    }
}

QString AnswerItem::_wrap_html(const QString& body) const {
    const QString& text_colour = _faded ? styles::FEED_ANSWER_FADED : styles::FEED_ANSWER_ACTIVE;
    const QStringList lines = {
        QStringLiteral("<style>"),
        QStringLiteral("body { color: ") + text_colour + QStringLiteral("; font-size: 13px; font-family: ") +
            styles::FONT_FAMILY + QStringLiteral("; margin: 0; padding: 0; }"),
        QStringLiteral("code { background: ") + styles::BG_SECONDARY +
            QStringLiteral("; padding: 1px 4px; border-radius: 3px; font-size: 11px; }"),
        QStringLiteral("pre { background: ") + styles::BG_SECONDARY +
            QStringLiteral("; padding: 8px; border-radius: 6px; }"),
        QStringLiteral("pre code { background: none; padding: 0; }"),
        QStringLiteral("a { color: ") + styles::LINK_COLOR + QStringLiteral("; }"),
        QStringLiteral("h1, h2, h3 { margin: 8px 0 4px 0; }"),
        QStringLiteral("p { margin: 4px 0; }"),
        QStringLiteral("ul, ol { margin: 4px 0; padding-left: 20px; }"),
        QStringLiteral("</style>"),
    };
    return lines.join(QLatin1Char('\n')) + body;
}

void AnswerItem::_adjust_height() {
    // Off screen the browser has no width of its own yet, and laying the
    // answer out at a made-up one is wasted: it fits when it is shown.
    if (!_browser->isVisible()) return;
    QTextDocument* document = _browser->document();
    // Setting a width lays the whole document out again, even the same width.
    const qreal width = _browser->viewport()->width();
    if (document->textWidth() != width) document->setTextWidth(width);
    int height = static_cast<int>(document->size().height()) + HEIGHT_PADDING;
    // While chunks are still going in, the answer keeps the height it had
    // rather than shrink and grow back.
    if (_shown_chunks.size() < _chunks.size()) height = std::max(height, _browser->minimumHeight());
    _browser->setMinimumHeight(height);
    _browser->setMaximumHeight(height);
    _continue_filling();
}

}  // namespace quillora
