#include "ui/icons.h"

#include "core/error.h"
#include "ui/icon_tables.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QResource>
#include <QStringList>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace quillora::ui::icons {

namespace {

struct IconFont {
    std::string_view prefix;
    const char* resource;  // the embedded TTF file
    std::span<const icon_tables::Glyph> (*glyphs)();
};

const std::array<IconFont, 2> ICON_FONTS = {{
    {"mdi", ":/quillora/fonts/materialdesignicons-webfont.ttf", &icon_tables::material_design_icons},
    {"fa5s", ":/quillora/fonts/fa-solid-900.ttf", &icon_tables::font_awesome_solid},
}};

constexpr int ICON_BUTTON_SIZE = 24;

// A disabled icon is its colour at this opacity.
constexpr qreal DISABLED_OPACITY = 0.4;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

const IconFont& font_for(std::string_view prefix, std::string_view name) {
    for (const IconFont& font : ICON_FONTS) {
        if (font.prefix == prefix) return font;
    }
    throw Error("unknown icon font " + quoted(prefix) + " in the icon name " + quoted(name));
}

std::optional<char32_t> find_code_point(std::span<const icon_tables::Glyph> glyphs, std::string_view glyph) {
    const auto by_name = [](const icon_tables::Glyph& entry, std::string_view key) { return entry.name < key; };
    const auto found = std::lower_bound(glyphs.begin(), glyphs.end(), glyph, by_name);
    if (found == glyphs.end() || found->name != glyph) return std::nullopt;
    return found->code_point;
}

// The embedded file's bytes where the program holds them. Registering a file
// by its resource path would read it into memory twice (once to register it,
// once more when a glyph is first drawn); this way the font engine reads the
// pages it needs straight from the program's image.
QByteArray embedded_font_data(const IconFont& icon_font) {
    const QResource resource(QString::fromLatin1(icon_font.resource));
    if (!resource.isValid()) throw Error(std::string("the icon font ") + icon_font.resource + " is not embedded");
    if (resource.compressionAlgorithm() != QResource::NoCompression) return resource.uncompressedData();
    return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                   static_cast<qsizetype>(resource.size()));
}

// The font's family, registered with the application the first time it is asked for.
QFont load_font(const IconFont& icon_font) {
    static std::mutex lock;
    static std::array<std::optional<QString>, ICON_FONTS.size()> families;
    const std::size_t index = static_cast<std::size_t>(&icon_font - ICON_FONTS.data());
    std::lock_guard guard(lock);
    if (!families[index]) {
        const int id = QFontDatabase::addApplicationFontFromData(embedded_font_data(icon_font));
        const QStringList registered = QFontDatabase::applicationFontFamilies(id);
        if (registered.isEmpty()) throw Error(std::string("cannot load the icon font ") + icon_font.resource);
        families[index] = registered.first();
    }
    QFont font(*families[index]);
    // The glyph comes from this font or not at all: no substitute from another font.
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoFontMerging | QFont::PreferAntialias));
    return font;
}

// Paints one glyph, centred and as large as fits the requested rectangle.
class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(QFont font, char32_t code_point, QColor color)
        : font_(std::move(font)),
          code_point_(code_point),
          glyph_(QString::fromUcs4(&code_point, 1)),
          color_(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QFont font = font_;
        font.setPixelSize(std::max(1, std::min(rect.width(), rect.height())));
        // Some glyphs are wider than their em square; shrink those to the width.
        const qreal advance = QFontMetricsF(font).horizontalAdvance(glyph_);
        if (advance > rect.width()) font.setPixelSize(std::max(1, int(font.pixelSize() * rect.width() / advance)));

        painter->save();
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setFont(font);
        QColor color = color_;
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * DISABLED_OPACITY);
        painter->setPen(color);
        painter->drawText(rect, Qt::AlignCenter, glyph_);
        painter->restore();
    }

    // Drawn on a transparent image: the base class's pixmap has no alpha channel.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        }
        return QPixmap::fromImage(std::move(image));
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(font_, code_point_, color_); }
    QString key() const override { return QStringLiteral("QuilloraGlyph"); }

private:
    QFont font_;
    char32_t code_point_;
    QString glyph_;  // the code point as text
    QColor color_;
};

}  // namespace

QIcon icon(std::string_view name, const QColor& color) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) throw Error("the icon name " + quoted(name) + " names no icon font");
    const IconFont& icon_font = font_for(name.substr(0, dot), name);
    const std::optional<char32_t> code_point = find_code_point(icon_font.glyphs(), name.substr(dot + 1));
    if (!code_point) throw Error("unknown icon " + quoted(name));
    if (!color.isValid()) throw Error("the icon " + quoted(name) + " was asked for in an invalid colour");

    QFont font = load_font(icon_font);
    if (!QFontMetricsF(font).inFontUcs4(*code_point)) throw Error("the icon font has no glyph for " + quoted(name));
    return QIcon(new GlyphIconEngine(std::move(font), *code_point, color));
}

QPixmap pixmap(std::string_view name, const QColor& color, int size) { return icon(name, color).pixmap(size, size); }

QPushButton* icon_button(std::string_view name, const QColor& color, QWidget* parent) {
    const QIcon glyph = icon(name, color);  // an unknown name throws before a button exists
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("iconBtn"));
    button->setIcon(glyph);
    button->setFixedSize(ICON_BUTTON_SIZE, ICON_BUTTON_SIZE);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace quillora::ui::icons
