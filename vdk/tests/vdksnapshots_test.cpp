// Snapshots end to end with the vdk program on the recorder fixture: images
// and animations cut out of chunks the feeder recorded (the frames are
// decoded and encoded by the transcoding test peer program with FFmpeg
// behind the recorder's transcoder URI), client JPEGs made by ffmpeg
// resized and stored, and the stored snapshots saved, unsaved and deleted
// by the recorder's heavy-task jobs. ffprobe judges every image returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kwel_media/jpegutils.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/snapshothelper.h"
#include "support/mediastreams.h"
#include "support/foreignlock.h"
#include "support/jpegvariants.h"
#include "support/recorderfixture.h"
#include "support/snapshotfiles.h"
#include "support/testdatabase.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
namespace mf = kwel::mediaformats;
using feeder::FedChunk;
using vdktest::ReadText;

// What ffprobe reads of an image or animation file.
struct probe_t {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};

probe_t Probe(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const auto run = mf::testing::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                            "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                            "-of", "default=noprint_wrappers=1", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << path;
  std::map<std::string, std::string> values;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  probe_t probe;
  probe.codec = values["codec_name"];
  const auto number = [&](const char* key) {
    const std::string& text = values[key];
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) ? std::stoi(text) : -1;
  };
  probe.width = number("width");
  probe.height = number("height");
  probe.frames = number("nb_read_frames");
  return probe;
}

std::string FfmpegJpeg(const std::string& dir, int width, int height) {
  const auto jpegs = mf::testing::MakeJpegs(dir, 1, width, height);
  return jpegs.empty() ? std::string() : std::string(jpegs[0].begin(), jpegs[0].end());
}

class VdkSnapshotsTest : public vdktest::RecorderFixture {
 protected:
  template <class Response, class Request, class Method>
  grpc::Status Call(Method method, const Request& request, Response& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    return (feeder_->Stub().*method)(&context, request, &response);
  }
  std::string Sql(const std::string& sql) { return qv::test::AdminValue(sql, scratch_->Name()); }
  // The stored JPEG of a snapshot id, read from camera A's thumbnails
  // files; "" when none holds it.
  std::string Load(const std::string& id) {
    std::string mac;
    uint64_t tsid = 0;
    if (!SnapshotHelper::SplitIdString(id, mac, tsid)) return {};
    for (const auto& row : qv::test::AdminQuery("SELECT \"folder\" || '/' || \"file\" FROM \"recordingFiles\" WHERE "
                                                "\"cameraId\" = 'A' AND \"type\" = 'thumbnails'",
                                                scratch_->Name())) {
      std::string image;
      if (SnapshotHelper::LoadSnapshot(*row[0], tsid, image)) return image;
    }
    return {};
  }
  static uint64_t Tsid(const std::string& id) {
    std::string mac;
    uint64_t tsid = 0;
    EXPECT_TRUE(SnapshotHelper::SplitIdString(id, mac, tsid)) << id;
    return tsid;
  }
  // The saved copy of a stored snapshot: its bytes from the saved-snapshot
  // file its row names, "" without row.
  std::string LoadSaved(uint64_t tsid) {
    const auto rows = qv::test::AdminQuery(
        "SELECT f.\"folder\" || '/' || f.\"file\", s.\"tsIdSaved\"::text FROM snapshots s JOIN \"recordingFiles\" f "
        "ON f.id = s.\"fileId\" WHERE s.mac = 'saved' AND s.\"tsId\" = " + std::to_string(tsid),
        scratch_->Name());
    if (rows.size() != 1) return {};
    std::string image;
    EXPECT_TRUE(SnapshotHelper::LoadSnapshot(*rows[0][0], std::stoull(*rows[0][1]), image)) << *rows[0][0];
    return image;
  }
  int Rows(uint64_t tsid, bool saved) {
    return std::stoi(Sql("SELECT count(*) FROM snapshots WHERE \"tsId\" = " + std::to_string(tsid) + " AND mac " +
                         (saved ? "=" : "<>") + " 'saved'"));
  }
};

