// The one list of the engines the program serves.
#pragma once

namespace tessary::drivers {

// Registers every engine in the process-wide registry. Called first thing at start-up, before
// any service runs; later calls do nothing.
void RegisterEngines();

}  // namespace tessary::drivers
