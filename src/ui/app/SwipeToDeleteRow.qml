import QtQuick
import QtQuick.Controls
import Kestro.Device

// A list row that slides to the left to uncover its "删除" button. A tap on the row opens it (or,
// while slid open, slides it back); the button reports deleteRequested().
Item {
    id: row

    property alias content: face.contentItem
    // What a screen reader (or a test driving the app through one) calls the row.
    property string accessibleName
    property string accessibleDescription
    readonly property real buttonWidth: 88
    readonly property bool isOpen: face.x < 0

    signal clicked()
    signal deleteRequested()

    function open() { face.x = -buttonWidth }
    function close() { face.x = 0 }

    implicitHeight: face.implicitHeight
    clip: true

    Rectangle {
        objectName: "deleteButton"
        Accessible.role: Accessible.Button
        Accessible.name: "删除"
        visible: row.isOpen
        anchors.right: parent.right
        width: row.buttonWidth
        height: parent.height
        color: Theme.destructive
        Text {
            anchors.centerIn: parent
            text: "删除"
            textFormat: Text.PlainText
            font.pixelSize: Theme.body
            color: "white"
        }
        TapHandler {
            onTapped: {
                row.close()
                row.deleteRequested()
            }
        }
    }

    ItemDelegate {
        id: face
        Accessible.name: row.accessibleName
        Accessible.description: row.accessibleDescription
        width: row.width
        height: row.height
        padding: 0
        // The keyboard: Tab and the arrows reach the row, Enter opens it, Delete does what the
        // swipe uncovers.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: face.clicked()
        Keys.onEnterPressed: face.clicked()
        Keys.onDeletePressed: row.deleteRequested()
        Keys.onUpPressed: KeyboardScroll.moveFocus(face, false)
        Keys.onDownPressed: KeyboardScroll.moveFocus(face, true)
        // Transparent at rest so the group's rounded corners show; opaque while it covers the
        // delete button.
        background: Rectangle {
            color: face.down ? Theme.cellPressed : face.x !== 0 ? Theme.cell : "transparent"
            RowSeparator {
                visible: row.y > 0
            }
            FocusRing {
                control: face
            }
        }
        onClicked: row.isOpen ? row.close() : row.clicked()

        DragHandler {
            id: drag
            target: face
            yAxis.enabled: false
            xAxis.minimum: -row.buttonWidth
            xAxis.maximum: 0
            onActiveChanged: {
                if (!active)
                    face.x = face.x < -row.buttonWidth / 2 ? -row.buttonWidth : 0
            }
        }
        Behavior on x {
            enabled: !drag.active
            NumberAnimation {
                duration: 150
                easing.type: Easing.OutCubic
            }
        }
    }
}
