// Golden wire bytes and round trips of the generated messages: presence,
// zigzag, packing, unknown fields and enum values, UTF-8 checks, oneofs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orvia/vexaron/recording/v1/api.pb.h"
#include "orvia/vexaron/recording/v1/test.pb.h"
#include "orvia/vexaron/recording/v1/types.pb.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "orvia/vexaron/types/v1/types.pb.h"

namespace {

namespace gp = google::protobuf;
namespace types = orvia::vexaron::types::v1;
namespace rec = orvia::vexaron::recording::v1;
namespace live = orvia::vexaron::streaming::v1;

// Writes uppercase pairs separated by single spaces, so the two bytes 0A 01 become "0A 01" and an
// empty input stays empty. The golden strings must follow this exact format.
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Taking each byte as unsigned keeps the shift in the range 0 to 15; a negative char would
    // index outside digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// The inverse of Hex for strings in that same format.
std::string Bytes(const std::string& hex)
{
    std::string out;
    // Each step skips two digits and one separator. For "20 00" (5 characters) it reads at 0 and 3
    // and stops at 6; an empty string gives no bytes, since i + 1 is compared instead of
    // subtracting from the size.
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Parses the bytes into a new message of the prototype's own type and writes it again. A failed
// parse is reported but does not stop the function, so the caller still gets a string to compare.
std::string Reserialize(const gp::Message& prototype, const std::string& bytes)
{
    std::unique_ptr<gp::Message> m(prototype.New());
    EXPECT_TRUE(m->ParseFromString(bytes)) << prototype.GetTypeName();
    return m->SerializeAsString();
}

// One row of the table: what becomes the test's name, build makes a fresh message on each call,
// and hex is the expected output in the format of Hex.
struct GoldenCase {
    std::string what;
    std::function<std::unique_ptr<gp::Message>()> build;
    std::string hex;
};

// Keeps test names readable instead of dumping the case's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.what;
}

// Turns a function that fills a T into a factory returning the base type, so that one table can
// hold different messages. T has to be named by the caller, because it cannot be deduced from a
// lambda.
template <typename T>
std::function<std::unique_ptr<gp::Message>()> Build(std::function<void(T&)> fill)
{
    // Captures fill by value, as the returned factory outlives this call.
    return [fill] {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<gp::Message>(std::move(m));
    };
}

const std::vector<GoldenCase>& GoldenCases()
{
    // Each record begins with a tag, field number * 8 + wire type: 08 is field 1 as a varint, 0A
    // field 1 with a length, 10 field 2 as a varint. Fields without presence are left out when
    // they hold their default.
    static const std::vector<GoldenCase> cases = {
        // zigzag(-1) = 1; 90000 = 0x15F90 as varint 90 BF 05.
        {"StreamTimestampNegativeValue", Build<types::StreamTimestamp>([](auto& m) {
             m.set_value(-1);
             m.set_clock_rate(90000);
         }),
         "08 01 10 90 BF 05"},
        {"StreamTimestampZeroIsEmpty", Build<types::StreamTimestamp>([](auto&) {}), ""},
        // A set message field is written even when empty.
        {"DtsCtsEmptyDtsPresent", Build<types::DtsCts>([](auto& m) { m.mutable_dts(); }), "0A 00"},
        // Explicit presence: a width set to 0 is written, the absent height not.
        {"SizeWidthZeroOnly", Build<types::Size>([](auto& m) { m.set_width(0); }), "08 00"},
        // Repeated enums go packed: one record of two varints.
        {"NotificationFilterTypesPacked", Build<rec::NotificationFilter>([](auto& m) {
             // 12 is field 2 with a length, 02 the byte count, then the enum numbers 1 and 8.
             m.add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
             m.add_types(types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED);
         }),
         "12 02 01 08"},
        {"NotificationFilterEmptyCameraPresent",
         Build<rec::NotificationFilter>([](auto& m) { m.set_camera_id(""); }), "0A 00"},
        {"ServiceStateChangeProgressZero", Build<rec::ServiceStateChange>([](auto& m) { m.set_progress(0); }),
         "20 00"},
        {"CameraStatsSizeZero", Build<rec::CameraStats>([](auto& m) { m.set_recordings_size_bytes(0); }), "30 00"},
        // Doubles are written when their bits are not all zero: -0.0 is, +0.0 is not.
        {"AnimationNegativeZeroSpeedup",
         Build<rec::SnapshotTargetAnimation>([](auto& m) { m.set_speedup_factor(-0.0); }),
         "19 00 00 00 00 00 00 00 80"},
        {"AnimationPositiveZeroSpeedup",
         Build<rec::SnapshotTargetAnimation>([](auto& m) { m.set_speedup_factor(0.0); }), ""},
        {"VolumeNegativeAvailable", Build<rec::Volume>([](auto& m) { m.set_available_bytes(-1); }), "10 01"},
        // Field 8 sint64: tag 0x40, zigzag(-5) = 9.
        {"RecordChunkNegativeSegmentStart",
         Build<rec::RecordChunkRequest>([](auto& m) { m.set_segment_start(-5); }), "40 09"},
        {"RecordEventStartZeroPresent", Build<rec::RecordEventRequest>([](auto& m) {
             // 0A 01 61 is the camera id "a"; 18 00 is field 3 holding 0, written because the
             // field has explicit presence.
             m.set_camera_id("a");
             m.set_start_timestamp_wc(0);
         }),
         "0A 01 61 18 00"},
        {"DeleteRecordingResponseEmpty", Build<rec::DeleteRecordingResponse>([](auto&) {}), ""},
        {"NotificationsResponseCameraStatsCase",
         Build<rec::NotificationsResponse>([](auto& m) { m.mutable_camera_stats(); }), "22 00"},
        {"GenerateSnapshotStreamTypeRotatingWritten", Build<rec::GenerateSnapshotParameters>([](auto& m) {
             // 38 is 7 * 8 + 0, so field 7 as a varint with the value 1.
             m.set_stream_type(types::STREAM_TYPE_ROTATING);
         }),
         "38 01"},
        {"StoreSnapshotResultStored", Build<rec::StoreSnapshotResult>([](auto& m) {
             // After the id, 12 04 opens field 2 with four bytes: the nested size, width 2 as 08
             // 02 and height 3 as 10 03.
             m.set_id("a");
             m.mutable_size()->set_width(2);
             m.mutable_size()->set_height(3);
         }),
         "0A 01 61 12 04 08 02 10 03"},
        {"StoreSnapshotResultFailedEmpty", Build<rec::StoreSnapshotResult>([](auto&) {}), ""},
        // Booleans go packed: true, false, true in one run of three bytes.
        {"DeleteSnapshotsResultsPacked", Build<rec::DeleteSnapshotsResponse>([](auto& m) {
             // The false in the middle must appear as 00: elements of a repeated field are not
             // dropped for being the default, or the positions would shift.
             m.add_results(true);
             m.add_results(false);
             m.add_results(true);
         }),
         "0A 03 01 00 01"},
        {"SupportedFeaturesAll", Build<rec::SupportedFeaturesResponse>([](auto& m) {
             // Relies on the flags being numbered without gaps from 1 to 6, which gives the six
             // payload bytes below.
             for (int f = types::FEATURE_FLAG_CASE_MANAGER; f <= types::FEATURE_FLAG_MULTIPATH; ++f) {
                 m.add_features(static_cast<types::FeatureFlag>(f));
             }
         }),
         "0A 06 01 02 03 04 05 06"},
        {"LiveTimelapseTzrOnly", Build<live::LiveTimelapseResponse>([](auto& m) { m.set_tzr_data("ab"); }),
         "0A 02 61 62"},
        {"LiveTimelapseCompleteGopOnly", Build<live::LiveTimelapseResponse>([](auto& m) {
             m.set_complete_gop(true);
         }),
         "18 01"},
        // queue_size travels as field 2.
        {"StatusQueueSize", Build<rec::StatusResponse>([](auto& m) { m.set_queue_size(5); }), "10 05"},
        {"StatusQueueSizeZeroEmpty", Build<rec::StatusResponse>([](auto&) {}), ""},
    };
    return cases;
}

class GoldenBytes : public testing::TestWithParam<GoldenCase> {};

// Checks each case twice: the first output against the golden bytes, then the output after a
// parse, which would differ if parsing lost a value or its presence.
TEST_P(GoldenBytes, SerialisesAndRoundTrips)
{
    const auto message = GetParam().build();
    const std::string bytes = message->SerializeAsString();
    EXPECT_EQ(Hex(bytes), GetParam().hex);
    EXPECT_EQ(Hex(Reserialize(*message, bytes)), GetParam().hex);
}

// The case's what is used as the name suffix, so it must be unique and made of characters that
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Messages, GoldenBytes, testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return info.param.what; });

