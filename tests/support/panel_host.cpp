#include "support/panel_host.h"

#include "ui/styles/styles.h"

#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace quillora::testing {

PanelHost::PanelHost(QWidget* page, QSize size) {
    setStyleSheet(QStringLiteral("background-color: ") + ui::styles::BG_PRIMARY + QStringLiteral(";"));
    auto* stack = new QWidget(this);
    stack->setStyleSheet(ui::styles::STYLE_SHEET);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(PANEL_MARGIN, PANEL_MARGIN, PANEL_MARGIN, PANEL_MARGIN);
    outer->addWidget(stack);
    auto* inner = new QVBoxLayout(stack);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(page);
    resize(size);
}

bool PanelHost::show_and_wait() {
    show();
    return QTest::qWaitForWindowExposed(this);
}

}  // namespace quillora::testing
