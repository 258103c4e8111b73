import QtQuick

// Where the keyboard is: a ring inside the edges of the control that has the focus from Tab or
// the arrows (a click gives no ring). A control puts one in its background.
Rectangle {
    // The control whose focus the ring shows; its parent by default.
    property Item control: parent
    property bool shown: control && (control.visualFocus !== undefined ? control.visualFocus : control.activeFocus)

    anchors.fill: parent
    anchors.margins: 2
    visible: shown
    color: "transparent"
    radius: 6
    border.width: 2
    border.color: Theme.accent
}
