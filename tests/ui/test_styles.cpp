#include "ui/styles.h"

#include "support/panel_host.h"
#include "support/screenshots.h"
#include "support/tooltips.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace styles = quillora::ui::styles;

namespace {

// The sheets as the program must produce them, written out in full.
const char* const EXPECTED_BASE_STYLE = R"(
QWidget {
    background: transparent;
    color: #e0e0e0;
    font-family: -apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif;
    font-size: 13px;
}
QPushButton {
    background-color: #3a3a3a;
    border: 1px solid #4a4a4a;
    border-radius: 6px;
    padding: 6px 12px;
    color: #e0e0e0;
}
QPushButton:hover {
    background-color: #454545;
}
QPushButton:pressed {
    background-color: #2a2a2a;
}
QPushButton#downloadBtn {
    background-color: #4CAF50;
    border: none;
    font-weight: 500;
}
QPushButton#iconBtn {
    background: transparent;
    border: none;
    padding: 4px;
    border-radius: 4px;
    min-width: 24px;
    max-width: 24px;
}
QPushButton#iconBtn:hover {
    background-color: #404040;
}
)";

const char* const EXPECTED_INPUT_STYLE = R"(
QLineEdit {
    background-color: #1e1e1e;
    border: 1px solid #3a3a3a;
    border-radius: 8px;
    padding: 10px 12px;
    color: #e0e0e0;
    font-size: 13px;
}
QLineEdit:focus {
    border-color: #505050;
}
QTextEdit {
    background-color: #1e1e1e;
    border: none;
    border-radius: 8px;
    padding: 12px;
    color: #e0e0e0;
    font-size: 13px;
}
QTextEdit#responseBox {
    background-color: #1a1a1a;
    border-radius: 10px;
}
QComboBox {
    background-color: transparent;
    border: none;
    padding: 4px 8px;
    color: #e0e0e0;
    font-size: 13px;
}
QComboBox:hover {
    background-color: #353535;
    border-radius: 4px;
}
QComboBox::drop-down {
    border: none;
    width: 16px;
}
QComboBox::down-arrow {
    image: none;
}
QComboBox QAbstractItemView {
    background-color: #2a2a2a;
    border: 1px solid #404040;
    selection-background-color: #404040;
    color: #e0e0e0;
    padding: 4px;
}
QComboBox#settingsCombo {
    background-color: #1e1e1e;
    border: 1px solid #3a3a3a;
    border-radius: 8px;
    padding: 8px 12px;
}
)";

const char* const EXPECTED_LABEL_STYLE = R"(
QLabel {
    color: #b0b0b0;
}
QLabel#sectionLabel {
    color: #707070;
    font-size: 11px;
    font-weight: 600;
    letter-spacing: 0.5px;
}
QLabel#liveLabel {
    font-weight: 600;
    font-size: 13px;
}
QLabel#transcriptUser {
    color: #5fb85f;
    font-size: 13px;
}
QLabel#transcriptOther {
    color: #ffffff;
    font-size: 13px;
}
)";

const char* const EXPECTED_CARD_STYLE = R"(
QFrame#questionRow {
    background-color: #252525;
    border-radius: 6px;
}
QFrame#questionRow:hover {
    background-color: #2d2d2d;
}
)";

const char* const EXPECTED_SCROLL_STYLE = R"(
QScrollArea {
    border: none;
    background: transparent;
}
)";

const char* const EXPECTED_TOOLTIP_STYLE = R"(
QToolTip {
    background-color: #2a2a2a;
    color: #e0e0e0;
    border: 1px solid #4a4a4a;
    padding: 4px;
    font-size: 11px;
}
)";

// The colour a widget shows at `point` once drawn.
QColor drawn_colour(QWidget& widget, QPoint point) { return widget.grab().toImage().pixelColor(point); }

// Marks the widget as under the pointer, as a hover does.
void hover(QWidget& widget) {
    widget.setAttribute(Qt::WA_UnderMouse, true);
    widget.update();
}

}  // namespace

