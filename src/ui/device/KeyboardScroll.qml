pragma Singleton
import QtQuick

// What the pages do for the keyboard: moving the focus with the arrows, and scrolling the control
// that has the focus into view.
QtObject {
    // The arrows move to the previous or next control, as Shift+Tab and Tab do.
    function moveFocus(from, forward) {
        const next = from.nextItemInFocusChain(forward)
        if (next && next !== from)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    // Scrolls `scroller` (a Flickable whose content is `content`) so that `item` is in view, when
    // `item` is inside `content`.
    function reveal(scroller, content, item) {
        if (!item || !scroller || !content)
            return
        let inside = item.parent
        while (inside && inside !== content)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(content, 0, 0).y
        const margin = 8
        if (top - margin < scroller.contentY)
            scroller.contentY = Math.max(0, top - margin)
        else if (top + item.height + margin > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(Math.max(0, content.height - scroller.height),
                                         top + item.height + margin - scroller.height)
    }
}
