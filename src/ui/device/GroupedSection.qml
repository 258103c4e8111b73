import QtQuick

// One section of a grouped list: an optional header (a text, or items given as headerItems) above
// a white rounded group that holds the rows (the section's children).
Column {
    id: section

    property string header: ""
    property alias headerItems: headerSlot.data
    default property alias rows: rowColumn.data

    width: parent ? parent.width : 0
    spacing: 7

    Text {
        visible: section.header !== ""
        x: Theme.sectionInset + Theme.rowPadding
        width: section.width - 2 * x
        text: section.header
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.pixelSize: Theme.footnote
        color: Theme.secondaryLabel
    }

    Item {
        id: headerSlot
        visible: children.length > 0
        x: Theme.sectionInset + Theme.rowPadding
        width: section.width - 2 * x
        height: childrenRect.height
    }

    Rectangle {
        x: Theme.sectionInset
        width: section.width - 2 * Theme.sectionInset
        height: rowColumn.height
        radius: Theme.sectionRadius
        color: Theme.cell
        clip: true

        Column {
            id: rowColumn
            width: parent.width
        }
    }
}
