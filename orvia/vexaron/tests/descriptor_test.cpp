// Checks the generated descriptors against the wire contract: file facts,
// message and enum lists, enum values, field layouts and the service tables.
// A mismatch here means existing clients would misread the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvia/vexaron/recording/v1/api.pb.h"
#include "orvia/vexaron/recording/v1/test.pb.h"
#include "orvia/vexaron/recording/v1/types.pb.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "orvia/vexaron/types/v1/types.pb.h"

namespace {

namespace gp = google::protobuf;

// The trailing dot belongs to the prefix: lookups append a short name directly, so "types.v1.Size"
// becomes "orvia.vexaron.types.v1.Size". Without the dot no lookup by name would find its
// descriptor.
const std::string kPrefix = "orvia.vexaron.";

// Full names without the common prefix, as the tables below spell them.
std::string Short(const std::string& full_name)
{
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. "orvia.vexaron.types.v1.Size" becomes "types.v1.Size", while a type from another
    // package keeps its full name and so stands out in a rendered row.
    return full_name.rfind(kPrefix, 0) == 0 ? full_name.substr(kPrefix.size()) : full_name;
}

// Looks the message up in the pool where generated code registers its descriptors. The pool owns
// the result. An unknown name gives null after recording a failure, so callers still have to stop
// before they use the pointer.
const gp::Descriptor* FindMessage(const std::string& short_name)
{
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(kPrefix + short_name);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_NE(d, nullptr) << short_name;
    return d;
}

// "<number> <name> <type>[ <label>]..." per field, joined by " | ".
std::string RenderFields(const gp::Descriptor* d)
{
    // Fields are taken in declaration order, not sorted by number, so moving a field within its
    // message changes the string even when its number stays. A message without fields gives an
    // empty string, which is what the row for MigrateTzrFilesToExternalRequest expects.
    std::string out;
    for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        if (!out.empty()) {
            out += " | ";
        }
        // The number comes first because it is what identifies the field on the wire. As an
        // example, the second field of NotificationFilter is built up as "2 types ", then
        // "types.v1.NotificationType", then " repeated" and " packed".
        out += std::to_string(f->number()) + " " + f->name() + " ";
        // Both accessors give null when the field is of another kind. They are tried before
        // type_name(), which would say just "message" or "enum" and hide a field that was switched
        // to a different message or enum.
        if (f->message_type() != nullptr) {
            out += Short(f->message_type()->full_name());
        } else if (f->enum_type() != nullptr) {
            out += Short(f->enum_type()->full_name());
        } else {
            // The declared protobuf type is used, not the C++ one, since int64 and sint64 are both
            // int64_t in C++ but encode differently. OfflineData.size_bytes is int64 and
            // Volume.capacity_bytes is sint64; swapping the two would garble values without any
            // compile error.
            out += f->type_name();
        }
        if (f->is_repeated()) {
            out += " repeated";
        }
        // In proto3, repeated numbers, bools and enums are packed by default, while strings and
        // messages cannot be. Hence "1 results bool repeated packed" but "1 ids string repeated".
        if (f->is_packed()) {
            out += " packed";
        }
        // Reports the keyword as written in the schema, not whether the field tracks presence. A
        // singular message field has presence either way, so NotificationsRequest.filter shows "
        // optional" only because the keyword is there.
        if (f->has_optional_keyword()) {
            out += " optional";
        }
        // A proto3 optional field is held in a synthetic oneof of its own. containing_oneof()
        // would return that one too and add " oneof:_camera_id" to NotificationFilter.camera_id;
        // the real_ variant skips it and leaves the oneofs declared in the schema.
        if (f->real_containing_oneof() != nullptr) {
            out += " oneof:" + f->real_containing_oneof()->name();
        }
    }
    return out;
}

// What one .proto file has to contain. All lists are in declaration order and are compared as
// ordered vectors, so a new, removed or moved item needs the same edit here.
struct FileCase {
    // The descriptor under test; the other members are the expected values. It belongs to the
    // generated pool and must not be deleted.
    const gp::FileDescriptor* file;
    std::string name;
    std::string package;
    std::vector<std::string> imports;
    std::vector<std::string> enums;
    std::vector<std::string> messages;
    std::vector<std::string> services;
};

