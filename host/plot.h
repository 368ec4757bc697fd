// Plot of a recording: angle and validity over time, one strip per channel.
#pragma once

#include <string>
#include <vector>

#include "host/recorder.h"

namespace bisshost {

// Writes the plot to `out`; the format follows the extension (.png or .svg).
// Throws HostError for another extension, an empty recording or a write
// failure.
void PlotRows(const std::vector<Row>& rows, const std::string& title, const std::string& out);

}  // namespace bisshost
