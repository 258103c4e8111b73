#include "ui/remote/remote_control_view.h"

#include "adb/services/remote_keys.h"
#include "ui/remote/icons.h"

#include <QQmlEngine>
#include <QtQml>

#include <stdexcept>
#include <string_view>

namespace kestro::ui::remote {

namespace {

// The key codes come from the key table that the command line shares, so both always send the
// same code for the same key.
int codeOf(std::string_view name) {
    for (const auto& key : adb::kRemoteKeys)
        if (key.name == name) return key.code;
    throw std::logic_error("remote key missing from the key table: " + std::string(name));
}

}  // namespace

const QColor KeyButton::kBlue = QColor(0, 122, 255);
const QColor KeyButton::kRed = QColor(255, 59, 48);
const QColor KeyButton::kPlainFill = QColor::fromRgbF(1, 1, 1, 0.18f);

KeyButton::KeyButton(QString name, QString systemImage, QString label, int code, QColor tint, bool prominent,
                     QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      systemImage_(std::move(systemImage)),
      label_(std::move(label)),
      code_(code),
      tint_(tint),
      prominent_(prominent) {
    setObjectName(QStringLiteral("key_") + name_);
}

QString KeyButton::glyph() const { return iconGlyph(systemImage_.toStdString()).value_or(QString()); }

QColor KeyButton::fill() const {
    if (prominent_) return kBlue;
    if (tint_.isValid()) return tint_;
    return kPlainFill;
}

RemoteControlView::RemoteControlView(std::shared_ptr<link::DeviceLink> connection, std::function<void()> onClose,
                                     QObject* parent)
    : QObject(parent), connection_(std::move(connection)), onClose_(std::move(onClose)) {
    // Table order is the Place order.
    keyButton("power", "电源", "power", KeyButton::kRed, false);
    keyButton("chevron.up", "上", "up", {}, false);
    keyButton("chevron.left", "左", "left", {}, false);
    keyButton("circle", "确定", "ok", {}, true);
    keyButton("chevron.right", "右", "right", {}, false);
    keyButton("chevron.down", "下", "down", {}, false);
    keyButton("arrow.uturn.left", "返回", "back", {}, false);
    keyButton("house", "主页", "home", {}, false);
    keyButton("line.3.horizontal", "菜单", "menu", {}, false);
    keyButton("speaker.wave.2", "音量+", "volup", {}, false);
    keyButton("speaker", "音量-", "voldown", {}, false);
    keyButton("speaker.slash", "静音", "mute", {}, false);
}

RemoteControlView::~RemoteControlView() = default;

KeyButton* RemoteControlView::keyButton(const char* systemImage, const char* label, std::string_view name,
                                        QColor tint, bool prominent) {
    auto* key = new KeyButton(QString::fromUtf8(name.data(), qsizetype(name.size())), QString::fromUtf8(systemImage),
                              QString::fromUtf8(label), codeOf(name), tint, prominent, this);
    keys_.append(key);
    return key;
}

void RemoteControlView::setConnection(std::shared_ptr<link::DeviceLink> connection) {
    if (connection == connection_) return;
    const bool wasEnabled = keysEnabled();
    connection_ = std::move(connection);
    if (wasEnabled != keysEnabled()) emit connectionChanged();
}

KeyButton* RemoteControlView::key(Place place) const {
    if (place < 0 || place >= keys_.size()) return nullptr;
    return static_cast<KeyButton*>(keys_[place]);
}

QString RemoteControlView::title() { return QStringLiteral("遥控器"); }

QString RemoteControlView::hint() { return QStringLiteral("点一下发一个按键"); }

void RemoteControlView::press(int code) {
    if (!connection_) return;
    // A slow or failing press never holds up the next key (the link runs each on its own), and its
    // outcome is of no interest to the panel. The link keeps what it needs, so a press outlives a
    // panel that closes or a connection that the screen replaces in the meantime.
    connection_->pressKey(link::KeyPress{code}, [](std::optional<link::LinkError>) {});
}

void RemoteControlView::close() {
    if (onClose_) onClose_();
}

std::optional<RemoteControlView::Place> RemoteControlView::placeForKey(int qtKey, Qt::KeyboardModifiers modifiers) {
    // Shift is part of typing "+"; the keypad's keys count as the main ones.
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return std::nullopt;
    switch (qtKey) {
        case Qt::Key_Up: return Up;
        case Qt::Key_Down: return Down;
        case Qt::Key_Left: return Left;
        case Qt::Key_Right: return Right;
        case Qt::Key_Return:
        case Qt::Key_Enter: return Ok;
        case Qt::Key_Backspace:
        case Qt::Key_Escape: return Back;
        case Qt::Key_Home: return Home;
        case Qt::Key_M: return Menu;
        case Qt::Key_P: return Power;
        // "=" is the unshifted "+" key of most keyboards.
        case Qt::Key_Plus:
        case Qt::Key_Equal: return VolumeUp;
        case Qt::Key_Minus: return VolumeDown;
        case Qt::Key_0: return Mute;
        default: return std::nullopt;
    }
}

bool RemoteControlView::pressShortcut(int qtKey, int modifiers, bool autoRepeat) {
    const auto place = placeForKey(qtKey, Qt::KeyboardModifiers(modifiers));
    if (!place) return false;
    if (!autoRepeat) press(key(*place)->code());
    return true;
}

void registerRemoteQmlTypes() {
    qmlRegisterUncreatableType<RemoteControlView>("Kestro.Remote", 1, 0, "RemoteControlView",
                                                  QStringLiteral("given by the device screen"));
    qmlRegisterUncreatableType<KeyButton>("Kestro.Remote", 1, 0, "KeyButton", QStringLiteral("one of the panel's keys"));
    qmlRegisterSingletonType<Icons>("Kestro.Remote", 1, 0, "Icons",
                                    [](QQmlEngine*, QJSEngine*) -> QObject* { return new Icons(); });
}

}  // namespace kestro::ui::remote
