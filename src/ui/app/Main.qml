import QtQuick
import QtQuick.Controls
import Kestro.Device
import Kestro.App

// The one window. Narrow (a phone's width): the device list at the root of a navigation stack,
// with the device screen that the list opens pushed on top of it. Wide (from kWideWidth): the list
// and the open device screen side by side, as a tablet's split view shows them. A screen that is
// open when the window crosses the line moves to the other layout as it is, still connected.
ApplicationWindow {
    id: window

    readonly property int kWideWidth: 900
    readonly property int kListPaneWidth: 340
    readonly property bool wide: width >= kWideWidth
    // The device screen's page on display (in the stack or in the pane), or null.
    property Item detail: null

    // The application places and shows the window (the size and place it had last time).
    width: 1100
    height: 720
    minimumWidth: 320
    minimumHeight: 480
    visible: false
    title: "Kestro"
    color: Theme.groupedBackground

    function showDeviceScreen(screen) {
        if (!screen)
            return
        if (detail)
            dropDetail()
        detail = detailPage.createObject(detailPane, { viewModel: screen, wide: window.wide })
        placeDetail()
    }

    // Puts the page where the layout wants it: in the pane beside the list, or on the stack.
    function placeDetail() {
        if (!detail)
            return
        detail.wide = wide
        if (wide) {
            if (stack.depth > 1)
                stack.pop(null, StackView.Immediate)
            detail.parent = detailPane
            detail.x = 0
            detail.y = 0
            detail.width = Qt.binding(() => detailPane.width)
            detail.height = Qt.binding(() => detailPane.height)
            detail.visible = true
            detail.show()
        } else if (stack.depth === 1) {
            // Made in the pane, whose width is nothing in a narrow window: the page takes the
            // stack's size, as a page the stack made itself does.
            detail.width = Qt.binding(() => stack.width)
            detail.height = Qt.binding(() => stack.height)
            stack.push(detail)
        }
    }

    // Takes the page off the display and destroys it; its screen was closed by the list.
    function dropDetail() {
        const page = detail
        detail = null
        if (stack.depth > 1 && stack.currentItem === page) {
            page.closing = true
            stack.pop()
        } else {
            page.destroy()
        }
    }

    onWideChanged: placeDetail()

    // Ctrl+Q, as desktop applications quit.
    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: Qt.quit()
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: window.wide ? window.kListPaneWidth : parent.width
        initialItem: DeviceListPage {
            viewModel: deviceList
        }
    }

    Rectangle {
        objectName: "paneDivider"
        visible: window.wide
        anchors.left: stack.right
        width: 1
        height: parent.height
        color: Theme.separator
    }

    // The open box beside the list (wide windows only).
    Item {
        id: detailPane
        objectName: "detailPane"
        visible: window.wide
        anchors.left: stack.right
        anchors.leftMargin: 1
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom

        Text {
            visible: !window.detail
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 40)
            text: "在左边选一个盒子"
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.body
            color: Theme.secondaryLabel
        }
    }

    Component {
        id: detailPage
        DeviceDetailPage {
            id: page
            // Set when the page is popped for good (rather than moved to the pane).
            property bool closing: false
            onBack: {
                deviceList.closeDeviceScreen()
                window.dropDetail()
            }
            StackView.onRemoved: if (page.closing) page.destroy()
        }
    }

    Connections {
        target: deviceList
        // Shown on the next turn: the list may open a screen while it is itself being shown.
        function onDeviceScreenOpened(screen) {
            Qt.callLater(window.showDeviceScreen, screen)
        }
    }
}
