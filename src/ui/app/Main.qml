import QtQuick
import QtQuick.Controls
import Kestro.Device
import Kestro.App

// The one window: the device list at the root of a navigation stack, with the device screen that
// the list opens pushed on top of it.
ApplicationWindow {
    id: window

    width: 390
    height: 844
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    title: "Kestro"
    color: Theme.groupedBackground

    function showDeviceScreen(screen) {
        if (screen)
            stack.push(detailPage.createObject(stack, { viewModel: screen }))
    }

    // Ctrl+Q, as desktop applications quit.
    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: Qt.quit()
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: DeviceListPage {
            viewModel: deviceList
        }
    }

    Component {
        id: detailPage
        DeviceDetailPage {
            onBack: {
                deviceList.closeDeviceScreen()
                stack.pop()
            }
            StackView.onRemoved: destroy()
        }
    }

    Connections {
        target: deviceList
        // Pushed on the next turn: the list may open a screen while it is itself being shown.
        function onDeviceScreenOpened(screen) {
            Qt.callLater(window.showDeviceScreen, screen)
        }
    }
}
