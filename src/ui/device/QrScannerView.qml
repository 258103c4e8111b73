import QtQuick
import QtQuick.Controls
import QtMultimedia
import Kestro.Device

// The QR scanner sheet's content: the camera image filling the view, the hint and the cancel
// button, or the message that camera access is missing. The device screen shows one of these per
// presentation (in a Loader), so every presentation starts with a fresh controller.
Rectangle {
    id: root

    // The scanned text, unchanged; at most once.
    signal found(string text)
    // The cancel button; the device screen closes the sheet.
    signal cancel()

    readonly property QRScannerController controller: scanner

    color: "black"
    Accessible.role: Accessible.Pane
    Accessible.name: "扫一扫"

    VideoOutput {
        id: preview
        objectName: "preview"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
        visible: scanner.showsPreview
    }

    QRScannerController {
        id: scanner
        videoSink: preview.videoSink
        onFound: (text) => root.found(text)
        onCancelled: root.cancel()
    }

    Text {
        objectName: "hint"
        visible: scanner.showsHint
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        text: scanner.hintText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: "white"
        font.pixelSize: 15
    }

    Text {
        objectName: "deniedMessage"
        visible: scanner.showsDeniedMessage
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 40)
        text: scanner.deniedText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: 17
    }

    Text {
        objectName: "unavailableMessage"
        visible: scanner.showsUnavailableMessage
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 40)
        text: scanner.unavailableText
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: 17
    }

    AbstractButton {
        id: cancelButton
        objectName: "cancelButton"
        visible: scanner.showsCancelButton
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 20
        focusPolicy: Qt.StrongFocus
        Accessible.name: scanner.cancelText
        Keys.onReturnPressed: scanner.cancelTapped()
        Keys.onEnterPressed: scanner.cancelTapped()
        contentItem: Text {
            text: scanner.cancelText
            color: "white"
            opacity: cancelButton.down ? 0.5 : 1.0
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }
        background: Item {
            FocusRing {
                control: cancelButton
                anchors.margins: -4
                border.color: "white"
            }
        }
        onClicked: scanner.cancelTapped()
    }

    Component.onCompleted: scanner.start()
    Component.onDestruction: scanner.stop()
    onVisibleChanged: if (!visible) scanner.stop()
}
