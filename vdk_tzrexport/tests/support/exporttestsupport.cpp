/*
 * Hands the tests two paths, each taken from a macro.
 */
#include "support/exporttestsupport.h"

namespace kwel::tzrexport::testing {

std::string ExportTool() { return TZREXPORT_BIN; }
std::string DataDir() { return TZREXPORT_DATA_DIR; }

}  // namespace kwel::tzrexport::testing
