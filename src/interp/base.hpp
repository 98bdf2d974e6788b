// What the interpreter's semantics are written with: the binding layer's
// owning reference.
#pragma once

#include "capi/ref.hpp"

namespace interp {

using capi::borrow;
using capi::none;
using capi::Ref;
using capi::steal;

}  // namespace interp
