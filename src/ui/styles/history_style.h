#pragma once

#include <QString>

// The looks of the session history page: the shared sheet, then the page's
// own rules, which select its widgets by object name (historyTitle,
// transcribeBtn, historyStatus, historyEmpty, sessionCard, sessionDate,
// sessionCount). Set once on the page.
namespace quillora::ui::styles {

QString history_style();

}  // namespace quillora::ui::styles
