// The whole C API layer, for module sources.
#pragma once

#include "args.hpp"
#include "module.hpp"
#include "native_function.hpp"
#include "nogil.hpp"
#include "ref.hpp"
#include "str.hpp"
