#include "ui/remote/icons.h"

#include "ui/remote/remote_control_view.h"

#include <QFont>
#include <QFontInfo>
#include <QRawFont>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace kestro::ui::remote {
namespace {

// Every row must name a glyph that the icon font really has; a wrong code point would draw an
// empty box or an unrelated icon.
TEST(IconsTest, EveryMappedSymbolIsAGlyphOfTheIconFont) {
    const QString family = loadIconFont();
    QFont font(family);
    ASSERT_EQ(QFontInfo(font).family(), family) << "the icon font is not installed";
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    std::set<std::string_view> seen;
    for (const auto& row : iconSymbols()) {
        EXPECT_TRUE(seen.insert(row.symbol).second) << "symbol mapped twice: " << row.symbol;
        EXPECT_TRUE(raw.supportsCharacter(uint(row.codepoint))) << row.symbol << " -> " << row.material;
        ASSERT_TRUE(iconGlyph(row.symbol));
        EXPECT_EQ(iconGlyph(row.symbol)->toUcs4(), QList<uint>{uint(row.codepoint)});
    }
}

// The symbols that the screens name: every string literal in a QML `symbol:` binding or an
// Icons.glyph() call of the application's QML files, and the icon of each key of the remote.
std::set<std::string> symbolsTheScreensName() {
    std::set<std::string> symbols;
    const std::regex naming(R"((?:\bsymbol\s*:|Icons\.glyph\()([^\n]*))");
    const std::regex literal(R"re("([^"]+)")re");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KESTRO_UI_SOURCE_DIR)) {
        if (entry.path().extension() != ".qml") continue;
        std::ifstream in(entry.path());
        const std::string qml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (std::sregex_iterator it(qml.begin(), qml.end(), naming), end; it != end; ++it) {
            const std::string rest = (*it)[1];
            for (std::sregex_iterator l(rest.begin(), rest.end(), literal); l != end; ++l) symbols.insert((*l)[1]);
        }
    }
    RemoteControlView panel(nullptr, {});
    for (QObject* key : panel.keys()) symbols.insert(qobject_cast<KeyButton*>(key)->systemImage().toStdString());
    return symbols;
}

// A symbol that a screen names without a row in the table would draw nothing.
TEST(IconsTest, EverySymbolTheScreensNameHasAGlyph) {
    const auto symbols = symbolsTheScreensName();
    // The reader finds each form: a binding, a choice inside a binding, a call, a key of the remote.
    for (const char* known : {"tv", "folder", "doc", "xmark", "power"}) EXPECT_TRUE(symbols.count(known)) << known;
    for (const auto& symbol : symbols) EXPECT_TRUE(iconGlyph(symbol)) << symbol;
}

TEST(IconsTest, UnknownSymbolGivesNothing) {
    EXPECT_FALSE(iconGlyph("no.such.symbol"));
    EXPECT_EQ(Icons().glyph(QStringLiteral("no.such.symbol")), QString());
    EXPECT_EQ(Icons().glyph(QStringLiteral("house")), *iconGlyph("house"));
}

}  // namespace
}  // namespace kestro::ui::remote
