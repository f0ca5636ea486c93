#include "ui/widgets/onboarding/welcome_view.h"

#include "ui/icons.h"
#include "ui/styles/styles.h"

#include "support/panel_host.h"
#include "support/screenshots.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using quillora::WelcomeView;
using quillora::testing::PanelHost;
namespace styles = quillora::ui::styles;

class TestWelcomeView : public QObject {
    Q_OBJECT

private slots:
    void each_click_of_get_started_emits_once() {
        auto* page = new WelcomeView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QSignalSpy next(page, &WelcomeView::next_clicked);
        auto* start = page->findChild<QPushButton*>();
        QVERIFY(start);
        QCOMPARE(start->text(), QString("Get Started"));
        for (int click = 1; click <= 3; ++click) {
            QTest::mouseClick(start, Qt::LeftButton);
            QCOMPARE(next.count(), click);
            QVERIFY(start->isEnabled());
        }
    }

    void the_page_shows_the_glyph_name_and_tagline_centred() {
        auto* page = new WelcomeView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QStringList texts;
        const QLabel* glyph = nullptr;
        for (const QLabel* label : page->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull())
                glyph = label;
            else
                texts << label->text();
        }
        QCOMPARE(texts, (QStringList{"Quillora", "Real-time AI for your meetings"}));
        QVERIFY(glyph);
        QCOMPARE(glyph->pixmap().toImage(),
                 quillora::ui::icons::pixmap("mdi.brain", QColor(styles::ACCENT), 48).toImage());
        // The column sits in the middle of the page both ways.
        auto* start = page->findChild<QPushButton*>();
        const QRect button(start->mapTo(page, QPoint(0, 0)), start->size());
        QVERIFY(qAbs(button.center().x() - page->width() / 2) <= 2);
        const QRect top(glyph->mapTo(page, QPoint(0, 0)), glyph->size());
        const int above = top.top();
        const int below = page->height() - button.bottom();
        QVERIFY2(qAbs(above - below) <= 30, qPrintable(QString("%1 above, %2 below").arg(above).arg(below)));
        QCOMPARE(start->width(), 200);

        const QString path = quillora::testing::save_screenshot(host, "welcome");
        const QImage shot(path);
        QCOMPARE(shot.pixelColor(button.left() + 4 + page->mapTo(&host, QPoint()).x(),
                                 button.center().y() + page->mapTo(&host, QPoint()).y()),
                 QColor(styles::ACCENT));
    }
};

QTEST_MAIN(TestWelcomeView)
#include "test_welcome_view.moc"