// Each row reaches its file through one message declared in it, not through the file name, so the
// name can itself be checked. The message picked has no other meaning; another one from the same
// file would do.
std::vector<FileCase> FileCases()
{
    // The order of imports counts as well: recording/v1/api.proto names the recording types first,
    // whereas recording/v1/test.proto names the shared types first.
    return {
        {orvia::vexaron::types::v1::StreamTimestamp::descriptor()->file(),
         "orvia/vexaron/types/v1/types.proto",
         "orvia.vexaron.types.v1",
         {},
         {"TrackType", "CodecType", "TimeMode", "StreamType", "StreamChannel", "ImageFormat", "NotificationType",
          "FeatureFlag", "OperationStatus"},
         {"StreamTimestamp", "DtsCts", "Size"},
         {}},
        {orvia::vexaron::recording::v1::Track::descriptor()->file(),
         "orvia/vexaron/recording/v1/types.proto",
         "orvia.vexaron.recording.v1",
         {"orvia/vexaron/types/v1/types.proto"},
         {"RestoreFailureReason", "ServiceState", "ServiceStateReason"},
         {"Track", "NotificationFilter", "LostRecording", "RecordingLostNotification", "RestoredRecording",
          "RecordingRestoredNotification", "RestoreFailedRecording", "RecordingRestoreFailedNotification",
          "ChangedRecordingFile", "RecordingChangedNotification", "DeletedRecording", "RecordingDeletedNotification",
          "VolumeRecordingStats", "CameraStats", "CameraStatsNotification", "VolumeState", "ServiceStateChange",
          "ServiceStateChangedNotification", "SnapshotTargetImage", "SnapshotTargetAnimation", "Crop",
          "DetectedObjectExif", "Volume"},
         {}},
        {orvia::vexaron::recording::v1::RecordChunkRequest::descriptor()->file(),
         "orvia/vexaron/recording/v1/api.proto",
         "orvia.vexaron.recording.v1",
         {"orvia/vexaron/recording/v1/types.proto", "orvia/vexaron/types/v1/types.proto"},
         {"DataMode"},
         {"OfflineData", "RecordChunkRequest", "RecordChunkResponse", "ReserveSpaceRequest", "ReserveSpaceResponse",
          "RecordChunkErrorRequest", "RecordChunkErrorResponse", "UpdateSettingsRequest", "UpdateSettingsResponse",
          "RecordEventRequest", "RecordEventResponse", "DeleteRecordingRequest", "DeleteRecordingResponse",
          "AddSavedRecordingRequest", "AddSavedRecordingResponse", "RemoveSavedRecordingRequest",
          "RemoveSavedRecordingResponse", "NotificationsRequest", "NotificationsResponse",
          "GenerateSnapshotParameters", "GenerateSnapshotResult", "GenerateSnapshotsRequest",
          "GenerateSnapshotsResponse", "StoreSnapshotParameters", "StoreSnapshotResult", "StoreSnapshotsRequest",
          "StoreSnapshotsResponse", "ResizeSnapshotParameters", "ResizeSnapshotResult", "ResizeSnapshotsRequest",
          "ResizeSnapshotsResponse", "LoadSnapshotsRequest", "LoadSnapshotResult", "LoadSnapshotsResponse",
          "DeleteSnapshotsRequest", "DeleteSnapshotsResponse", "AddSavedSnapshotsRequest",
          "AddSavedSnapshotsResponse", "RemoveSavedSnapshotsRequest", "RemoveSavedSnapshotsResponse",
          "SupportedFeaturesRequest", "SupportedFeaturesResponse", "MigrateTzrFilesToExternalRequest",
          "MigrateTzrFilesToExternalResponse"},
         {"RecordingAPI"}},
        {orvia::vexaron::streaming::v1::LiveTimelapseRequest::descriptor()->file(),
         "orvia/vexaron/streaming/v1/api.proto",
         "orvia.vexaron.streaming.v1",
         {"orvia/vexaron/types/v1/types.proto"},
         {},
         {"LiveTimelapseRequest", "LiveTimelapseResponse"},
         {"StreamingAPI"}},
        {orvia::vexaron::recording::v1::StatusRequest::descriptor()->file(),
         "orvia/vexaron/recording/v1/test.proto",
         "orvia.vexaron.recording.v1",
         {"orvia/vexaron/types/v1/types.proto", "orvia/vexaron/recording/v1/types.proto"},
         {},
         {"StatusRequest", "StatusResponse", "SetTimeRequest", "SetTimeResponse", "SetDiskInfoRequest",
          "SetDiskInfoResponse", "SetTmpfsInfoRequest", "SetTmpfsInfoResponse", "SetLoggingRequest",
          "SetLoggingResponse"},
         {"TestAPI"}},
    };
}

