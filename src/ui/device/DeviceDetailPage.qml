import QtQuick
import QtQuick.Controls
import Kestro.Device

// The device screen: the box's connection state with the line that tells what is going on, and
// the button that closes or reopens the connection. Sections for the screen's actions follow the
// status group in `content`.
Rectangle {
    id: page

    required property DeviceDetailView viewModel
    // The back button; the window pops the page.
    signal back()

    color: Theme.groupedBackground

    StackView.onActivating: viewModel.appear()

    NavigationBar {
        id: bar
        width: parent.width
        title: page.viewModel.name
        backTitle: "Kestro"
        onBack: page.back()

        BarButton {
            objectName: "connectionButton"
            // Nothing while an attempt runs; "断开" while connected; "重连" otherwise.
            visible: page.viewModel.isConnected || !page.viewModel.isConnecting
            text: page.viewModel.isConnected ? "断开" : "重连"
            onClicked: page.viewModel.isConnected ? page.viewModel.disconnect() : page.viewModel.connect(false, false)
        }
    }

    Flickable {
        id: scroller
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: content.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: content
            width: scroller.width
            topPadding: 24
            bottomPadding: 32
            spacing: 24

            GroupedSection {
                objectName: "statusSection"

                FormRow {
                    label: "状态"
                    Spinner {
                        objectName: "statusSpinner"
                        visible: page.viewModel.isConnecting
                        implicitWidth: 22
                        implicitHeight: 22
                    }
                    Text {
                        objectName: "statusValue"
                        visible: !page.viewModel.isConnecting
                        text: page.viewModel.isConnected ? "已连接" : "未连接"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.body
                        font.weight: Font.DemiBold
                        color: page.viewModel.isConnected ? Theme.green : Theme.destructive
                    }
                }
                FormRow {
                    label: "设备"
                    Text {
                        width: Math.min(implicitWidth, scroller.width * 0.55)
                        text: page.viewModel.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.body
                        color: Theme.secondaryLabel
                    }
                }
                FormRow {
                    label: "IP 地址"
                    Text {
                        width: Math.min(implicitWidth, scroller.width * 0.55)
                        text: page.viewModel.host
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.body
                        color: Theme.secondaryLabel
                    }
                }
                Item {
                    width: parent.width
                    implicitHeight: Math.max(Theme.rowHeight, statusLine.implicitHeight + 22)
                    RowSeparator {}
                    Text {
                        id: statusLine
                        objectName: "statusLine"
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.viewModel.hasError ? page.viewModel.errorMessage : page.viewModel.statusText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.subheadline
                        color: page.viewModel.hasError ? Theme.destructive : Theme.secondaryLabel
                    }
                }
            }
        }
    }
}