class TestStyles : public QObject {
    Q_OBJECT

private slots:
    void every_colour_has_its_value_data() {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("expected");
        QTest::newRow("BG_PRIMARY") << styles::BG_PRIMARY << "#1e1e1e";
        QTest::newRow("BG_SECONDARY") << styles::BG_SECONDARY << "#2a2a2a";
        QTest::newRow("BG_BUTTON") << styles::BG_BUTTON << "#3a3a3a";
        QTest::newRow("BG_HOVER") << styles::BG_HOVER << "#454545";
        QTest::newRow("BG_ICON_HOVER") << styles::BG_ICON_HOVER << "#404040";
        QTest::newRow("BG_CARD") << styles::BG_CARD << "#252525";
        QTest::newRow("BG_CARD_HOVER") << styles::BG_CARD_HOVER << "#2d2d2d";
        QTest::newRow("BG_RESPONSE") << styles::BG_RESPONSE << "#1a1a1a";
        QTest::newRow("TEXT_PRIMARY") << styles::TEXT_PRIMARY << "#e0e0e0";
        QTest::newRow("TEXT_SECONDARY") << styles::TEXT_SECONDARY << "#888888";
        QTest::newRow("TEXT_LABEL") << styles::TEXT_LABEL << "#b0b0b0";
        QTest::newRow("TEXT_DIM") << styles::TEXT_DIM << "#666666";
        QTest::newRow("TEXT_SECTION") << styles::TEXT_SECTION << "#707070";
        QTest::newRow("BORDER_COLOR") << styles::BORDER_COLOR << "#4a4a4a";
        QTest::newRow("BORDER_HOVER") << styles::BORDER_HOVER << "#555555";
        QTest::newRow("BORDER_FOCUS") << styles::BORDER_FOCUS << "#505050";
        QTest::newRow("ACCENT") << styles::ACCENT << "#4CAF50";
        QTest::newRow("ACCENT_BG") << styles::ACCENT_BG << "#2d4a2d";
        QTest::newRow("ACCENT_BORDER") << styles::ACCENT_BORDER << "#3a5a3a";
        QTest::newRow("DANGER_BG") << styles::DANGER_BG << "#4a2020";
        QTest::newRow("DANGER_BORDER") << styles::DANGER_BORDER << "#5a2525";
        QTest::newRow("RECORDING_COLOR") << styles::RECORDING_COLOR << "#ff4444";
        QTest::newRow("ERROR_COLOR") << styles::ERROR_COLOR << "#ff6b6b";
        QTest::newRow("USER_COLOR") << styles::USER_COLOR << "#5fb85f";
        QTest::newRow("FEED_DIVIDER") << styles::FEED_DIVIDER << "#3a3a3a";
        QTest::newRow("FEED_QUESTION_BG") << styles::FEED_QUESTION_BG << "#2a2a2a";
        QTest::newRow("FEED_ANSWER_ACTIVE") << styles::FEED_ANSWER_ACTIVE << "#e0e0e0";
        QTest::newRow("FEED_ANSWER_FADED") << styles::FEED_ANSWER_FADED << "#999999";
        QTest::newRow("FEED_STATUS_COLOR") << styles::FEED_STATUS_COLOR << "#707070";
        QTest::newRow("TRANSCRIPT_YOU_COLOR") << styles::TRANSCRIPT_YOU_COLOR << "#5a9a5a";
        QTest::newRow("TRANSCRIPT_OTHER_COLOR") << styles::TRANSCRIPT_OTHER_COLOR << "#666666";
        QTest::newRow("ROLE_QUESTION_COLOR") << styles::ROLE_QUESTION_COLOR << "#5b8def";
        QTest::newRow("ROLE_ANSWER_COLOR") << styles::ROLE_ANSWER_COLOR << "#4CAF50";
        QTest::newRow("ROLE_TOOL_COLOR") << styles::ROLE_TOOL_COLOR << "#888888";
        QTest::newRow("QUERY_GROUP_BORDER") << styles::QUERY_GROUP_BORDER << "#3a3a3a";
        QTest::newRow("AUDIT_STEP_COLOR") << styles::AUDIT_STEP_COLOR << "#888888";
        QTest::newRow("LINK_COLOR") << styles::LINK_COLOR << "#6eb5ff";
        QTest::newRow("FONT_FAMILY") << styles::FONT_FAMILY
                                     << R"(-apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif)";
        QTest::newRow("FONT_SIZE") << styles::FONT_SIZE << "13px";
    }
    void every_colour_has_its_value() {
        QFETCH(QString, colour);
        QFETCH(QString, expected);
        QCOMPARE(colour, expected);
    }