// Compares the top-level contents of each file with its row in FileCases. The lists are exact, so
// even a compatible addition such as a new message fails until its row is extended.
TEST(SchemaFiles, DeclareExactlyTheContractedItemsInOrder)
{
    for (const FileCase& c : FileCases()) {
        // Adds the file name to every failure in this round of the loop; the list comparisons
        // below would not tell which file they belong to.
        SCOPED_TRACE(c.name);
        // The pointer is used right after this. A fatal failure leaves the whole test, so the rows
        // that follow are then not checked.
        ASSERT_NE(c.file, nullptr);
        EXPECT_EQ(c.file->name(), c.name);
        EXPECT_EQ(c.file->package(), c.package);

        // Converts the descriptor back into the message form of a .proto file, where the syntax is
        // a plain string and the absence of options can be tested.
        gp::FileDescriptorProto proto;
        c.file->CopyTo(&proto);
        EXPECT_EQ(proto.syntax(), "proto3");
        // Options are copied only if the file sets some, so adding a file-level option such as
        // go_package fails here.
        EXPECT_FALSE(proto.has_options());

        // Declared inside the loop so that each file starts with empty lists and nothing carries
        // over from the previous one.
        std::vector<std::string> imports, enums, messages, services;
        // Only direct imports are counted. A file that is reached through another import does not
        // appear in the list.
        for (int i = 0; i < c.file->dependency_count(); ++i) {
            imports.push_back(c.file->dependency(i)->name());
        }
        for (int i = 0; i < c.file->enum_type_count(); ++i) {
            enums.push_back(c.file->enum_type(i)->name());
        }
        for (int i = 0; i < c.file->message_type_count(); ++i) {
            const gp::Descriptor* m = c.file->message_type(i);
            messages.push_back(m->name());
            // message_type() lists top-level messages only, so a nested type would be absent from
            // the comparison below. Requiring zero nested messages and enums keeps the lists
            // complete. It also rules out map fields, for which protobuf generates a nested entry
            // message.
            EXPECT_EQ(m->nested_type_count(), 0) << m->name();
            EXPECT_EQ(m->enum_type_count(), 0) << m->name();
        }
        for (int i = 0; i < c.file->service_count(); ++i) {
            services.push_back(c.file->service(i)->name());
        }
        // Vector equality covers length, order and spelling at once. These checks are not fatal,
        // so one run reports every list of the file that differs.
        EXPECT_EQ(imports, c.imports);
        EXPECT_EQ(enums, c.enums);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(services, c.services);
    }
}

// One enum by its name without the common prefix, with its value names and numbers in declaration
// order.
struct EnumCase {
    std::string name;
    std::vector<std::pair<std::string, int>> values;
};

