#pragma once

#include "models/audit_records.h"

#include <QFrame>
#include <QString>
#include <QTextBrowser>

#include <chrono>
#include <set>
#include <vector>

class QLabel;
class QShowEvent;
class QTimer;

namespace quillora {

// The browser an answer is shown in. It never reads a resource: an image,
// style sheet or anything else the answer's HTML names, local or remote,
// comes back as an empty stand-in, so a path to a pipe, a device or a huge
// file cannot stall or flood the program.
class AnswerBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit AnswerBrowser(QWidget* parent = nullptr);

    QVariant loadResource(int type, const QUrl& name) override;
    // As tall as its document, so that an answer not yet rendered takes no
    // more room than an empty line (a text browser would ask for 192 pixels).
    QSize sizeHint() const override;

signals:
    // The browser is about to change its width and lay its text out again.
    void about_to_reflow();
    // The browser was shown or changed its width: its text has reflowed.
    void reflowed();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The model's answer to one question, rendered from Markdown. While it
// streams, deltas are gathered and the whole answer is rendered again at most
// once per RENDER_INTERVAL_MS, and no sooner than RENDER_COST_FACTOR times
// what the last render cost, so that rendering a long answer leaves the event
// loop most of its time. The browser takes the HTML in chunks of whole blocks
// of about CHUNK_SIZE bytes, for at most FILL_TURN_MS per turn of the
// event loop (and one chunk more), and a render replaces only the chunks that
// changed: however long the answer, no turn lays out much of it. Once
// complete it is rendered a last time in the faded colour, and its links that
// cite one of the answer's sources point at that source's file. A click on
// such a link opens the file; with REVEAL_MODIFIER held it shows the file in
// the file manager instead. Web links open in the browser when they are http,
// https or mailto; any other link does nothing.
class AnswerItem : public QFrame {
    Q_OBJECT
public:
    static constexpr int RENDER_INTERVAL_MS = 50;
    static constexpr int RENDER_COST_FACTOR = 4;
    static constexpr int CHUNK_SIZE = 16 * 1024;
    static constexpr int FILL_TURN_MS = 30;
    // The Control key: on macOS Qt reports it as the meta modifier, elsewhere
    // as the control modifier. (The Command key on macOS and the Super key
    // elsewhere open the file as a plain click does.)
#if defined(Q_OS_MACOS)
    static constexpr Qt::KeyboardModifier REVEAL_MODIFIER = Qt::MetaModifier;
#else
    static constexpr Qt::KeyboardModifier REVEAL_MODIFIER = Qt::ControlModifier;
#endif

    explicit AnswerItem(QWidget* parent = nullptr);

    // Adds one streamed piece; it shows with the next render.
    void append_delta(const QString& delta);
    // Ends the streaming: renders what has arrived, faded, with links to the
    // files of `file_refs`.
    void set_complete(const std::vector<FileReference>& file_refs = {});
    // Replaces the whole source and renders it (a stored answer shown again).
    void set_text(const QString& text);
    // A stored answer: `text` as the whole source, complete, with no links to
    // cited files. What set_text and then set_complete show, in one render.
    void set_stored_text(const QString& text);
    // Fits the browser to the answer's height at the width it has now, as it
    // does by itself a turn after it is shown; nothing while off screen.
    void fit_height() { _adjust_height(); }

    // The Markdown source rendered so far, without deltas still pending.
    QString get_text() const { return _text; }

    bool is_complete() const { return _faded; }
    // Whether the browser holds all of the last render: a long answer goes
    // in over several turns of the event loop.
    bool is_fully_shown() const { return _shown_chunks.size() == _chunks.size(); }
    QTextBrowser* browser() const { return _browser; }
    // The HTML of the last render, as the browser shows it once it holds all
    // of it.
    const QString& shown_html() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _flush_delta();
    void _render(std::vector<QString> bodies);
    void _fill_document();
    void _continue_filling();
    void _keep_first_chunk();
    void _append_chunk(const QString& body);
    QString _linkify_sources(const QString& html);
    void _on_link_clicked(const QUrl& url);
    QString _wrap_html(const QString& body) const;
    void _adjust_height();

    QLabel* _dot;
    AnswerBrowser* _browser;
    QString _text;
    bool _faded = false;
    std::vector<FileReference> _file_refs;
    QString _pending_delta;
    QTimer* _render_timer;
    // The files the source links of the last render point at; only these
    // are ever opened.
    std::set<QString> _linked_files;
    mutable QString _shown_html;  // made from _chunks when asked for
    mutable bool _shown_html_current = true;
    // A long answer goes into the document in chunks of whole blocks, a few
    // per turn of the event loop; a render replaces only the chunks that
    // changed. _chunks holds the bodies of the last render, _shown_chunks
    // those in the document (in the colour _shown_faded), each starting at
    // its _chunk_starts position.
    std::vector<QString> _chunks;
    std::vector<QString> _shown_chunks;
    std::vector<int> _chunk_starts;
    bool _shown_faded = false;
    bool _fill_pending = false;  // a turn of filling in is posted
    // No streamed render before this time: one that cost much holds the next back.
    std::chrono::steady_clock::time_point _next_render_at;
};

}  // namespace quillora
