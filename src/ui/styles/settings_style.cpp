#include "ui/styles/settings_style.h"

#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"

namespace quillora::ui::styles {

QString settings_check_box_style() {
    return QStringLiteral("QCheckBox { color: ") + TEXT_PRIMARY +
           QStringLiteral("; spacing: 8px; } QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid ") +
           BORDER_COLOR + QStringLiteral("; border-radius: 3px; background-color: ") + BG_PRIMARY +
           QStringLiteral("; } QCheckBox::indicator:hover { border-color: ") + TEXT_SECONDARY +
           QStringLiteral("; } QCheckBox::indicator:checked { background-color: ") + ACCENT +
           QStringLiteral("; border-color: ") + ACCENT + QStringLiteral("; }");
}

QString settings_update_card_style() {
    return QStringLiteral("QFrame { background-color: ") + BG_CARD + QStringLiteral("; border: 1px solid ") +
           ACCENT_BORDER + QStringLiteral("; border-radius: 8px; }");
}

QString settings_update_title_style() {
    return QStringLiteral("color: ") + ACCENT + QStringLiteral("; font-weight: 600; font-size: ") + FONT_SIZE +
           QStringLiteral("; border: none;");
}

QString settings_update_notes_style() {
    return text_style(TEXT_SECONDARY, QStringLiteral("12px"), QStringLiteral(" border: none;"));
}

QString settings_update_status_style() {
    return text_style(TEXT_SECONDARY, QStringLiteral("11px"), QStringLiteral(" border: none;"));
}

QString settings_title_style() {
    return text_style(TEXT_PRIMARY, QStringLiteral("16px"), QStringLiteral(" font-weight: 600;"));
}

QString settings_heading_style() {
    return text_style(TEXT_PRIMARY, QStringLiteral("13px"), QStringLiteral(" font-weight: 600;"));
}

QString settings_field_label_style() { return text_style(TEXT_SECONDARY, QStringLiteral("12px")); }

QString settings_small_print_style() { return text_style(TEXT_SECONDARY, QStringLiteral("11px")); }

QString settings_saved_style() { return text_style(ACCENT, QStringLiteral("12px")); }

}  // namespace quillora::ui::styles
