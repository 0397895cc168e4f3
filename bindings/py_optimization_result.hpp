// The record behind the Python class OptimizationResult; the optimize
// driver builds it in plain C++.
#pragma once

#include "optimizer/driver/optimize_driver.hpp"

namespace halvorn::bindings {

using halvorn::PyOptimizationResult;

}  // namespace halvorn::bindings
