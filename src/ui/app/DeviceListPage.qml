import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestro.Device
import Kestro.App

// The device list: the last connected box, the boxes found and saved, the manual entry, and the
// floating "更多" menu. Every decision is the view model's; this page lays it out.
Rectangle {
    id: page

    required property DeviceListView viewModel

    color: Theme.groupedBackground

    StackView.onActivated: viewModel.appear()

    // Ctrl+R (or F5) scans again, as "刷新" does.
    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        enabled: page.visible && !page.viewModel.isScanning
        onActivated: page.viewModel.startScan()
    }

    // The control the keyboard moved to is scrolled into view.
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            KeyboardScroll.reveal(scroller, content, page.Window.activeFocusItem)
        }
    }

    NavigationBar {
        id: bar
        width: parent.width
        title: "Kestro"

        Item {
            width: Theme.barHeight
            height: Theme.barHeight
            BarButton {
                objectName: "refreshButton"
                Accessible.name: "刷新"
                anchors.fill: parent
                visible: !page.viewModel.isScanning
                symbol: "arrow.clockwise"
                onClicked: page.viewModel.startScan()
            }
            // While a scan runs the button is a spinner and cannot be pressed.
            Spinner {
                objectName: "toolbarSpinner"
                anchors.centerIn: parent
                visible: page.viewModel.isScanning
                enabled: false
                implicitWidth: 24
                implicitHeight: 24
            }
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
            topPadding: 20
            // Room below the last group, so the floating button never covers it.
            bottomPadding: 96
            spacing: 28

            GroupedSection {
                objectName: "lastConnectedSection"
                visible: page.viewModel.hasLastConnected
                header: "最后一次连接"

                Repeater {
                    model: page.viewModel.lastConnected
                    delegate: ItemDelegate {
                        id: lastRow
                        required property string name
                        required property string host
                        required property bool hasLastConnected
                        required property string lastConnectedText
                        width: parent ? parent.width : 0
                        padding: 0
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: lastRow.clicked()
                        Keys.onEnterPressed: lastRow.clicked()
                        Keys.onUpPressed: KeyboardScroll.moveFocus(lastRow, false)
                        Keys.onDownPressed: KeyboardScroll.moveFocus(lastRow, true)
                        Accessible.name: lastRow.name
                        Accessible.description: lastRow.host
                        background: Rectangle {
                            color: lastRow.down ? Theme.cellPressed : "transparent"
                            FocusRing { control: lastRow }
                        }
                        contentItem: DeviceRow {
                            name: lastRow.name
                            host: lastRow.host
                            hasLastConnected: lastRow.hasLastConnected
                            lastConnectedText: lastRow.lastConnectedText
                        }
                        onClicked: page.viewModel.openLastConnected()
                    }
                }
            }

            GroupedSection {
                objectName: "deviceSection"

                headerItems: RowLayout {
                    width: parent ? parent.width : 0
                    height: 30
                    spacing: 0
                    Text {
                        text: "设备"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.footnote
                        color: Theme.secondaryLabel
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    SegmentedControl {
                        objectName: "segmentControl"
                        Layout.preferredWidth: 160
                        Layout.alignment: Qt.AlignVCenter
                        segments: ["全部", "已保存"]
                        currentIndex: page.viewModel.segment
                        onActivated: index => page.viewModel.segment = index
                    }
                    Spinner {
                        objectName: "sectionSpinner"
                        visible: page.viewModel.isScanning
                        implicitWidth: 20
                        implicitHeight: 20
                        Layout.leftMargin: 4
                        Layout.alignment: Qt.AlignVCenter
                    }
                }

                Repeater {
                    model: page.viewModel.devices
                    delegate: SwipeToDeleteRow {
                        id: deviceRow
                        required property int index
                        required property string name
                        required property string host
                        required property bool hasLastConnected
                        required property string lastConnectedText
                        required property string note
                        objectName: "deviceRow" + index
                        accessibleName: deviceRow.name
                        accessibleDescription: deviceRow.host
                        width: parent ? parent.width : 0
                        content: DeviceRow {
                            name: deviceRow.name
                            host: deviceRow.host
                            hasLastConnected: deviceRow.hasLastConnected
                            lastConnectedText: deviceRow.lastConnectedText
                            note: deviceRow.note
                        }
                        onClicked: page.viewModel.openDevice(index)
                        onDeleteRequested: page.viewModel.deleteSaved([index])
                    }
                }

                NetworkChoice {
                    viewModel: page.viewModel.networkChoice
                }

                Item {
                    objectName: "searchingRow"
                    visible: page.viewModel.emptyRow === DeviceListView.Searching
                    width: parent.width
                    height: visible ? Theme.rowHeight : 0
                    Row {
                        x: Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Spinner {
                            implicitWidth: 20
                            implicitHeight: 20
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: "正在搜索…"
                            textFormat: Text.PlainText
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            font.pixelSize: Theme.body
                            color: Theme.secondaryLabel
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }

                Item {
                    objectName: "nothingFoundRow"
                    visible: page.viewModel.emptyRow === DeviceListView.NothingFound
                    width: parent.width
                    height: visible ? nothingFound.implicitHeight + 22 : 0
                    Text {
                        id: nothingFound
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: "没有找到设备\n请确认手机和盒子在同一个 WiFi 下，盒子已开启 ADB 调试。"
                        textFormat: Text.PlainText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.body
                        color: Theme.secondaryLabel
                    }
                }

                ItemDelegate {
                    id: manualRow
                    objectName: "manualEntryRow"
                    Accessible.name: "手动输入 IP 连接"
                    width: parent.width
                    height: Theme.rowHeight
                    padding: 0
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: manualRow.clicked()
                    Keys.onEnterPressed: manualRow.clicked()
                    Keys.onUpPressed: KeyboardScroll.moveFocus(manualRow, false)
                    Keys.onDownPressed: KeyboardScroll.moveFocus(manualRow, true)
                    background: Rectangle {
                        color: manualRow.down ? Theme.cellPressed : "transparent"
                        RowSeparator {
                            visible: manualRow.y > 0
                        }
                        FocusRing { control: manualRow }
                    }
                    contentItem: Row {
                        leftPadding: Theme.rowPadding
                        spacing: 8
                        SymbolIcon {
                            symbol: "plus.circle"
                            font.pixelSize: 22
                            color: Theme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: "手动输入 IP 连接"
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.body
                            color: Theme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    onClicked: page.viewModel.showingAddIP = true
                }
            }

            GroupedSection {
                Item {
                    width: parent.width
                    height: hint.implicitHeight + 22
                    Text {
                        id: hint
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: "此处只能找到开启了 ADB 调试的安卓电视或电视盒子。"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.footnote
                        color: Theme.secondaryLabel
                    }
                }
            }
        }
    }

    AbstractButton {
        id: moreButton
        objectName: "moreButton"
        Accessible.name: "更多"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.margin
        padding: 12
        font.pixelSize: Theme.title3
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: moreButton.clicked()
        Keys.onEnterPressed: moreButton.clicked()
        contentItem: Row {
            spacing: 6
            SymbolIcon {
                symbol: "ellipsis.circle"
                font.pixelSize: Theme.title3 + 4
                color: Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: "更多"
                textFormat: Text.PlainText
                font: moreButton.font
                color: Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: height / 2
            color: moreButton.down ? Theme.cellPressed : Theme.cell
            border.width: 1
            border.color: Theme.separator
            FocusRing {
                control: moreButton
                radius: height / 2
            }
        }
        onClicked: moreMenu.open()

        Menu {
            id: moreMenu
            objectName: "moreMenu"
            x: moreButton.width - width
            y: -height - 8
            padding: 0
            background: Rectangle {
                implicitWidth: 230
                radius: 12
                color: Theme.cell
                border.width: 1
                border.color: Theme.separator
            }
            MoreMenuItem {
                text: "关于 Kestro"
                onTriggered: page.viewModel.showingAbout = true
            }
            MoreMenuItem {
                text: "清空已保存的设备"
                destructive: true
                onTriggered: page.viewModel.showingClearConfirm = true
            }
        }
    }

    AlertDialog {
        id: addIPDialog
        objectName: "addIPDialog"
        title: "手动输入 IP"
        message: "输入电视盒子的 IP 地址（在盒子 设置 → 网络 里查看）。"
        buttons: [{ text: "取消", role: "cancel" }, { text: "连接", role: "default" }]
        shown: page.viewModel.showingAddIP
        onDismissed: page.viewModel.showingAddIP = false
        onTriggered: index => {
            if (index === 1)
                page.viewModel.confirmManualEntry()
        }
        onOpened: ipField.forceActiveFocus()

        TextField {
            id: ipField
            objectName: "manualIPField"
            width: parent.width
            text: page.viewModel.manualIP
            placeholderText: "例如 192.168.10.14"
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            font.pixelSize: Theme.subheadline
            onTextEdited: page.viewModel.manualIP = text
        }
    }

    AlertDialog {
        objectName: "storeMessageDialog"
        title: "提示"
        message: page.viewModel.storeMessage
        messageAlignment: Text.AlignLeft
        buttons: [{ text: "知道了", role: "cancel" }]
        shown: page.viewModel.storeMessage !== "" && !page.viewModel.showingAddIP
        onDismissed: page.viewModel.storeMessage = ""
    }

    AlertDialog {
        objectName: "aboutDialog"
        title: "关于 Kestro"
        message: "Kestro 是一款免费开源的工具：手机通过 ADB（WiFi）连接安卓电视或电视盒子，安装 APK、扫码传文字、发送文字到电视、电视遥控器。\n\n使用前请在盒子上开启 ADB 调试，并确保手机和盒子在同一个 WiFi 下。"
                 + (typeof kestroVersion === "string" ? "\n\n版本 " + kestroVersion : "")
                 + (page.viewModel.showingAbout ? "\n\n" + page.viewModel.aboutKeyText : "")
        buttons: [{ text: "知道了", role: "cancel" }]
        shown: page.viewModel.showingAbout
        onDismissed: page.viewModel.showingAbout = false
    }

    AlertDialog {
        objectName: "clearConfirmDialog"
        title: "清空已保存的设备？"
        buttons: [{ text: "取消", role: "cancel" }, { text: "清空", role: "destructive" }]
        shown: page.viewModel.showingClearConfirm
        onDismissed: page.viewModel.showingClearConfirm = false
        onTriggered: index => {
            if (index === 1)
                page.viewModel.confirmClearAll()
        }
    }
}
