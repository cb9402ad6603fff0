#pragma once

// Helpers of the export tests and of the benchmark: turning generated
// elementary streams into TZR files with the container writer.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "support/mediastreams.h"
#include "support/recordingplan.h"
#include "support/tzrtestsupport.h"
#include "support/tempdir.h"

namespace kwel::tzrexport::testing {

// The stream readers, program runner and frame hashes are shared with the
// container tests.
using kwel::mediaformats::testing::Bytes;
using kwel::mediaformats::testing::es_frame_t;
using kwel::mediaformats::testing::HashesOfFramemd5;
using kwel::mediaformats::testing::MediaDir;
using kwel::mediaformats::testing::ReadAdts;
using kwel::mediaformats::testing::ReadAnnexB;
using kwel::mediaformats::testing::ReadFile;
using kwel::mediaformats::testing::ReadObus;
using kwel::mediaformats::testing::ReadOpus;
using kwel::mediaformats::testing::ReadVideo;
using kwel::mediaformats::testing::run_result_t;
using kwel::mediaformats::testing::RunProgram;
using kwel::mediaformats::testing::VideoFrameHashes;
using kwel::mediaformats::testing::WriteFile;

// Recordings are written by the shared container test support, which also
// edits their records.
using kwel::mediaformats::testing::recording_plan_t;
using kwel::mediaformats::testing::WriteRecording;
using kwel::mediaformats::testing::found_record_t;
using kwel::mediaformats::testing::RecordsOf;
using kwel::mediaformats::testing::ReplacePayload;

std::string ExportTool();
std::string DataDir();

using kwel::testsupport::TempDir;

}  // namespace kwel::tzrexport::testing
