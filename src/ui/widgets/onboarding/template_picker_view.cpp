#include "ui/widgets/onboarding/template_picker_view.h"

#include "models/templates.h"
#include "ui/icons.h"
#include "ui/styles/onboarding_style.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/onboarding/page_parts.h"
#include "ui/widgets/plain_text_box.h"

#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;

namespace {

constexpr int CARD_MIN_HEIGHT = 90;
constexpr int GRID_COLUMNS = 2;
constexpr int ICON_BUTTON_SIZE = 24;

// A card's text: the press goes through it to the card.
QLabel* card_text(const QString& text, const QString& style, QWidget* card) {
    QLabel* label = make_plain_label(text, card);
    label->setStyleSheet(style);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

TemplateCard::TemplateCard(const QString& key, const QString& name, const QString& description, QWidget* parent)
    : QFrame(parent), _key(key) {
    setObjectName(QStringLiteral("templateCard"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(CARD_MIN_HEIGHT);
    setStyleSheet(styles::onboarding_template_card_style());

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->addWidget(card_text(name,
                                QStringLiteral("font-size: 15px; font-weight: 600; color: ") + styles::TEXT_PRIMARY +
                                    QStringLiteral("; border: none;"),
                                this));
    QLabel* summary = card_text(
        description,
        styles::text_style(styles::TEXT_SECONDARY, QStringLiteral("13px"), QStringLiteral(" border: none;")), this);
    summary->setWordWrap(true);
    layout->addWidget(summary);
    layout->addStretch();
}

void TemplateCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked(_key);
    QFrame::mousePressEvent(event);
}

TemplatePickerView::TemplatePickerView(QWidget* parent) : QWidget(parent) {
    setStyleSheet(styles::BASE_STYLE);
    QVBoxLayout* layout = onboarding::centred_column(this, 16);

    auto* back_row = new QHBoxLayout;
    _back_btn = new QPushButton(this);
    _back_btn->setObjectName(QStringLiteral("iconBtn"));
    _back_btn->setIcon(ui::icons::icon("mdi.arrow-left", QColor(QStringLiteral("#888888"))));
    _back_btn->setFixedSize(ICON_BUTTON_SIZE, ICON_BUTTON_SIZE);
    _back_btn->setCursor(Qt::PointingHandCursor);
    _back_btn->hide();
    back_row->addWidget(_back_btn);
    back_row->addStretch();
    layout->addLayout(back_row);

    layout->addWidget(onboarding::centred(make_plain_label(QStringLiteral("What kind of meeting?"), this),
                                          QStringLiteral("font-size: 22px; font-weight: 700;")));
    layout->addSpacing(8);

    auto* grid = new QGridLayout;
    grid->setSpacing(12);
    int position = 0;
    for (const Template& each : list_templates()) {
        auto* card = new TemplateCard(QString::fromStdString(each.key), QString::fromStdString(each.name),
                                      QString::fromStdString(each.description), this);
        connect(card, &TemplateCard::clicked, this, &TemplatePickerView::template_selected);
        grid->addWidget(card, position / GRID_COLUMNS, position % GRID_COLUMNS);
        ++position;
    }
    auto* custom = new TemplateCard(QString::fromLatin1(CUSTOM_KEY), QStringLiteral("+ Build Your Own"),
                                    QStringLiteral("Start from scratch"), this);
    connect(custom, &TemplateCard::clicked, this, [this](const QString&) { emit custom_selected(); });
    grid->addWidget(custom, position / GRID_COLUMNS, position % GRID_COLUMNS);
    layout->addLayout(grid);

    connect(_back_btn, &QPushButton::clicked, this, &TemplatePickerView::navigate_back);
}

void TemplatePickerView::set_show_back(bool show) { _back_btn->setVisible(show); }

}  // namespace quillora
