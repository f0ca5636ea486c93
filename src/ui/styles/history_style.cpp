#include "ui/styles/history_style.h"

#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"

namespace quillora::ui::styles {

QString history_style() {
    return STYLE_SHEET + QStringLiteral("\n") +
           rule("QLabel", {"historyTitle"},
                text_colour(TEXT_PRIMARY) + QStringLiteral(" font-weight: 600; font-size: 14px;")) +
           rule("QPushButton", {"transcribeBtn"},
                QStringLiteral("background-color: ") + ACCENT +
                    QStringLiteral(
                        "; border: none; border-radius: 4px; padding: 0px 8px; color: white; font-size: 11px;")) +
           rule("QPushButton", {"transcribeBtn:hover"}, QStringLiteral("background-color: #5cbf60;")) +
           rule("QPushButton", {"transcribeBtn:disabled"},
                QStringLiteral("background-color: ") + ACCENT_BG + QStringLiteral("; ") + text_colour(TEXT_SECONDARY)) +
           rule("QLabel", {"historyStatus"}, text_style(ERROR_COLOR, QStringLiteral("11px"))) +
           rule("QLabel", {"historyEmpty"},
                text_style(TEXT_SECONDARY, QStringLiteral("12px"), QStringLiteral(" padding: 24px;"))) +
           rule("QFrame", {"sessionCard"},
                QStringLiteral("background-color: ") + BG_CARD + QStringLiteral("; border-radius: 6px;")) +
           rule("QFrame", {"sessionCard:hover"},
                QStringLiteral("background-color: ") + BG_CARD_HOVER + QStringLiteral(";")) +
           rule("QLabel", {"sessionDate"},
                text_colour(TEXT_PRIMARY) + QStringLiteral(" font-weight: 500; font-size: 12px;")) +
           rule("QLabel", {"sessionCount"}, text_style(TEXT_SECONDARY, QStringLiteral("11px")));
}

}  // namespace quillora::ui::styles
