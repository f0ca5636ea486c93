#include "ui/styles/sheet.h"

namespace quillora::ui::styles {

QString rule_block(const char* selector, std::initializer_list<Declaration> declarations) {
    QString text = QLatin1String(selector) + QStringLiteral(" {\n");
    for (const auto& [property, value] : declarations) {
        text += QStringLiteral("    ") + QLatin1String(property) + QStringLiteral(": ") + value + QStringLiteral(";\n");
    }
    return text + QStringLiteral("}\n");
}

QString sheet(std::initializer_list<QString> rules) {
    QString text = QStringLiteral("\n");
    for (const QString& each : rules) text += each;
    return text;
}

QString id_selector(const char* type, const char* object_name) {
    return QLatin1String(type) + QLatin1Char('#') + QLatin1String(object_name);
}

QString rule(const char* type, std::initializer_list<const char*> object_names, const QString& declarations) {
    QString selectors;
    for (const char* name : object_names) {
        if (!selectors.isEmpty()) selectors += QStringLiteral(", ");
        selectors += id_selector(type, name);
    }
    return selectors + QStringLiteral(" { ") + declarations + QStringLiteral(" }\n");
}

QString text_colour(const QString& colour) { return QStringLiteral("color: ") + colour + QStringLiteral(";"); }

QString text_style(const QString& colour, const QString& size, const QString& more) {
    return QStringLiteral("color: ") + colour + QStringLiteral("; font-size: ") + size + QStringLiteral(";") + more;
}

QString button_colours(const QString& background, const QString& border) {
    return QStringLiteral("background-color: ") + background + QStringLiteral("; border-color: ") + border +
           QStringLiteral(";");
}

QString solid_border(const QString& colour) { return QStringLiteral("1px solid ") + colour; }

}  // namespace quillora::ui::styles
