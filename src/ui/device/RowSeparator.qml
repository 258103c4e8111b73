import QtQuick

// The hairline above every row of a group but its first.
Rectangle {
    anchors.top: parent.top
    anchors.right: parent.right
    width: parent.width - Theme.rowPadding
    height: 1
    color: Theme.separator
}
