#include "ui/widgets/onboarding/welcome_view.h"

#include "ui/styles/styles.h"
#include "ui/widgets/onboarding/page_parts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;

WelcomeView::WelcomeView(QWidget* parent) : QWidget(parent) {
    setStyleSheet(styles::BASE_STYLE);
    QVBoxLayout* layout = onboarding::centred_column(this, 16);
    onboarding::add_brand(layout, 32, QStringLiteral("Real-time AI for your meetings"), 15);
    layout->addSpacing(24);
    QPushButton* start = onboarding::main_button(QStringLiteral("Get Started"), this);
    layout->addWidget(start, 0, Qt::AlignCenter);

    connect(start, &QPushButton::clicked, this, &WelcomeView::next_clicked);
}

}  // namespace quillora
