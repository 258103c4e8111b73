import QtQuick
import QtQuick.Controls
import Kestro.Device

// An item of the floating "更多" menu; a destructive one is drawn in red.
MenuItem {
    id: item

    property bool destructive: false

    implicitHeight: Theme.rowHeight
    leftPadding: Theme.rowPadding
    rightPadding: Theme.rowPadding
    font.pixelSize: Theme.body

    contentItem: Text {
        text: item.text
        textFormat: Text.PlainText
        font: item.font
        color: item.destructive ? Theme.destructive : Theme.label
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 12
        color: item.down || item.highlighted ? Theme.cellPressed : "transparent"
    }
}
