// The interpreter's semantics that every module's code reads with: equality,
// iteration, numbers, strs, errors, lists and dicts other threads may change,
// and long work that lets other threads run.
#pragma once

#include "critical.hpp"
#include "errors.hpp"
#include "nogil.hpp"
#include "number.hpp"
#include "object.hpp"
#include "str.hpp"
