import QtQuick
import QtQuick.Controls

// The activity spinner of every page: a small wheel of fading spokes.
BusyIndicator {
    id: control

    property color color: Theme.secondaryLabel

    implicitWidth: 20
    implicitHeight: 20
    padding: 0
    running: visible

    contentItem: Item {
        id: wheel
        implicitWidth: control.implicitWidth
        implicitHeight: control.implicitHeight

        Repeater {
            model: 8
            Rectangle {
                id: spoke
                required property int index
                x: (wheel.width - width) / 2
                width: Math.max(2, Math.round(wheel.width * 0.1))
                height: Math.round(wheel.height * 0.28)
                radius: width / 2
                color: control.color
                opacity: 0.2 + 0.8 * spoke.index / 7
                transform: Rotation {
                    origin.x: spoke.width / 2
                    origin.y: wheel.height / 2
                    angle: spoke.index * 45
                }
            }
        }

        RotationAnimator on rotation {
            running: control.running
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