// Six recorded seconds of camera A's HQ stream: an image target at a
// recorded time is a JPEG of the stream's size, with an open side following
// the aspect ratio and a size without members the stream's; an animation target a GIF of its frames; an unknown
// camera, a parameter without target and a side above 8192 leave their
// entries empty while the others are served, and the answer is OK.
TEST_F(VdkSnapshotsTest, ImagesAndAnimationsOfARecordingThroughTheTranscodingService) {
  std::string why;
  auto peer = StartFfmpegPeer(why);
  ASSERT_NE(peer, nullptr) << why;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  std::vector<FedChunk> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
  }
  ASSERT_TRUE(vdktest::Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << Tail();

  rec::GenerateSnapshotsRequest request;
  const auto add = [&](const std::string& camera) {
    auto* parameter = request.add_parameters();
    parameter->set_camera_id(camera);
    parameter->set_channel(types::STREAM_CHANNEL_HQ);
    return parameter;
  };
  auto* image = add("A")->mutable_image();
  image->set_timestamp_wc(sent[2].start + 450);
  image->set_format(types::IMAGE_FORMAT_JPEG);
  auto* narrow = add("A");
  narrow->mutable_image()->set_timestamp_wc(sent[4].start + 100);
  narrow->mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
  narrow->mutable_target_size()->set_width(80);
  auto* whole = add("A");  // a size without members: the stream's own
  whole->mutable_image()->set_timestamp_wc(sent[5].start);
  whole->mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
  whole->mutable_target_size();
  auto* animation = add("A")->mutable_animation();
  animation->set_start_timestamp_wc(sent[1].start);
  animation->set_end_timestamp_wc(sent[3].end);
  animation->set_speedup_factor(1);
  animation->set_format(types::IMAGE_FORMAT_GIF);
  auto* unknown = add("Z")->mutable_image();
  unknown->set_timestamp_wc(sent[2].start + 450);
  unknown->set_format(types::IMAGE_FORMAT_JPEG);
  add("A")->mutable_target_size()->set_width(80);  // no target
  auto* huge = add("A");
  huge->mutable_image()->set_timestamp_wc(sent[2].start + 450);
  huge->mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
  huge->mutable_target_size()->set_width(8193);

  rec::GenerateSnapshotsResponse response;
  const grpc::Status status = Call(&rec::RecordingAPI::Stub::GenerateSnapshots, request, response);
  ASSERT_TRUE(status.ok()) << status.error_message() << Tail();
  ASSERT_EQ(response.results_size(), 7);

  const struct {
    const char* file;
    const char* codec;
    uint32_t width, height;
  } served[] = {{"image.jpg", "mjpeg", 160, 120},
                {"narrow.jpg", "mjpeg", 80, 60},
                {"open.jpg", "mjpeg", 160, 120},
                {"animation.gif", "gif", 160, 120}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(served[i].file);
    const auto& result = response.results(i);
    ASSERT_TRUE(result.has_snapshot());
    ASSERT_TRUE(result.has_size());
    EXPECT_EQ(result.size().width(), served[i].width);
    EXPECT_EQ(result.size().height(), served[i].height);
    const probe_t probe = Probe(dir_.File(served[i].file), result.snapshot());
    EXPECT_EQ(probe.codec, served[i].codec);
    EXPECT_EQ(probe.width, static_cast<int>(served[i].width));
    EXPECT_EQ(probe.height, static_cast<int>(served[i].height));
    // An image is one picture; the animation holds the frames of three
    // seconds at 10 fps.
    if (i < 3) {
      EXPECT_EQ(probe.frames, 1);
    } else {
      EXPECT_GE(probe.frames, 20);
    }
  }
  for (int i = 4; i < 7; ++i) {
    EXPECT_FALSE(response.results(i).has_snapshot()) << i;
    EXPECT_FALSE(response.results(i).has_size()) << i;
  }
  EXPECT_EQ(CountInLogs("GenerateSnapshots FAILED! Image size above 8192x8192, index=6"), 1u);
  ExpectOrderlyStop(0);
  peer->Signal(SIGTERM);
  EXPECT_EQ(peer->Wait(), 0);
}

