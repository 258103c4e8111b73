#pragma once

namespace kestro::ui {

// The QML module of a static library registers itself from a generated source file that nothing
// else in the program refers to, so the linker would leave it (and the module) out. Referring to
// the module's registration function, as each folder's register function does, keeps it in; the
// QML engine then registers the module when an import first names it.
inline void (*volatile keptQmlModule)() = nullptr;
inline void keepQmlModule(void (*registration)()) { keptQmlModule = registration; }

}  // namespace kestro::ui
