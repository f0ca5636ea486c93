#pragma once

#include <span>
#include <string_view>

// The glyph names of the two icon fonts and their code points, generated at
// build time from the font packages' style sheets. Each table is sorted by name.
namespace quillora::ui::icon_tables {

struct Glyph {
    std::string_view name;
    char32_t code_point;
};

std::span<const Glyph> material_design_icons();
std::span<const Glyph> font_awesome_solid();

}  // namespace quillora::ui::icon_tables
