#pragma once

#include "ui/link/device_link.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace kestro::ui::remote {

// One remote key held down, by the pointer or by the keyboard. Letting go before kLongPress is a
// tap, sent on release. Holding it for kLongPress sends one long press at that moment, while the
// key is still down, and letting go then sends nothing more. A hold that ends without a release
// over the key (the pointer slid off it, the panel closed) sends nothing, unless its long press has
// gone already.
class KeyHold : public QObject {
public:
    using Send = std::function<void(link::KeyPress)>;

    static constexpr std::chrono::milliseconds kLongPress{500};

    KeyHold(int code, Send send, QObject* parent = nullptr);

    // The key went down. A key that is down already stays as it is (a second finger, or a
    // keyboard's automatic repeat).
    void begin();
    // The key came up over itself: a tap when the hold was short.
    void release();
    // The hold ends without a press of its own.
    void cancel();
    bool isHeld() const { return held_; }

private:
    void reachedLongPress();

    const int code_;
    const Send send_;
    QTimer timer_;
    bool held_ = false;
};

}  // namespace kestro::ui::remote
