import QtQuick

// A row of a group with a label at the leading side and the row's own items (its children) at
// the trailing side.
Item {
    id: row

    property string label
    default property alias trailing: trailingRow.data

    width: parent ? parent.width : 0
    implicitHeight: Math.max(Theme.rowHeight, labelText.implicitHeight + 22, trailingRow.height + 16)

    RowSeparator { visible: row.y > 0 }

    Text {
        id: labelText
        x: Theme.rowPadding
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.pixelSize: Theme.body
        color: Theme.label
    }

    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: Theme.rowPadding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
    }
}
