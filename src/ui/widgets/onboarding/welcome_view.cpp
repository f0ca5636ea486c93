#include "ui/widgets/onboarding/welcome_view.h"

#include "ui/styles.h"
#include "ui/widgets/onboarding/page_parts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;

WelcomeView::WelcomeView(QWidget* parent) : QWidget(parent) {
    setStyleSheet(styles::BASE_STYLE);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(16);

    layout->addWidget(onboarding::brain_glyph());
    layout->addWidget(onboarding::centred_label(QStringLiteral("Quillora"), onboarding::title_style(32)));
    layout->addWidget(onboarding::centred_label(
        QStringLiteral("Real-time AI for your meetings"),
        QStringLiteral("color: ") + styles::TEXT_SECONDARY + QStringLiteral("; font-size: 15px;")));
    layout->addSpacing(24);
    QPushButton* start = onboarding::main_button(QStringLiteral("Get Started"));
    layout->addWidget(start, 0, Qt::AlignCenter);

    connect(start, &QPushButton::clicked, this, &WelcomeView::next_clicked);
}

}  // namespace quillora
