import QtQuick
import QtQuick.Controls

// A modal alert: a title, an optional message, optional items (its children, such as a text
// field) and its buttons. Every button closes it after reporting itself through triggered(); the
// page binds `shown` to its flag and clears the flag in dismissed().
//
// The keyboard: Tab moves between the buttons, Enter presses the button that has the focus or else
// the "default" one (the "cancel" one when there is none, so that Enter never confirms a
// destructive choice), Escape presses the "cancel" one or closes the alert.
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

    // The button that has the keyboard's focus; -1 for none.
    property int focusedButton: -1

    function indexOfRole(role) {
        for (let i = 0; i < buttons.length; ++i) {
            if (buttons[i].role === role)
                return i
        }
        return -1
    }
    function press(index) {
        if (index >= 0 && index < buttons.length)
            triggered(index)
        close()
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: alert.opened
        onActivated: {
            const fallback = alert.indexOfRole("default") >= 0 ? alert.indexOfRole("default") : alert.indexOfRole("cancel")
            alert.press(alert.focusedButton >= 0 ? alert.focusedButton : fallback)
        }
    }
    Shortcut {
        sequence: "Escape"
        enabled: alert.opened
        onActivated: alert.press(alert.indexOfRole("cancel"))
    }

    onShownChanged: shown ? open() : close()
    onClosed: dismissed()

    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    // Centred over the whole window; a little wider where the window is wide.
    width: Math.min(Overlay.overlay && Overlay.overlay.width >= 900 ? 400 : 270,
                    (parent ? parent.width : 270) - 40)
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
            id: messageScroller
            visible: alert.message !== ""
            x: 16
            width: parent.width - 32
            height: Math.min(messageText.implicitHeight, Overlay.overlay ? Overlay.overlay.height * 0.55 : 400)
            contentWidth: width
            contentHeight: messageText.implicitHeight
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // Shown while the message is longer than the alert, so that a person sees there is more.
            ScrollBar.vertical: ScrollBar {
                objectName: "messageScrollBar"
                policy: messageScroller.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            // The arrows and Page Up/Down scroll a long message.
            Keys.onUpPressed: messageScroller.flick(0, 800)
            Keys.onDownPressed: messageScroller.flick(0, -800)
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
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: text
                    onActiveFocusChanged: {
                        if (activeFocus)
                            alert.focusedButton = index
                        else if (alert.focusedButton === index)
                            alert.focusedButton = -1
                    }
                    background: Rectangle {
                        color: button.down ? Theme.cellPressed : "transparent"
                        Rectangle {
                            visible: button.index > 0
                            width: 1
                            height: parent.height
                            color: Theme.separator
                        }
                        FocusRing { control: button }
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
                    onClicked: alert.press(index)
                }
            }
        }
    }
}
