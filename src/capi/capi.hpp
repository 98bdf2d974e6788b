// The whole C API layer, for module sources.
#pragma once

#include "args.hpp"
#include "class.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "native_function.hpp"
#include "nogil.hpp"
#include "number.hpp"
#include "object.hpp"
#include "ref.hpp"
#include "str.hpp"
