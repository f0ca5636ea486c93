#include "support/tooltips.h"

#include "ui/styles.h"

#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

namespace quillora::testing {

namespace {

QWidget* shown_tip() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->inherits("QTipLabel") && top->isVisible()) return top;
    }
    return nullptr;
}

}  // namespace

QWidget* rest_pointer_for_tip(QWidget& widget, const QString& text) {
    const QPoint middle(widget.width() / 2, widget.height() / 2);
    QHelpEvent rest(QEvent::ToolTip, middle, widget.mapToGlobal(middle));
    QApplication::sendEvent(&widget, &rest);
    if (!QTest::qWaitFor([&] { return QToolTip::isVisible() && QToolTip::text() == text; }, 5000)) return nullptr;
    return shown_tip();
}

QImage tip_over_the_panel(QWidget& tip) {
    QImage seen(tip.size(), QImage::Format_RGB32);
    seen.fill(QColor(ui::styles::BG_PRIMARY));
    QPainter painter(&seen);
    painter.drawPixmap(0, 0, tip.grab());
    return seen;
}

int contrast(const QImage& picture) {
    int darkest = 255, lightest = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const int grey = qGray(picture.pixel(x, y));
            darkest = std::min(darkest, grey);
            lightest = std::max(lightest, grey);
        }
    }
    return lightest - darkest;
}

}  // namespace quillora::testing
