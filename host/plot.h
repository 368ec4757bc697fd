// Plot of a recording: angle and validity over time, one strip per channel.
#pragma once

#include <string>
#include <vector>

#include "host/recorder.h"

namespace bisshost {

// Writes the plot to `out`; the format follows the extension (.png or .svg).
// Rows whose host time is not a finite number are left out. Throws
// HostError for another extension, no row to plot or a write failure.
void PlotRows(const std::vector<Row>& rows, const std::string& title, const std::string& out);

}  // namespace bisshost
