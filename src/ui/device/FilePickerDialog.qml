import QtQuick
// Imported here first, before QtQuick.Dialogs imports it in turn: Qt 6.4 resolves that second-hand
// import through the copy of the module's qmldir that libQt6QuickControls2 carries in its
// resources, and then fails to find the module's plugin, whenever that library is already loaded.
import QtQuick.Controls
import QtQuick.Dialogs

// The file picker: one file or several, of any type. Whether they are APKs is decided by the
// picker bridge from the names alone, after the dialog has closed.
FileDialog {
    fileMode: FileDialog.OpenFiles
}
