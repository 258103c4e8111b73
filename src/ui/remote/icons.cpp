/*
 * Turns a screen's symbol name into a one-character text and supplies the font family that draws
 * it. Both the C++ lookup and the QML object read the same constant table, so they cannot
 * disagree. The family is worked out on the first request and shared by later callers, whichever
 * of application start-up or the QML object asks first.
 */
#include "ui/remote/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace kestro::ui::remote {

namespace {

constexpr IconSymbol kIconSymbols[] = {
    // Remote-control panel
    {"power", "power_settings_new", 0xE8AC},
    {"chevron.up", "expand_less", 0xE5CE},
    {"chevron.down", "expand_more", 0xE5CF},
    {"chevron.left", "chevron_left", 0xE5CB},
    {"chevron.right", "chevron_right", 0xE5CC},
    {"circle", "radio_button_unchecked", 0xE836},
    {"arrow.uturn.left", "undo", 0xE166},
    {"house", "home", 0xE88A},
    {"line.3.horizontal", "menu", 0xE5D2},
    {"speaker.wave.2", "volume_up", 0xE050},
    // A bare speaker: Material's "volume_mute" is the speaker without waves, not a crossed one.
    {"speaker", "volume_mute", 0xE04E},
    {"speaker.slash", "volume_off", 0xE04F},
    {"xmark", "close", 0xE5CD},
    // Device screen
    {"square.and.arrow.down", "file_download", 0xE2C4},
    {"qrcode.viewfinder", "qr_code_scanner", 0xF206},
    {"arrow.clockwise", "refresh", 0xE5D5},
    // File picker
    {"folder", "folder", 0xE2C7},
    {"doc", "insert_drive_file", 0xE24D},
    {"arrow.up", "arrow_upward", 0xE5D8},
    {"checkmark", "check", 0xE5CA},
    // Device list
    {"plus.circle", "add_circle_outline", 0xE148},
    {"ellipsis.circle", "pending", 0xEF64},
    {"tv", "tv", 0xE333},
};

constexpr const char* kIconFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
constexpr const char* kIconFontFamily = "Material Icons";

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const IconSymbol> iconSymbols() { return kIconSymbols; }

std::optional<QString> iconGlyph(std::string_view symbol) {
    // A linear scan where the first match wins: "house" stops at its row and gives the single
    // character U+E88A.
    for (const auto& row : kIconSymbols)
        if (row.symbol == symbol) return QString::fromUcs4(&row.codepoint, 1);
    return std::nullopt;
}

QString loadIconFont() {
    // The static initializer runs once, so a failed load is remembered too and not tried again.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(kIconFontFile));
        // Qt reports a failed load as a negative id.
        const auto families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QString::fromUtf8(kIconFontFamily) : families.front();
    }();
    return family;
}

void installApplicationFonts() {
    loadIconFont();
    QFont font(QString::fromUtf8(kTextFontFamily));
    // Carries over the size of the default font, which must be read before setFont replaces it.
    font.setPointSizeF(QGuiApplication::font().pointSizeF());
    QGuiApplication::setFont(font);
}

Icons::Icons(QObject* parent) : QObject(parent), fontFamily_(loadIconFont()) {}

QString Icons::glyph(const QString& symbol) const {
    return iconGlyph(symbol.toStdString()).value_or(QString());
}

}  // namespace kestro::ui::remote