// Guards the numbers that are sent for enum fields. Renumbering a value would still compile
// everywhere, yet a client built earlier would read it as a different value.
TEST(SchemaEnums, ValuesMatchTheWireNumbers)
{
    // The ServiceState rows differ on purpose from the numbers of the service core. OPERATIONAL is
    // 5 there and 3 here, where 5 means FAILED, so a plain cast would report a working service as
    // failed. Reasons differ too: INVALID_CONFIGURATION is 1 in the core and 2 on the wire.
    // ToProtoServiceState and ToProtoServiceStateReason translate by name.
    const std::vector<EnumCase> cases = {
        {"types.v1.TrackType", {{"TRACK_TYPE_UNSPECIFIED", 0}, {"TRACK_TYPE_AUDIO", 1}, {"TRACK_TYPE_VIDEO", 2}}},
        {"types.v1.CodecType",
         {{"CODEC_TYPE_UNSPECIFIED", 0}, {"CODEC_TYPE_H264", 1}, {"CODEC_TYPE_H265", 2}, {"CODEC_TYPE_AAC", 3},
          {"CODEC_TYPE_OPUS", 4}, {"CODEC_TYPE_AV1", 5}}},
        {"types.v1.TimeMode", {{"TIME_MODE_UNSPECIFIED", 0}, {"TIME_MODE_FREE", 1}, {"TIME_MODE_FROZEN", 2}}},
        {"types.v1.StreamType",
         {{"STREAM_TYPE_UNSPECIFIED", 0}, {"STREAM_TYPE_ROTATING", 1}, {"STREAM_TYPE_TIMELAPSE", 2},
          {"STREAM_TYPE_SNAPSHOT", 3}, {"STREAM_TYPE_SAVED_SNAPSHOT", 4}}},
        {"types.v1.StreamChannel",
         {{"STREAM_CHANNEL_UNSPECIFIED", 0}, {"STREAM_CHANNEL_HQ", 1}, {"STREAM_CHANNEL_AQ", 2},
          {"STREAM_CHANNEL_LQ", 3}, {"STREAM_CHANNEL_PACKAGE", 4}}},
        {"types.v1.ImageFormat",
         {{"IMAGE_FORMAT_UNSPECIFIED", 0}, {"IMAGE_FORMAT_JPEG", 1}, {"IMAGE_FORMAT_GIF", 2},
          {"IMAGE_FORMAT_ORIGINAL_FRAME", 3}}},
        {"types.v1.NotificationType",
         {{"NOTIFICATION_TYPE_UNSPECIFIED", 0}, {"NOTIFICATION_TYPE_RECORDING_CHANGED", 1},
          {"NOTIFICATION_TYPE_RECORDING_UNAVAILABLE", 2}, {"NOTIFICATION_TYPE_CAMERA_STATS", 3},
          {"NOTIFICATION_TYPE_MEDIA_EXPORT_STARTED", 4}, {"NOTIFICATION_TYPE_MEDIA_EXPORT_PROGRESS", 5},
          {"NOTIFICATION_TYPE_MEDIA_EXPORT_ENDED", 6}, {"NOTIFICATION_TYPE_MEDIA_EXPORT_DOWNLOAD_READY", 7},
          {"NOTIFICATION_TYPE_SERVICE_STATE_CHANGED", 8}, {"NOTIFICATION_TYPE_RECORDING_RESTORED", 9},
          {"NOTIFICATION_TYPE_RECORDING_RESTORE_FAILED", 10}}},
        {"types.v1.FeatureFlag",
         {{"FEATURE_FLAG_UNSPECIFIED", 0}, {"FEATURE_FLAG_CASE_MANAGER", 1}, {"FEATURE_FLAG_SNAPSHOT_GENERATION", 2},
          {"FEATURE_FLAG_SNAPSHOT_STORE", 3}, {"FEATURE_FLAG_SNAPSHOT_REMOVE", 4}, {"FEATURE_FLAG_HDD_MIGRATION", 5},
          {"FEATURE_FLAG_MULTIPATH", 6}}},
        {"types.v1.OperationStatus",
         {{"OPERATION_STATUS_UNSPECIFIED", 0}, {"OPERATION_STATUS_SUCCESS", 1}, {"OPERATION_STATUS_FAILED", 2},
          {"OPERATION_STATUS_CANCELED", 3}}},
        {"recording.v1.RestoreFailureReason",
         {{"RESTORE_FAILURE_REASON_UNSPECIFIED", 0}, {"RESTORE_FAILURE_REASON_INSUFFICIENT_SPACE", 1},
          {"RESTORE_FAILURE_REASON_WRITE_FAILED", 2}, {"RESTORE_FAILURE_REASON_TIMEOUT", 3}}},
        {"recording.v1.ServiceState",
         {{"SERVICE_STATE_UNSPECIFIED", 0}, {"SERVICE_STATE_STARTING", 1}, {"SERVICE_STATE_SYNCHRONIZING", 2},
          {"SERVICE_STATE_OPERATIONAL", 3}, {"SERVICE_STATE_DEGRADED", 4}, {"SERVICE_STATE_FAILED", 5},
          {"SERVICE_STATE_MIGRATING", 6}}},
        {"recording.v1.ServiceStateReason",
         {{"SERVICE_STATE_REASON_UNSPECIFIED", 0}, {"SERVICE_STATE_REASON_INITIAL_CHECKS_FAILURE", 1},
          {"SERVICE_STATE_REASON_INVALID_CONFIGURATION", 2}, {"SERVICE_STATE_REASON_CAMERAS_DEGRADED", 3}}},
        {"recording.v1.DataMode", {{"DATA_MODE_UNSPECIFIED", 0}, {"DATA_MODE_LIVE", 1}, {"DATA_MODE_OFFLINE", 2}}},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(c.name);
        const gp::EnumDescriptor* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(kPrefix + c.name);
        // Reached with null when the enum was renamed or moved to another package. The loop below
        // could not run on it, and the enums after it stay unchecked.
        ASSERT_NE(e, nullptr);
        std::vector<std::pair<std::string, int>> values;
        // The index follows the declaration, not the number, so each value's number is read
        // separately.
        for (int i = 0; i < e->value_count(); ++i) {
            values.emplace_back(e->value(i)->name(), e->value(i)->number());
        }
        // Names are compared along with numbers. A rename leaves the binary encoding alone but
        // changes the JSON and text forms, and the constants in generated code.
        EXPECT_EQ(values, c.values);
    }
}