    void every_sheet_has_its_exact_text_data() {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("expected");
        QTest::newRow("BASE_STYLE") << styles::BASE_STYLE << EXPECTED_BASE_STYLE;
        QTest::newRow("INPUT_STYLE") << styles::INPUT_STYLE << EXPECTED_INPUT_STYLE;
        QTest::newRow("LABEL_STYLE") << styles::LABEL_STYLE << EXPECTED_LABEL_STYLE;
        QTest::newRow("CARD_STYLE") << styles::CARD_STYLE << EXPECTED_CARD_STYLE;
        QTest::newRow("SCROLL_STYLE") << styles::SCROLL_STYLE << EXPECTED_SCROLL_STYLE;
        QTest::newRow("TOOLTIP_STYLE") << styles::TOOLTIP_STYLE << EXPECTED_TOOLTIP_STYLE;
        QTest::newRow("STYLE_SHEET") << styles::STYLE_SHEET
                                     << QString::fromUtf8(EXPECTED_BASE_STYLE) + EXPECTED_INPUT_STYLE +
                                            EXPECTED_LABEL_STYLE + EXPECTED_CARD_STYLE + EXPECTED_SCROLL_STYLE +
                                            EXPECTED_TOOLTIP_STYLE;
    }
    void every_sheet_has_its_exact_text() {
        QFETCH(QString, sheet);
        QFETCH(QString, expected);
        QCOMPARE(sheet, expected);
    }

    void labels_take_their_colours_from_the_sheet() {
        QWidget page;
        page.setStyleSheet(styles::STYLE_SHEET);
        auto* layout = new QVBoxLayout(&page);
        auto* plain = new QLabel(QStringLiteral("Plain"), &page);
        auto* section = new QLabel(QStringLiteral("SECTION"), &page);
        section->setObjectName(QStringLiteral("sectionLabel"));
        auto* user = new QLabel(QStringLiteral("You"), &page);
        user->setObjectName(QStringLiteral("transcriptUser"));
        auto* other = new QLabel(QStringLiteral("Other"), &page);
        other->setObjectName(QStringLiteral("transcriptOther"));
        for (QLabel* label : {plain, section, user, other}) layout->addWidget(label);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QCOMPARE(plain->palette().color(QPalette::WindowText), QColor(styles::TEXT_LABEL));
        QCOMPARE(section->palette().color(QPalette::WindowText), QColor(styles::TEXT_SECTION));
        QCOMPARE(section->font().pixelSize(), 11);
        QCOMPARE(plain->font().pixelSize(), 13);
        QCOMPARE(user->palette().color(QPalette::WindowText), QColor(styles::USER_COLOR));
        QCOMPARE(other->palette().color(QPalette::WindowText), QColor(Qt::white));
    }

    // A page on its own carries the shared sheet; one built inside a widget
    // that carries it (the page stack's) takes no second copy and draws the
    // same.
    void a_page_takes_the_shared_sheet_only_when_nothing_around_it_has_it_data() {
        QTest::addColumn<bool>("inside_holder");
        QTest::newRow("on its own") << false;
        QTest::newRow("inside a holder") << true;
    }

