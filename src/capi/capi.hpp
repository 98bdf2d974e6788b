// The binding layer, for module sources: references, the function table and
// its binding, classes and modules.
#pragma once

#include "args.hpp"
#include "class.hpp"
#include "exit.hpp"
#include "module.hpp"
#include "native_function.hpp"
#include "params.hpp"
#include "ref.hpp"
