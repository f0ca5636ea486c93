#include "services/files/folder_listings.h"
#include "services/files/scanner.h"
#include "services/question/context_assembly.h"
#include "support/test_files.h"

#include <QBuffer>
#include <QImage>
#include <QtTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quillora::ConversationContext;
using quillora::FileReference;
using quillora::Json;
using quillora::Resource;
using quillora::ResourceType;
using quillora::llm::Message;

using quillora::testing::write_file;

namespace {

const std::string SVG_NAMESPACE = std::string("http:") + "//www.w3.org/2000/svg";

Resource folder(std::string name, const fs::path& path) {
    return Resource{.resource_type = ResourceType::FOLDER, .name = std::move(name), .path = path.string()};
}

Resource file(std::string name, const fs::path& path) {
    return Resource{.resource_type = ResourceType::FILE, .name = std::move(name), .path = path.string()};
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage sample_image() {
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    image.setPixelColor(0, 0, QColor(250, 0, 0));
    return image;
}

// The picture a "data:image/png;base64,..." URL carries.
QImage png_of(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    if (url.rfind(prefix, 0) != 0) return {};
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(url.substr(prefix.size())));
    if (!bytes.startsWith("\x89PNG")) return {};
    return QImage::fromData(bytes, "PNG");
}

}  // namespace

