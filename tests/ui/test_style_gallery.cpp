#include "ui/icons.h"
#include "ui/styles/styles.h"

#include "support/screenshots.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

namespace icons = quillora::ui::icons;
namespace styles = quillora::ui::styles;

namespace {

QPushButton* icon_button(const char* icon_name, const QString& colour, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("iconBtn"));
    button->setIcon(icons::icon(icon_name, colour));
    button->setFixedSize(24, 24);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* label(const QString& text, const char* object_name, QWidget* parent) {
    auto* shown = new QLabel(text, parent);
    if (object_name) shown->setObjectName(QLatin1String(object_name));
    return shown;
}

// The widgets the pages are made of, under the shared sheet, on the dark
// panel background the windows paint.
class Gallery : public QFrame {
public:
    Gallery() {
        setStyleSheet(QStringLiteral("background-color: #1e1e1e;"));
        auto* content = new QWidget(this);
        content->setStyleSheet(styles::STYLE_SHEET);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(8, 8, 8, 8);
        outer->addWidget(content);

        auto* layout = new QVBoxLayout(content);
        auto* header = new QHBoxLayout;
        header->addWidget(icon_button("mdi.arrow-left", styles::LINK_COLOR, content));
        header->addWidget(label(QStringLiteral("Assistant"), nullptr, content));
        header->addStretch();
        for (const char* name : {"mdi.history", "mdi.cog", "mdi.open-in-new", "mdi.close"})
            header->addWidget(icon_button(name, QStringLiteral("#888888"), content));
        layout->addLayout(header);

        layout->addWidget(label(QStringLiteral("DEVICES"), "sectionLabel", content));
        combo = new QComboBox(content);
        combo->setObjectName(QStringLiteral("settingsCombo"));
        combo->addItem(QStringLiteral("Built-in Microphone"));
        layout->addWidget(combo);
        auto* plain_combo = new QComboBox(content);
        plain_combo->addItem(QStringLiteral("Interview coach"));
        layout->addWidget(plain_combo);

        layout->addWidget(label(QStringLiteral("A plain label in the label colour"), nullptr, content));
        layout->addWidget(label(QStringLiteral("You: shall we start with the budget?"), "transcriptUser", content));
        layout->addWidget(label(QStringLiteral("Other: yes, the numbers are in."), "transcriptOther", content));

        auto* input = new QLineEdit(content);
        input->setPlaceholderText(QStringLiteral("Ask a question..."));
        layout->addWidget(input);
        auto* response = new QTextEdit(content);
        response->setObjectName(QStringLiteral("responseBox"));
        response->setPlainText(QStringLiteral("The budget grew by 4% against last quarter."));
        response->setFixedHeight(60);
        layout->addWidget(response);

        auto* row = new QFrame(content);
        row->setObjectName(QStringLiteral("questionRow"));
        auto* row_layout = new QHBoxLayout(row);
        auto* check = new QLabel(row);
        check->setPixmap(icons::pixmap("mdi.check-circle", styles::ACCENT, 20));
        row_layout->addWidget(check);
        row_layout->addWidget(label(QStringLiteral("What did they say about the budget?"), nullptr, row));
        row_layout->addStretch();
        row_layout->addWidget(icon_button("fa5s.thumbs-up", styles::TEXT_DIM, row));
        row_layout->addWidget(icon_button("fa5s.thumbs-down", styles::TEXT_DIM, row));
        layout->addWidget(row);

        auto* buttons = new QHBoxLayout;
        buttons->addWidget(new QPushButton(QStringLiteral("Cancel"), content));
        auto* download = new QPushButton(QStringLiteral("Download Update"), content);
        download->setObjectName(QStringLiteral("downloadBtn"));
        buttons->addWidget(download);
        layout->addLayout(buttons);
        resize(420, 520);
    }

    QComboBox* combo = nullptr;
};

}  // namespace

class TestStyleGallery : public QObject {
    Q_OBJECT

private slots:
    void the_gallery_is_drawn_in_the_dark_palette() {
        Gallery gallery;
        gallery.show();
        QVERIFY(QTest::qWaitForWindowExposed(&gallery));
        const QString path = quillora::testing::save_screenshot(gallery, QStringLiteral("gallery"));

        const QImage saved(path);
        QCOMPARE(saved.size(), gallery.size() * gallery.devicePixelRatio());
        // The panel background shows in the margin, the settings combo in its own colour.
        QCOMPARE(saved.pixelColor(2, 2), QColor(styles::BG_PRIMARY));
        const QPoint in_combo = gallery.combo->mapTo(&gallery, QPoint(4, gallery.combo->height() / 2));
        QCOMPARE(saved.pixelColor(in_combo), QColor(styles::BG_PRIMARY));
        // Text and icons put light pixels on the dark ground.
        int light = 0;
        for (int y = 0; y < saved.height(); ++y)
            for (int x = 0; x < saved.width(); ++x)
                if (saved.pixelColor(x, y).lightness() > 160) ++light;
        QVERIFY2(light > 500, qPrintable(QString::number(light)));
    }
};

QTEST_MAIN(TestStyleGallery)
#include "test_style_gallery.moc"
