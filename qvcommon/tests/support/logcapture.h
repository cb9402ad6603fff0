// The recorder's tests know the shared kwel log capture under these names.
#pragma once

#include "support/kwellogcapture.h"

namespace qv::test {

using kwel::testsupport::CapturedLines;
using kwel::testsupport::CountCapturedLines;
using kwel::testsupport::CountCapturedLinesInCategory;
using kwel::testsupport::InstallLogCapture;
using kwel::testsupport::WaitForCapturedLine;
using kwel::testsupport::WaitForCapturedLines;

inline void ClearCapturedLines() { kwel::testsupport::ClearCapturedLog(); }

}  // namespace qv::test
