// Converting the host's objects to the module's bound classes in the
// module's own code, without the binding library's lookup of the class at
// every conversion.
//
//   internal::Caster<const QmxAuthData&> caster;
//   if (caster.load(value, /*convert=*/true)) {
//     const QmxAuthData& data = internal::CastOp<const QmxAuthData&>(caster);
//   }
//
// The binding library's converter of a bound class finds the class's
// record by hashing the C++ type's name (twice when the class is not
// module-local) each time the converter is made: that costs more than the
// rest of a short call (a delegate's `OnResponseCodeReceived`, say).
// `Caster<T>` converts as that converter does (the same record, the same
// `load`), but takes the record from `Registration<T>`, which looks it up
// once. `Caster<bool>` is the module's own conversion of a truth value
// (`BoolCaster`, conversions.h). For any other type `Caster<T>` is the
// binding library's converter (the module's own, conversions.h, for an
// integer).

#ifndef ZERIN_PYTHON_CLASS_CASTERS_H_
#define ZERIN_PYTHON_CLASS_CASTERS_H_

#include <pybind11/pybind11.h>

#include <type_traits>
#include <typeinfo>

#include "python/conversions.h"

namespace zerin {
namespace internal {

// The binding library's record of the bound class `T`, or null before the
// class is registered. Looked up until found, then kept: the module
// registers each class once, as it is imported, and the record lives as
// long as the class. The caller holds the interpreter lock.
template <typename T>
const pybind11::detail::type_info* Registration() {
  static const pybind11::detail::type_info* registered = nullptr;
  if (registered == nullptr) {
    registered = pybind11::detail::get_type_info(typeid(T));
  }
  return registered;
}

namespace class_casters_internal {

// Whether the binding library converts `T` as an instance of a bound class
// by its generic converter alone (not a holder, not a converter of the
// module's or the library's own making).
template <typename T>
constexpr bool kGeneric =
    std::is_base_of_v<
        pybind11::detail::type_caster_base<pybind11::detail::intrinsic_t<T>>,
        pybind11::detail::make_caster<T>> &&
    sizeof(pybind11::detail::make_caster<T>) ==
        sizeof(pybind11::detail::type_caster_generic);

// The generic converter of the bound class `T`, with its record from
// `Registration`.
template <typename T>
class BoundCaster : public pybind11::detail::type_caster_generic {
 public:
  BoundCaster() : type_caster_generic(Registration<T>()) {}

  template <typename U>
  using cast_op_type = pybind11::detail::cast_op_type<U>;

  // NOLINTNEXTLINE(google-explicit-constructor)
  operator T*() { return static_cast<T*>(value); }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator T&() {
    if (value == nullptr) throw pybind11::reference_cast_error();
    return *static_cast<T*>(value);
  }
};

}  // namespace class_casters_internal

// What the module's own code converts an argument of type `T` with.
template <typename T>
using Caster = std::conditional_t<
    std::is_same_v<pybind11::detail::intrinsic_t<T>, bool>, BoolCaster,
    std::conditional_t<
        class_casters_internal::kGeneric<T>,
        class_casters_internal::BoundCaster<pybind11::detail::intrinsic_t<T>>,
        pybind11::detail::make_caster<T>>>;

// The converted value, as the binding library hands an argument of type `T`
// to a bound function.
template <typename T>
typename Caster<T>::template cast_op_type<T> CastOp(Caster<T>& caster) {
  return caster.operator typename Caster<T>::template cast_op_type<T>();
}

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_CLASS_CASTERS_H_
