#include "ui/icons.h"

#include "core/error.h"

#include <QImage>
#include <QPushButton>
#include <QtTest>

namespace icons = quillora::ui::icons;

namespace {

struct InkSummary {
    int inked = 0;       // pixels with any coverage
    int off_colour = 0;  // fully covered pixels whose colour is not the asked one
};

InkSummary summarise(const QImage& image, const QColor& expected) {
    InkSummary summary;
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            const QColor pixel = pixels.pixelColor(x, y);
            if (pixel.alpha() == 0) continue;
            ++summary.inked;
            if (pixel.alpha() == 255 && pixel.rgb() != expected.rgb()) ++summary.off_colour;
        }
    }
    return summary;
}

void add_names_the_interface_uses() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"mdi.brain",          "mdi.open-in-new",
                             "mdi.arrow-left",     "mdi.pencil",
                             "mdi.close",          "mdi.arrow-collapse",
                             "fa5s.thumbs-up",     "fa5s.thumbs-down",
                             "mdi.stop",           "mdi.send",
                             "mdi.plus",           "mdi.image",
                             "mdi.history",        "mdi.format-list-bulleted",
                             "mdi.folder",         "mdi.file-export",
                             "mdi.file",           "mdi.download",
                             "mdi.delete-outline", "mdi.cog",
                             "fa5s.times",         "mdi.check-circle",
                             "mdi.circle-outline", "mdi.content-copy"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

}  // namespace

class TestIcons : public QObject {
    Q_OBJECT

private slots:
    void every_icon_the_interface_uses_is_drawn_in_its_colour_data() { add_names_the_interface_uses(); }
    void every_icon_the_interface_uses_is_drawn_in_its_colour() {
        QFETCH(QString, name);
        const QColor colour(QStringLiteral("#4CAF50"));
        const QPixmap pixmap = icons::icon(name.toStdString(), colour).pixmap(36, 36);
        QCOMPARE(pixmap.size(), QSize(36, 36));
        const InkSummary ink = summarise(pixmap.toImage(), colour);
        // A real glyph covers a good part of its square; a blank or a tofu box does not.
        QVERIFY2(ink.inked > 36 * 36 / 10, qPrintable(QString::number(ink.inked)));
        QCOMPARE(ink.off_colour, 0);
    }

    void colours_are_read_from_their_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("six digits") << "#888888" << QColor(0x88, 0x88, 0x88);
        QTest::newRow("three digits") << "#666" << QColor(0x66, 0x66, 0x66);
        QTest::newRow("named") << "white" << QColor(255, 255, 255);
        QTest::newRow("upper case") << "#4CAF50" << QColor(0x4c, 0xaf, 0x50);
    }
    void colours_are_read_from_their_texts() {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        const QPixmap pixmap = icons::pixmap("mdi.brain", text, 36);
        QCOMPARE(pixmap.size(), QSize(36, 36));
        const InkSummary ink = summarise(pixmap.toImage(), expected);
        QVERIFY(ink.inked > 0);
        QCOMPARE(ink.off_colour, 0);
    }

    void the_glyph_fills_any_requested_size_data() {
        QTest::addColumn<int>("size");
        for (int size : {16, 20, 24, 48, 128}) QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void the_glyph_fills_any_requested_size() {
        QFETCH(int, size);
        const QImage image = icons::pixmap("mdi.check-circle", QColor(Qt::white), size).toImage();
        QCOMPARE(image.size(), QSize(size, size));
        // The circle reaches close to every edge of its square.
        QRect inked;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (image.pixelColor(x, y).alpha() > 0) inked |= QRect(x, y, 1, 1);
        QVERIFY2(inked.width() >= size * 3 / 4 && inked.height() >= size * 3 / 4,
                 qPrintable(QStringLiteral("%1x%2").arg(inked.width()).arg(inked.height())));
    }

    void two_fonts_draw_two_different_glyphs() {
        const QImage mdi = icons::pixmap("mdi.close", QColor(Qt::white), 32).toImage();
        const QImage fa = icons::pixmap("fa5s.times", QColor(Qt::white), 32).toImage();
        const QImage thumbs = icons::pixmap("fa5s.thumbs-up", QColor(Qt::white), 32).toImage();
        QVERIFY(mdi != fa);
        QVERIFY(fa != thumbs);
    }

    void a_disabled_icon_is_fainter() {
        const QIcon icon = icons::icon("mdi.send", QColor(Qt::white));
        const QImage normal = icon.pixmap(24, 24, QIcon::Normal).toImage();
        const QImage disabled = icon.pixmap(24, 24, QIcon::Disabled).toImage();
        int strongest_disabled = 0, strongest_normal = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                strongest_normal = std::max(strongest_normal, normal.pixelColor(x, y).alpha());
                strongest_disabled = std::max(strongest_disabled, disabled.pixelColor(x, y).alpha());
            }
        QCOMPARE(strongest_normal, 255);
        QVERIFY(strongest_disabled > 0 && strongest_disabled < 160);
    }

    void a_button_shows_the_icon() {
        QPushButton button;
        button.setIcon(icons::icon("mdi.cog", QColor(QStringLiteral("#888888"))));
        button.setIconSize(QSize(16, 16));
        QVERIFY(!button.icon().isNull());
        QCOMPARE(button.icon().availableSizes().size(), 0);  // drawn on demand, no fixed sizes
        QCOMPARE(button.icon().pixmap(16, 16).size(), QSize(16, 16));
    }

    void a_small_icon_button_is_the_shared_sheets_icon_button() {
        QWidget parent;
        QPushButton* button = icons::icon_button("mdi.arrow-left", QColor(QStringLiteral("#888888")), &parent);
        QCOMPARE(button->parent(), &parent);
        QCOMPARE(button->objectName(), QStringLiteral("iconBtn"));
        QCOMPARE(button->text(), QString());
        QVERIFY(!button->icon().isNull());
        QCOMPARE(button->minimumSize(), QSize(24, 24));
        QCOMPARE(button->maximumSize(), QSize(24, 24));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY_THROWS_EXCEPTION(quillora::Error, icons::icon_button("mdi.no-such-glyph", QColor(Qt::white)));
    }

    void bad_names_and_colours_are_errors_that_name_them_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown glyph") << "mdi.no-such-icon"
                                       << "#888888"
                                       << "mdi.no-such-icon";
        QTest::newRow("unknown font") << "xyz.brain"
                                      << "#888888"
                                      << "xyz";
        QTest::newRow("no font prefix") << "brain"
                                        << "#888888"
                                        << "brain";
        QTest::newRow("empty") << ""
                               << "#888888"
                               << "\"\"";
        QTest::newRow("brand icon is not solid") << "fa5s.github"
                                                 << "#888888"
                                                 << "fa5s.github";
        QTest::newRow("font prefix alone") << "mdi."
                                           << "#888888"
                                           << "mdi.";
        QTest::newRow("invisible placeholder") << "mdi.blank"
                                               << "#888888"
                                               << "mdi.blank";
        QTest::newRow("invalid colour") << "mdi.brain"
                                        << "not-a-colour"
                                        << "mdi.brain";
    }
    void bad_names_and_colours_are_errors_that_name_them() {
        QFETCH(QString, name);
        QFETCH(QString, colour);
        QFETCH(QString, named);
        try {
            icons::icon(name.toStdString(), QColor(colour));
            QFAIL("no error");
        } catch (const quillora::Error& error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(named), error.what());
        }
    }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