TEST(WirePresence, OptionalFieldsAreToldApartFromZeroAfterParsing)
{
    // 20 00 is field 4 holding 0, which must read as present, while empty input leaves the field
    // absent.
    rec::ServiceStateChange with, without;
    ASSERT_TRUE(with.ParseFromString(Bytes("20 00")));
    ASSERT_TRUE(without.ParseFromString(""));
    EXPECT_TRUE(with.has_progress());
    EXPECT_FALSE(without.has_progress());

    types::Size size;
    ASSERT_TRUE(size.ParseFromString(Bytes("08 00")));
    EXPECT_TRUE(size.has_width());
    EXPECT_FALSE(size.has_height());
    // An absent field still reads as its default, so the value alone cannot tell absent from zero.
    EXPECT_EQ(size.height(), 0U);

    rec::RecordEventRequest event;
    ASSERT_TRUE(event.ParseFromString(Bytes("0A 01 61")));
    EXPECT_FALSE(event.has_start_timestamp_wc());
    EXPECT_FALSE(event.has_end_timestamp_wc());
    EXPECT_FALSE(event.has_interval_id());

    types::DtsCts dts;
    // A nested message of length 0 still counts as present.
    ASSERT_TRUE(dts.ParseFromString(Bytes("0A 00")));
    EXPECT_TRUE(dts.has_dts());
}