// The messages whose layout is easiest to get wrong: gaps in the numbering,
// fields out of their usual order, explicit presence, oneofs, zigzag and
// packed encodings.
TEST(SchemaFields, LayoutMatchesTheWire)
{
    // Each right-hand string is the exact output of RenderFields. Gaps are part of the contract:
    // RecordEventRequest goes from 1 to 3 and StatusResponse starts at 2, and closing such a gap
    // would shift the fields behind it to other numbers. A message without a row, such as
    // RecordChunkResponse, can change its fields without failing this test.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"types.v1.StreamTimestamp", "1 value sint64 | 2 clock_rate uint32"},
        {"types.v1.DtsCts", "1 dts types.v1.StreamTimestamp | 2 cts uint32"},
        {"types.v1.Size", "1 width uint32 optional | 2 height uint32 optional"},
        {"recording.v1.Track",
         "1 type types.v1.TrackType | 2 codec types.v1.CodecType | 3 start_timestamp types.v1.DtsCts"
         " | 4 start_timestamp_wc uint64 | 5 end_timestamp types.v1.DtsCts | 6 end_timestamp_wc uint64"
         " | 7 frame_count uint64"},
        {"recording.v1.NotificationFilter",
         "1 camera_id string optional | 2 types types.v1.NotificationType repeated packed"},
        {"recording.v1.RestoreFailedRecording",
         "1 camera_id string | 2 channel types.v1.StreamChannel | 3 start_timestamp_wc uint64"
         " | 4 end_timestamp_wc uint64 | 5 reason recording.v1.RestoreFailureReason"},
        {"recording.v1.ChangedRecordingFile",
         "1 camera_id string | 2 stream_type types.v1.StreamType | 3 channel types.v1.StreamChannel"
         " | 4 start_timestamp_wc uint64 | 5 end_timestamp_wc uint64 | 6 path string | 7 is_recycled bool"},
        {"recording.v1.RecordingDeletedNotification", "1 content recording.v1.DeletedRecording repeated"},
        {"recording.v1.RecordingLostNotification", "1 recordings recording.v1.LostRecording repeated"},
        {"recording.v1.VolumeRecordingStats",
         "1 path string | 2 start_timestamp_wc uint64 | 3 end_timestamp_wc uint64"
         " | 4 recordings_size_bytes uint64 optional | 5 locked_recordings_size_bytes uint64 optional"},
        {"recording.v1.CameraStats",
         "1 camera_id string | 2 channel types.v1.StreamChannel | 3 stream_type types.v1.StreamType"
         " | 4 start_timestamp_wc uint64 | 5 end_timestamp_wc uint64 | 6 recordings_size_bytes uint64 optional"
         " | 7 locked_recordings_size_bytes uint64 optional | 8 volume_stats recording.v1.VolumeRecordingStats"
         " repeated | 9 continuous_start_ts uint64"},
        {"recording.v1.VolumeState",
         "1 path string | 2 keep_free_bytes uint64 | 3 recycle_limit_bytes uint64 | 4 is_recycling bool"},
        {"recording.v1.ServiceStateChange",
         "1 state recording.v1.ServiceState | 2 in_state_since uint64"
         " | 3 reasons recording.v1.ServiceStateReason repeated packed | 4 progress uint32 optional"
         " | 5 is_recycling bool optional | 6 volume_states recording.v1.VolumeState repeated"},
        {"recording.v1.ServiceStateChangedNotification", "1 state_change recording.v1.ServiceStateChange repeated"},
        {"recording.v1.SnapshotTargetAnimation",
         "1 start_timestamp_wc uint64 | 2 end_timestamp_wc uint64 | 3 speedup_factor double"
         " | 4 key_frame_only bool | 5 format types.v1.ImageFormat"},
        {"recording.v1.DetectedObjectExif", "1 object_class string | 2 confidence float | 3 bbox recording.v1.Crop"},
        {"recording.v1.Volume", "1 tag string | 2 available_bytes sint64 | 3 capacity_bytes sint64"},
        {"recording.v1.OfflineData", "1 size_bytes int64 | 2 reported_state string optional"},
        {"recording.v1.RecordChunkRequest",
         "1 config_id uint64 | 2 camera_id string | 3 channel types.v1.StreamChannel | 4 stream_name string"
         " | 5 path string | 6 track recording.v1.Track repeated | 7 sequence_number uint64"
         " | 8 segment_start sint64 | 9 segment_duration sint64 | 10 data_mode recording.v1.DataMode"
         " | 11 estimated_offline_stream_size_left uint64 optional"},
        {"recording.v1.ReserveSpaceRequest",
         "1 config_id uint64 | 2 camera_id string | 3 offline_data recording.v1.OfflineData repeated"
         " | 4 channel types.v1.StreamChannel | 5 live_start_wc uint64"},
        {"recording.v1.RecordChunkErrorRequest",
         "1 camera_id string | 2 channel types.v1.StreamChannel | 3 stream_name string | 4 path string"},
        {"recording.v1.RecordEventRequest",
         "1 camera_id string | 3 start_timestamp_wc uint64 optional | 4 end_timestamp_wc uint64 optional"
         " | 5 interval_id string optional"},
        {"recording.v1.DeleteRecordingRequest",
         "1 camera_id string | 2 start_timestamp_wc uint64 | 3 end_timestamp_wc uint64 | 4 fill_with_zeroes bool"},
        {"recording.v1.DeleteRecordingResponse", "1 document_id string repeated"},
        {"recording.v1.AddSavedRecordingRequest",
         "1 camera_id string | 2 event_id string optional | 3 start_timestamp uint64 | 4 end_timestamp uint64"},
        {"recording.v1.AddSavedRecordingResponse", "1 document_id string"},
        {"recording.v1.NotificationsRequest", "1 filter recording.v1.NotificationFilter optional"},
        {"recording.v1.NotificationsResponse",
         "1 changed_recording recording.v1.RecordingChangedNotification oneof:notification_type"
         " | 2 deleted_recording_notification recording.v1.RecordingDeletedNotification oneof:notification_type"
         " | 3 lost_recording_notification recording.v1.RecordingLostNotification oneof:notification_type"
         " | 4 camera_stats recording.v1.CameraStatsNotification oneof:notification_type"
         " | 5 service_state_changed recording.v1.ServiceStateChangedNotification oneof:notification_type"
         " | 6 recording_restored_notification recording.v1.RecordingRestoredNotification oneof:notification_type"
         " | 7 recording_restore_failed_notification recording.v1.RecordingRestoreFailedNotification"
         " oneof:notification_type"},
        {"recording.v1.GenerateSnapshotParameters",
         "1 camera_id string | 2 channel types.v1.StreamChannel"
         " | 3 image recording.v1.SnapshotTargetImage oneof:target_format"
         " | 4 animation recording.v1.SnapshotTargetAnimation oneof:target_format"
         " | 5 target_size types.v1.Size optional | 6 target_crop_settings recording.v1.Crop optional"
         " | 7 stream_type types.v1.StreamType optional"
         " | 8 exif_detected_objects recording.v1.DetectedObjectExif repeated"},
        {"recording.v1.GenerateSnapshotResult", "1 snapshot bytes optional | 2 size types.v1.Size optional"},
        {"recording.v1.StoreSnapshotParameters",
         "1 mac string | 2 snapshot bytes | 3 target_size types.v1.Size optional"
         " | 4 target_crop_settings recording.v1.Crop optional"},
        {"recording.v1.StoreSnapshotResult", "1 id string optional | 2 size types.v1.Size optional"},
        {"recording.v1.ResizeSnapshotParameters",
         "1 snapshot bytes | 2 target_size types.v1.Size optional"
         " | 3 target_crop_settings recording.v1.Crop optional"},
        {"recording.v1.LoadSnapshotResult", "1 snapshot bytes optional | 2 size types.v1.Size optional"},
        {"recording.v1.DeleteSnapshotsRequest", "1 ids string repeated"},
        {"recording.v1.DeleteSnapshotsResponse", "1 results bool repeated packed"},
        {"recording.v1.AddSavedSnapshotsResponse", "1 results bool repeated packed"},
        {"recording.v1.RemoveSavedSnapshotsResponse", "1 results bool repeated packed"},
        {"recording.v1.SupportedFeaturesRequest", "1 client string"},
        {"recording.v1.SupportedFeaturesResponse", "1 features types.v1.FeatureFlag repeated packed"},
        {"recording.v1.MigrateTzrFilesToExternalRequest", ""},
        {"streaming.v1.LiveTimelapseRequest", "1 camera_id string | 2 channel types.v1.StreamChannel"},
        {"streaming.v1.LiveTimelapseResponse", "1 tzr_data bytes | 2 fmp4_data bytes | 3 complete_gop bool"},
        {"recording.v1.StatusResponse",
         "2 queue_size int32 | 3 db_connection_waits uint64 | 4 db_connection_wait_ms uint64 | "
         "5 db_connection_wait_max_ms uint64 | 6 db_connection_unavailable uint64 | "
         "7 puts_back_no_db_connection uint64 | 8 lost_chunks uint64 | 9 held_back_segments uint64"},
        {"recording.v1.SetTimeRequest", "1 mode types.v1.TimeMode | 2 timestamp sint64"},
        {"recording.v1.SetDiskInfoRequest",
         "1 available sint64 | 2 capacity sint64 | 3 volumes recording.v1.Volume repeated"},
        {"recording.v1.SetTmpfsInfoRequest", "1 available sint64 | 2 capacity sint64"},
        {"recording.v1.SetLoggingRequest", "1 config string"},
    };
    for (const auto& [message, fields] : cases) {
        const gp::Descriptor* d = FindMessage(message);
        // FindMessage has already recorded the failure with the name. This one stops the test
        // before RenderFields dereferences null.
        ASSERT_NE(d, nullptr);
        // The message name is attached here since this loop sets no trace. The whole row is
        // compared, so the output shows the expected and the actual layout side by side.
        EXPECT_EQ(RenderFields(d), fields) << message;
    }
}

