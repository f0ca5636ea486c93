#pragma once

#include <QString>

// The looks of the settings page, set on single widgets on top of the shared
// sheet (its device choices take SETTINGS_COMBO_STYLE from the shared sheet).
namespace quillora::ui::styles {

// The shared sheet makes every widget's background transparent, which on
// Linux takes the check box's box with it; the box is drawn here instead: an
// outlined square, filled with the accent colour when ticked.
QString settings_check_box_style();

// The card that offers an update. Its rule selects every QFrame, labels
// too, so the labels inside declare "border: none".
QString settings_update_card_style();

// The offered version's title in the card, and the notes and the status
// line under it.
QString settings_update_title_style();
QString settings_update_notes_style();
QString settings_update_status_style();

// The page's texts: its title, a section's heading, a field's label, the
// small print (the opt-in's explanation, the version), "Settings saved".
QString settings_title_style();
QString settings_heading_style();
QString settings_field_label_style();
QString settings_small_print_style();
QString settings_saved_style();

}  // namespace quillora::ui::styles
