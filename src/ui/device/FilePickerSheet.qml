import QtQuick
import QtQuick.Controls
import Qt.labs.folderlistmodel
import Kestro.Remote

// The file picker where the desktop offers no dialog of its own: a sheet over the whole window
// that lists one folder at a time, folders first, each entry on two lines (its name, then its size
// and date) so that nothing overlaps however narrow the window is. A tap on a folder opens it, a
// tap on a file chooses it (and a second tap lets it go; several files may be chosen), "打开" (or a
// double tap, or Enter) hands the chosen files over. It reports as Qt's file dialog does:
// accepted() with `selectedFiles` (and the last of them as `selectedFile`) set, or rejected().
Popup {
    id: sheet

    objectName: "filePickerSheet"

    // The folder shown first.
    property url currentFolder
    // The files chosen in this folder, in the order they were tapped.
    property var chosenFiles: []
    // The last file chosen; set alone (as the dialog's owner may), it is the whole choice.
    property url selectedFile
    readonly property var selectedFiles: chosenFiles.length > 0 ? chosenFiles
                                         : selectedFile.toString() === "" ? [] : [selectedFile]
    // The window the sheet is shown over, as Qt's dialog is told.
    property var parentWindow

    signal accepted()
    signal rejected()

    property bool reported: false

    function accept() {
        if (reported || selectedFiles.length === 0)
            return
        reported = true
        close()
        accepted()
    }
    function reject() {
        if (reported)
            return
        reported = true
        close()
        rejected()
    }
    function openFolder(folder) {
        chosenFiles = []
        selectedFile = ""
        currentFolder = folder
    }
    function isChosen(file) {
        return selectedFiles.some(chosen => chosen.toString() === file.toString())
    }
    // A tap on a file: chosen if it was not, let go if it was.
    function toggle(file) {
        const others = selectedFiles.filter(chosen => chosen.toString() !== file.toString())
        chosenFiles = others.length === selectedFiles.length ? others.concat([file]) : others
        selectedFile = chosenFiles.length > 0 ? chosenFiles[chosenFiles.length - 1] : ""
    }
    function choose(file) {
        if (!isChosen(file))
            toggle(file)
    }
    function sizeText(bytes) {
        const units = ["字节", "KB", "MB", "GB", "TB"]
        let value = bytes
        let unit = 0
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024
            ++unit
        }
        return (unit === 0 ? value : value.toFixed(value < 10 ? 1 : 0)) + " " + units[unit]
    }

    // Over the whole window where it is narrow; a sheet centred over the window where it is wide.
    readonly property bool wide: parent ? parent.width >= 900 : false
    width: parent ? (wide ? Math.min(640, parent.width - 80) : parent.width) : 0
    height: parent ? (wide ? Math.min(720, parent.height - 60) : parent.height) : 0
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: reject()

    background: Rectangle {
        color: Theme.groupedBackground
        radius: sheet.wide ? 12 : 0
        clip: true
    }
    onOpened: list.forceActiveFocus()

    contentItem: Item {
        Accessible.role: Accessible.Dialog
        Accessible.name: title.text
        Keys.onReturnPressed: sheet.accept()
        Keys.onEnterPressed: sheet.accept()

        Rectangle {
            id: bar
            width: parent.width
            height: Theme.barHeight
            color: Theme.barBackground

            BarButton {
                objectName: "pickerCancelButton"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "取消"
                Accessible.name: text
                onClicked: sheet.reject()
            }
            Text {
                id: title
                anchors.centerIn: parent
                text: "选择 APK 文件"
                textFormat: Text.PlainText
                font.pixelSize: Theme.headline
                font.weight: Font.DemiBold
                color: Theme.label
            }
            BarButton {
                objectName: "pickerOpenButton"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "打开"
                font.weight: Font.DemiBold
                enabled: sheet.selectedFiles.length > 0
                Accessible.name: text
                onClicked: sheet.accept()
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.separator
            }
        }

        Rectangle {
            id: location
            anchors.top: bar.bottom
            width: parent.width
            height: Theme.rowHeight
            color: Theme.cell

            BarButton {
                id: upButton
                objectName: "pickerUpButton"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                symbol: "arrow.up"
                symbolSize: 20
                text: "上一级"
                enabled: folders.parentFolder.toString() !== ""
                Accessible.name: text
                onClicked: sheet.openFolder(folders.parentFolder)
            }
            Text {
                objectName: "pickerFolder"
                anchors.left: upButton.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.rightMargin: Theme.rowPadding
                anchors.verticalCenter: parent.verticalCenter
                text: decodeURIComponent(sheet.currentFolder.toString().replace(/^file:\/\//, ""))
                textFormat: Text.PlainText
                elide: Text.ElideLeft
                horizontalAlignment: Text.AlignRight
                font.pixelSize: Theme.subheadline
                color: Theme.secondaryLabel
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.separator
            }
        }

        FolderListModel {
            id: folders
            folder: sheet.currentFolder
            showDirsFirst: true
            showDotAndDotDot: false
            showHidden: false
            sortCaseSensitive: false
        }

        ListView {
            id: list
            objectName: "pickerList"
            anchors.top: location.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            clip: true
            model: folders
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            // The keyboard: the arrows move through the entries, Space chooses a file (or lets it
            // go) or opens a folder, Enter opens a folder or hands the chosen files over (the file
            // under the keyboard, when none is chosen yet). Tab leaves for the bar's buttons.
            focus: true
            activeFocusOnTab: true
            keyNavigationEnabled: true
            currentIndex: -1
            Keys.onSpacePressed: {
                if (list.currentItem)
                    list.currentItem.clicked()
            }
            Keys.onReturnPressed: event => list.enter(event)
            Keys.onEnterPressed: event => list.enter(event)
            function enter(event) {
                const entry = list.currentItem
                if (entry && entry.fileIsDir) {
                    sheet.openFolder(entry.fileUrl)
                } else {
                    if (entry && sheet.selectedFiles.length === 0)
                        sheet.choose(entry.fileUrl)
                    sheet.accept()
                }
                event.accepted = true
            }
            Keys.onUpPressed: list.currentIndex = Math.max(0, list.currentIndex - 1)
            Keys.onDownPressed: list.currentIndex = Math.min(list.count - 1, list.currentIndex + 1)

            delegate: ItemDelegate {
                id: entry
                required property string fileName
                required property url fileUrl
                required property bool fileIsDir
                required property var fileSize
                required property var fileModified
                readonly property bool chosen: !fileIsDir && sheet.isChosen(fileUrl)

                objectName: "pickerEntry_" + fileName
                width: list.width
                height: 60
                padding: 0
                Accessible.name: fileName
                Accessible.checkable: !fileIsDir
                Accessible.checked: chosen
                background: Rectangle {
                    color: entry.chosen ? "#D6E7FF" : entry.down ? Theme.cellPressed : Theme.cell
                    FocusRing {
                        shown: entry.ListView.isCurrentItem && list.activeFocus
                    }
                    Rectangle {
                        x: 56
                        anchors.bottom: parent.bottom
                        width: parent.width - x
                        height: 1
                        color: Theme.separator
                    }
                }
                contentItem: Item {
                    SymbolIcon {
                        x: Theme.rowPadding
                        width: 28
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: entry.fileIsDir ? "folder" : "doc"
                        font.pixelSize: 26
                        color: entry.fileIsDir ? Theme.accent : Theme.secondaryLabel
                    }
                    SymbolIcon {
                        id: checkmark
                        objectName: "entryChosen"
                        visible: entry.chosen
                        anchors.right: parent.right
                        anchors.rightMargin: Theme.rowPadding
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "checkmark"
                        font.pixelSize: 22
                        color: Theme.accent
                    }
                    Column {
                        x: 56
                        width: parent.width - x - Theme.rowPadding - (entry.chosen ? checkmark.width + 8 : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "entryName"
                            width: parent.width
                            text: entry.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.pixelSize: Theme.body
                            color: Theme.label
                        }
                        Text {
                            objectName: "entryDetails"
                            width: parent.width
                            text: (entry.fileIsDir ? "文件夹" : sheet.sizeText(entry.fileSize)) + "  ·  "
                                  + Qt.formatDateTime(entry.fileModified, "yyyy-MM-dd HH:mm")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: Theme.footnote
                            color: Theme.secondaryLabel
                        }
                    }
                }
                onClicked: {
                    if (fileIsDir)
                        sheet.openFolder(fileUrl)
                    else
                        sheet.toggle(fileUrl)
                }
                // The first tap of a double tap has chosen the file (or let it go: then it is
                // chosen again); the files chosen so far go with it.
                onDoubleClicked: {
                    if (!fileIsDir) {
                        sheet.choose(fileUrl)
                        sheet.accept()
                    }
                }
            }

            Text {
                objectName: "pickerEmpty"
                visible: folders.status === FolderListModel.Ready && folders.count === 0
                anchors.centerIn: parent
                text: "这个文件夹里没有文件"
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font.pixelSize: Theme.body
                color: Theme.secondaryLabel
            }
        }
    }
}
