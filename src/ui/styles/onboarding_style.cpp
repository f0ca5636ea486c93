#include "ui/styles/onboarding_style.h"

#include "ui/styles/styles.h"

namespace quillora::ui::styles {

QString onboarding_title_style(int font_size) {
    return QStringLiteral("font-size: %1px; font-weight: 700; font-family: ").arg(font_size) + FONT_FAMILY +
           QStringLiteral(";");
}

QString onboarding_main_button_style() {
    return QStringLiteral("QPushButton { background-color: ") + ACCENT +
           QStringLiteral(
               "; border: none; border-radius: 8px; padding: 10px 20px; font-size: 15px; "
               "font-weight: 600; }");
}

QString onboarding_check_button_style(bool white_text) {
    return QStringLiteral("QPushButton { background-color: ") + ACCENT +
           QStringLiteral("; border: none; border-radius: 6px; padding: 4px 12px; font-size: 12px; font-weight: 600;") +
           (white_text ? QStringLiteral(" color: white;") : QString()) + QStringLiteral(" }");
}

QString onboarding_template_card_style() {
    return QStringLiteral("QFrame#templateCard { background-color: ") + BG_CARD +
           QStringLiteral(
               "; border: 1px solid transparent; border-radius: 8px; padding: 16px; }"
               " QFrame#templateCard:hover { background-color: ") +
           BG_CARD_HOVER + QStringLiteral("; border: 1px solid ") + BORDER_COLOR + QStringLiteral("; }");
}

}  // namespace quillora::ui::styles
