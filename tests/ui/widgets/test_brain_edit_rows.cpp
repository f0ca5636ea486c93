#include "ui/widgets/brain_edit_rows.h"

#include "ui/styles/styles.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <optional>

using quillora::FolderStatus;
using quillora::IndexStatus;
using quillora::Question;
using quillora::QuestionEditRow;
using quillora::Resource;
using quillora::ResourceRow;
using quillora::ResourceType;

Q_DECLARE_METATYPE(quillora::IndexStatus)
Q_DECLARE_METATYPE(quillora::ResourceType)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

QLabel* text_label(QuestionEditRow& row) { return row.findChild<QLabel*>(); }
QLineEdit* editor(QuestionEditRow& row) { return row.findChild<QLineEdit*>(); }

// The row's buttons, left to right: the pencil, then the close cross.
QList<QPushButton*> buttons(QWidget& row) { return row.findChildren<QPushButton*>(); }

void commit(QuestionEditRow& row, const QString& typed) {
    row._start_edit();
    editor(row)->setText(typed);
    QTest::keyClick(editor(row), Qt::Key_Return);
}

}  // namespace

class TestBrainEditRows : public QObject {
    Q_OBJECT

private slots:
    void folder_status_text_and_colour_follow_the_stored_status_data() {
        QTest::addColumn<IndexStatus>("status");
        QTest::addColumn<std::optional<qint64>>("file_count");
        QTest::addColumn<std::optional<qint64>>("size_bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        const std::optional<qint64> none;
        QTest::newRow("indexed with files and size")
            << IndexStatus::INDEXED << std::optional<qint64>(12) << std::optional<qint64>(5767168)
            << QString::fromUtf8("Ready \u00b7 12 files \u00b7 5.5 MB") << "#4CAF50";
        QTest::newRow("indexed with files, no size")
            << IndexStatus::INDEXED << std::optional<qint64>(3) << none
            << QString::fromUtf8("Ready \u00b7 3 files \u00b7 0.0 MB") << "#4CAF50";
        QTest::newRow("indexed, size rounds to one decimal")
            << IndexStatus::INDEXED << std::optional<qint64>(1) << std::optional<qint64>(1100000)
            << QString::fromUtf8("Ready \u00b7 1 files \u00b7 1.0 MB") << "#4CAF50";
        QTest::newRow("indexed with no files")
            << IndexStatus::INDEXED << std::optional<qint64>(0) << std::optional<qint64>(0) << "Ready"
            << "#4CAF50";
        QTest::newRow("indexed without a count") << IndexStatus::INDEXED << none << none << "Ready"
                                                 << "#4CAF50";
        QTest::newRow("pending") << IndexStatus::PENDING << none << none << "Pending" << quillora::ui::styles::TEXT_DIM;
        QTest::newRow("indexing") << IndexStatus::INDEXING << std::optional<qint64>(4) << none << "Scanning..."
                                  << "#6eb5ff";
        QTest::newRow("failed") << IndexStatus::FAILED << std::optional<qint64>(4) << none << "Failed"
                                << "#ff6b6b";
    }
    void folder_status_text_and_colour_follow_the_stored_status() {
        QFETCH(IndexStatus, status);
        QFETCH(std::optional<qint64>, file_count);
        QFETCH(std::optional<qint64>, size_bytes);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        const Resource folder{.resource_type = ResourceType::FOLDER,
                              .name = "notes",
                              .path = "/home/u/notes",
                              .size_bytes = size_bytes,
                              .file_count = file_count,
                              .index_status = status};
        QCOMPARE(quillora::folder_status(folder), (FolderStatus{text, colour}));

        ResourceRow row(folder);
        QVERIFY(row._status_label);
        QCOMPARE(row._status_label->text(), text);
        QCOMPARE(row._status_label->styleSheet(), "color: " + colour + "; font-size: 11px;");
    }

    void the_icon_shows_the_kind_of_resource_data() {
        QTest::addColumn<ResourceType>("type");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("icon");
        QTest::newRow("folder") << ResourceType::FOLDER << "/u/notes"
                                << "mdi.folder";
        QTest::newRow("folder named like an image") << ResourceType::FOLDER << "/u/shots.png"
                                                    << "mdi.folder";
        QTest::newRow("png") << ResourceType::FILE << "/u/a.png"
                             << "mdi.image";
        QTest::newRow("upper-case JPG") << ResourceType::FILE << "/u/Photo.JPG"
                                        << "mdi.image";
        QTest::newRow("jpeg") << ResourceType::FILE << "/u/p.jpeg"
                              << "mdi.image";
        QTest::newRow("gif") << ResourceType::FILE << "/u/p.gif"
                             << "mdi.image";
        QTest::newRow("webp") << ResourceType::FILE << "/u/p.webp"
                              << "mdi.image";
        QTest::newRow("bmp") << ResourceType::FILE << "/u/p.bmp"
                             << "mdi.image";
        QTest::newRow("svg is not one of the six") << ResourceType::FILE << "/u/p.svg"
                                                   << "mdi.file";
        QTest::newRow("no dot") << ResourceType::FILE << "/u/README"
                                << "mdi.file";
        QTest::newRow("only a leading dot") << ResourceType::FILE << "/u/.png"
                                            << "mdi.file";
        QTest::newRow("dot in a folder name only") << ResourceType::FILE << "/u/pics.png/readme"
                                                   << "mdi.file";
        QTest::newRow("document") << ResourceType::FILE << "/u/plan.pdf"
                                  << "mdi.file";
    }
    void the_icon_shows_the_kind_of_resource() {
        QFETCH(ResourceType, type);
        QFETCH(QString, path);
        QFETCH(QString, icon);
        const Resource resource{.resource_type = type, .name = "x", .path = path.toStdString()};
        QCOMPARE(QString(quillora::resource_icon_name(resource)), icon);
        ResourceRow row(resource);
        QCOMPARE(row._status_label != nullptr, type == ResourceType::FOLDER);
    }

    void a_resource_row_shows_its_name_as_plain_text_and_announces_its_removal() {
        const Resource file{
            .resource_type = ResourceType::FILE, .name = "<b>plan</b>.txt", .path = "/u/<b>plan</b>.txt"};
        ResourceRow row(file);
        QCOMPARE(row.objectName(), QString("questionRow"));
        QLabel* name = nullptr;
        for (QLabel* label : row.findChildren<QLabel*>())
            if (label->text() == "<b>plan</b>.txt") name = label;
        QVERIFY(name);
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QVERIFY(!name->wordWrap());

        QSignalSpy removed(&row, &ResourceRow::removed);
        QCOMPARE(buttons(row).size(), 1);
        QCOMPARE(buttons(row).front()->objectName(), QString("iconBtn"));
        buttons(row).front()->click();
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).value<Resource>(), file);
    }

    void a_long_name_never_pushes_the_close_cross_out_of_the_row() {
        const Resource folder{.resource_type = ResourceType::FOLDER,
                              .name = std::string(300, 'n'),
                              .path = "/u/" + std::string(300, 'n')};
        ResourceRow row(folder);
        QCOMPARE(row.minimumSizeHint().width() < 300, true);
        row.resize(300, 40);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QPushButton* close = buttons(row).front();
        QVERIFY(close->isVisible());
        QVERIFY(row.rect().contains(close->geometry()));
        QVERIFY(row.rect().contains(row._status_label->geometry()));
    }

    void committing_an_edit_follows_the_rules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("changes");
        QTest::newRow("blanks around are removed") << "  What is next?  "
                                                   << "What is next?" << 1;
        QTest::newRow("unchanged text still counts") << "Who decides?"
                                                     << "Who decides?" << 1;
        QTest::newRow("blanks only keep the old text") << "   \t "
                                                       << "Who decides?" << 0;
        QTest::newRow("empty keeps the old text") << ""
                                                  << "Who decides?" << 0;
        QTest::newRow("markup stays text") << "<i>why</i>"
                                           << "<i>why</i>" << 1;
    }
    void committing_an_edit_follows_the_rules() {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(int, changes);
        QuestionEditRow row(Question{.text = "Who decides?"});
        QSignalSpy changed(&row, &QuestionEditRow::changed);
        commit(row, typed);
        QCOMPARE(QString::fromStdString(row.question.text), kept);
        QCOMPARE(text_label(row)->text(), kept);
        QCOMPARE(changed.size(), changes);
        QVERIFY(!row.is_editing());
    }

    void the_editor_opens_on_the_text_all_selected_and_only_enter_commits() {
        QuestionEditRow row(Question{.text = "Old question"});
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QVERIFY(editor(row)->isHidden());
        row._start_edit();
        QVERIFY(row.is_editing());
        QVERIFY(text_label(row)->isHidden());
        QVERIFY(buttons(row)[0]->isHidden());   // the pencil
        QVERIFY(!buttons(row)[1]->isHidden());  // the close cross stays
        QCOMPARE(editor(row)->selectedText(), QString("Old question"));

        // Typing replaces the selection; leaving the editor commits nothing.
        QTest::keyClicks(editor(row), "New one");
        editor(row)->clearFocus();
        QVERIFY(row.is_editing());
        QCOMPARE(QString::fromStdString(row.question.text), QString("Old question"));

        // Deleting while editing carries the last committed text.
        QSignalSpy deleted(&row, &QuestionEditRow::deleted);
        buttons(row)[1]->click();
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.at(0).at(0).value<Question>().text, std::string("Old question"));
    }

    void a_question_row_shows_its_text_as_wrapped_plain_text() {
        QuestionEditRow empty(Question{.text = ""});
        QCOMPARE(text_label(empty)->text(), QString());
        QuestionEditRow row(Question{.text = "<b>Bold</b> &amp; a long question that wraps over several lines"});
        QCOMPARE(row.objectName(), QString("questionRow"));
        QCOMPARE(text_label(row)->textFormat(), Qt::PlainText);
        QVERIFY(text_label(row)->wordWrap());
        QCOMPARE(text_label(row)->styleSheet(), "color: " + quillora::ui::styles::TEXT_PRIMARY + ";");
        for (QPushButton* button : buttons(row)) {
            QCOMPARE(button->objectName(), QString("iconBtn"));
            QCOMPARE(button->size(), QSize(24, 24));
            QVERIFY(button->text().isEmpty());
        }
    }
};

QTEST_MAIN(TestBrainEditRows)
#include "test_brain_edit_rows.moc"