// Client JPEGs made by ffmpeg: 1920x1080 resized to 320 wide is 320x180,
// without size and crop the client's bytes come back with their header's
// size, bytes that are no JPEG give an empty entry, producers' variants
// are resized and a frame above 8192 behind a small first frame header is
// refused. Stored for camera A's MAC, each id and size stands at
// its parameter's position and the image reads back from the camera's
// thumbnails file; then the heavy-task jobs save, unsave and delete them,
// the database rows and files following.
TEST_F(VdkSnapshotsTest, ClientJpegsAreResizedStoredSavedUnsavedAndDeleted) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const std::string large = FfmpegJpeg(dir_.Path(), 1920, 1080);
  const std::string small = FfmpegJpeg(dir_.Path(), 96, 64);
  ASSERT_FALSE(large.empty());
  ASSERT_FALSE(small.empty());

  {
    rec::ResizeSnapshotsRequest request;
    auto* scaled = request.add_parameters();
    scaled->set_snapshot(large);
    scaled->mutable_target_size()->set_width(320);
    scaled->mutable_target_size()->set_height(0);
    request.add_parameters()->set_snapshot(large);
    request.add_parameters()->set_snapshot("not a jpeg at all");
    rec::ResizeSnapshotsResponse response;
    const grpc::Status status = Call(&rec::RecordingAPI::Stub::ResizeSnapshots, request, response);
    ASSERT_TRUE(status.ok()) << status.error_message() << Tail();
    ASSERT_EQ(response.results_size(), 3);
    ASSERT_TRUE(response.results(0).has_snapshot());
    EXPECT_EQ(response.results(0).size().width(), 320u);
    EXPECT_EQ(response.results(0).size().height(), 180u);
    const probe_t probe = Probe(dir_.File("scaled.jpg"), response.results(0).snapshot());
    EXPECT_EQ(probe.codec, "mjpeg");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 180);
    EXPECT_EQ(response.results(1).snapshot(), large);
    EXPECT_EQ(response.results(1).size().width(), 1920u);
    EXPECT_EQ(response.results(1).size().height(), 1080u);
    EXPECT_FALSE(response.results(2).has_snapshot());
    EXPECT_FALSE(response.results(2).has_size());
    EXPECT_EQ(CountInLogs("ResizeSnapshotsStrategy::ResizeSnapshots Could not load image"), 1u);
  }

  // Producers' variants are resized (the library tests take every one; here
  // those nearest the cap's rule: EXIF thumbnail, several scans, one
  // component, lossless, 8192 wide); the image whose first frame header is
  // not the 16000 x 16000 frame a decoder makes of it is refused before any
  // decoding, so the recorder's peak resident size barely moves.
  const mf::testing::Bytes decoy = mf::testing::DecoyFrameJpeg(dir_.Path(), 16000);
  {
    const std::set<std::string> taken = {"progressive_444_exif", "progressive_grey", "lossless_rgb",
                                         "strip_8192_wide"};
    rec::ResizeSnapshotsRequest request;
    std::vector<std::string> variants;
    for (const auto& variant : mf::testing::JpegVariants()) {
      if (taken.count(variant.name) == 0) continue;
      const mf::testing::Bytes jpeg = mf::testing::MakeJpegVariant(dir_.Path(), variant);
      auto* parameter = request.add_parameters();
      parameter->set_snapshot(std::string(jpeg.begin(), jpeg.end()));
      parameter->mutable_target_size()->set_width(64);
      parameter->mutable_target_size()->set_height(48);
      variants.push_back(variant.name);
    }
    auto* refused = request.add_parameters();
    refused->set_snapshot(std::string(decoy.begin(), decoy.end()));
    refused->mutable_target_size()->set_width(320);
    refused->mutable_target_size()->set_height(180);
    const int64_t peak_before = vdktest::PeakResidentKib(vdk_->Pid());
    rec::ResizeSnapshotsResponse response;
    const grpc::Status status = Call(&rec::RecordingAPI::Stub::ResizeSnapshots, request, response);
    const int64_t peak_after = vdktest::PeakResidentKib(vdk_->Pid());
    ASSERT_TRUE(status.ok()) << status.error_message() << Tail();
    const int n = static_cast<int>(variants.size());
    ASSERT_EQ(response.results_size(), n + 1);
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(variants[i]);
      ASSERT_TRUE(response.results(i).has_snapshot());
      const std::string& jpeg = response.results(i).snapshot();
      uint32_t width = 0, height = 0;
      ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), width,
                                                 height));
      EXPECT_EQ(width, 64u);
      EXPECT_EQ(height, 48u);
    }
    EXPECT_FALSE(response.results(n).has_snapshot());
    EXPECT_EQ(CountInLogs("ResizeSnapshots FAILED! Image size above 8192x8192, index=" + std::to_string(n)), 1u);
    ASSERT_GT(peak_before, 0);
    EXPECT_LT(peak_after - peak_before, 200 * 1024) << "KiB of peak resident size added";
  }

  rec::StoreSnapshotsRequest store;
  const auto add = [&](const std::string& mac, const std::string& jpeg) {
    auto* parameter = store.add_parameters();
    parameter->set_mac(mac);
    parameter->set_snapshot(jpeg);
    return parameter;
  };
  add(kMac, large)->mutable_target_size()->set_width(320);
  add("AABBCCDDEE09", small);  // no such camera
  add(kMac, small);
  add(kMac, std::string(decoy.begin(), decoy.end()))->mutable_target_size()->set_width(320);
  rec::StoreSnapshotsResponse stored;
  {
    const grpc::Status status = Call(&rec::RecordingAPI::Stub::StoreSnapshots, store, stored);
    ASSERT_TRUE(status.ok()) << status.error_message() << Tail();
  }
  ASSERT_EQ(stored.results_size(), 4);
  for (int i : {1, 3}) {
    EXPECT_FALSE(stored.results(i).has_id()) << i;
    EXPECT_FALSE(stored.results(i).has_size()) << i;
  }
  for (int i : {0, 2}) {
    ASSERT_TRUE(stored.results(i).has_id()) << i;
    EXPECT_EQ(stored.results(i).id().rfind(std::string(kMac) + "-", 0), 0u) << stored.results(i).id();
  }
  const std::string first = stored.results(0).id();
  const std::string second = stored.results(2).id();
  EXPECT_EQ(stored.results(0).size().width(), 320u);
  EXPECT_EQ(stored.results(0).size().height(), 180u);
  EXPECT_EQ(stored.results(2).size().width(), 96u);
  EXPECT_EQ(stored.results(2).size().height(), 64u);
  const std::string scaled = Load(first);
  const probe_t probe = Probe(dir_.File("stored.jpg"), scaled);
  EXPECT_EQ(probe.codec, "mjpeg");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 180);
  EXPECT_EQ(Load(second), small);

  const auto results = [](const auto& response) {
    return std::vector<bool>(response.results().begin(), response.results().end());
  };
  {
    rec::AddSavedSnapshotsRequest request;
    for (const auto& id : {first, std::string(kMac) + "-1", second}) request.add_ids(id);
    rec::AddSavedSnapshotsResponse response;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::AddSavedSnapshots, request, response).ok()) << Tail();
    EXPECT_EQ(results(response), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(LoadSaved(Tsid(first)), scaled);
    EXPECT_EQ(LoadSaved(Tsid(second)), small);
  }
  {
    rec::RemoveSavedSnapshotsRequest request;
    request.add_ids(first);
    rec::RemoveSavedSnapshotsResponse response;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::RemoveSavedSnapshots, request, response).ok()) << Tail();
    EXPECT_EQ(results(response), (std::vector<bool>{true}));
    EXPECT_EQ(Rows(Tsid(first), true), 0);
    EXPECT_EQ(Rows(Tsid(second), true), 1);
    EXPECT_EQ(Load(first), scaled) << "unsaving keeps the snapshot";
  }
  {
    rec::DeleteSnapshotsRequest request;
    for (const auto& id : {first, second}) request.add_ids(id);
    rec::DeleteSnapshotsResponse response;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::DeleteSnapshots, request, response).ok()) << Tail();
    EXPECT_EQ(results(response), (std::vector<bool>{true, true}));
    // The second one's saved copy goes with it.
    for (const auto& id : {first, second}) {
      EXPECT_EQ(Rows(Tsid(id), false), 0) << id;
      EXPECT_EQ(Rows(Tsid(id), true), 0) << id;
      EXPECT_EQ(Load(id), "") << id;
    }
  }
  ExpectOrderlyStop(0);
}

