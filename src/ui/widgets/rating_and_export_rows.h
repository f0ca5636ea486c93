#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

// The two rows the feed shows when a recording stops: one that saves the
// session's transcript and one that asks for a rating. They know nothing of
// sessions; whoever adds them connects their signals.
namespace quillora {

// Thumbs up, thumbs down or close. The first press of any of them emits its
// signal and fades the row out, which then deletes itself; later presses do
// nothing, so a rating is sent once.
class FeedbackItem : public QFrame {
    Q_OBJECT
public:
    static constexpr int FADE_DURATION_MS = 300;

    explicit FeedbackItem(QWidget* parent = nullptr);

    QLabel* prompt_label() const { return _prompt; }
    QPushButton* thumbs_up_button() const { return _thumbs_up; }
    QPushButton* thumbs_down_button() const { return _thumbs_down; }
    QPushButton* close_button() const { return _close; }

signals:
    // 1 for thumbs up, -1 for thumbs down.
    void rated(int rating);
    void dismissed();

private:
    void _on_rated(int rating);
    void _on_dismissed();
    void _fade_out();

    QLabel* _prompt;
    QPushButton* _thumbs_up;
    QPushButton* _thumbs_down;
    QPushButton* _close;
    bool _answered = false;  // a button was pressed; the row is fading away
};

// "Save transcript" beside an export button; a click on either emits `clicked`.
class ExportItem : public QFrame {
    Q_OBJECT
public:
    explicit ExportItem(QWidget* parent = nullptr);

    QPushButton* export_button() const { return _export; }
    QLabel* label() const { return _label; }

signals:
    void clicked();

protected:
    // A click on the words clicks the button.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPushButton* _export;
    QLabel* _label;
};

}  // namespace quillora
