import QtQuick
import QtQuick.Controls

// A button row of a group: a symbol and a label in the accent colour, grey while disabled.
AbstractButton {
    id: row

    property string symbol

    width: parent ? parent.width : 0
    implicitHeight: Theme.rowHeight
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()

    background: Rectangle {
        color: row.down ? Theme.cellPressed : "transparent"
        RowSeparator { visible: row.y > 0 }
        FocusRing { control: row }
    }

    contentItem: Item {
        Row {
            x: Theme.rowPadding
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            SymbolIcon {
                symbol: row.symbol
                width: 24
                font.pixelSize: 22
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: label
                text: row.text
                textFormat: Text.PlainText
                font.pixelSize: Theme.body
                color: row.enabled ? Theme.accent : Theme.secondaryLabel
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