// Looks through every message of the five files, including those without a row in the layout
// table. Moving existing fields into a oneof makes setting one clear the others, so a new oneof
// has to be accepted here explicitly.
TEST(SchemaFields, OnlyTheTwoContractedOneofsExist)
{
    // Filled across all files, in the order of the files below and then of the messages in each,
    // which is also the order the expected list needs.
    std::vector<std::string> oneofs;
    // One message per file, used only to reach the file. These are the same five files as in
    // FileCases, and a further .proto file has to be added in both places.
    for (const gp::FileDescriptor* file : {orvia::vexaron::types::v1::Size::descriptor()->file(),
                                           orvia::vexaron::recording::v1::Track::descriptor()->file(),
                                           orvia::vexaron::recording::v1::RecordChunkRequest::descriptor()->file(),
                                           orvia::vexaron::recording::v1::StatusRequest::descriptor()->file(),
                                           orvia::vexaron::streaming::v1::LiveTimelapseRequest::descriptor()->file()}) {
        for (int m = 0; m < file->message_type_count(); ++m) {
            const gp::Descriptor* d = file->message_type(m);
            // Protobuf places synthetic oneofs after the declared ones, so indexes below the real
            // count are exactly the declared ones. Size has two optional fields and therefore two
            // synthetic oneofs, but a real count of 0. GenerateSnapshotParameters has four in
            // total, of which only target_format is visited.
            for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
                oneofs.push_back(d->name() + "." + d->oneof_decl(o)->name());
            }
        }
    }
    // The extra parentheses are needed because the preprocessor would take the comma between the
    // braces as the start of another macro argument.
    EXPECT_EQ(oneofs, (std::vector<std::string>{"NotificationsResponse.notification_type",
                                                "GenerateSnapshotParameters.target_format"}));
}

