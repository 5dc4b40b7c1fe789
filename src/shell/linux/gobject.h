// Owning handles for GLib reference-counted objects and allocations, so that every reference the
// shell takes is given back on every path.
#pragma once

#include <glib-object.h>

#include <utility>

namespace pathmole::gtk {

// Owns one reference to a `T`, released with `Unref` when the handle goes.
template <typename T, auto Unref>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference that the caller owns (a "transfer full" result).
  static Ref adopt(T* object) { return Ref(object); }
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // The object, still owned by this handle; null when empty.
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference back now.
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) Unref(object);
  }
  // Hands the reference over to the caller, leaving the handle empty.
  T* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Releases a GObject reference; the `Unref` of an `ObjectRef`.
template <typename T>
void unref_object(T* object) {
  g_object_unref(object);
}

// A reference to a GObject.
template <typename T>
using ObjectRef = Ref<T, unref_object<T>>;

// Takes over a GObject reference that the caller owns.
template <typename T>
ObjectRef<T> adopt(T* object) {
  return ObjectRef<T>::adopt(object);
}

// Takes a new reference to a GObject (none for null).
template <typename T>
ObjectRef<T> retain(T* object) {
  if (object) g_object_ref(object);
  return ObjectRef<T>::adopt(object);
}

// A weak reference to a GObject: it never keeps the object alive and reads as empty once the
// object is gone, so a callback that outlives the object finds out instead of touching it.
template <typename T>
class WeakRef {
 public:
  explicit WeakRef(T* object = nullptr) { g_weak_ref_init(&ref_, object); }
  ~WeakRef() { g_weak_ref_clear(&ref_); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;

  // A new reference to the object, or an empty handle when it is gone.
  ObjectRef<T> get() const { return adopt(static_cast<T*>(g_weak_ref_get(&ref_))); }

 private:
  mutable GWeakRef ref_;
};

// Runs `body` and returns its result, or `recover()`'s when `body` throws: a GLib callback must not
// let a C++ exception (running out of memory, say) unwind through GLib's C frames. `recover` must
// not throw.
template <typename Body, typename Recover>
auto guard(Body&& body, Recover&& recover) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return recover();
  }
}

// Runs `body`, dropping any exception it throws, for callbacks with nothing to answer.
template <typename Body>
void guard(Body&& body) noexcept {
  guard(std::forward<Body>(body), [] {});
}

// Frees a GLib allocation; the `Unref` of `OwnedText`.
inline void free_text(char* text) {
  g_free(text);
}

// A string allocated by GLib (g_free).
using OwnedText = Ref<char, free_text>;

}  // namespace pathmole::gtk
