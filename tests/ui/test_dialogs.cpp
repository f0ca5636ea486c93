#include "ui/dialogs.h"

#include "support/scripted_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <optional>

namespace dialogs = quillora::ui::dialogs;
using quillora::testing::DialogKind;
using quillora::testing::ScopedDialogs;

namespace {

// Runs `answer` on the modal dialog of type T as soon as it is open.
template <class T>
void when_open(std::function<void(T&)> answer) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->deleteLater();
            poll->stop();
            answer(*dialog);
        }
    });
    poll->start(20);
}

}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void scripted_file_dialogs_record_the_question_and_answer_in_turn() {
        ScopedDialogs scripted;
        QWidget page;
        scripted->answer(QStringLiteral("/tmp/export.md"));
        scripted->answer(QStringList{QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b.txt")});
        scripted->cancel();
        scripted->answer(QStringLiteral("/tmp/folder"));

        QCOMPARE(dialogs::get_save_file_name(&page, "Export Session", "session-export.md", "Markdown Files (*.md)"),
                 QStringLiteral("/tmp/export.md"));
        QCOMPARE(dialogs::get_open_file_names(&page, "Select Files", "", ""),
                 (QStringList{QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b.txt")}));
        QCOMPARE(dialogs::get_open_file_name(&page, "Select Image", "", "Images (*.png)"), QString());
        QCOMPARE(dialogs::get_existing_directory(&page, "Select Folder", "/home"), QStringLiteral("/tmp/folder"));
        // Nothing left to answer: the next dialog is cancelled.
        QCOMPARE(dialogs::get_open_file_name(&page, "Select PDF", "", "PDF Files (*.pdf)"), QString());

        const auto& calls = scripted->calls;
        QCOMPARE(calls.size(), std::size_t(5));
        QCOMPARE(calls[0].kind, DialogKind::SaveFileName);
        QCOMPARE(calls[0].parent, &page);
        QCOMPARE(calls[0].caption, QStringLiteral("Export Session"));
        QCOMPARE(calls[0].proposed, QStringLiteral("session-export.md"));
        QCOMPARE(calls[0].filter, QStringLiteral("Markdown Files (*.md)"));
        QCOMPARE(calls[1].kind, DialogKind::OpenFileNames);
        QCOMPARE(calls[2].kind, DialogKind::OpenFileName);
        QCOMPARE(calls[2].filter, QStringLiteral("Images (*.png)"));
        QCOMPARE(calls[3].kind, DialogKind::ExistingDirectory);
        QCOMPARE(calls[3].proposed, QStringLiteral("/home"));
        QCOMPARE(calls[4].caption, QStringLiteral("Select PDF"));
        QVERIFY(scripted->answers.empty());
    }

    void scripted_message_boxes_are_recorded() {
        ScopedDialogs scripted;
        QWidget page;
        dialogs::warning(&page, "Cannot Delete", "You need at least one assistant.");
        dialogs::information(nullptr, "Heads up", "You have 5 images attached.");
        QCOMPARE(scripted->calls.size(), std::size_t(2));
        QCOMPARE(scripted->calls[0].kind, DialogKind::Warning);
        QCOMPARE(scripted->calls[0].parent, &page);
        QCOMPARE(scripted->calls[0].title, QStringLiteral("Cannot Delete"));
        QCOMPARE(scripted->calls[0].text, QStringLiteral("You need at least one assistant."));
        QCOMPARE(scripted->calls[1].kind, DialogKind::Information);
        QCOMPARE(scripted->calls[1].parent, nullptr);
    }

    // Once the scripted back end is gone, Qt's own boxes open again; outside
    // text in them is never read as markup.
    void the_system_message_box_shows_its_text_as_plain_text() {
        { ScopedDialogs scripted; }
        QWidget page;
        page.show();
        const QString text = QStringLiteral("<b>report.pdf</b> could not be read");
        // The box is read and closed first and checked afterwards, so a
        // failed check never leaves it open.
        std::optional<QMessageBox::Icon> icon;
        QString title, shown_text;
        Qt::TextFormat format = Qt::AutoText;
        QWindow* owner = nullptr;
        bool inherited_sheet = true;
        when_open<QMessageBox>([&](QMessageBox& box) {
            icon = box.icon();
            title = box.windowTitle();
            shown_text = box.text();
            format = box.textFormat();
            owner = box.windowHandle() ? box.windowHandle()->transientParent() : nullptr;
            inherited_sheet = box.parentWidget() != nullptr;
            box.button(QMessageBox::Ok)->click();
        });
        dialogs::warning(&page, QStringLiteral("Cannot Read"), text);
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(title, QStringLiteral("Cannot Read"));
        QCOMPARE(shown_text, text);
        QCOMPARE(format, Qt::PlainText);
        // It stands over the page's window, but takes none of the page's style.
        QCOMPARE(owner, page.windowHandle());
        QVERIFY(!inherited_sheet);
    }

    void the_system_save_dialog_proposes_the_path_and_returns_the_answer() {
        QTemporaryDir folder;
        QWidget page;
        page.show();
        const QString proposed = folder.filePath(QStringLiteral("session-export.md"));
        QString title;
        QStringList filters, selected;
        std::optional<QFileDialog::AcceptMode> mode;
        when_open<QFileDialog>([&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            filters = dialog.nameFilters();
            selected = dialog.selectedFiles();
            mode = dialog.acceptMode();
            static_cast<QDialog&>(dialog).accept();
        });
        const QString path = dialogs::get_save_file_name(&page, QStringLiteral("Export Session"), proposed,
                                                         QStringLiteral("Markdown Files (*.md)"));
        QCOMPARE(title, QStringLiteral("Export Session"));
        QCOMPARE(filters, QStringList{QStringLiteral("Markdown Files (*.md)")});
        QCOMPARE(selected, QStringList{proposed});
        QCOMPARE(mode, QFileDialog::AcceptSave);
        QCOMPARE(path, proposed);
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