    void a_page_takes_the_shared_sheet_only_when_nothing_around_it_has_it() {
        QFETCH(bool, inside_holder);
        QWidget holder;
        holder.setStyleSheet(styles::STYLE_SHEET);
        auto* stack = new QWidget(&holder);
        auto* page = new QWidget(inside_holder ? stack : nullptr);
        const std::unique_ptr<QWidget> own_page(inside_holder ? nullptr : page);
        styles::apply_shared_style_sheet(*page);
        auto* section = new QLabel(QStringLiteral("SECTION"), page);
        section->setObjectName(QStringLiteral("sectionLabel"));
        auto* plain = new QLabel(QStringLiteral("Plain"), page);
        auto* layout = new QVBoxLayout(page);
        layout->addWidget(section);
        layout->addWidget(plain);
        QWidget& window = inside_holder ? holder : *page;
        if (inside_holder) (new QVBoxLayout(&holder))->addWidget(stack);
        if (inside_holder) (new QVBoxLayout(stack))->addWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(page->styleSheet(), inside_holder ? QString() : styles::STYLE_SHEET);
        QCOMPARE(plain->palette().color(QPalette::WindowText), QColor(styles::TEXT_LABEL));
        QCOMPARE(section->palette().color(QPalette::WindowText), QColor(styles::TEXT_SECTION));
        QCOMPARE(section->font().pixelSize(), 11);
    }

    // The object-name rule outweighs the general hover rule, so a settings
    // combo box keeps its own background under the pointer, while a plain one
    // takes the hover colour.
    void a_settings_combo_keeps_its_background_while_hovered() {
        QWidget page;
        page.setStyleSheet(styles::STYLE_SHEET);
        auto* layout = new QVBoxLayout(&page);
        auto* plain = new QComboBox(&page);
        auto* settings = new QComboBox(&page);
        settings->setObjectName(QStringLiteral("settingsCombo"));
        for (QComboBox* combo : {plain, settings}) {
            combo->addItem(QStringLiteral("Default input"));
            layout->addWidget(combo);
        }
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));

        // Inside the rounded border and the left padding, away from the text.
        const auto background_point = [](const QComboBox& combo) { return QPoint(4, combo.height() / 2); };
        QVERIFY(drawn_colour(*plain, background_point(*plain)) != QColor(QStringLiteral("#353535")));
        QCOMPARE(drawn_colour(*settings, background_point(*settings)), QColor(styles::BG_PRIMARY));

        hover(*plain);
        hover(*settings);
        QCOMPARE(drawn_colour(*plain, background_point(*plain)), QColor(QStringLiteral("#353535")));
        QCOMPARE(drawn_colour(*settings, background_point(*settings)), QColor(styles::BG_PRIMARY));
        QCOMPARE(settings->palette().color(QPalette::ButtonText), QColor(styles::TEXT_PRIMARY));
    }

    // A tip takes the sheet of the widget it names; its words must stand out
    // from the dark panel behind it.
    void a_tool_tip_on_a_page_is_readable_over_the_panel() {
        auto* page = new QWidget;
        auto* button = new QPushButton(QStringLiteral("Go"), page);
        button->setToolTip(QStringLiteral("Session details"));
        (new QVBoxLayout(page))->addWidget(button);
        quillora::testing::PanelHost panel(page);
        QVERIFY(panel.show_and_wait());
        QWidget* tip = quillora::testing::rest_pointer_for_tip(*button, QStringLiteral("Session details"));
        QVERIFY(tip);
        const QImage seen = quillora::testing::tip_over_the_panel(*tip);
        quillora::testing::save_screenshot(seen, QStringLiteral("tooltip"));
        QVERIFY2(quillora::testing::contrast(seen) >= quillora::testing::MIN_TEXT_CONTRAST,
                 qPrintable(QString::number(quillora::testing::contrast(seen))));
        QToolTip::hideText();
    }

    void a_question_row_shows_its_card_colour() {
        QWidget page;
        page.setStyleSheet(styles::STYLE_SHEET);
        auto* layout = new QHBoxLayout(&page);
        auto* row = new QFrame(&page);
        row->setObjectName(QStringLiteral("questionRow"));
        row->setMinimumSize(120, 40);
        layout->addWidget(row);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QPoint middle(row->width() / 2, row->height() / 2);
        QCOMPARE(drawn_colour(*row, middle), QColor(styles::BG_CARD));
        hover(*row);
        QCOMPARE(drawn_colour(*row, middle), QColor(styles::BG_CARD_HOVER));
    }
};

QTEST_MAIN(TestStyles)
#include "test_styles.moc"
