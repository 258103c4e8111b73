import QtQuick
import QtQuick.Controls

// A modal alert: a title, an optional message, optional items (its children, such as a text
// field) and its buttons. Every button closes it after reporting itself through triggered(); the
// page binds `shown` to its flag and clears the flag in dismissed().
Dialog {
    id: alert

    property bool shown: false
    property string message: ""
    // A message that lists several entries reads best from the leading edge.
    property int messageAlignment: Text.AlignHCenter
    // Each entry: { text: "…", role: "cancel" | "destructive" | "default" }.
    property var buttons: []
    default property alias extraContent: extra.data

    signal triggered(int index)
    signal dismissed()

    onShownChanged: shown ? open() : close()
    onClosed: dismissed()

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(270, (parent ? parent.width : 270) - 40)
    padding: 0
    topPadding: 0
    bottomPadding: 0

    background: Rectangle {
        radius: 14
        color: "#F2F2F2"
    }
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.25)
    }

    header: Item {
        implicitHeight: titleText.implicitHeight + 20
        Text {
            id: titleText
            x: 16
            y: 20
            width: parent.width - 32
            text: alert.title
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
        }
    }

    contentItem: Column {
        spacing: 12
        topPadding: 4
        bottomPadding: 20
        // A long message (the results of many files) scrolls inside the alert, which stays within
        // the window.
        Flickable {
            visible: alert.message !== ""
            x: 16
            width: parent.width - 32
            height: Math.min(messageText.implicitHeight, Overlay.overlay ? Overlay.overlay.height * 0.55 : 400)
            contentWidth: width
            contentHeight: messageText.implicitHeight
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Text {
                id: messageText
                width: parent.width
                text: alert.message
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                wrapMode: Text.Wrap
                horizontalAlignment: alert.messageAlignment
                font.pixelSize: Theme.footnote
                color: Theme.label
            }
        }
        Item {
            id: extra
            visible: children.length > 0
            x: 16
            width: parent.width - 32
            height: childrenRect.height
        }
    }

    footer: Item {
        implicitHeight: 44
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.separator
        }
        Row {
            y: 1
            width: parent.width
            height: 43
            Repeater {
                model: alert.buttons
                delegate: AbstractButton {
                    id: button
                    required property var modelData
                    required property int index
                    width: alert.width / Math.max(1, alert.buttons.length)
                    height: parent.height
                    text: modelData.text
                    objectName: "alertButton" + index
                    background: Rectangle {
                        color: button.down ? Theme.cellPressed : "transparent"
                        Rectangle {
                            visible: button.index > 0
                            width: 1
                            height: parent.height
                            color: Theme.separator
                        }
                    }
                    contentItem: Text {
                        text: button.text
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: Theme.body
                        font.weight: button.modelData.role === "cancel" ? Font.DemiBold : Font.Normal
                        color: button.modelData.role === "destructive" ? Theme.destructive : Theme.accent
                    }
                    onClicked: {
                        alert.triggered(index)
                        alert.close()
                    }
                }
            }
        }
    }
}
