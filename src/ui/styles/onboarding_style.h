#pragma once

#include <QString>

// The looks of the first-run and readiness pages, set on single widgets on
// top of the base and input sheets those pages carry.
namespace quillora::ui::styles {

// The product's name at the head of a page: bold, `font_size` pixels, in the
// program's font stack.
QString onboarding_title_style(int font_size);

// The wide main button: the accent background in every state (no hover or
// pressed rule of its own: this one rule outweighs the page's), 15px bold.
QString onboarding_main_button_style();

// A check row's buttons: accent green, flat, small bold text; white text on
// request ("Save" declares no text colour and so takes the page's).
QString onboarding_check_button_style(bool white_text);

// A template card of the picker, lit with a border under the mouse.
QString onboarding_template_card_style();

}  // namespace quillora::ui::styles
