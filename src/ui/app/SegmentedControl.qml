import QtQuick
import Kestro.Device

// Two or more segments side by side, one of them chosen.
Rectangle {
    id: control

    property var segments: []
    property int currentIndex: 0
    signal activated(int index)

    implicitWidth: 160
    implicitHeight: 28
    radius: 8
    color: Theme.fill

    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            model: control.segments
            delegate: Rectangle {
                id: segment
                required property string modelData
                required property int index
                objectName: "segment" + index
                width: (control.width - 4) / Math.max(1, control.segments.length)
                height: parent.height
                radius: 7
                color: segment.index === control.currentIndex ? Theme.cell : "transparent"
                border.width: segment.index === control.currentIndex ? 1 : 0
                border.color: Theme.separator
                Text {
                    anchors.centerIn: parent
                    text: segment.modelData
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.footnote
                    font.weight: segment.index === control.currentIndex ? Font.DemiBold : Font.Normal
                    color: Theme.label
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: control.activated(segment.index)
                }
            }
        }
    }
}
