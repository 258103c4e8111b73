import QtQuick
import QtQuick.Layouts
import Kestro.Device

// One device: the TV symbol, the name over the address, and how long ago it was last connected.
Item {
    id: row

    property string name
    property string host
    property bool hasLastConnected: false
    property string lastConnectedText
    // What connecting will ask of the TV, when the box asked the scan for authentication.
    property string note

    implicitHeight: Math.max(Theme.rowHeight, lines.implicitHeight + 8 + 16)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.rowPadding
        anchors.rightMargin: Theme.rowPadding
        spacing: 12

        SymbolIcon {
            symbol: "tv"
            font.pixelSize: Theme.title2
            color: Theme.accent
            Layout.preferredWidth: 36
        }
        Column {
            id: lines
            spacing: 2
            Layout.fillWidth: true
            Text {
                width: parent.width
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Theme.headline
                font.weight: Font.DemiBold
                color: Theme.label
            }
            Text {
                width: parent.width
                text: row.host
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Theme.subheadline
                color: Theme.secondaryLabel
            }
            Text {
                objectName: "deviceNote"
                width: parent.width
                visible: row.note.length > 0
                text: row.note
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Theme.caption
                color: Theme.secondaryLabel
            }
        }
        Text {
            visible: row.hasLastConnected
            text: row.lastConnectedText
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            color: Theme.secondaryLabel
        }
    }
}