// Stores and deletions of one camera's snapshots at the same time, round
// after round: the camera's request handler appends each stored batch to its
// thumbnails file while both heavy-task threads remove snapshots from it.
// Every snapshot answered stored and not deleted still loads, every deleted
// one is gone, and the files read to their end with nothing to repair.
TEST_F(VdkSnapshotsTest, StoresAndDeletionsAtOnceKeepTheThumbnailsFileWhole) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const auto jpegs = mf::testing::MakeJpegs(dir_.Path(), 4);
  ASSERT_EQ(jpegs.size(), 4u);
  constexpr int kRounds = 30;
  constexpr int kStores = 3;   // requests per round, each a batch of the four images
  constexpr int kDeletes = 2;  // requests per round, sharing the ids to delete
  std::map<std::string, std::string> stored;  // id -> image
  std::set<std::string> deleted;
  std::vector<std::string> to_delete;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<rec::StoreSnapshotsRequest> stores(kStores);
    for (auto& store : stores) {
      for (const auto& jpeg : jpegs) {
        auto* parameter = store.add_parameters();
        parameter->set_mac(kMac);
        parameter->set_snapshot(std::string(jpeg.begin(), jpeg.end()));
      }
    }
    std::vector<rec::DeleteSnapshotsRequest> deletes(kDeletes);
    for (size_t i = 0; i < to_delete.size(); ++i) deletes[i % kDeletes].add_ids(to_delete[i]);
    to_delete.clear();
    std::vector<rec::StoreSnapshotsResponse> store_answers(kStores);
    std::vector<rec::DeleteSnapshotsResponse> delete_answers(kDeletes);
    // All requests of a round leave together.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < kStores; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        gate.wait();
        return Call(&rec::RecordingAPI::Stub::StoreSnapshots, stores[i], store_answers[i]);
      }));
    }
    for (int i = 0; i < kDeletes; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        gate.wait();
        return deletes[i].ids_size() == 0 ? grpc::Status::OK
                                          : Call(&rec::RecordingAPI::Stub::DeleteSnapshots, deletes[i],
                                                 delete_answers[i]);
      }));
    }
    go.set_value();
    for (auto& call : calls) {
      const grpc::Status status = call.get();
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    ASSERT_FALSE(HasFailure()) << Tail();
    for (int k = 0; k < kDeletes; ++k) {
      ASSERT_EQ(delete_answers[k].results_size(), deletes[k].ids_size());
      for (int i = 0; i < deletes[k].ids_size(); ++i) {
        if (delete_answers[k].results(i)) deleted.insert(deletes[k].ids(i));
      }
    }
    for (int k = 0; k < kStores; ++k) {
      ASSERT_EQ(store_answers[k].results_size(), stores[k].parameters_size());
      for (int i = 0; i < store_answers[k].results_size(); ++i) {
        if (!store_answers[k].results(i).has_id()) continue;
        const std::string& id = store_answers[k].results(i).id();
        stored[id] = stores[k].parameters(i).snapshot();
        // Every other one goes in the next round.
        if (i % 2 == 0) to_delete.push_back(id);
      }
    }
  }
  // Most stores and deletions went through; what did not must still hold.
  EXPECT_GT(stored.size(), static_cast<size_t>(kRounds * kStores * 2));
  EXPECT_GT(deleted.size(), static_cast<size_t>(kRounds * kStores / 2));
  for (const auto& [id, image] : stored) {
    if (deleted.count(id) != 0) {
      EXPECT_EQ(Load(id), "") << id << " was answered deleted";
    } else {
      EXPECT_TRUE(Load(id) == image) << id << " was answered stored";
    }
  }
  ExpectOrderlyStop(0);
  const auto files = qv::test::AdminQuery(
      "SELECT \"folder\" || '/' || \"file\" FROM \"recordingFiles\" WHERE \"cameraId\" = 'A' AND \"type\" = "
      "'thumbnails'",
      scratch_->Name());
  ASSERT_FALSE(files.empty());
  for (const auto& row : files) {
    EXPECT_EQ(mf::TZRFileCheckPartitions(*row[0]), 0) << *row[0];
    int32_t failure = 0;
    mf::testing::ReadJpegs(*row[0], failure);
    EXPECT_EQ(failure, 0) << *row[0];
  }
}

