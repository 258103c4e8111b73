import QtQuick
import QtQuick.Controls
import Kestro.Remote

// One circular key: the symbol above its label, on the key's fill.
AbstractButton {
    id: button

    required property KeyButton key

    objectName: key.objectName
    Accessible.name: key.label
    implicitWidth: key.diameter
    implicitHeight: key.diameter
    focusPolicy: Qt.NoFocus
    opacity: enabled ? 1.0 : 0.35

    background: Rectangle {
        radius: width / 2
        color: button.key.fill

        // The pressed highlight is the only feedback a tap gets.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "white"
            opacity: button.down ? 0.25 : 0
        }
    }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: 4

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.key.glyph
                font.family: Icons.fontFamily
                font.pixelSize: 22
                color: "white"
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.key.label
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "white"
            }
        }
    }
}
