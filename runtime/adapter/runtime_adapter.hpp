// The contract every runtime adapter keeps.  An adapter lives for one
// measurement: initialize finds and checks the runtime's program and
// records the configuration, load checks that the model can be served and
// records it, benchmark runs the program once, unload ends the measurement.
// initialize and load may come in either order; benchmark needs both.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/lib/pipeline_records.hpp"

namespace halvorn {

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;

  virtual Status initialize(const RuntimeConfig& config) = 0;
  virtual Status load(const ModelInfo& model) = 0;
  virtual Result<BenchmarkResult> benchmark(std::string_view prompt) = 0;
  // Nothing is held between runs, so there is nothing to let go of.
  virtual Status unload() { return {}; }
};

}  // namespace halvorn
