import QtQuick
import QtQuick.Controls

// A plain button of a navigation bar: a symbol, a title or both, in the accent colour.
AbstractButton {
    id: button

    property string symbol: ""
    property int symbolSize: 24

    implicitHeight: Theme.barHeight
    implicitWidth: Math.max(Theme.barHeight, content.implicitWidth + 8)
    font.pixelSize: Theme.body
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    background: Item {
        FocusRing { control: button }
    }

    contentItem: Item {
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 2
            SymbolIcon {
                visible: button.symbol !== ""
                symbol: button.symbol
                font.pixelSize: button.symbolSize
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: label
                visible: button.text !== ""
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: !button.enabled ? Theme.secondaryLabel : button.down ? Qt.lighter(Theme.accent, 1.5) : Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
