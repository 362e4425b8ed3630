#pragma once
// Ownership of GObjects: GObjectPtr holds one reference. adopt() takes over a
// reference the caller already owns (a *_new() result, or a sunk floating
// one); retain() adds a reference to a borrowed object.

#include <glib-object.h>

#include <memory>

namespace quorvel::toolkit::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* owned) {
  return GObjectPtr<T>(owned);
}

template <class T>
GObjectPtr<T> retain(T* borrowed) {
  if (borrowed != nullptr) g_object_ref(borrowed);
  return GObjectPtr<T>(borrowed);
}

// For widgets and other initially floating objects.
template <class T>
GObjectPtr<T> sink(T* floating) {
  if (floating != nullptr) g_object_ref_sink(floating);
  return GObjectPtr<T>(floating);
}

}  // namespace quorvel::toolkit::gtk
