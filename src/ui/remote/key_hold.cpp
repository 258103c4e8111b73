#include "ui/remote/key_hold.h"

#include <utility>

namespace kestro::ui::remote {

KeyHold::KeyHold(int code, Send send, QObject* parent) : QObject(parent), code_(code), send_(std::move(send)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kLongPress);
    connect(&timer_, &QTimer::timeout, this, &KeyHold::reachedLongPress);
}

void KeyHold::begin() {
    if (held_) return;
    held_ = true;
    timer_.start();
}

void KeyHold::release() {
    if (!held_) return;
    held_ = false;
    // A running timer means the long press has not gone: the key was let go in time for a tap.
    if (!timer_.isActive()) return;
    timer_.stop();
    send_(link::KeyPress{code_, link::KeyPress::Kind::tap});
}

void KeyHold::cancel() {
    held_ = false;
    timer_.stop();
}

void KeyHold::reachedLongPress() {
    if (held_) send_(link::KeyPress{code_, link::KeyPress::Kind::longPress});
}

}  // namespace kestro::ui::remote