// What one gRPC service has to offer. The paths list all its methods, while server_streaming picks
// out those that answer with a stream.
struct ServiceCase {
    std::string name;
    std::vector<std::string> paths;  // declaration order = registration index
    // Bare method names in declaration order. A method not listed here has to be unary, since
    // client streaming is refused for all of them.
    std::vector<std::string> server_streaming;
};

// Checks the parts of a service that callers depend on without seeing them in any message: the
// path of each method, its position, its streaming kind and its request and response types.
TEST(SchemaServices, MethodOrderKindsAndPaths)
{
    // gRPC addresses a method as "/<package>.<Service>/<Method>". Renaming any of the three parts
    // makes calls from existing clients end as unimplemented.
    const std::string rec = "/orvia.vexaron.recording.v1.RecordingAPI/";
    const std::string test = "/orvia.vexaron.recording.v1.TestAPI/";
    // The order is that of the service declaration, not that of the messages. Counted from 0,
    // Notifications is at 8 and ResizeSnapshots at 16, behind SupportedFeatures, although the
    // resize messages are declared before the load ones. Inserting a method in the middle would
    // shift the index of every method after it.
    const std::vector<ServiceCase> cases = {
        {"recording.v1.RecordingAPI",
         {rec + "RecordChunk", rec + "ReserveSpace", rec + "RecordChunkError", rec + "UpdateSettings",
          rec + "RecordEvent", rec + "DeleteRecording", rec + "AddSavedRecording", rec + "RemoveSavedRecording",
          rec + "Notifications", rec + "GenerateSnapshots", rec + "StoreSnapshots", rec + "LoadSnapshots",
          rec + "DeleteSnapshots", rec + "AddSavedSnapshots", rec + "RemoveSavedSnapshots",
          rec + "SupportedFeatures", rec + "ResizeSnapshots", rec + "MigrateTzrFilesToExternal"},
         {"Notifications"}},
        {"streaming.v1.StreamingAPI", {"/orvia.vexaron.streaming.v1.StreamingAPI/LiveTimelapse"}, {"LiveTimelapse"}},
        {"recording.v1.TestAPI",
         {test + "Status", test + "SetTime", test + "SetDiskInfo", test + "SetTmpfsInfo", test + "SetLogging"},
         {}},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const gp::ServiceDescriptor* s = gp::DescriptorPool::generated_pool()->FindServiceByName(kPrefix + c.name);
        // Guards the method loop against a service that was renamed or moved; the services after
        // it are then not checked.
        ASSERT_NE(s, nullptr);
        std::vector<std::string> paths, streaming;
        for (int i = 0; i < s->method_count(); ++i) {
            const gp::MethodDescriptor* m = s->method(i);
            // Built from the descriptor's own names. StreamingAPI with LiveTimelapse gives
            // "/orvia.vexaron.streaming.v1.StreamingAPI/LiveTimelapse".
            paths.push_back("/" + s->full_name() + "/" + m->name());
            if (m->server_streaming()) {
                streaming.push_back(m->name());
            }
            // Together with the list of server-streaming methods this fixes the kind of every
            // method. Changing a kind alters the generated signatures and how many messages each
            // side expects.
            EXPECT_FALSE(m->client_streaming()) << m->name();
            // Every method takes <Name>Request and answers <Name>Response of the service's package.
            EXPECT_EQ(m->input_type()->full_name(), s->file()->package() + "." + m->name() + "Request");
            // For SetTime of TestAPI this expects "orvia.vexaron.recording.v1.SetTimeResponse". A
            // response shared by several methods, or an empty message from another package, would
            // fail.
            EXPECT_EQ(m->output_type()->full_name(), s->file()->package() + "." + m->name() + "Response");
        }
        EXPECT_EQ(paths, c.paths);
        // An empty expected list, as for TestAPI, is a check too: it demands that no method of the
        // service streams.
        EXPECT_EQ(streaming, c.server_streaming);
    }
}

}  // namespace
