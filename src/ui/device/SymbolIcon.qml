import QtQuick
import Kestro.Remote

// One symbol of the design, drawn from the icon font through the shared icon table.
Text {
    property string symbol

    font.family: Icons.fontFamily
    text: Icons.glyph(symbol)
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
