import QtQuick
import QtQuick.Controls
import Kestro.Device

// Two or more segments side by side, one of them chosen. Each segment is a button that a screen
// reader sees (checked when chosen); Tab reaches the chosen one and the arrows choose its
// neighbours.
Rectangle {
    id: control

    property var segments: []
    property int currentIndex: 0
    signal activated(int index)

    implicitWidth: 160
    implicitHeight: 28
    radius: 8
    color: Theme.fill
    Accessible.role: Accessible.PageTabList

    function step(by) {
        const next = currentIndex + by
        if (next < 0 || next >= segments.length)
            return
        activated(next)
        const button = buttons.itemAt(next)
        if (button)
            button.forceActiveFocus(Qt.TabFocusReason)
    }

    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            id: buttons
            model: control.segments
            delegate: AbstractButton {
                id: segment
                required property string modelData
                required property int index
                readonly property bool chosen: segment.index === control.currentIndex
                objectName: "segment" + index
                width: (control.width - 4) / Math.max(1, control.segments.length)
                height: parent.height
                text: modelData
                // Checked while chosen, so that a screen reader says which one is; the choice
                // itself is the page's (a click asks for it, the binding comes back at once).
                checkable: true
                checked: chosen
                // One stop for Tab, on the chosen segment, as a group of radio buttons has.
                focusPolicy: chosen ? Qt.StrongFocus : Qt.ClickFocus
                Accessible.name: modelData
                Accessible.checkable: true
                Accessible.checked: chosen
                Keys.onLeftPressed: control.step(-1)
                Keys.onRightPressed: control.step(1)
                background: Rectangle {
                    radius: 7
                    color: segment.chosen ? Theme.cell : "transparent"
                    border.width: segment.chosen ? 1 : 0
                    border.color: Theme.separator
                    FocusRing {
                        control: segment
                        anchors.margins: 0
                    }
                }
                contentItem: Text {
                    text: segment.modelData
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: Theme.footnote
                    font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                    color: Theme.label
                }
                onClicked: {
                    control.activated(segment.index)
                    segment.checked = Qt.binding(() => segment.chosen)
                }
            }
        }
    }
}
