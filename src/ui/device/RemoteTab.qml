import QtQuick
import QtQuick.Controls

// The small tab at the leading edge that pulls the remote-control panel out.
AbstractButton {
    id: tab

    focusPolicy: Qt.NoFocus
    topPadding: 10
    bottomPadding: 10
    leftPadding: 6
    rightPadding: 6

    background: Rectangle {
        radius: 10
        color: Qt.rgba(0, 0, 0, tab.down ? 0.7 : 0.55)
    }

    contentItem: Column {
        spacing: 4
        SymbolIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "chevron.right"
            font.pixelSize: Theme.caption + 6
            color: "white"
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "遥控器"
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            color: "white"
        }
    }
}
