// The tagged object behind every handle of the system layer, which both
// backends use: a handle points at one of these first, and its kind tells a
// mutex from a thread, so that a function given the wrong handle refuses it.
// Internal to the layer.
#ifndef RYSYSTEM_OBJECT_H
#define RYSYSTEM_OBJECT_H

#include <cstdint>

namespace rysystem {

enum class Kind : std::uint32_t { mutex = 0x4d555458, thread = 0x54485244 };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
};

}  // namespace rysystem

#endif  // RYSYSTEM_OBJECT_H
