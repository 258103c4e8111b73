import QtQuick
import QtQuick.Controls
import Qt.labs.folderlistmodel
import Kestro.Remote

// The file picker where the desktop offers no dialog of its own: a sheet over the whole window
// that lists one folder at a time, folders first, each entry on two lines (its name, then its size
// and date) so that nothing overlaps however narrow the window is. A tap on a folder opens it, a
// tap on a file chooses it, "打开" (or a double tap, or Enter) hands it over. It reports as Qt's
// file dialog does: accepted() with `selectedFile` set, or rejected().
Popup {
    id: sheet

    objectName: "filePickerSheet"

    // The folder shown first.
    property url currentFolder
    property url selectedFile
    readonly property var selectedFiles: selectedFile.toString() === "" ? [] : [selectedFile]
    // The window the sheet is shown over, as Qt's dialog is told.
    property var parentWindow

    signal accepted()
    signal rejected()

    property bool reported: false

    function accept() {
        if (reported || selectedFile.toString() === "")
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
        selectedFile = ""
        currentFolder = folder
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

    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: reject()

    background: Rectangle {
        color: Theme.groupedBackground
    }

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
                enabled: sheet.selectedFile.toString() !== ""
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

            delegate: ItemDelegate {
                id: entry
                required property string fileName
                required property url fileUrl
                required property bool fileIsDir
                required property var fileSize
                required property var fileModified
                readonly property bool chosen: !fileIsDir && sheet.selectedFile === fileUrl

                objectName: "pickerEntry_" + fileName
                width: list.width
                height: 60
                padding: 0
                Accessible.name: fileName
                background: Rectangle {
                    color: entry.chosen ? "#D6E7FF" : entry.down ? Theme.cellPressed : Theme.cell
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
                    Column {
                        x: 56
                        width: parent.width - x - Theme.rowPadding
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
                        sheet.selectedFile = fileUrl
                }
                onDoubleClicked: {
                    if (!fileIsDir) {
                        sheet.selectedFile = fileUrl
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
