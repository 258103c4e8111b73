pragma Singleton
import QtQuick

// Colours, type sizes and spacing of every page, in the look of a grouped phone list. Sizes are
// in the window's logical pixels, which stand for the design's points.
QtObject {
    readonly property color groupedBackground: "#F2F2F7"
    readonly property color barBackground: "#F9F9F9"
    readonly property color cell: "#FFFFFF"
    readonly property color cellPressed: "#E5E5EA"
    readonly property color label: "#000000"
    readonly property color secondaryLabel: "#8A8A8E"
    readonly property color separator: "#D1D1D6"
    readonly property color accent: "#007AFF"
    readonly property color destructive: "#FF3B30"
    readonly property color green: "#34C759"
    readonly property color fill: "#E3E3E8"

    readonly property int body: 17
    readonly property int headline: 17
    readonly property int subheadline: 15
    readonly property int footnote: 13
    readonly property int caption: 12
    readonly property int title2: 22
    readonly property int title3: 20

    readonly property int barHeight: 44
    readonly property int rowHeight: 44
    readonly property int sectionInset: 16
    readonly property int rowPadding: 16
    readonly property int sectionRadius: 10
    readonly property int margin: 16
}
