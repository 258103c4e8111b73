import QtQuick
import QtQuick.Controls
import Kestro.Device
import Kestro.Remote

// The device screen: the box's connection state, its actions (install, scan, reboot, text) and the
// help text, the two alerts and the scanner sheet, and over everything the remote-control layers
// at the leading edge (in a wide window: the remote as a panel beside the groups). What is
// enabled, and what every action does, the view model decides.
// The layers overlap and anchor to one another, so the scene stays in one file; the parts that stand
// alone are components of their own (ActionRow, AlertDialog, FilePickerSheet, RemoteTab, …).
Rectangle {
    id: page

    required property DeviceDetailView viewModel
    // Beside the device list in a wide window: the groups keep a readable width and the remote
    // is a panel beside them rather than a layer over the page.
    property bool wide: false
    readonly property real contentWidth: wide ? Math.min(page.width - (remoteBeside ? panel.width : 0), 600) : page.width
    readonly property bool remoteBeside: wide && viewModel.showingRemote
    // The back button (and Alt+←); the window closes the page.
    signal back()

    // The screen connects when it first comes on display; a page that moves between the window's
    // two layouts stays the same screen.
    property bool appeared: false
    function show() {
        if (appeared)
            return
        appeared = true
        viewModel.appear()
    }

    color: Theme.groupedBackground

    StackView.onActivating: show()

    // Shortcuts for what people do often; the help text lists them.
    Shortcut {
        sequences: ["Ctrl+O"]
        enabled: page.visible && page.viewModel.canPickAPK
        onActivated: page.viewModel.pickAPKFile()
    }
    Shortcut {
        sequences: ["Ctrl+K"]
        enabled: page.visible && page.viewModel.isConnected
        onActivated: page.viewModel.showingRemote ? page.viewModel.closeRemote() : page.viewModel.openRemote()
    }
    Shortcut {
        sequences: ["Alt+Left"]
        enabled: page.visible
        onActivated: page.back()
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
        title: page.viewModel.name
        backTitle: "Kestro"
        onBack: page.back()

        BarButton {
            objectName: "connectionButton"
            // Nothing while an attempt runs; "断开" while connected; "重连" otherwise.
            visible: page.viewModel.barButtonTitle !== ""
            text: page.viewModel.barButtonTitle
            onClicked: page.viewModel.isConnected ? page.viewModel.disconnect() : page.viewModel.connect(false, false)
        }
    }

    Flickable {
        id: scroller
        anchors.top: bar.bottom
        anchors.left: parent.left
        width: page.contentWidth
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
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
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
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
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

            GroupedSection {
                objectName: "actionsSection"
                header: "操作"

                ActionRow {
                    objectName: "installButton"
                    symbol: "square.and.arrow.down"
                    text: "安装 APK"
                    enabled: page.viewModel.canPickAPK
                    onClicked: page.viewModel.pickAPKFile()
                }
                ActionRow {
                    objectName: "scanButton"
                    symbol: "qrcode.viewfinder"
                    text: "扫一扫"
                    enabled: page.viewModel.canScan
                    onClicked: page.viewModel.showingScanner = true
                }
                Item {
                    objectName: "installProgressBlock"
                    visible: page.viewModel.isInstalling
                    width: parent.width
                    implicitHeight: progressColumn.implicitHeight + 24
                    RowSeparator {}
                    Column {
                        id: progressColumn
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        // Which file of several is on its way, or that the helper is.
                        Text {
                            objectName: "installBatchLine"
                            visible: text !== ""
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: parent.width
                            text: page.viewModel.installBatchLine
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.pixelSize: Theme.subheadline
                            color: Theme.label
                        }
                        ThinProgressBar {
                            objectName: "installProgressBar"
                            width: parent.width
                            from: 0
                            to: 1.0
                            indeterminate: page.viewModel.installPercent === undefined
                            value: indeterminate ? 0 : page.viewModel.installPercent
                        }
                        Text {
                            objectName: "installProgressText"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: parent.width
                            text: page.viewModel.installProgressLine
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.subheadline
                            color: Theme.secondaryLabel
                        }
                    }
                }
                // Where the window is wide the remote is one of the actions, and opens beside them.
                ActionRow {
                    objectName: "remoteButton"
                    visible: page.wide
                    height: visible ? implicitHeight : 0
                    symbol: "tv"
                    text: page.viewModel.showingRemote ? "收起遥控器" : "遥控器"
                    enabled: page.viewModel.isConnected
                    onClicked: page.viewModel.showingRemote ? page.viewModel.closeRemote() : page.viewModel.openRemote()
                }
                ActionRow {
                    objectName: "rebootButton"
                    symbol: "arrow.clockwise"
                    text: "重启盒子"
                    enabled: page.viewModel.canReboot
                    onClicked: page.viewModel.rebootBox()
                }
            }

            GroupedSection {
                objectName: "textSection"
                header: "发送文字到电视"

                Item {
                    width: parent.width
                    implicitHeight: Theme.rowHeight + 8
                    TextField {
                        id: textField
                        objectName: "textField"
                        x: Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 2 * Theme.rowPadding - sendButton.width - 8
                        text: page.viewModel.textToSend
                        placeholderText: "输入要发到电视上的文字"
                        Accessible.name: placeholderText
                        // No correction, no capitalisation: what is typed is what the TV gets.
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        font.pixelSize: Theme.body
                        onTextEdited: page.viewModel.textToSend = text
                        // Enter sends, as "发送" does.
                        onAccepted: {
                            if (page.viewModel.canSendText)
                                page.viewModel.sendTextToTV()
                        }
                        Keys.onUpPressed: KeyboardScroll.moveFocus(textField, false)
                    }
                    BarButton {
                        id: sendButton
                        objectName: "sendButton"
                        anchors.right: parent.right
                        anchors.rightMargin: Theme.rowPadding - 4
                        anchors.verticalCenter: parent.verticalCenter
                        text: "发送"
                        enabled: page.viewModel.canSendText
                        onClicked: page.viewModel.sendTextToTV()
                    }
                }
                Item {
                    width: parent.width
                    implicitHeight: textHint.implicitHeight + 20
                    RowSeparator {}
                    Text {
                        id: textHint
                        objectName: "textHint"
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: "先在电视上点开要输入的地方（比如搜索框），再点发送（或按回车）。英文、数字直接就能发；中文等其他文字：第一次发送时会问你要不要给电视装一个输入助手，装好后就能发。"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.footnote
                        color: Theme.secondaryLabel
                    }
                }
            }

            GroupedSection {
                objectName: "helpSection"

                Item {
                    width: parent.width
                    implicitHeight: helpText.implicitHeight + 22
                    Text {
                        id: helpText
                        objectName: "helpText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        x: Theme.rowPadding
                        width: parent.width - 2 * Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.viewModel.helpText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.footnote
                        color: Theme.secondaryLabel
                    }
                }
            }
        }
    }

    // ---- the remote-control layers, bottom to top ----

    // The dim layer under the open panel; a tap on it closes the panel.
    MouseArea {
        id: backdrop
        objectName: "remoteBackdrop"
        anchors.fill: parent
        opacity: page.viewModel.showingRemote && !page.wide ? 1 : 0
        visible: opacity > 0
        onClicked: page.viewModel.closeRemote()
        Behavior on opacity {
            NumberAnimation { duration: page.viewModel.remoteAnimationMilliseconds; easing.type: Easing.InOutQuad }
        }
        Rectangle {
            anchors.fill: parent
            color: "black"
            opacity: 0.3
        }
    }

    Item {
        id: panelHolder
        objectName: "remotePanel"
        width: panel.width
        // A drawer over the whole page where the window is narrow; a panel beside the groups,
        // below the bar, where it is wide.
        y: page.wide ? bar.height : 0
        height: page.height - y
        x: page.wide ? scroller.width : page.viewModel.showingRemote ? 0 : -width
        visible: page.wide ? page.viewModel.showingRemote : x > -width
        Behavior on x {
            enabled: !page.wide
            NumberAnimation { duration: page.viewModel.remoteAnimationMilliseconds; easing.type: Easing.InOutQuad }
        }

        // While the panel is shown it holds the keyboard focus: its keys answer to the keyboard,
        // and nothing typed reaches the text field below.
        // Escape closes the panel.
        Keys.onPressed: (event) => {
            if (!page.viewModel.showingRemote)
                return
            if (event.key === Qt.Key_Escape && !event.isAutoRepeat) {
                page.viewModel.closeRemote()
                event.accepted = true
                return
            }
            event.accepted = page.viewModel.remote.pressShortcut(event.key, event.modifiers, event.isAutoRepeat)
        }
        Keys.onReleased: (event) => {
            if (page.viewModel.showingRemote)
                event.accepted = page.viewModel.remote.releaseShortcut(event.key, event.isAutoRepeat)
        }
        Connections {
            target: page.viewModel
            function onShowingRemoteChanged() {
                if (page.viewModel.showingRemote)
                    panelHolder.forceActiveFocus()
                else
                    page.forceActiveFocus()
            }
        }

        // Taps on the panel's background stay with the panel rather than reaching the dim layer.
        MouseArea {
            anchors.fill: parent
        }
        RemoteControlPanel {
            id: panel
            view: page.viewModel.remote
            height: parent.height
        }
        DragHandler {
            id: panelDrag
            objectName: "panelDrag"
            enabled: !page.wide
            target: null
            dragThreshold: page.viewModel.dragRecognitionDistance
            property real lastTranslationX: 0
            onTranslationChanged: lastTranslationX = translation.x
            onActiveChanged: if (!active) page.viewModel.panelDragEnded(lastTranslationX)
        }
    }

    // The invisible strip at the leading edge: a rightward drag from it pulls the panel out.
    MouseArea {
        id: edgeStrip
        objectName: "remoteEdgeStrip"
        visible: page.viewModel.offersRemote && !page.wide
        width: page.viewModel.edgeStripWidth
        height: page.height
        DragHandler {
            objectName: "edgeDrag"
            target: null
            dragThreshold: page.viewModel.dragRecognitionDistance
            property real lastTranslationX: 0
            onTranslationChanged: lastTranslationX = translation.x
            onActiveChanged: if (!active) page.viewModel.edgeDragEnded(lastTranslationX)
        }
    }

    RemoteTab {
        objectName: "remoteTab"
        Accessible.name: "遥控器"
        visible: page.viewModel.offersRemote && !page.wide
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        onClicked: page.viewModel.openRemote()
    }

    // ---- alerts and the scanner sheet ----

    AlertDialog {
        objectName: "installResultAlert"
        title: "安装结果"
        message: page.viewModel.installResult
        messageAlignment: page.viewModel.installResultListsFiles ? Text.AlignLeft : Text.AlignHCenter
        buttons: [{ text: "知道了", role: "cancel" }]
        shown: page.viewModel.showingInstallResult
        onDismissed: page.viewModel.showingInstallResult = false
    }

    // Text that the box can only type with the helper input method, on a box without it.
    AlertDialog {
        objectName: "helperOfferAlert"
        title: "安装输入助手？"
        message: "要把中文等非英文文字发到电视上，需要先在电视上装一个开源的输入助手（Appium Settings）：发送时临时用它打字，发完就换回原来的输入法。"
        buttons: [{ text: "取消", role: "cancel" }, { text: "安装", role: "default" }]
        shown: page.viewModel.showingHelperOffer
        onTriggered: (index) => index === 1 ? page.viewModel.installHelperAndSend() : page.viewModel.declineHelper()
        onDismissed: page.viewModel.showingHelperOffer = false
    }

    AlertDialog {
        objectName: "noticeAlert"
        title: "提示"
        message: page.viewModel.notice
        buttons: [{ text: "知道了", role: "cancel" }]
        shown: page.viewModel.showingNotice
        onDismissed: page.viewModel.showingNotice = false
    }

    Drawer {
        id: scannerSheet
        objectName: "scannerSheet"
        edge: Qt.BottomEdge
        // Over the whole page where the window is narrow; a sheet centred over the window where
        // it is wide.
        width: page.wide ? Math.min(560, page.Window.width - 80) : page.width
        height: page.wide ? Math.min(page.Window.height - 60, 640) : page.height - 12
        x: page.wide ? (page.Window.width - width) / 2 : 0
        // It opens only through the "扫一扫" button; a swipe down closes it.
        dragMargin: 0
        padding: 0
        background: Rectangle {
            color: "black"
            radius: 10
        }

        readonly property bool shown: page.viewModel.showingScanner
        onShownChanged: shown ? open() : close()
        onClosed: page.viewModel.showingScanner = false

        Loader {
            objectName: "scannerLoader"
            anchors.fill: parent
            active: page.viewModel.showingScanner
            sourceComponent: QrScannerView {
                onFound: (text) => {
                    page.viewModel.showingScanner = false
                    page.viewModel.handleScannedLink(text)
                }
                onCancel: page.viewModel.showingScanner = false
            }
        }
    }
}
