import QtQuick
import QtQuick.Controls

// A thin progress bar in the accent colour; while indeterminate a short segment runs across it.
ProgressBar {
    id: bar

    implicitHeight: 4

    background: Rectangle {
        implicitHeight: 4
        radius: 2
        color: Theme.fill
    }

    contentItem: Item {
        implicitHeight: 4
        clip: true

        Rectangle {
            visible: !bar.indeterminate
            width: bar.visualPosition * parent.width
            height: parent.height
            radius: 2
            color: Theme.accent
        }

        Rectangle {
            id: runner
            visible: bar.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: 2
            color: Theme.accent
            XAnimator on x {
                running: bar.indeterminate && bar.visible
                from: -runner.width
                to: bar.width
                duration: 1200
                loops: Animation.Infinite
            }
        }
    }
}
