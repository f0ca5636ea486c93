#include "ui/widgets/onboarding/page_parts.h"

#include "ui/icons.h"
#include "ui/styles/onboarding_style.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora::onboarding {

namespace styles = ui::styles;

namespace {

constexpr int BRAIN_GLYPH_SIZE = 48;
constexpr int MAIN_BUTTON_WIDTH = 200;

}  // namespace

QVBoxLayout* centred_column(QWidget* page, int spacing) {
    auto* column = new QVBoxLayout(page);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(spacing);
    return column;
}

void add_brand(QVBoxLayout* column, int title_size, const QString& line, int line_size) {
    QWidget* page = column->parentWidget();
    auto* glyph = new QLabel(page);
    glyph->setPixmap(ui::icons::pixmap("mdi.brain", QColor(styles::ACCENT), BRAIN_GLYPH_SIZE));
    glyph->setAlignment(Qt::AlignCenter);
    column->addWidget(glyph);
    column->addWidget(
        centred(make_plain_label(QStringLiteral("Quillora"), page), styles::onboarding_title_style(title_size)));
    column->addWidget(centred(make_plain_label(line, page),
                              styles::text_style(styles::TEXT_SECONDARY, QStringLiteral("%1px").arg(line_size))));
}

QLabel* centred(QLabel* label, const QString& sheet) {
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(sheet);
    return label;
}

QPushButton* main_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedWidth(MAIN_BUTTON_WIDTH);
    button->setStyleSheet(styles::onboarding_main_button_style());
    return button;
}

}  // namespace quillora::onboarding
