#include "menubar/status_bar_macos.h"

#include "support/scripted_shell.h"
#include "ui/icons.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;
using quillora::StatusBarController;
using quillora::platform::StatusEventType;
using quillora::platform::StatusImage;
using quillora::testing::ScopedStatusItems;
using quillora::testing::ScriptedStatusItem;

namespace {

// The glyph the item falls back to, as it comes back from its PNG bytes.
QImage brain_glyph() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    quillora::ui::icons::pixmap("mdi.brain", QColor("white"), 36).save(&buffer, "PNG");
    QImage image;
    image.loadFromData(bytes);
    return image;
}

QImage file_image(const fs::path& path) { return QImage(QString::fromStdString(path.string())); }

fs::path program_icons() { return StatusBarController::default_icon_folder(); }

}  // namespace

class TestStatusBar : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedStatusItems> items_;
    std::unique_ptr<QTemporaryDir> folder_;
    int clicks_ = 0;
    int quits_ = 0;

    std::unique_ptr<StatusBarController> make(const fs::path& icons = program_icons()) {
        return std::make_unique<StatusBarController>([this] { ++clicks_; }, [this] { ++quits_; }, icons);
    }
    ScriptedStatusItem& item() { return *(*items_)->item(); }
    fs::path folder() const { return fs::path(folder_->path().toStdString()); }

private slots:
    void init() {
        items_ = std::make_unique<ScopedStatusItems>();
        folder_ = std::make_unique<QTemporaryDir>();
        clicks_ = quits_ = 0;
    }
    void cleanup() { items_.reset(); }

    void the_program_ships_both_icons() {
        for (const char* name : {"icon.png", "icon_recording.png"}) {
            const QImage icon = file_image(program_icons() / name);
            QVERIFY2(!icon.isNull(), name);
            QCOMPARE(icon.size(), QSize(36, 36));
            QVERIFY(icon.hasAlphaChannel());
        }
    }

    void a_click_of_any_kind_but_a_right_one_calls_on_click_data() {
        QTest::addColumn<int>("kind");  // -1: no current event
        QTest::newRow("left mouse-up") << int(StatusEventType::LeftMouseUp);
        QTest::newRow("another event") << int(StatusEventType::Other);
        QTest::newRow("no current event") << -1;
    }
    void a_click_of_any_kind_but_a_right_one_calls_on_click() {
        QFETCH(int, kind);
        const auto controller = make();
        item().click(kind < 0 ? std::nullopt : std::optional(static_cast<StatusEventType>(kind)));
        QCOMPARE(clicks_, 1);
        QVERIFY(item().menus_popped.empty());
    }

    void a_right_click_pops_up_one_menu_built_once_whose_item_quits() {
        const auto controller = make();
        item().click(StatusEventType::RightMouseUp);
        item().click(StatusEventType::RightMouseUp);
        QCOMPARE(clicks_, 0);
        QCOMPARE(item().menus_popped.size(), std::size_t(2));
        QCOMPARE(item().menus_popped[0], item().menus_popped[1]);
        QCOMPARE((*items_)->menus_made, 1);
        const auto& menu = static_cast<quillora::testing::ScriptedMenu&>(*item().menus_popped[0]);
        QCOMPARE(menu.items.size(), std::size_t(1));
        QCOMPARE(menu.items[0].title, std::string("Quit Quillora"));
        QCOMPARE(menu.items[0].key_equivalent, std::string("q"));
        QVERIFY(item().choose("Quit Quillora"));
        QCOMPARE(quits_, 1);
        QCOMPARE(clicks_, 0);
        // The menu belongs to no item: later clicks still arrive.
        item().click(StatusEventType::LeftMouseUp);
        QCOMPARE(clicks_, 1);
    }

    void the_icons_come_from_their_files() {
        const auto controller = make();
        QVERIFY(item().image.has_value());
        QCOMPARE(item().image->pixels, file_image(program_icons() / "icon.png"));
        QCOMPARE(item().image->size, QSizeF(18, 18));
        QVERIFY(item().image->is_template);
        QCOMPARE(item().title, std::string());
        controller->set_recording(true);
        QCOMPARE(item().image->pixels, file_image(program_icons() / "icon_recording.png"));
        QVERIFY(!item().image->is_template);
        controller->set_recording(false);
        QCOMPARE(item().image->pixels, file_image(program_icons() / "icon.png"));
    }

    void without_icon_files_the_brain_glyph_shows_and_recording_changes_nothing() {
        const auto controller = make(folder());
        QVERIFY(item().image.has_value());
        QCOMPARE(item().image->pixels, brain_glyph());
        QVERIFY(item().image->is_template);
        QCOMPARE(item().image->size, QSizeF(18, 18));
        controller->set_recording(true);
        QCOMPARE(item().images_shown.size(), std::size_t(2));  // rendered anew
        QCOMPARE(item().image->pixels, brain_glyph());
    }

    void a_missing_recording_icon_leaves_the_normal_one_showing() {
        fs::copy_file(program_icons() / "icon.png", folder() / "icon.png");
        const auto controller = make(folder());
        controller->set_recording(true);
        QCOMPARE(item().image->pixels, file_image(program_icons() / "icon.png"));
    }

    void a_file_that_is_not_an_image_counts_as_missing() {
        std::ofstream(folder() / "icon.png") << "not a picture";
        const auto controller = make(folder());
        QCOMPARE(item().image->pixels, brain_glyph());
    }

    void the_button_frame_is_what_the_desktop_reports() {
        const auto controller = make();
        QCOMPARE(controller->get_button_frame(), std::nullopt);
        item().frame = QRectF(1200, 0, 24, 24);
        QCOMPARE(controller->get_button_frame(), std::optional(QRectF(1200, 0, 24, 24)));
    }
};

QTEST_MAIN(TestStatusBar)
#include "test_status_bar_macos.moc"