// Another program holds the thumbnails file locked for 2 s while one store
// is appended: the append gives up after its wait and the segment is put
// back. No other store comes to retry it; it is retried on its own, so the
// call is answered with its ids once the lock is gone.
TEST_F(VdkSnapshotsTest, AStoreWhileAnotherProgramHoldsTheThumbnailsFileIsAnsweredOnceTheLockGoes) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const auto jpegs = mf::testing::MakeJpegs(dir_.Path(), 2);
  ASSERT_EQ(jpegs.size(), 2u);
  const auto store = [&](const mf::testing::Bytes& jpeg, rec::StoreSnapshotsResponse& response) {
    rec::StoreSnapshotsRequest request;
    auto* parameter = request.add_parameters();
    parameter->set_mac(kMac);
    parameter->set_snapshot(std::string(jpeg.begin(), jpeg.end()));
    return Call(&rec::RecordingAPI::Stub::StoreSnapshots, request, response);
  };
  // The first store makes the thumbnails file.
  rec::StoreSnapshotsResponse first;
  ASSERT_TRUE(store(jpegs[0], first).ok()) << Tail();
  ASSERT_EQ(first.results_size(), 1);
  ASSERT_TRUE(first.results(0).has_id());
  const std::string file = Sql("SELECT \"folder\" || '/' || \"file\" FROM \"recordingFiles\" WHERE \"cameraId\" = "
                               "'A' AND \"type\" = 'thumbnails'");
  ASSERT_FALSE(file.empty());

  qv::test::ForeignLock holder(file, false, 2);
  ASSERT_TRUE(holder.Held());
  rec::StoreSnapshotsResponse second;
  const grpc::Status status = store(jpegs[1], second);
  ASSERT_TRUE(status.ok()) << status.error_message() << Tail();
  ASSERT_EQ(second.results_size(), 1);
  ASSERT_TRUE(second.results(0).has_id());
  EXPECT_GE(CountInLogs("Could not get locks (EINTR) for" + file), 1u);
  EXPECT_EQ(Load(second.results(0).id()), std::string(jpegs[1].begin(), jpegs[1].end()));
  EXPECT_EQ(Load(first.results(0).id()), std::string(jpegs[0].begin(), jpegs[0].end()));
  holder.Wait();
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
