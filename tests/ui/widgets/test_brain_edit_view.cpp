#include "ui/widgets/brain_edit_view.h"

#include "core/error.h"
#include "support/brain_pages.h"
#include "support/panel_host.h"
#include "support/screenshots.h"
#include "support/test_files.h"
#include "ui/folder_indexer.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace fs = std::filesystem;
using quillora::Brain;
using quillora::BrainEditView;
using quillora::FolderIndexer;
using quillora::IndexStatus;
using quillora::Question;
using quillora::Resource;
using quillora::ResourceType;
using quillora::testing::DialogKind;
using quillora::testing::PanelHost;

namespace {

// The page as the page stack builds it, on a fresh database with scripted
// dialogs and the tiny embedding model in place.
struct Editor : quillora::testing::BrainPages {
    BrainEditView view{temp.db(), indexer};

    Editor() { install_model(); }

    std::vector<std::string> stored_texts(const std::string& brain_id) {
        std::vector<std::string> texts;
        for (const Question& q : questions.get_by_brain(brain_id)) texts.push_back(q.text);
        return texts;
    }
    std::vector<std::string> row_texts() const {
        std::vector<std::string> texts;
        for (auto* row : view.question_rows()) texts.push_back(row->question.text);
        return texts;
    }
    std::vector<std::string> resource_names() const {
        std::vector<std::string> names;
        for (auto* row : view.resource_rows()) names.push_back(row->resource.name);
        return names;
    }
    int question_layout_items() const { return view._questions_layout->count(); }
};

std::vector<std::string> texts(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

}  // namespace

class TestBrainEditView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // No test reaches the maker's model address: a download fails at once.
        qputenv("QUILLORA_MODEL_URL", "");
    }

    void a_new_brain_starts_empty_without_delete() {
        Editor editor;
        editor.view.load_new();
        QCOMPARE(editor.view._title->text(), QString("Build Your Own"));
        QVERIFY(editor.view._name_input->text().isEmpty());
        QVERIFY(editor.view._desc_input->toPlainText().isEmpty());
        QVERIFY(editor.view.question_rows().empty());
        QVERIFY(editor.view._delete_btn->isHidden());
        QVERIFY(editor.view.is_new());
        QVERIFY(editor.brains.get_all().empty());
    }

    void a_stored_brain_loads_with_its_questions_in_order() {
        Editor editor;
        Brain brain = editor.store_brain("Sales", {"First?", "Second?", "Third?"});
        brain.description = "Call prep";
        editor.brains.update(brain);
        editor.view.load_brain(QString::fromStdString(brain.id));
        QCOMPARE(editor.view._title->text(), QString("Edit Brain"));
        QVERIFY(!editor.view._delete_btn->isHidden());
        QCOMPARE(editor.view._name_input->text(), QString("Sales"));
        QCOMPARE(editor.view._desc_input->toPlainText(), QString("Call prep"));
        QCOMPARE(editor.row_texts(), texts({"First?", "Second?", "Third?"}));

        // A second load replaces the rows and keeps the one closing stretch.
        editor.view.load_brain(QString::fromStdString(brain.id));
        settle();
        QCOMPARE(editor.row_texts(), texts({"First?", "Second?", "Third?"}));
        QCOMPARE(editor.question_layout_items(), 4);
        QVERIFY(editor.view._questions_layout->itemAt(3)->spacerItem());
    }

    void the_page_is_laid_out_as_the_user_sees_it() {
        Editor editor;
        BrainEditView& view = editor.view;
        QCOMPARE(view._back_btn->objectName(), QString("iconBtn"));
        QCOMPARE(view._back_btn->size(), QSize(24, 24));
        QCOMPARE(view._desc_input->maximumHeight(), 80);
        QCOMPARE(view._desc_input->placeholderText(), QString("Describe what this brain should help with..."));
        QCOMPARE(view._questions_scroll->maximumHeight(), 160);
        QCOMPARE(view._questions_scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(view._add_q_btn->text(), QString("+ Add question"));
        QCOMPARE(view._add_file_btn->text(), QString("+ Add files"));
        QCOMPARE(view._add_folder_btn->text(), QString("+ Add folder"));
        QCOMPARE(view._add_image_btn->text(), QString("+ Add image"));
        QCOMPARE(view._delete_btn->styleSheet(), QString("background-color: #4a2020; border-color: #5a2525;"));
        QCOMPARE(view._save_btn->styleSheet(), QString("background-color: #2d4a2d; border-color: #3a5a3a;"));
        QStringList sections;
        for (QLabel* label : view.findChildren<QLabel*>())
            if (label->objectName() == "sectionLabel") sections << label->text();
        QCOMPARE(sections, QStringList({"QUESTIONS", "FILES & FOLDERS"}));

        QSignalSpy back(&view, &BrainEditView::navigate_back);
        view._back_btn->click();
        QCOMPARE(back.size(), 1);
    }

    void add_question_opens_a_new_row_and_stores_nothing() {
        Editor editor;
        const Brain brain = editor.store_brain("B", {"a", "b", "c"});
        editor.view.load_brain(QString::fromStdString(brain.id));
        editor.view.show();
        editor.view._add_q_btn->click();
        QCOMPARE(editor.view.question_rows().size(), std::size_t(4));
        auto* added = editor.view.question_rows().back();
        QCOMPARE(added->question.text, std::string("New question"));
        QCOMPARE(added->question.position, 3);
        QCOMPARE(added->question.brain_id, brain.id);
        QVERIFY(added->is_editing());
        QCOMPARE(added->findChild<QLineEdit*>()->selectedText(), QString("New question"));
        QCOMPARE(editor.stored_texts(brain.id).size(), std::size_t(3));
    }

    // Each row: what the test does on a page with the stored questions a, b,
    // c, then Save; the stored questions afterwards, by position.
    void save_stores_the_rows_in_display_order_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("nothing changed") << "" << QStringList{"a", "b", "c"};
        QTest::newRow("the second removed") << "remove 1" << QStringList{"a", "c"};
        QTest::newRow("a new one added") << "add" << QStringList{"a", "b", "c", "New question"};
        QTest::newRow("a new one added, then removed") << "add;remove 3" << QStringList{"a", "b", "c"};
        QTest::newRow("edited and committed") << "edit 0 Alpha;commit 0" << QStringList{"Alpha", "b", "c"};
        QTest::newRow("an edit still open is kept") << "edit 2 Gamma" << QStringList{"a", "b", "Gamma"};
        QTest::newRow("an open edit of blanks keeps the text") << "edit 1    " << QStringList{"a", "b", "c"};
        QTest::newRow("added and typed without Enter") << "add;edit 3 Fourth?" << QStringList{"a", "b", "c", "Fourth?"};
        QTest::newRow("all removed") << "remove 0;remove 0;remove 0" << QStringList{};
    }
    void save_stores_the_rows_in_display_order() {
        QFETCH(QString, script);
        QFETCH(QStringList, stored);
        Editor editor;
        const Brain brain = editor.store_brain("B", {"a", "b", "c"});
        editor.view.load_brain(QString::fromStdString(brain.id));
        for (const QString& step : script.split(';', Qt::SkipEmptyParts)) {
            const QStringList words = step.split(' ');
            if (words[0] == "add") {
                editor.view._add_question();
            } else {
                auto* row = editor.view.question_rows().at(words[1].toUInt());
                if (words[0] == "remove") row->findChildren<QPushButton*>().back()->click();
                if (words[0] == "edit") {
                    if (!row->is_editing()) row->_start_edit();
                    row->findChild<QLineEdit*>()->setText(step.section(' ', 2));
                }
                if (words[0] == "commit") QTest::keyClick(row->findChild<QLineEdit*>(), Qt::Key_Return);
            }
        }
        QSignalSpy saved(&editor.view, &BrainEditView::brain_saved);
        editor.view._save_btn->click();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.at(0).at(0).toString(), QString::fromStdString(brain.id));

        const std::vector<Question> after = editor.questions.get_by_brain(brain.id);
        QStringList stored_texts;
        for (std::size_t i = 0; i < after.size(); ++i) {
            stored_texts << QString::fromStdString(after[i].text);
            QCOMPARE(after[i].position, std::int64_t(i));
        }
        QCOMPARE(stored_texts, stored);
        // No row is left editing, and loading shows what was stored.
        for (auto* row : editor.view.question_rows()) QVERIFY(!row->is_editing());
        editor.view.load_brain(QString::fromStdString(brain.id));
        QCOMPARE(editor.row_texts().size(), std::size_t(stored.size()));
    }

    void the_name_and_description_are_trimmed_and_a_blank_name_is_unnamed_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("stored_name");
        QTest::addColumn<QString>("stored_description");
        QTest::newRow("blanks only") << "   "
                                     << ""
                                     << "Unnamed Brain"
                                     << "";
        QTest::newRow("blanks around") << "  Sales call  "
                                       << "\n\n  Prep for calls \n\n"
                                       << "Sales call"
                                       << "Prep for calls";
        QTest::newRow("inner lines kept") << "X"
                                          << "one\n\ntwo"
                                          << "X"
                                          << "one\n\ntwo";
    }
    void the_name_and_description_are_trimmed_and_a_blank_name_is_unnamed() {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, stored_name);
        QFETCH(QString, stored_description);
        Editor editor;
        editor.view.load_new();
        editor.view._name_input->setText(name);
        editor.view._desc_input->setPlainText(description);
        editor.view._save();
        const Brain stored = *editor.brains.get(editor.view.brain()->id);
        QCOMPARE(QString::fromStdString(stored.name), stored_name);
        QCOMPARE(QString::fromStdString(stored.description), stored_description);
    }

    void saving_a_new_brain_creates_it_with_its_questions() {
        Editor editor;
        editor.view.load_new();
        editor.view._name_input->setText("Pitch");
        editor.view._add_question();
        QTest::keyClick(editor.view.question_rows()[0]->findChild<QLineEdit*>(), Qt::Key_Return);
        editor.view._add_question();
        QSignalSpy saved(&editor.view, &BrainEditView::brain_saved);
        editor.view._save();
        const std::vector<Brain> all = editor.brains.get_all();
        QCOMPARE(all.size(), std::size_t(1));
        QCOMPARE(all[0].name, std::string("Pitch"));
        QCOMPARE(saved.at(0).at(0).toString(), QString::fromStdString(all[0].id));
        const std::vector<Question> stored = editor.questions.get_by_brain(all[0].id);
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored[0].position, 0);
        QCOMPARE(stored[1].position, 1);

        // Saving again updates the same rows.
        editor.view._save();
        QCOMPARE(editor.brains.get_all().size(), std::size_t(1));
        QCOMPARE(editor.questions.get_by_brain(all[0].id).size(), std::size_t(2));
    }

    void a_first_save_that_fails_half_way_leaves_the_brain_saveable() {
        Editor editor;
        editor.view.load_new();
        editor.view._name_input->setText("Half");
        editor.view._add_question();
        editor.view.question_rows()[0]->findChild<QLineEdit*>()->setText("boom");
        editor.view._add_question();
        editor.temp.rows(
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON questions WHEN NEW.text = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        QSignalSpy saved(&editor.view, &BrainEditView::brain_saved);
        QVERIFY_THROWS_EXCEPTION(quillora::Error, editor.view._save());
        QCOMPARE(saved.size(), 0);
        QCOMPARE(editor.brains.get_all().size(), std::size_t(1));
        QVERIFY(!editor.view.is_new());

        editor.temp.rows("DROP TRIGGER refuse_boom");
        editor.view._name_input->setText("Whole");
        editor.view._save();
        QCOMPARE(saved.size(), 1);
        const std::vector<Brain> all = editor.brains.get_all();
        QCOMPARE(all.size(), std::size_t(1));
        QCOMPARE(all[0].name, std::string("Whole"));
        QCOMPARE(editor.stored_texts(all[0].id), texts({"boom", "New question"}));
    }

    void back_after_removing_questions_stores_nothing() {
        Editor editor;
        const Brain brain = editor.store_brain("B", {"a", "b"});
        editor.view.load_brain(QString::fromStdString(brain.id));
        editor.view.question_rows()[0]->findChildren<QPushButton*>().back()->click();
        editor.view._name_input->setText("Renamed");
        editor.view._back_btn->click();
        editor.view.load_brain(QString::fromStdString(brain.id));
        QCOMPARE(editor.row_texts(), texts({"a", "b"}));
        QCOMPARE(editor.brains.get(brain.id)->name, std::string("B"));
    }

    void delete_is_refused_for_the_last_brain() {
        Editor editor;
        const Brain only = editor.store_brain("Only");
        editor.view.load_brain(QString::fromStdString(only.id));
        QSignalSpy deleted(&editor.view, &BrainEditView::brain_deleted);
        editor.view._delete_btn->click();
        QCOMPARE(deleted.size(), 0);
        QVERIFY(editor.brains.get(only.id));
        QCOMPARE(editor.dialogs->calls.size(), std::size_t(1));
        const auto& call = editor.dialogs->calls[0];
        QCOMPARE(call.kind, DialogKind::Warning);
        QCOMPARE(call.parent, &editor.view);
        QCOMPARE(call.title, QString("Cannot Delete"));
        QCOMPARE(call.text, QString("You need at least one assistant."));
    }

    void delete_removes_the_brain_when_another_remains() {
        Editor editor;
        const Brain keep = editor.store_brain("Keep");
        const Brain gone = editor.store_brain("Gone", {"q"});
        editor.view.load_brain(QString::fromStdString(gone.id));
        QSignalSpy deleted(&editor.view, &BrainEditView::brain_deleted);
        editor.view._delete_btn->click();
        QCOMPARE(deleted.size(), 1);
        QVERIFY(!editor.brains.get(gone.id));
        QVERIFY(editor.brains.get(keep.id));
        QVERIFY(editor.dialogs->calls.empty());
    }

    void a_cancelled_dialog_leaves_a_new_brain_unstored_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("files") << "files";
        QTest::newRow("folder") << "folder";
        QTest::newRow("image") << "image";
    }
    void a_cancelled_dialog_leaves_a_new_brain_unstored() {
        QFETCH(QString, button);
        Editor editor;
        editor.view.load_new();
        editor.dialogs->cancel();
        if (button == "files") editor.view._add_file_btn->click();
        if (button == "folder") editor.view._add_folder_btn->click();
        if (button == "image") editor.view._add_image_btn->click();
        QCOMPARE(editor.dialogs->calls.size(), std::size_t(1));
        QVERIFY(editor.brains.get_all().empty());
        QVERIFY(editor.view.is_new());
    }

    void the_dialogs_ask_as_the_user_expects() {
        Editor editor;
        const Brain brain = editor.store_brain("B");
        editor.view.load_brain(QString::fromStdString(brain.id));
        editor.dialogs->cancel();
        editor.dialogs->cancel();
        editor.dialogs->cancel();
        editor.view._add_file_btn->click();
        editor.view._add_folder_btn->click();
        editor.view._add_image_btn->click();
        const auto& calls = editor.dialogs->calls;
        QCOMPARE(calls.size(), std::size_t(3));
        QCOMPARE(calls[0].kind, DialogKind::OpenFileNames);
        QCOMPARE(calls[0].caption, QString("Select Files"));
        QCOMPARE(calls[0].filter, QString());
        QCOMPARE(calls[1].kind, DialogKind::ExistingDirectory);
        QCOMPARE(calls[1].caption, QString("Select Folder"));
        QCOMPARE(calls[2].kind, DialogKind::OpenFileName);
        QCOMPARE(calls[2].caption, QString("Select Image"));
        QCOMPARE(calls[2].filter, QString("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
        for (const auto& call : calls) QCOMPARE(call.parent, &editor.view);
    }

    void the_first_file_stores_a_new_brain_as_unnamed_and_keeps_the_field() {
        Editor editor;
        editor.view.load_new();
        editor.view._name_input->setText("   ");
        editor.dialogs->answer(editor.file("plan.txt"));
        editor.view._add_file_btn->click();
        const std::vector<Brain> all = editor.brains.get_all();
        QCOMPARE(all.size(), std::size_t(1));
        QCOMPARE(all[0].name, std::string("Unnamed Brain"));
        QCOMPARE(editor.view._name_input->text(), QString("   "));
        QCOMPARE(editor.view._title->text(), QString("Build Your Own"));
        QVERIFY(editor.view._delete_btn->isHidden());
        QVERIFY(!editor.view.is_new());

        // Save now updates that brain instead of storing another.
        editor.view._name_input->setText("Named");
        editor.view._save();
        QCOMPARE(editor.brains.get_all().size(), std::size_t(1));
        QCOMPARE(editor.brains.get(all[0].id)->name, std::string("Named"));
    }

    void files_are_attached_whole_newest_first() {
        Editor editor;
        const Brain brain = editor.store_brain("B");
        editor.view.load_brain(QString::fromStdString(brain.id));
        editor.dialogs->answer(editor.file("old.txt"));
        editor.view._add_file_btn->click();
        editor.dialogs->answer(QStringList{editor.file("one.txt"), editor.file("two.md"), editor.file("one.txt")});
        editor.view._add_file_btn->click();
        settle();
        QCOMPARE(editor.resource_names(), texts({"one.txt", "two.md", "one.txt", "old.txt"}));
        const std::vector<Resource> stored = editor.resources.get_by_brain(brain.id);
        QCOMPARE(stored.size(), std::size_t(4));
        QVERIFY(stored[0].id != stored[2].id);
        for (const Resource& resource : stored) {
            QCOMPARE(resource.resource_type, ResourceType::FILE);
            QCOMPARE(resource.index_status, IndexStatus::INDEXED);
            QVERIFY(!resource.size_bytes);
            QVERIFY(fs::path(resource.path).is_absolute());
        }
        QCOMPARE(editor.temp.value("SELECT COUNT(*) FROM document_chunks").as_integer(), 0);
    }

    void detaching_removes_the_row_and_keeps_the_record() {
        Editor editor;
        const Brain brain = editor.store_brain("B");
        editor.view.load_brain(QString::fromStdString(brain.id));
        editor.dialogs->answer(QStringList{editor.file("a.txt"), editor.file("b.txt")});
        editor.view._add_file_btn->click();
        settle();
        auto* row = editor.view.resource_rows().back();  // a.txt, the older
        const std::string id = row->resource.id;
        row->findChild<QPushButton*>()->click();
        settle();
        QCOMPARE(editor.resource_names(), texts({"b.txt"}));
        QCOMPARE(editor.resources.get_by_brain(brain.id).size(), std::size_t(1));
        QVERIFY(editor.resources.get(id));
    }

    // Each row: the attachments in order ("image:" through "+ Add image",
    // "files:" through "+ Add files"); the "Heads up" counts shown.
    void many_images_give_a_heads_up_data() {
        QTest::addColumn<QStringList>("attachments");
        QTest::addColumn<QList<int>>("warned");
        QTest::newRow("four images") << QStringList{"image:1.png", "image:2.jpg", "image:3.gif", "image:4.bmp"}
                                     << QList<int>{};
        QTest::newRow("the fifth and sixth warn")
            << QStringList{"image:1.png", "image:2.png", "image:3.png", "image:4.png", "image:5.webp", "image:6.JPEG"}
            << QList<int>{5, 6};
        QTest::newRow("files count but do not warn")
            << QStringList{"files:1.png,2.png,3.png,4.png,5.png", "image:6.png"} << QList<int>{6};
        QTest::newRow("other files do not count")
            << QStringList{"files:a.svg,b.ico,c.txt,d.png", "image:e.png", "image:f.png", "image:g.png"}
            << QList<int>{};
    }
    void many_images_give_a_heads_up() {
        QFETCH(QStringList, attachments);
        QFETCH(QList<int>, warned);
        Editor editor;
        const Brain brain = editor.store_brain("B");
        editor.view.load_brain(QString::fromStdString(brain.id));
        for (const QString& attachment : attachments) {
            const QString names = attachment.section(':', 1);
            QStringList paths;
            for (const QString& name : names.split(',')) paths << editor.file(name.toStdString());
            editor.dialogs->answer(paths);
            if (attachment.startsWith("image:"))
                editor.view._add_image_btn->click();
            else
                editor.view._add_file_btn->click();
        }
        QList<int> shown;
        for (const auto& call : editor.dialogs->calls) {
            if (call.kind != DialogKind::Information) continue;
            QCOMPARE(call.title, QString("Heads up"));
            const int count = call.text.section(' ', 2, 2).toInt();
            QCOMPARE(call.text, QString("You have %1 images attached. Each image requires more processing which "
                                        "increases cost.")
                                    .arg(count));
            shown << count;
        }
        QCOMPARE(shown, warned);
    }

    void a_folder_is_attached_pending_and_indexed() {
        Editor editor;
        const Brain brain = editor.store_brain("B");
        editor.view.load_brain(QString::fromStdString(brain.id));
        const fs::path folder = editor.temp.home().path() / "notes";
        quillora::testing::write_file(folder / "a.txt", "Alpha notes.");
        editor.dialogs->answer(QString::fromStdString(folder.string()));
        editor.view._add_folder_btn->click();
        settle();
        QCOMPARE(editor.resource_names(), texts({"notes"}));
        const Resource stored = editor.resources.get_by_brain(brain.id).at(0);
        QCOMPARE(stored.resource_type, ResourceType::FOLDER);
        QCOMPARE(stored.path, folder.string());
        QVERIFY(FolderIndexer::is_live(stored.id));
        QTRY_COMPARE_WITH_TIMEOUT(editor.resources.get(stored.id)->index_status, IndexStatus::INDEXED, 30000);
    }

    void the_editor_is_drawn_as_a_user_sees_it() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("drawn under Xvfb by test_brain_edit_view_screenshot");
        Editor editor;
        Brain brain = editor.store_brain("Sales Call", {"What are their main objections so far?",
                                                        "Which of our case studies fits this prospect best, and why?",
                                                        "Summarise the call in three bullet points"});
        brain.description = "Discovery calls with mid-size logistics companies.";
        editor.brains.update(brain);
        auto* page = new BrainEditView(editor.temp.db(), editor.indexer);
        PanelHost host(page);
        page->load_brain(QString::fromStdString(brain.id));
        editor.dialogs->answer(QStringList{editor.file("pricing-2024.pdf")});
        page->_add_files();
        editor.dialogs->answer(editor.file("whiteboard.png"));
        page->_add_image();
        std::map<std::string, std::string> files;
        for (int i = 0; i < 120; ++i)
            files["note" + std::to_string(100 + i) + ".txt"] = "Call note " + std::to_string(i);
        const fs::path folder = editor.folder("Account notes", files);
        editor.dialogs->answer(QString::fromStdString(folder.string()));
        QVERIFY(host.show_and_wait());

        // Drawn while the folder's run reads its files.
        QString shown;
        QObject::connect(&editor.indexer, &FolderIndexer::file_progress, page,
                         [&](const QString&, qint64 current, qint64) {
                             if (current == 3) shown = page->resource_rows().front()->_status_label->text();
                         });
        page->_add_folder();
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 30000);
        QCOMPARE(shown, QString("Scanning 3/120..."));
        QCoreApplication::processEvents();  // the new line's layout
        quillora::testing::save_screenshot(host, "editing-top");
        // Scrolled down to the resources, as the user does on a long page.
        page->_body_scroll->verticalScrollBar()->setValue(page->_body_scroll->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        quillora::testing::save_screenshot(host, "editing");
    }

    void an_unknown_brain_id_shows_an_empty_page_that_saves_nothing() {
        Editor editor;
        editor.view.load_brain("no-such-brain");
        QVERIFY(!editor.view.brain());
        QVERIFY(editor.view._name_input->text().isEmpty());
        QSignalSpy saved(&editor.view, &BrainEditView::brain_saved);
        editor.view._save();
        editor.view._add_file_btn->click();
        QCOMPARE(saved.size(), 0);
        QVERIFY(editor.dialogs->calls.empty());
        QVERIFY(editor.brains.get_all().empty());
    }
};

QTEST_MAIN(TestBrainEditView)
#include "test_brain_edit_view.moc"
