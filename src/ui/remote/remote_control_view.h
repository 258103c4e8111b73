#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/link/device_link.h"

namespace kestro::ui::remote {

class KeyHold;

// One key of the panel: what it shows, the Android key code it sends and how it is drawn.
class KeyButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one of the panel's keys")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString systemImage READ systemImage CONSTANT)
    Q_PROPERTY(QString glyph READ glyph CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(int code READ code CONSTANT)
    Q_PROPERTY(int place READ place CONSTANT)
    Q_PROPERTY(QColor tint READ tint CONSTANT)
    Q_PROPERTY(bool prominent READ prominent CONSTANT)
    Q_PROPERTY(int diameter READ diameter CONSTANT)
    Q_PROPERTY(QColor fill READ fill CONSTANT)

public:
    static const QColor kBlue;
    static const QColor kRed;
    static const QColor kPlainFill;  // white at 18 % opacity

    KeyButton(QString name, QString systemImage, QString label, int code, int place, QColor tint, bool prominent,
              QObject* parent);

    // The key's name in the shared key table ("ok", "volup", …); the QML object names use it.
    QString name() const { return name_; }
    QString systemImage() const { return systemImage_; }
    QString glyph() const;
    QString label() const { return label_; }
    int code() const { return code_; }
    // Where the key sits in the panel (RemoteControlView::Place).
    int place() const { return place_; }
    // Invalid when the key has no tint of its own.
    QColor tint() const { return tint_; }
    bool prominent() const { return prominent_; }
    // A prominent key is the larger one; both are circles of this diameter.
    int diameter() const { return prominent_ ? 72 : 64; }
    // Blue for the prominent key, else the key's tint, else white at 18 %.
    QColor fill() const;

private:
    QString name_;
    QString systemImage_;
    QString label_;
    int code_;
    int place_;
    QColor tint_;
    bool prominent_;
};

// The remote-control panel's model: twelve fixed keys that each send key presses over the device
// screen's current connection (its device link), which delivers them in order. A key let go within
// half a second is a tap; a key held that long is one long press (KeyHold). The device screen owns
// the panel, hands it every new connection (or none) with setConnection(), and shows
// RemoteControlPanel.qml for it. The panel keeps no state of its own beyond which connection it was
// given and which keys are down.
class RemoteControlView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("given by the device screen")
    Q_PROPERTY(bool keysEnabled READ keysEnabled NOTIFY connectionChanged)
    Q_PROPERTY(QList<QObject*> keys READ keys CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)

public:
    // The keys in the panel's order; an index into `keys`.
    enum Place { Power, Up, Left, Ok, Right, Down, Back, Home, Menu, VolumeUp, VolumeDown, Mute, PlaceCount };
    Q_ENUM(Place)

    RemoteControlView(std::shared_ptr<link::DeviceLink> connection, std::function<void()> onClose,
                      QObject* parent = nullptr);
    ~RemoteControlView() override;

    // The keys follow the device screen's connection at once: their enablement and the target of
    // later presses. Sends already started keep the connection they started with; keys that are
    // down when the connection changes send nothing more.
    void setConnection(std::shared_ptr<link::DeviceLink> connection);
    const std::shared_ptr<link::DeviceLink>& connection() const { return connection_; }

    // The keys depend only on whether a connection is given, not on whether it is still open.
    bool keysEnabled() const { return connection_ != nullptr; }
    QList<QObject*> keys() const { return keys_; }
    KeyButton* key(Place place) const;
    static QString title();
    static QString hint();

    // Sends one tap of `code` and returns at once; a failed send is dropped without a word.
    // Nothing happens without a connection.
    Q_INVOKABLE void press(int code);
    // Sends one press (a tap or a long press) in the same way.
    void send(link::KeyPress press);

    // The pointer (a mouse button or a finger) on a key: it went down, came up over the key, or
    // left it without a press (slid off, or taken over by a drag). See KeyHold.
    Q_INVOKABLE void keyDown(int place);
    Q_INVOKABLE void keyUp(int place);
    Q_INVOKABLE void keyCanceled(int place);
    // Every key that is down, by the pointer or the keyboard, stops without sending anything
    // more: the panel is closing, or its keys no longer reach the same box.
    Q_INVOKABLE void cancelHolds();
    // Whether the key at `place` is held down now, by the pointer or the keyboard.
    bool isHeld(Place place) const;
    // The close button: always available, also without a connection.
    Q_INVOKABLE void close();

    // The keyboard while the panel is shown: arrows, Enter (OK), Backspace (back), Home, M (menu),
    // P (power), + and - (volume), 0 (mute). Nothing for other keys (Escape closes the panel), for
    // keys held with Ctrl, Alt or Meta, or for `qtKey` values that are no key at all.
    static std::optional<Place> placeForKey(int qtKey, Qt::KeyboardModifiers modifiers);
    // Whether a keyboard key held down gives a long press. The keys whose long press means
    // something on a TV (OK, back, home, menu, power) do, and send on release, as the panel's keys
    // do. The arrows and the volume keys act the moment they go down, so that moving through a
    // list or turning the volume never waits for a release; holding them sends nothing more.
    static bool holdsOnKeyboard(Place place);
    // A keyboard key went down (see placeForKey, holdsOnKeyboard). True when the key is one of the
    // panel's, whatever it sent: an automatic repeat of a held key sends nothing, so holding an
    // arrow never queues up presses on the box.
    Q_INVOKABLE bool pressShortcut(int qtKey, int modifiers, bool autoRepeat);
    // A keyboard key came up: the tap of a key that holdsOnKeyboard(), when held for a short
    // while. The modifiers are not looked at: a key pressed as a shortcut ends as one, whatever
    // was pressed meanwhile. True when the key is one of the panel's.
    //
    // A release counts only once kRepeatSettle has passed without the same key going down again.
    // An X server repeats a held key as a release and a press with one timestamp, and the desktop
    // marks the pair as a repeat only when both have arrived by the time it looks; a pair split
    // across two reads reaches us as a real release and a real press. Without the wait each such
    // pair would end a long press and start a new hold, which sends a tap of its own.
    Q_INVOKABLE bool releaseShortcut(int qtKey, bool autoRepeat);
    static constexpr std::chrono::milliseconds kRepeatSettle{20};

signals:
    void connectionChanged();

private:
    KeyButton* keyButton(const char* systemImage, const char* label, std::string_view name, QColor tint,
                         bool prominent);
    KeyHold* hold(std::vector<KeyHold*>& holds, int place) const;
    void settleKeyboardRelease(Place place);

    std::shared_ptr<link::DeviceLink> connection_;
    std::function<void()> onClose_;
    QList<QObject*> keys_;
    // One hold per key for the pointer and one for the keyboard, indexed by Place.
    std::vector<KeyHold*> pointerHolds_;
    std::vector<KeyHold*> keyboardHolds_;
    // Per Place: the keyboard key is down (its release has not settled yet), and the release
    // waiting out kRepeatSettle.
    std::vector<bool> keyboardDown_;
    std::vector<QTimer*> keyboardReleases_;
};

// Makes sure the module Kestro.Remote (the panel's C++ types, the `Icons` singleton and the
// panel's QML, under qrc:/qt/qml/Kestro/Remote) is linked into the program; the QML engine then
// registers it when `import Kestro.Remote` is first met, with "qrc:/qt/qml" among its import
// paths. Safe to call any number of times.
void registerRemoteQmlTypes();

}  // namespace kestro::ui::remote