TEST(WireUnknown, UndeclaredFieldsSurviveBehindTheDeclaredOnes)
{
    // Field 2 of RecordEventRequest was never assigned (varint 7), sent first.
    rec::RecordEventRequest event;
    // 10 07 is field 2 with the value 7. The parser keeps it as an unknown field, and the
    // serializer puts it after the known ones, hence the changed order below.
    ASSERT_TRUE(event.ParseFromString(Bytes("10 07 0A 01 61")));
    EXPECT_EQ(event.camera_id(), "a");
    EXPECT_EQ(Hex(event.SerializeAsString()), "0A 01 61 10 07");
}

TEST(WireUnknown, UnnamedEnumNumbersSurviveAsNumbers)
{
    rec::LostRecording lost;  // channel 7
    // The enum is open: 7 has no name but stays in the field as a number and is written back
    // unchanged.
    ASSERT_TRUE(lost.ParseFromString(Bytes("10 07")));
    EXPECT_EQ(static_cast<int>(lost.channel()), 7);
    EXPECT_EQ(Hex(lost.SerializeAsString()), "10 07");

    rec::RecordChunkRequest chunk;  // data_mode (field 10) 9
    // 50 is 10 * 8 + 0, field 10 as a varint.
    ASSERT_TRUE(chunk.ParseFromString(Bytes("50 09")));
    EXPECT_EQ(static_cast<int>(chunk.data_mode()), 9);
    EXPECT_EQ(Hex(chunk.SerializeAsString()), "50 09");

    rec::NotificationFilter filter;  // packed types {99}
    ASSERT_TRUE(filter.ParseFromString(Bytes("12 01 63")));
    // Asserted because the next line reads element 0; 63 in hex is the expected 99.
    ASSERT_EQ(filter.types_size(), 1);
    EXPECT_EQ(static_cast<int>(filter.types(0)), 99);
}

TEST(WirePacking, UnpackedInputIsAcceptedAndWrittenPacked)
{
    rec::NotificationFilter filter;
    // Two separate varint records of field 2 (tag 10) carry 1 and 8. A parser must take either
    // form, but the output is the single packed record with tag 12.
    ASSERT_TRUE(filter.ParseFromString(Bytes("10 01 10 08")));
    EXPECT_EQ(Hex(filter.SerializeAsString()), "12 02 01 08");
}

TEST(WireUtf8, InvalidUtf8InAStringFieldFailsToParse)
{
    // Each holds the single byte FF in a string field; bytes fields take it.
    const std::vector<std::pair<const gp::Message*, std::string>> cases = {
        {&rec::RecordChunkRequest::default_instance(), "12 01 FF"},
        {&rec::DetectedObjectExif::default_instance(), "0A 01 FF"},
        {&live::LiveTimelapseRequest::default_instance(), "0A 01 FF"},
        {&rec::SetLoggingRequest::default_instance(), "0A 01 FF"},
    };
    for (const auto& [prototype, hex] : cases) {
        // The default instances serve as prototypes for the type; New gives a separate message
        // that can be parsed into.
        std::unique_ptr<gp::Message> m(prototype->New());
        EXPECT_FALSE(m->ParseFromString(Bytes(hex))) << prototype->GetTypeName();
    }
    live::LiveTimelapseResponse response;
    // The same three bytes as in the cases above parse here, because tzr_data is a bytes field and
    // has no UTF-8 check.
    EXPECT_TRUE(response.ParseFromString(Bytes("0A 01 FF")));
}

TEST(WireOneof, SettingACaseReleasesThePreviousOne)
{
    rec::NotificationsResponse response;
    EXPECT_EQ(response.notification_type_case(), rec::NotificationsResponse::NOTIFICATION_TYPE_NOT_SET);
    // Fills the first case with nested content, so the switch below has to discard a populated
    // message and not just an empty one.
    response.mutable_changed_recording()->add_content()->set_camera_id("a");
    // Merely asking for the mutable message selects this case and clears the other.
    response.mutable_camera_stats();
    // The case value equals the field number, so 4 also explains the tag below: 4 * 8 + 2 = 34,
    // which is 22 in hex, followed by length 0.
    EXPECT_EQ(static_cast<int>(response.notification_type_case()), 4);
    EXPECT_FALSE(response.has_changed_recording());
    EXPECT_EQ(Hex(response.SerializeAsString()), "22 00");

    rec::GenerateSnapshotParameters parameters;
    parameters.mutable_image()->set_timestamp_wc(1);
    // The same rule on a second oneof: selecting the animation drops the image together with its
    // timestamp.
    parameters.mutable_animation();
    EXPECT_EQ(parameters.target_format_case(), rec::GenerateSnapshotParameters::kAnimation);
    EXPECT_FALSE(parameters.has_image());
}

}  // namespace
