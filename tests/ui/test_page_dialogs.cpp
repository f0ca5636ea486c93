#include "ui/dialogs.h"

#include "menubar/popover_window.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/popover_content.h"
#include "ui/widgets/rating_and_export_rows.h"
#include "ui/widgets/template_wizard_view.h"

#include "support/screenshots.h"
#include "support/test_app.h"
#include "support/test_files.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <optional>

using namespace quillora;
using platform::StatusEventType;
using testing::TestApp;

namespace {

// What a dialog looked like while it was open.
struct SeenDialog {
    QString title;
    QImage picture;
    QColor window_colour;               // the palette's, which an opaque dialog paints
    std::optional<QColor> list_colour;  // the file list's background, where there is one
    std::optional<QColor> list_base;    // the palette's base colour, which the list paints
    bool owned_by_panel = false;        // its window stands over the panel's
};

// Runs `answer` on the modal dialog of type T as soon as it is open and drawn.
template <class T>
void when_open(std::function<void(T&)> answer) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->windowHandle() || !dialog->windowHandle()->isExposed()) return;
        poll->stop();
        poll->deleteLater();
        answer(*dialog);
    });
    poll->start(20);
}

// The picture of `dialog` and the colours that tell whether it painted its
// own background, saved as a screenshot named `name`.
SeenDialog look_at(QDialog& dialog, const QString& name, const QWindow* panel) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    SeenDialog seen;
    seen.title = dialog.windowTitle();
    seen.picture = dialog.grab().toImage();
    testing::save_screenshot(seen.picture, name);
    seen.window_colour = dialog.palette().color(QPalette::Window);
    for (QAbstractItemView* list : dialog.findChildren<QAbstractItemView*>()) {
        if (!list->isVisible() || list->width() < 100) continue;
        const QImage drawn = list->viewport()->grab().toImage();
        seen.list_colour = drawn.pixelColor(drawn.width() - 3, drawn.height() - 3);
        seen.list_base = list->palette().color(QPalette::Base);
        break;
    }
    seen.owned_by_panel = dialog.windowHandle() && dialog.windowHandle()->transientParent() == panel;
    return seen;
}

// A dialog drawn whole: its own opaque background in its palette's colour,
// and its list in the list's, over the panel's window.
void check_drawn_whole(const SeenDialog& seen) {
    const QColor corner = seen.picture.pixelColor(4, seen.picture.height() - 4);
    QCOMPARE(corner.alpha(), 255);
    QCOMPARE(corner, seen.window_colour);
    if (seen.list_colour) QCOMPARE(*seen.list_colour, *seen.list_base);
    QVERIFY(seen.owned_by_panel);
}

QPushButton* button_with_text(QWidget& page, const QString& text) {
    for (QPushButton* button : page.findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

}  // namespace

class TestPageDialogs : public QObject {
    Q_OBJECT

    // The program with its panel open under the status item.
    std::unique_ptr<TestApp> app_;

    void show(QWidget* page) { app_->content().findChild<QStackedWidget*>()->setCurrentWidget(page); }
    QWindow* panel() { return app_->app().popover().windowHandle(); }

private slots:
    void init() {
        app_ = std::make_unique<TestApp>();
        app_->status_items()->item()->click(StatusEventType::LeftMouseUp);
        QVERIFY(QTest::qWaitForWindowExposed(&app_->app().popover()));
    }
    void cleanup() { app_.reset(); }

    // The wizard's "Upload PDF" and "Select Folder", and the warning a PDF
    // without text brings, as the user sees them over the panel.
    void the_wizards_dialogs_are_drawn_whole() {
        auto* wizard = app_->content().findChild<TemplateWizardView*>();
        emit app_->content().findChild<TemplatePickerView*>()->template_selected(QStringLiteral("interview"));
        QCOMPARE(app_->content().findChild<QStackedWidget*>()->currentWidget(), wizard);
        const std::filesystem::path damaged = app_->home().path() / "damaged.pdf";
        testing::write_file(damaged, "%PDF-1.4 broken");

        // Up to the step that offers the button (the steps follow the template).
        const auto reach = [&](const QString& text) -> QPushButton* {
            for (int step = 0; step < 6; ++step) {
                QPushButton* button = button_with_text(*wizard, text);
                if (button && button->isVisible()) return button;
                button_with_text(*wizard, QStringLiteral("Next"))->click();
            }
            return nullptr;
        };

        QPushButton* upload = reach(QStringLiteral("Upload PDF"));
        QVERIFY(upload);
        std::optional<SeenDialog> pdf_dialog, warning;
        when_open<QFileDialog>([&](QFileDialog& dialog) {
            pdf_dialog = look_at(dialog, QStringLiteral("upload-pdf"), panel());
            // Typed into the file name field, as a user does.
            dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                ->setText(QString::fromStdString(damaged.string()));
            when_open<QMessageBox>([&](QMessageBox& box) {
                warning = look_at(box, QStringLiteral("pdf-warning"), panel());
                box.button(QMessageBox::Ok)->click();
            });
            static_cast<QDialog&>(dialog).accept();
        });
        QTest::mouseClick(upload, Qt::LeftButton);
        QVERIFY(pdf_dialog);
        QCOMPARE(pdf_dialog->title, QStringLiteral("Select PDF"));
        check_drawn_whole(*pdf_dialog);
        QVERIFY(pdf_dialog->list_colour);
        QVERIFY(warning);
        check_drawn_whole(*warning);
        QVERIFY(app_->app().popover().isVisible());

        QPushButton* folder = reach(QStringLiteral("Select Folder"));
        QVERIFY(folder);
        std::optional<SeenDialog> folder_dialog;
        when_open<QFileDialog>([&](QFileDialog& dialog) {
            folder_dialog = look_at(dialog, QStringLiteral("select-folder"), panel());
            dialog.reject();
        });
        QTest::mouseClick(folder, Qt::LeftButton);
        QVERIFY(folder_dialog);
        QCOMPARE(folder_dialog->title, QStringLiteral("Select Folder"));
        check_drawn_whole(*folder_dialog);
        QVERIFY(app_->app().popover().isVisible());
    }

    // The save dialog of the export row after a recording stops.
    void the_export_save_dialog_is_drawn_whole() {
        auto* live = app_->content().findChild<LiveView*>();
        show(live);
        app_->content().start_recording();
        app_->content().stop_recording();
        ExportItem* export_row = nullptr;
        for (QWidget* row : live->chat_feed()->items()) {
            if (auto* found = qobject_cast<ExportItem*>(row)) export_row = found;
        }
        QVERIFY(export_row);
        std::optional<SeenDialog> save_dialog;
        when_open<QFileDialog>([&](QFileDialog& dialog) {
            save_dialog = look_at(dialog, QStringLiteral("export-save"), panel());
            dialog.reject();
        });
        QTest::mouseClick(export_row->label(), Qt::LeftButton);
        QVERIFY(save_dialog);
        QCOMPARE(save_dialog->title, QStringLiteral("Export Session"));
        check_drawn_whole(*save_dialog);
        QVERIFY(save_dialog->list_colour);
    }
};

QTEST_MAIN(TestPageDialogs)
#include "test_page_dialogs.moc"
