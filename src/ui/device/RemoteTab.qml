import QtQuick
import QtQuick.Controls

// The small tab at the leading edge that pulls the remote-control panel out. Its label runs down
// the tab, one character a line, so that the tab fits in the page's margin beside the groups and
// hides none of their rows.
AbstractButton {
    id: tab

    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: tab.clicked()
    Keys.onEnterPressed: tab.clicked()
    topPadding: 10
    bottomPadding: 10
    leftPadding: 2
    rightPadding: 2
    implicitWidth: Theme.sectionInset

    background: Rectangle {
        radius: 8
        color: Qt.rgba(0, 0, 0, tab.down ? 0.7 : 0.55)
        FocusRing {
            control: tab
            anchors.margins: 1
            border.color: "white"
        }
    }

    contentItem: Column {
        spacing: 4
        SymbolIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "chevron.right"
            font.pixelSize: Theme.caption + 2
            color: "white"
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "遥\n控\n器"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            lineHeight: 0.95
            font.pixelSize: Theme.caption
            color: "white"
        }
    }
}
