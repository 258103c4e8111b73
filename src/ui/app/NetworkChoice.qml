import QtQuick
import QtQuick.Controls
import Kestro.Device
import Kestro.App

// The question where the machine has no wireless network: the machine's networks to choose from,
// and a prefix to type. The choice is the view model's; this lays it out.
Column {
    id: choice

    required property NetworkChoiceView viewModel

    objectName: "networkChoice"
    visible: viewModel !== null && viewModel.asking
    width: parent ? parent.width : 0
    height: visible ? implicitHeight : 0
    bottomPadding: 8

    Text {
        x: Theme.rowPadding
        width: parent.width - 2 * Theme.rowPadding
        topPadding: 11
        bottomPadding: 6
        text: choice.viewModel ? choice.viewModel.message : ""
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        wrapMode: Text.Wrap
        font.pixelSize: Theme.body
        color: Theme.secondaryLabel
    }

    Repeater {
        model: choice.viewModel ? choice.viewModel.networks : []
        delegate: ItemDelegate {
            id: networkRow
            required property int index
            required property var modelData
            objectName: "networkOption" + index
            Accessible.name: "扫描 " + modelData.label
            width: choice.width
            height: Theme.rowHeight
            padding: 0
            background: Rectangle {
                color: networkRow.down ? Theme.cellPressed : "transparent"
            }
            contentItem: Row {
                leftPadding: Theme.rowPadding
                spacing: 8
                Text {
                    text: networkRow.modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.body
                    color: Theme.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: choice.viewModel.choose(index)
        }
    }

    Row {
        x: Theme.rowPadding
        width: parent.width - 2 * Theme.rowPadding
        spacing: 8
        TextField {
            id: prefixField
            objectName: "networkPrefixField"
            width: parent.width - scanButton.width - parent.spacing
            placeholderText: "或输入网段，例如 192.168.1"
            Accessible.name: placeholderText
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            font.pixelSize: Theme.subheadline
            onAccepted: choice.viewModel.choosePrefix(text)
        }
        Button {
            id: scanButton
            objectName: "networkPrefixButton"
            text: "扫描"
            Accessible.name: "扫描这个网段"
            font.pixelSize: Theme.subheadline
            onClicked: choice.viewModel.choosePrefix(prefixField.text)
        }
    }

    Text {
        objectName: "networkPrefixError"
        x: Theme.rowPadding
        width: parent.width - 2 * Theme.rowPadding
        visible: text.length > 0
        topPadding: 4
        text: choice.viewModel ? choice.viewModel.prefixError : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.footnote
        color: Theme.destructive
    }
}
