#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace kestro::ui::remote {

// The screens name their icons with the symbol names of the original design ("power",
// "chevron.up", …). They are drawn with the Material Icons font; this is the one table that says
// which glyph stands for which symbol. A screen that needs a new symbol adds a row here.
struct IconSymbol {
    std::string_view symbol;    // the design's symbol name
    std::string_view material;  // the Material Icons glyph name, for a reader checking the choice
    char32_t codepoint;         // the glyph in the Material Icons font
};

std::span<const IconSymbol> iconSymbols();

// The glyph of a symbol as a one-character text, or nothing for a symbol without a row.
std::optional<QString> iconGlyph(std::string_view symbol);

// Makes the icon font available to the application (once; later calls return the same family)
// and returns its family name. The font comes from Debian's fonts-material-design-icons-iconfont;
// when the file cannot be loaded the family is still returned, so fontconfig can find an installed
// copy by name.
QString loadIconFont();

// The text font for the Chinese user interface.
inline constexpr const char* kTextFontFamily = "WenQuanYi Micro Hei";

// Loads the icon font and makes WenQuanYi Micro Hei the application's default text font. Needs a
// QGuiApplication.
void installApplicationFonts();

// The icon table for QML, registered as the singleton `Icons`: `Icons.glyph("house")` with
// `font.family: Icons.fontFamily`.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

public:
    explicit Icons(QObject* parent = nullptr);
    QString fontFamily() const { return fontFamily_; }
    // An unknown symbol gives an empty text, so a missing row shows as a gap rather than a wrong
    // icon.
    Q_INVOKABLE QString glyph(const QString& symbol) const;

private:
    QString fontFamily_;
};

}  // namespace kestro::ui::remote
