#include "ui/remote/icons.h"

#include <QFont>
#include <QFontInfo>
#include <QRawFont>

#include <gtest/gtest.h>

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

TEST(IconsTest, EverySymbolTheScreensNameHasAGlyph) {
    for (const char* symbol : {"power", "chevron.up", "chevron.down", "chevron.left", "chevron.right", "circle",
                               "arrow.uturn.left", "house", "line.3.horizontal", "speaker.wave.2", "speaker",
                               "speaker.slash", "xmark", "square.and.arrow.down", "qrcode.viewfinder",
                               "arrow.clockwise", "plus.circle", "ellipsis.circle", "tv", "folder", "doc", "arrow.up", "checkmark"})
        EXPECT_TRUE(iconGlyph(symbol)) << symbol;
}

TEST(IconsTest, UnknownSymbolGivesNothing) {
    EXPECT_FALSE(iconGlyph("no.such.symbol"));
    EXPECT_EQ(Icons().glyph(QStringLiteral("no.such.symbol")), QString());
    EXPECT_EQ(Icons().glyph(QStringLiteral("house")), *iconGlyph("house"));
}

}  // namespace
}  // namespace kestro::ui::remote
