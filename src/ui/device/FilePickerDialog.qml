import QtQuick
import QtQuick.Dialogs

// The file picker: one file of any type. Whether it is an APK is decided by the picker bridge
// from the name alone, after the dialog has closed.
FileDialog {
    fileMode: FileDialog.OpenFile
}
