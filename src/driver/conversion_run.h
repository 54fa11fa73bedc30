// A conversion run: its command line, and what the run itself adds to it.
#pragma once

#include <chrono>
#include <optional>

#include "driver/command_line.h"

namespace qmx {

struct ConversionRun : ConversionOptions {
  explicit ConversionRun(const ConversionOptions& options) : ConversionOptions(options) {}

  // Every frame is coded at this lambda: a pass of --size, at the size
  // search's choice.
  std::optional<double> lambda;
  // When the run was asked for: its time taken counts from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace qmx
