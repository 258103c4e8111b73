import QtQuick

// The bar at the top of a page: an optional back button, the title in the middle and the page's
// own buttons (the bar's children) at the trailing side.
Rectangle {
    id: bar

    property string title
    // The title of the page below, shown on the back button; no back button when empty.
    property string backTitle: ""
    default property alias trailing: trailingRow.data

    signal back()

    implicitHeight: Theme.barHeight
    color: Theme.barBackground

    BarButton {
        id: backButton
        objectName: "backButton"
        visible: bar.backTitle !== ""
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        symbol: "chevron.left"
        symbolSize: 28
        text: bar.backTitle
        onClicked: bar.back()
    }

    Text {
        readonly property real sideRoom: Math.max(backButton.visible ? backButton.width + 4 : 0, trailingRow.width + 8)
        anchors.centerIn: parent
        width: Math.min(implicitWidth, bar.width - 2 * sideRoom - 8)
        text: bar.title
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Theme.headline
        font.weight: Font.DemiBold
        color: Theme.label
    }

    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.separator
    }
}