class TestContextAssembly : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    fs::path base_;

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        base_ = root_.path().toStdString();
    }

    void no_folder_or_only_missing_ones_give_no_tree() {
        QCOMPARE(quillora::_build_file_tree({}), std::optional<std::string>());
        QCOMPARE(quillora::_build_file_tree({folder("Gone", base_ / "gone"), file("f", base_ / "f.txt")}),
                 std::optional<std::string>());
        QVERIFY(quillora::folder_file_names({folder("Gone", base_ / "gone")}).empty());
    }

    void an_empty_folder_gives_its_name_line_only() {
        fs::create_directories(base_ / "empty");
        QCOMPARE(quillora::_build_file_tree({folder("Nothing here", base_ / "empty")}),
                 std::optional<std::string>("Nothing here/"));
    }

    void the_tree_sorts_relative_paths_by_character_code() {
        const fs::path specs = base_ / "specs-dir";
        write_file(specs / "a.md", "a");
        write_file(specs / "B.md", "b");
        write_file(specs / "reports" / "summary.md", "s");
        write_file(specs / "image.png", "not listed");
        QCOMPARE(quillora::_build_file_tree({folder("Specs", specs)}),
                 std::optional<std::string>("Specs/\n  B.md\n  a.md\n  reports/summary.md"));
    }

    void at_most_fifty_files_per_folder_are_listed_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("last_line");
        QTest::newRow("50") << 50 << "  f9.txt";
        QTest::newRow("51") << 51 << "  ... and 1 more files";
        QTest::newRow("52") << 52 << "  ... and 2 more files";
    }
    void at_most_fifty_files_per_folder_are_listed() {
        QFETCH(int, files);
        QFETCH(QString, last_line);
        const fs::path dir = base_ / ("many" + std::to_string(files));
        for (int i = 0; i < files; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), "x");
        const auto tree = quillora::_build_file_tree({folder("Many", dir)});
        QVERIFY(tree);
        const QStringList lines = QString::fromStdString(*tree).split('\n');
        QCOMPARE(lines.size(), 1 + 50 + (files > 50 ? 1 : 0));
        QCOMPARE(lines.first(), QString("Many/"));
        QCOMPARE(lines.last(), last_line);
        // The names list has no limit.
        QCOMPARE(quillora::folder_file_names({folder("Many", dir)}).size(), std::size_t(files));
    }

    void file_names_keep_walk_order_and_duplicates() {
        const fs::path one = base_ / "names1";
        const fs::path two = base_ / "names2";
        write_file(one / "same.md", "1");
        write_file(two / "same.md", "2");
        QCOMPARE(quillora::folder_file_names({folder("One", one), folder("Two", two)}),
                 (std::vector<std::string>{"same.md", "same.md"}));
    }

    // The tree and the names of one question share one walk of each folder,
    // and the next question walks an unchanged folder not at all; a change
    // is in the next question's tree and names.
    void a_question_walks_each_folder_once_at_most() {
        if (!quillora::folder_listings().watching()) QSKIP("this system gives no inotify instance");
        const fs::path notes = base_ / "question-notes";
        for (int i = 0; i < 60; ++i) write_file(notes / ("n" + std::to_string(i) + ".md"), "x");
        const std::vector<Resource> folders{folder("Notes", notes)};
        const std::size_t before = quillora::folder_listings().walks();
        const auto tree = quillora::_build_file_tree(folders);
        QCOMPARE(quillora::folder_file_names(folders).size(), std::size_t(60));
        QCOMPARE(quillora::folder_listings().walks(), before + 1);
        QCOMPARE(quillora::_build_file_tree(folders), tree);
        QCOMPARE(quillora::folder_file_names(folders).size(), std::size_t(60));
        QCOMPARE(quillora::folder_listings().walks(), before + 1);

        write_file(notes / "n60.md", "x");
        QVERIFY(quillora::_build_file_tree(folders)->find("  ... and 11 more files") != std::string::npos);
        const std::vector<std::string> names = quillora::folder_file_names(folders);
        QCOMPARE(names.size(), std::size_t(61));
        QVERIFY(std::find(names.begin(), names.end(), "n60.md") != names.end());
        QCOMPARE(quillora::folder_listings().walks(), before + 2);
    }

    void documents_text_joins_the_single_files_with_text() {
        const fs::path dir = base_ / "single";
        write_file(dir / "brief.txt", "A");
        write_file(dir / "empty.txt", "");
        write_file(dir / "notes.md", "B");
        write_file(dir / "Photo.PNG", "never read as text");
        write_file(dir / ".png", "a text file after all");
        write_file(dir / "blank.txt", "\n");
        QCOMPARE(quillora::file_context_text({file("brief.txt", dir / "brief.txt"), file("empty", dir / "empty.txt"),
                                              file("photo", dir / "Photo.PNG"), file("notes.md", dir / "notes.md"),
                                              folder("dir", dir)}),
                 std::string("[brief.txt]\nA\n---\n[notes.md]\nB"));
        QCOMPARE(quillora::file_context_text({file("dot", dir / ".png"), file("blank", dir / "blank.txt")}),
                 std::string("[blank]\n\n"));
        QVERIFY(quillora::image_content({file("dot", dir / ".png")}).blocks.empty());
        QCOMPARE(quillora::file_context_text({}), std::string());
    }

    void a_missing_or_unreadable_document_leaves_one_line() {
        const fs::path dir = base_ / "vanished";
        write_file(dir / "notes.md", "B");
        // A folder now stands where the attached file was.
        fs::create_directories(dir / "moved.txt");
        write_file(dir / "broken.pdf", "no PDF at all");
        const std::string documents =
            quillora::file_context_text({file("gone.txt", dir / "gone.txt"), file("notes.md", dir / "notes.md"),
                                         file("moved.txt", dir / "moved.txt"), file("broken.pdf", dir / "broken.pdf")});
        const std::string missing = " This attached file is missing or cannot be read, so its content is not included.";
        QCOMPARE(documents, "[gone.txt]" + missing + "\n---\n[notes.md]\nB\n---\n[moved.txt]" + missing +
                                "\n---\n[broken.pdf]" + missing);
    }

    void a_missing_or_broken_picture_is_left_out_with_one_line() {
        const fs::path dir = base_ / "vanished-pictures";
        write_file(dir / "kept.png", "1");
        write_file(dir / "bad.svg", "this is no drawing");
        const Resource kept = file("Kept", dir / "kept.png");
        const auto content =
            quillora::image_content({file("Gone", dir / "gone.jpg"), kept, file("Bad", dir / "bad.svg")});
        QCOMPARE(content.blocks.size(), std::size_t(1));
        QCOMPARE(content.blocks[0]["image_url"].get<std::string>(), std::string("data:image/png;base64,MQ=="));
        QCOMPARE(content.references.size(), std::size_t(1));
        QCOMPARE(content.references[0].resource_id, kept.id);
        QCOMPARE(content.missing,
                 (std::vector<std::string>{quillora::missing_file_line(file("Gone", dir / "gone.jpg")),
                                           quillora::missing_file_line(file("Bad", dir / "bad.svg"))}));
        QCOMPARE(quillora::with_document_lines("", content.missing),
                 content.missing[0] + "\n---\n" + content.missing[1]);
        QCOMPARE(quillora::with_document_lines("[a]\nA", {content.missing[0]}), "[a]\nA\n---\n" + content.missing[0]);
    }

    void accepted_pictures_go_as_they_are_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("png") << "shot.png"
                             << "image/png";
        QTest::newRow("upper-case jpg") << "Photo.JPG"
                                        << "image/jpeg";
        QTest::newRow("jpeg") << "photo.jpeg"
                              << "image/jpeg";
        QTest::newRow("gif") << "anim.gif"
                             << "image/gif";
        QTest::newRow("webp") << "pic.webp"
                              << "image/webp";
    }
    void accepted_pictures_go_as_they_are() {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        const fs::path path = base_ / "pictures" / name.toStdString();
        const std::string bytes = "raw bytes \x01\x02\xff";
        write_file(path, bytes);
        QCOMPARE(QString::fromStdString(quillora::image_data_url(path.string())),
                 "data:" + mime + ";base64," + QByteArray::fromStdString(bytes).toBase64());
    }

    void bmp_and_ico_pictures_are_converted_to_png_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("bmp") << "BMP";
        QTest::newRow("ico") << "ICO";
    }
    void bmp_and_ico_pictures_are_converted_to_png() {
        QFETCH(QString, format);
        const QByteArray bytes = encoded(sample_image(), format.toLatin1().constData());
        QVERIFY(!bytes.isEmpty());
        const fs::path path = base_ / "convert" / ("picture." + format.toLower().toStdString());
        write_file(path, bytes.toStdString());
        const QImage image = png_of(quillora::image_data_url(path.string()));
        QCOMPARE(image.size(), QSize(3, 2));
        QCOMPARE(image.pixelColor(0, 0), QColor(250, 0, 0));
        QCOMPARE(image.pixelColor(2, 1), QColor(10, 200, 30));
    }

    void svg_pictures_are_drawn_to_png() {
        const fs::path path = base_ / "convert" / "drawing.SVG";
        write_file(path, "<svg xmlns=\"" + SVG_NAMESPACE +
                             "\" width=\"40\" height=\"20\">"
                             "<rect width=\"40\" height=\"20\" fill=\"#0000ff\"/></svg>");
        const QImage image = png_of(quillora::image_data_url(path.string()));
        QCOMPARE(image.size(), QSize(40, 20));
        QCOMPARE(image.pixelColor(20, 10), QColor(0, 0, 255));
    }

    void a_huge_svg_is_drawn_at_a_bounded_size() {
        const fs::path path = base_ / "convert" / "huge.svg";
        write_file(path, "<svg xmlns=\"" + SVG_NAMESPACE +
                             "\" width=\"400000\" height=\"100000\">"
                             "<rect width=\"400000\" height=\"100000\" fill=\"#00ff00\"/></svg>");
        const QImage image = png_of(quillora::image_data_url(path.string()));
        QCOMPARE(image.size(), QSize(2048, 512));
    }

    void a_broken_or_missing_picture_fails_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");
        QTest::newRow("damaged bmp") << "bad.bmp" << true;
        QTest::newRow("damaged svg") << "bad.svg" << true;
        QTest::newRow("missing png") << "gone.png" << false;
    }
    void a_broken_or_missing_picture_fails() {
        QFETCH(QString, name);
        QFETCH(bool, create);
        const fs::path path = base_ / "broken" / name.toStdString();
        if (create) write_file(path, "this is no picture");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::image_data_url(path.string()));
    }

    void images_give_blocks_and_references_in_listing_order() {
        const fs::path dir = base_ / "images";
        write_file(dir / "one.png", "1");
        write_file(dir / "two.gif", "2");
        write_file(dir / "text.txt", "not a picture");
        Resource first = file("One", dir / "one.png");
        Resource second = file("Two", dir / "two.gif");
        const auto content =
            quillora::image_content({first, file("text", dir / "text.txt"), folder("dir", dir), second});
        QCOMPARE(content.blocks.size(), std::size_t(2));
        QCOMPARE(quillora::json::dumps(content.blocks[0]),
                 std::string(R"({"type": "input_image", "image_url": "data:image/png;base64,MQ=="})"));
        QCOMPARE(content.blocks[1]["image_url"].get<std::string>(), std::string("data:image/gif;base64,Mg=="));
        QCOMPARE(
            content.references,
            (std::vector<FileReference>{
                {.resource_id = first.id, .filepath = first.path, .display_name = "One", .relevance_score = 1.0},
                {.resource_id = second.id, .filepath = second.path, .display_name = "Two", .relevance_score = 1.0}}));
    }

    void the_question_is_the_last_message_with_its_pictures() {
        ConversationContext conversation("s", "b");
        conversation.add_qa("Q", "A");
        const auto plain = quillora::build_question_messages(conversation, "Why?", {});
        QCOMPARE(plain, (std::vector<Message>{{.role = "user", .content = std::string("Q")},
                                              {.role = "assistant", .content = std::string("A")},
                                              {.role = "user", .content = std::string("Why?")}}));

        Json image = Json::object();
        image["type"] = "input_image";
        image["image_url"] = "data:image/png;base64,AA==";
        const auto with_image = quillora::build_question_messages(conversation, "Why?", {image});
        Json text = Json::object();
        text["type"] = "input_text";
        text["text"] = "Why?";
        QCOMPARE(with_image.back(), (Message{.role = "user", .content = std::vector<Json>{text, image}}));
        QCOMPARE(conversation.build_messages().size(), std::size_t(2));
    }
};

QTEST_MAIN(TestContextAssembly)
#include "test_context_assembly.moc"
