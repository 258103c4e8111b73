import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro.Remote

// The remote-control panel's content. The device screen places it at the leading edge, gives it
// the full height and slides it in and out; the panel only lays out the keys of its view model.
Rectangle {
    id: panel

    required property RemoteControlView view

    implicitWidth: 280
    width: 280
    // Opaque: the keys read the same over whatever the page shows below.
    color: "#1C1C1E"

    // A key sends when it is let go (a tap) or once it has been held for half a second (a long
    // press); the view model decides which. Sliding off the key, or a drag of the panel taking
    // over, sends nothing.
    component PanelKey: RemoteKeyButton {
        enabled: panel.view.keysEnabled
        onPressed: panel.view.keyDown(key.place)
        onReleased: panel.view.keyUp(key.place)
        onCanceled: panel.view.keyCanceled(key.place)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 18

        RowLayout {
            Layout.fillWidth: true

            Text {
                Layout.alignment: Qt.AlignVCenter
                text: panel.view.title
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: "white"
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                id: closeButton
                objectName: "closeButton"
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: 32
                implicitHeight: 32
                focusPolicy: Qt.NoFocus
                Accessible.name: "关闭"
                contentItem: Text {
                    text: Icons.glyph("xmark")
                    font.family: Icons.fontFamily
                    font.pixelSize: 22
                    color: Qt.rgba(1, 1, 1, 0.7)
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: panel.view.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            PanelKey { key: panel.view.keys[RemoteControlView.Power] }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10

            PanelKey {
                Layout.alignment: Qt.AlignHCenter
                key: panel.view.keys[RemoteControlView.Up]
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10
                PanelKey { Layout.alignment: Qt.AlignVCenter; key: panel.view.keys[RemoteControlView.Left] }
                PanelKey { Layout.alignment: Qt.AlignVCenter; key: panel.view.keys[RemoteControlView.Ok] }
                PanelKey { Layout.alignment: Qt.AlignVCenter; key: panel.view.keys[RemoteControlView.Right] }
            }
            PanelKey {
                Layout.alignment: Qt.AlignHCenter
                key: panel.view.keys[RemoteControlView.Down]
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            PanelKey { key: panel.view.keys[RemoteControlView.Back] }
            PanelKey { key: panel.view.keys[RemoteControlView.Home] }
            PanelKey { key: panel.view.keys[RemoteControlView.Menu] }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            PanelKey { key: panel.view.keys[RemoteControlView.VolumeUp] }
            PanelKey { key: panel.view.keys[RemoteControlView.VolumeDown] }
            PanelKey { key: panel.view.keys[RemoteControlView.Mute] }
        }

        Item { Layout.fillHeight: true }

        Text {
            objectName: "hint"
            Layout.alignment: Qt.AlignHCenter
            text: panel.view.hint
            color: Qt.rgba(1, 1, 1, 0.6)
            font.pixelSize: 13
        }
    }
}
