/*
 * Checks how StorageManager finds volumes, creates their directories, answers lookups and computes
 * space limits and recording modes. The fixture builds a throwaway directory tree and feeds a test
 * manager invented mounts and space figures. A test lays out directories, links, marker files and
 * environment variables first and then calls Init, because a successful Initialize is final and
 * later layout changes go unseen. Results are read from the VolumeInfo entries and from counts of
 * captured log lines, so exact log wording is part of what is checked. The last test runs the real
 * manager over a loop-mounted image instead.
 */
#include "qvcommon/storagemanager.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/logcapture.h"
#include "support/teststorage.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CountCapturedLines;
using test::CountCapturedLinesInCategory;
constexpr uint32_t kStartup = kwel::abstraction::LOG_CATEGORY_STARTUP;
constexpr uint32_t kGeneral = kwel::abstraction::LOG_CATEGORY_GENERAL;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// One file is exactly 1 GiB, so limits in GiB read directly as file counts: keeping 32 GiB free
// and recycling 40 files gives a recycle limit of 32 + 40 = 72 GiB.
constexpr uint64_t kFileSize = kGiB;
constexpr int kRecycleFiles = 40;
const std::string kUuid1 = "11111111-2222-4333-8444-555555555555";
const std::string kUuid2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kUuid3 = "12345678-9abc-4def-8123-456789abcdef";
const std::string kVideo = "/orvia-vantor/video";

// Expected log lines build their sizes through SizeToString, so they follow its format instead of
// spelling it out.
std::string Size(uint64_t bytes) { return SizeToString(bytes, true); }

class StorageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    // The captured lines live outside the fixture. Without this, lines from an earlier test would
    // spoil the exact counts.
    test::ClearCapturedLines();
    root_ = std::make_unique<test::StorageTestRoot>();
  }
  void TearDown() override {
    // The mounts lie inside the root's directory, so they have to go before the root does.
    mounts_.clear();
    root_.reset();
  }

  // A fresh root for the next case of a table.
  void ResetRoot() {
    mounts_.clear();
    // Dropping the old root first matters: a plain assignment would construct the new root while
    // the old one still existed, and only then destroy the old one.
    root_.reset();
    root_ = std::make_unique<test::StorageTestRoot>();
    test::ClearCapturedLines();
  }

  test::TestStorageManager& Sm() { return root_->Manager(); }
  std::string P(const std::string& relative) const { return root_->Path(relative); }
  // Runs detection with 1 GiB files and returns Initialize's result, so tests of failures can use
  // it as well. Whatever detection should see must be in place before this call.
  bool Init(int recycle_files = kRecycleFiles) {
    return Sm().Initialize(root_->JsonDbPath(), recycle_files, kFileSize);
  }

  // The root file system of the console.
  void AddRootMount(uint64_t capacity = 100 * kGiB) {
    // "/" contains every absolute path, so this line is the fallback for a directory that has no
    // nearer mount. Its path holds no uuid.
    Sm().AddMount("/dev/root", "/");
    Sm().SetSpace("/", capacity, capacity / 2);
  }
  // "/srv" linking into a RAID mounted at "<root>/volume/<uuid>".
  void AddSrvOnRaid(uint64_t capacity, const std::string& uuid = kUuid1, const std::string& device = "/dev/md0") {
    // The link target is a subdirectory of the mount point, not the mount point itself, so
    // detection has to find the mount that contains the target. The uuid is taken from the mount
    // path.
    root_->MakeDir("volume/" + uuid + "/srv");
    root_->MakeLink("srv", P("volume/" + uuid + "/srv"));
    Sm().AddMount(device, P("volume/" + uuid));
    Sm().SetSpace(P("volume/" + uuid), capacity, capacity / 2);
  }
  // A RAID at "<root>/volume/<uuid>" that no link names.
  void AddRaid(const std::string& device, const std::string& uuid, uint64_t capacity = 2000 * kGiB) {
    root_->MakeDir("volume/" + uuid);
    Sm().AddMount(device, P("volume/" + uuid));
    Sm().SetSpace(P("volume/" + uuid), capacity, capacity / 2);
  }
  // Makes a directory unwritable for this process: a read-only tmpfs as
  // root, missing write permission otherwise.
  void MakeReadOnly(const std::string& relative) {
    root_->MakeDir(relative);
    // Permission bits do not stop root from writing, so the chmod route would prove nothing there
    // and a read-only mount is used.
    if (::geteuid() != 0) {
      fs::permissions(P(relative), fs::perms::owner_read | fs::perms::owner_exec);
      return;
    }
    std::string why;
    auto mount = test::MountReadOnlyTmpfs(P(relative), why);
    // GTEST_SKIP returns from this helper only, not from the test that called it. Callers
    // therefore have to check IsSkipped() and return themselves.
    if (!mount) GTEST_SKIP() << why;
    // Keeps the mount in place until TearDown or ResetRoot clears the list.
    mounts_.push_back(std::move(mount));
  }

  // Collects pointers to the manager's own entries, in list order, so they can be compared with
  // what GetMainVolume and the other lookups return. They are valid only while the manager keeps
  // its volume list.
  std::vector<const VolumeInfo*> Volumes() {
    std::vector<const VolumeInfo*> out;
    for (const auto& volume : Sm().GetVolumes()) out.push_back(&volume);
    return out;
  }

  std::unique_ptr<test::StorageTestRoot> root_;
  // Declared after root_, so that destruction in reverse order also releases the mounts before the
  // root.
  std::vector<std::unique_ptr<test::ScopedMount>> mounts_;
};

// ---- Detection ----

TEST_F(StorageManagerTest, SrvLinkIntoRaidVolumeIsMain) {
  AddRootMount();
  // 4000000000000 bytes is about 3725 GiB, far above the 30 GiB below which /srv is disabled.
  AddSrvOnRaid(4000000000000ULL);
  ASSERT_TRUE(Init());
  ASSERT_EQ(Volumes().size(), 1u);  // the RAID behind /srv is not added again
  const VolumeInfo* main = Sm().GetMainVolume();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->tag, "vol-main");
  EXPECT_EQ(main->uuid, kUuid1);
  EXPECT_EQ(main->device, "/dev/md0");
  EXPECT_EQ(main->mount, P("volume/" + kUuid1));
  // The video path keeps the /srv link as its prefix, while mount names the place the link
  // resolves to. Lookups by path therefore work with the link spelling.
  EXPECT_EQ(main->video_path, P("srv") + kVideo);
  EXPECT_TRUE(main->is_srv);
  EXPECT_FALSE(main->is_disabled || main->is_shadow || main->is_ssd);
  EXPECT_TRUE(Sm().HasSrvVolume());
  EXPECT_FALSE(Sm().HasSsdVolume());
  EXPECT_EQ(Sm().GetSrvVolume(), main);
  // An empty tag selects the main volume.
  EXPECT_EQ(Sm().GetVolume(""), main);
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Overriding fs_root_ with KWEL_VDK_FS_ROOT_PATH=" +
                               root_->Root()),
            1u);
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize StorageManager initialized successfully with 1 volume(s)"),
            1u);
  // Detection lines of note go to the start-up log as well; debug lines do not.
  EXPECT_EQ(CountCapturedLinesInCategory("StorageManager::Initialize StorageManager initialized successfully", kStartup),
            1u);
  // After SRV and after SSD; no data directory, so no third round.
  EXPECT_EQ(CountCapturedLinesInCategory("StorageManager::Initialize Volume: device=/dev/md0", kStartup), 2u);
  // The two are the root line and /dev/md0.
  EXPECT_EQ(CountCapturedLinesInCategory("StorageManager::Initialize Parsed 2 mount points", kGeneral), 1u);
  EXPECT_EQ(CountCapturedLinesInCategory("StorageManager::Initialize Detected volume: device=/dev/md0", kGeneral), 1u);
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize   Volume vol-main: device=/dev/md0 mount=" +
                               P("volume/" + kUuid1) + " is_main=1 is_ssd=0 is_shadow=0 is_disabled=0"),
            1u);
}

// A plain /srv directory has no link to follow and no mount of its own, so it belongs to "/". The
// empty uuid does not prevent it from becoming the main volume.
TEST_F(StorageManagerTest, SrvAsPlainDirectoryUsesTheRootLine) {
  AddRootMount();
  root_->MakeDir("srv");
  ASSERT_TRUE(Init());
  const VolumeInfo* main = Sm().GetMainVolume();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->device, "/dev/root");
  EXPECT_EQ(main->mount, "/");
  EXPECT_EQ(main->uuid, "");
  EXPECT_EQ(main->video_path, P("srv") + kVideo);
  EXPECT_EQ(CountCapturedLines("SRV is a directory"), 1u);
}

// A /srv below 30 GiB (32212254720 bytes) is disabled and /data takes over as main. The comparison
// is strict: 32212254720 stays main, 32212254719 does not. With neither a usable /srv nor a /data,
// Initialize fails.
TEST_F(StorageManagerTest, SmallSrvIsDisabled) {
  struct Case {
    uint64_t capacity;
    bool with_uuid;
    bool with_data;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {32212254720, true, false, false},  // exactly 30 GiB stays main
      {32212254719, true, true, true},
      {32212254719, false, true, true},
      {20 * kGiB, true, false, true},  // no data volume: no main at all
  };
  for (const auto& c : cases) {
    // A manager that initialized successfully ignores further Initialize calls, so each case needs
    // a new one.
    ResetRoot();
    AddRootMount();
    if (c.with_uuid) {
      AddSrvOnRaid(c.capacity);
    } else {
      // This mount path contains no uuid, which makes the disabled volume fall back to the tag
      // "srv-disabled".
      root_->MakeDir("disk/srv");
      root_->MakeLink("srv", P("disk/srv"));
      Sm().AddMount("/dev/sdb1", P("disk"));
      Sm().SetSpace(P("disk"), c.capacity, c.capacity / 2);
    }
    if (c.with_data) root_->MakeDir("data");
    const bool ok = Init();
    SCOPED_TRACE(std::to_string(c.capacity) + (c.with_uuid ? " uuid" : " no uuid"));
    if (!c.disabled) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(Sm().GetMainVolume(), Sm().GetSrvVolume());
      continue;
    }
    const std::string mount = c.with_uuid ? P("volume/" + kUuid1) : P("disk");
    EXPECT_EQ(CountCapturedLines("StorageManager::Initialize SRV volume disabled: " + mount + " total capacity " +
                                 Size(c.capacity) + " is < " + Size(32212254720)),
              1u);
    if (!c.with_data) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(CountCapturedLines(
                    "Initialize failed: No main volume detected (no volume pointed by /srv or /data)"),
                1u);
      // A failed Initialize leaves no half-detected volumes behind, not even the disabled /srv.
      EXPECT_TRUE(Sm().GetVolumes().empty());
      continue;
    }
    ASSERT_TRUE(ok);
    // GetSrvVolume still returns a disabled /srv, whereas HasSrvVolume reports false for it. Code
    // that needs a usable volume cannot rely on a non-null pointer alone.
    const VolumeInfo* srv = Sm().GetSrvVolume();
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(srv->is_disabled);
    EXPECT_FALSE(srv->is_main);
    EXPECT_EQ(srv->tag, c.with_uuid ? kUuid1 : "srv-disabled");
    EXPECT_FALSE(Sm().HasSrvVolume());
    EXPECT_EQ(srv->keep_free_limit.load(), 0);  // disabled volumes get no limits
    // Lookups by tag and by path both pass over a disabled volume, so a recording path on it
    // resolves to nothing.
    EXPECT_EQ(Sm().GetVolume(srv->tag), nullptr);
    EXPECT_EQ(Sm().GetVolumeByPath(srv->video_path + "/2024/01/01/a.tzr"), nullptr);
    const VolumeInfo* main = Sm().GetMainVolume();
    ASSERT_NE(main, nullptr);
    // Becoming main changes the tag but not the uuid, which is why GetVolume("vol-data") can still
    // find this volume.
    EXPECT_EQ(main->uuid, "vol-data");
    EXPECT_EQ(main->tag, "vol-main");
  }
}

TEST_F(StorageManagerTest, DataVolumeIsMainWithoutSrv) {
  AddRootMount();
  root_->MakeDir("data");
  Sm().AddMount("/dev/sdz", P("dat"));  // a mount point that is only a text prefix of the data path
  Sm().SetSpace(P("dat"), 10 * kGiB, kGiB);
  ASSERT_TRUE(Init());
  ASSERT_EQ(Volumes().size(), 1u);
  const VolumeInfo* main = Sm().GetMainVolume();
  EXPECT_EQ(main->uuid, "vol-data");
  EXPECT_EQ(main->tag, "vol-main");
  // "dat" is longer than "/" and is a text prefix of "data", so a longest-prefix match on bare
  // strings would choose it. Only a match on whole path components ends at "/".
  EXPECT_EQ(main->mount, "/");
  EXPECT_EQ(main->video_path, P("data") + kVideo);
  EXPECT_FALSE(main->is_srv);
  EXPECT_EQ(Sm().GetVolume("vol-data"), main);  // found through its uuid
  EXPECT_EQ(Sm().GetVolume(""), main);
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize DATA resolves to: not a symlink"), 2u);
}

TEST_F(StorageManagerTest, DataLinkDecidesTheDataMount) {
  AddRootMount();
  root_->MakeDir("srv");
  root_->MakeDir("data");
  AddRaid("/dev/md1", kUuid2);
  root_->MakeDir("volume/" + kUuid2 + "/orvia-vantor");
  // The link sits one level below /data, so /data itself is a plain directory. The mount and
  // device come from the link's target, while the video path is still spelled through /data.
  root_->MakeLink("data/orvia-vantor", P("volume/" + kUuid2 + "/orvia-vantor"));
  ASSERT_TRUE(Init());
  ASSERT_EQ(Volumes().size(), 2u);  // the RAID behind the data link is not added again
  const VolumeInfo* data = Sm().GetVolume("vol-data");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->is_main);
  EXPECT_EQ(data->tag, "vol-data");
  EXPECT_EQ(data->device, "/dev/md1");
  EXPECT_EQ(data->mount, P("volume/" + kUuid2));
  EXPECT_EQ(data->video_path, P("data") + kVideo);
}

TEST_F(StorageManagerTest, VideoPathOverrideIsMainBesideTheDataVolume) {
  AddRootMount();
  root_->MakeDir("data");
  ::setenv("KWEL_VDK_VIDEO_PATH", P("video").c_str(), 1);
  // The override has to be in the environment by now, since Initialize reads it. No /srv directory
  // exists in this test; the override alone supplies the main volume.
  ASSERT_TRUE(Init());
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0]->device, "test-device");
  EXPECT_EQ(volumes[0]->mount, "/");
  EXPECT_EQ(volumes[0]->uuid, "");
  // The override is used as given; the usual video subdirectory is not appended to it.
  EXPECT_EQ(volumes[0]->video_path, P("video"));
  EXPECT_EQ(volumes[0]->tag, "vol-main");
  EXPECT_TRUE(volumes[0]->is_main && volumes[0]->is_srv);
  EXPECT_EQ(volumes[1]->tag, "vol-data");
  EXPECT_FALSE(volumes[1]->is_main);
  EXPECT_EQ(CountCapturedLines("Overriding srv_path_ with KWEL_VDK_VIDEO_PATH=" + P("video")), 1u);
}

// An ssd1 directory is enough for an SSD volume, even when it lies on the root mount as here. The
// volume is found by its tag "vol-ssd" as well as by its uuid "ssd".
TEST_F(StorageManagerTest, SsdVolume) {
  AddRootMount();
  root_->MakeDir("srv");
  root_->MakeDir("ssd1");
  ASSERT_TRUE(Init());
  const VolumeInfo* ssd = Sm().GetSsdVolume();
  ASSERT_NE(ssd, nullptr);
  EXPECT_EQ(ssd->tag, "vol-ssd");
  EXPECT_EQ(ssd->uuid, "ssd");
  EXPECT_EQ(ssd->video_path, P("ssd1") + kVideo);
  EXPECT_TRUE(Sm().HasSsdVolume());
  EXPECT_EQ(Sm().GetVolume("vol-ssd"), ssd);
  EXPECT_EQ(Sm().GetVolume("ssd"), ssd);
  // The list order is checked too: the main volume comes before the SSD.
  EXPECT_EQ(Sm().GetVideoPaths(), (std::vector<std::string>{P("srv") + kVideo, P("ssd1") + kVideo}));
}

TEST_F(StorageManagerTest, OtherRaidsOncePerDeviceAndOnlyWithUuid) {
  AddRootMount();
  root_->MakeDir("srv");
  const std::string upper = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  Sm().AddMount("/dev/md5", P("mnt/plain"));  // no uuid: skipped, the next line of the device counts
  AddRaid("/dev/md5", kUuid3);
  // The previous line already gave /dev/md5 a volume, so this second uuid mount of the same device
  // adds nothing. The first mount with a uuid wins, in mount table order.
  AddRaid("/dev/md5", kUuid2);
  Sm().AddMount("/dev/md6", P("mnt/other"));
  AddRaid("/dev/md7", upper);
  Sm().AddMount("/dev/sdc1", P("volume/" + kUuid1));  // not a RAID device
  ASSERT_TRUE(Init());
  const auto volumes = Volumes();
  // The three are the main volume on /srv, /dev/md5 and /dev/md7. /dev/md6 has no mount with a
  // uuid, and /dev/sdc1 is left out although its path contains one.
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[1]->device, "/dev/md5");
  EXPECT_EQ(volumes[1]->uuid, kUuid3);
  EXPECT_EQ(volumes[1]->tag, kUuid3);
  EXPECT_EQ(volumes[1]->video_path, P("volume/" + kUuid3) + kVideo);
  EXPECT_FALSE(volumes[1]->is_main || volumes[1]->is_srv || volumes[1]->is_ssd);
  EXPECT_EQ(volumes[2]->uuid, upper);  // as written
  EXPECT_EQ(CountCapturedLines("Detected RAID with no UUID: device=/dev/md5 mount=" + P("mnt/plain")), 1u);
  EXPECT_EQ(CountCapturedLines("Detected RAID with no UUID: device=/dev/md6 mount=" + P("mnt/other")), 1u);
  // The counts above cannot show the log level, so this looks for the " D " marker in the text of
  // each matching line.
  for (const auto& line : test::CapturedLines()) {
    if (line.find("Detected RAID with no UUID") != std::string::npos) {
      EXPECT_NE(line.find(" D "), std::string::npos) << line;
    }
  }
  // Limits of every enabled volume were configured with no cameras.
  EXPECT_GT(volumes[1]->keep_free_limit.load(), 0);
}

TEST_F(StorageManagerTest, PlaceholdersFromMarkers) {
  AddRootMount();
  root_->MakeDir("data");
  AddRaid("/dev/md2", kUuid3);
  const std::string lower = "0f0f0f0f-aaaa-4bbb-8ccc-dddddddddddd";
  const std::string upper = "0F0F0F0F-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
  // Says that an HDD was present on an earlier run. As there is no /srv now, detection adds the
  // placeholder "shadow-srv" and CreateDirs later refuses to go on.
  root_->TouchMarker(".hdd_was_inserted");
  root_->TouchMarker(".volume_" + kUuid3 + "_was_inserted");  // mounted: no placeholder
  root_->TouchMarker(".volume_" + lower + "_was_inserted");
  fs::create_symlink(root_->JsonDbPath() + "/.volume_" + lower + "_was_inserted",
                     root_->JsonDbPath() + "/.volume_" + upper + "_was_inserted");  // a link to a marker counts
  root_->TouchMarker(".volume_" + kUuid1 + "_was_inserted.bak");
  root_->TouchMarker(".volume_not-a-uuid_was_inserted");
  fs::create_directories(root_->JsonDbPath() + "/.volume_" + kUuid2 + "_was_inserted");  // a directory
  ASSERT_TRUE(Init());

  const auto volumes = Volumes();
  // In order: /data as main, the mounted RAID on /dev/md2, the /srv placeholder, and one
  // placeholder each for the lower-case and upper-case uuid.
  ASSERT_EQ(volumes.size(), 5u);
  EXPECT_EQ(volumes[0]->tag, "vol-main");
  const VolumeInfo* shadow = volumes[2];
  EXPECT_EQ(shadow->tag, "shadow-srv");
  EXPECT_EQ(shadow->uuid, "shadow-srv");
  EXPECT_EQ(shadow->device, "unknown");
  EXPECT_EQ(shadow->mount, P("srv"));
  EXPECT_EQ(shadow->video_path, P("srv") + kVideo);
  EXPECT_TRUE(shadow->is_shadow);
  // The /srv placeholder is not flagged as is_srv, so code looking for the SRV volume must not
  // expect to recognize it by that flag.
  EXPECT_FALSE(shadow->is_srv);
  // A directory scan gives no fixed order, so the last two placeholders are compared as a set.
  // Their uuids differ only in letter case, so uuids are compared as written; ignoring case would
  // merge the two.
  std::set<std::string> placeholders;
  for (size_t i = 3; i < volumes.size(); ++i) {
    EXPECT_TRUE(volumes[i]->is_shadow);
    EXPECT_EQ(volumes[i]->device, "unknown");
    EXPECT_EQ(volumes[i]->mount, P("volume/" + volumes[i]->uuid));
    EXPECT_EQ(volumes[i]->video_path, volumes[i]->mount + kVideo);
    EXPECT_EQ(volumes[i]->tag, volumes[i]->uuid);
    EXPECT_EQ(volumes[i]->keep_free_limit.load(), 0);
    placeholders.insert(volumes[i]->uuid);
  }
  EXPECT_EQ(placeholders, (std::set<std::string>{lower, upper}));
  EXPECT_NE(Sm().GetVolume(lower), nullptr);  // placeholders are found by tag
  EXPECT_EQ(CountCapturedLines("Lock file uuid=" + kUuid3 + " matches volume " + kUuid3), 1u);
  // The three are kUuid3, the lower-case file and the upper-case link. The ".bak" name, the name
  // without a valid uuid and the directory are not counted. A matching marker is counted even when
  // its volume is mounted.
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Found 3 volume flag file(s)"), 1u);
  EXPECT_EQ(CountCapturedLines("Created placeholder srv volume: device=unknown mount=" + P("srv") +
                               " uuid='' video_path=" + P("srv") + kVideo),
            1u);
  // These are /data and the RAID on /dev/md2.
  EXPECT_EQ(Sm().GetVideoPaths().size(), 2u);  // placeholders hold no recordings

  // The HDD was inserted before and is missing: every CreateDirs waits.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Sm().CreateDirs());
  }
  EXPECT_EQ(CountCapturedLines("StorageManager::CreateDirs " + P("srv") +
                               " is not present, but main unit HDD was inserted before - waiting ..."),
            2u);
  // /data is usable and main here, yet nothing is created on it while the HDD is missing.
  // Otherwise recordings could start on the data volume before the HDD shows up.
  EXPECT_FALSE(Sm().GetMainVolume()->ready.load());
  EXPECT_FALSE(fs::exists(P("data") + kVideo));
}

TEST_F(StorageManagerTest, DisabledSrvCountsAsPresentForTheHddMarker) {
  AddRootMount();
  // 20 GiB is under the 30 GiB minimum, so /srv is found but disabled. It still proves that the
  // HDD is there: no placeholder is added and CreateDirs does not wait.
  AddSrvOnRaid(20 * kGiB);
  root_->MakeDir("data");
  root_->TouchMarker(".hdd_was_inserted");
  ASSERT_TRUE(Init());
  EXPECT_EQ(Volumes().size(), 2u);
  EXPECT_EQ(Sm().GetVolume("shadow-srv"), nullptr);
  EXPECT_TRUE(Sm().CreateDirs());
  EXPECT_TRUE(Sm().GetMainVolume()->ready.load());
  EXPECT_FALSE(Sm().GetSrvVolume()->ready.load());  // disabled volumes are skipped
}

// Walks one manager through the failures in the order Initialize meets them, adding one more piece
// of the layout each time. This works because a failed call does not count as initialized and the
// next one starts again.
TEST_F(StorageManagerTest, ArgumentAndDetectionFailures) {
  EXPECT_FALSE(Sm().Initialize("", kRecycleFiles, kFileSize));
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Initialize failed: json_db_path is empty"), 1u);
  EXPECT_FALSE(Sm().Initialize(root_->JsonDbPath(), kRecycleFiles, 0));
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Initialize failed: file_size cannot be zero"), 1u);
  // The value is part of the message, so each count here is 1, while the shorter text further down
  // matches both lines and counts 2.
  for (int n : {0, -3}) {
    EXPECT_FALSE(Init(n));
    EXPECT_EQ(CountCapturedLines("Initialize failed: num_recycle_files must be positive, got " + std::to_string(n)),
              1u);
  }
  // Bad arguments are rejected before the mount table is read.
  EXPECT_EQ(Sm().ParseCalls(), 0);

  EXPECT_FALSE(Init());
  EXPECT_EQ(CountCapturedLines("Initialize failed: Failed to parse mounts (no mount points found)"), 1u);

  // A root mount alone gives no volume, since none of /srv, /data and /ssd1 exists.
  AddRootMount();
  EXPECT_FALSE(Init());
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Initialize failed: No volumes detected"), 1u);

  // A RAID that neither /srv nor /data leads to is detected as a volume but cannot become main.
  AddRaid("/dev/md0", kUuid1);
  EXPECT_FALSE(Init());
  EXPECT_EQ(CountCapturedLines("Initialize failed: No main volume detected (no volume pointed by /srv or /data)"),
            1u);
  EXPECT_TRUE(Sm().GetVolumes().empty());
  EXPECT_EQ(Sm().GetMainVolume(), nullptr);

  // Argument failures come before detection and carry no category; the
  // detection failures go to the start-up log.
  EXPECT_EQ(CountCapturedLinesInCategory("Initialize failed: json_db_path is empty", kGeneral), 1u);
  EXPECT_EQ(CountCapturedLinesInCategory("Initialize failed: num_recycle_files must be positive", kGeneral), 2u);
  EXPECT_EQ(CountCapturedLinesInCategory("Initialize failed: Failed to parse mounts", kStartup), 1u);
  EXPECT_EQ(CountCapturedLinesInCategory("Initialize failed: No volumes detected", kStartup), 1u);
  EXPECT_EQ(CountCapturedLinesInCategory("Initialize failed: No main volume detected", kStartup), 1u);
}

TEST_F(StorageManagerTest, FailedLimitsFailInitializeAndARetryStartsAfresh) {
  AddRootMount();
  root_->MakeDir("srv/x");
  root_->MakeLink("srvlink", P("srv"));
  Sm().AddMount("/dev/sdb", P("srv"));
  // A failed capacity query does not disable /srv the way a small capacity would. Detection
  // carries on with it as main, and the error only becomes fatal when the limits are configured.
  Sm().FailSpace(P("srv"), EIO);
  EXPECT_FALSE(Init());
  EXPECT_EQ(CountCapturedLines("StorageManager::Space FAILED! Could not determine available disk space for " +
                               P("srv") + " (tag=vol-main), error: "),
            2u);  // capacity during detection (kept main), then the limits
  EXPECT_EQ(CountCapturedLines("StorageManager::ConfigureLimits FAILED! Could not get free space for vol-main"), 1u);
  EXPECT_EQ(CountCapturedLines("Initialize failed: ConfigureLimits failed for volume vol-main"), 1u);
  EXPECT_TRUE(Sm().GetVolumes().empty());

  // New figures replace the injected failure, so the same manager can now succeed.
  Sm().SetSpace(P("srv"), 4000 * kGiB, 100 * kGiB);
  ASSERT_TRUE(Init());
  // The root override is applied once, not on top of the first call's paths.
  EXPECT_EQ(Sm().GetMainVolume()->video_path, P("srv") + kVideo);
}

TEST_F(StorageManagerTest, DiskFiguresFromTheEnvironment) {
  struct Case {
    const char* capacity;
    const char* available;
    const char* error;  // nullptr: taken
  };
  // Both variables must be set and must parse as whole unsigned numbers, otherwise the real
  // figures stay in use. 99999999999999999999 is rejected because it exceeds the 64-bit maximum of
  // about 1.8e19.
  const std::vector<Case> cases = {
      {"107374182400", nullptr, "KWEL_VDK_DISK_CAPACITY and KWEL_VDK_DISK_AVAILABLE must be set together; ignoring"},
      {nullptr, "5", "KWEL_VDK_DISK_CAPACITY and KWEL_VDK_DISK_AVAILABLE must be set together; ignoring"},
      {"12x", "5", "Invalid KWEL_VDK_DISK_CAPACITY/AVAILABLE values ('12x', '5'); ignoring"},
      {"-1", "5", "Invalid KWEL_VDK_DISK_CAPACITY/AVAILABLE values ('-1', '5'); ignoring"},
      {"", "5", "Invalid KWEL_VDK_DISK_CAPACITY/AVAILABLE values ('', '5'); ignoring"},
      {"99999999999999999999", "5", "Invalid KWEL_VDK_DISK_CAPACITY/AVAILABLE values ('99999999999999999999', '5')"},
      {"107374182400", "10737418240", nullptr},
  };
  for (const auto& c : cases) {
    ResetRoot();
    AddRootMount(4000 * kGiB);
    root_->MakeDir("srv");
    // A null entry leaves the variable unset, which is not the same as setting it to an empty
    // string: the first is reported as a missing partner, the second as an invalid value. The
    // second case also needs the first case's capacity variable to be gone by now.
    if (c.capacity) ::setenv("KWEL_VDK_DISK_CAPACITY", c.capacity, 1);
    if (c.available) ::setenv("KWEL_VDK_DISK_AVAILABLE", c.available, 1);
    ASSERT_TRUE(Init());
    std::filesystem::space_info space{};
    ASSERT_TRUE(Sm().Space(*Sm().GetMainVolume(), space));
    if (c.error != nullptr) {
      EXPECT_EQ(CountCapturedLines(std::string("StorageManager::Initialize ") + c.error), 1u) << c.error;
      EXPECT_EQ(space.capacity, 4000 * kGiB);
    } else {
      EXPECT_EQ(CountCapturedLines("Overriding initial disk info from env: capacity=" + Size(100 * kGiB) +
                                   " available=" + Size(10 * kGiB)),
                1u);
      EXPECT_EQ(space.capacity, 100 * kGiB);
      EXPECT_EQ(space.available, 10 * kGiB);
      // The limits were computed from the simulated capacity.
      EXPECT_EQ(Sm().GetMainVolume()->num_recycle_files.load(), 4);
    }
  }
}

TEST_F(StorageManagerTest, SecondInitializeChangesNothing) {
  AddRootMount();
  root_->MakeDir("srv");
  ASSERT_TRUE(Init());
  const VolumeInfo* main = Sm().GetMainVolume();
  root_->MakeDir("data");
  // A repeated call reports success but drops its arguments. The mount table is not read again,
  // the new /data directory is not picked up, and pointers handed out earlier remain valid.
  EXPECT_TRUE(Sm().Initialize(root_->JsonDbPath(), 7, 5));
  EXPECT_EQ(Sm().ParseCalls(), 1);
  EXPECT_EQ(Volumes().size(), 1u);
  EXPECT_EQ(Sm().GetMainVolume(), main);
  EXPECT_EQ(main->num_recycle_files.load(), 4);  // 100 GiB root: from the camera rule, not 7
  EXPECT_EQ(CountCapturedLines("StorageManager::Initialize Initialize called on already-initialized StorageManager"),
            1u);
}

// ---- Mount table and links ----

TEST_F(StorageManagerTest, MountTextLines) {
  std::istringstream text(
      "/dev/vda on / type ext4 (rw,relatime)\n"
      "/dev/md0 on /volume/" + kUuid1 + " type ext4 (rw)\n"
      "tmpfs on /dev/shm type tmpfs\n"
      "short line here\n"
      "/dev/x at /mnt kind ext4 (rw)\n"
      "/dev/y on /mnt type\n"
      "\n"
      "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)");
  // Five words are the minimum: the tmpfs line without options is accepted, "/dev/y on /mnt type"
  // with four is not. Bad lines are logged and skipped without stopping the parse, and the last
  // line needs no newline.
  const auto mounts = StorageManager::ParseMountText(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].device, "/dev/vda");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[1].mount_point, "/volume/" + kUuid1);
  EXPECT_EQ(mounts[2].fs_type, "tmpfs");
  EXPECT_EQ(mounts[3].device, "proc");
  // Three short lines (the empty one included), one with other words.
  EXPECT_EQ(CountCapturedLines("StorageManager::ParseMounts Unexected 'mount' line format"), 4u);
  // This line also contains the shorter text counted above, so it is one of those four.
  EXPECT_EQ(CountCapturedLines("Unexected 'mount' line format: 'on' or 'type' not found"), 1u);
}

TEST_F(StorageManagerTest, RealMountTableHasTheRootFileSystem) {
  // A plain StorageManager is used instead of the fixture's, so the mount table is the machine's
  // own. Its content is unknown except that "/" must be in it.
  StorageManager plain;
  const auto mounts = plain.ParseMounts();
  bool root = false;
  for (const auto& mount : mounts) root = root || mount.mount_point == "/";
  EXPECT_TRUE(root);
  EXPECT_EQ(CountCapturedLines("mount command exited with status"), 0u);
}

TEST_F(StorageManagerTest, ResolveLink) {
  root_->MakeDir("volume/" + kUuid1 + "/srv");
  root_->MakeLink("abs", P("volume/" + kUuid1 + "/srv"));
  root_->MakeLink("rel", "volume/" + kUuid1 + "/srv");
  // The target does not exist, so the link can be read but not resolved.
  root_->MakeLink("dangling", "volume/none");
  root_->MakeDir("plain");
  EXPECT_EQ(Sm().ResolveLink(P("abs")), P("volume/" + kUuid1 + "/srv"));
  // A relative target is resolved from the link's own directory, not from the working directory.
  // The expected path goes through fs::canonical so that the test also holds when its root lies
  // behind a link.
  EXPECT_EQ(Sm().ResolveLink(P("rel")), fs::canonical(P("volume/" + kUuid1 + "/srv")).string());
  EXPECT_EQ(Sm().ResolveLink(P("dangling")), "");
  EXPECT_EQ(CountCapturedLines("StorageManager::ResolveLink Failed to resolve relative path: volume/none error: "), 1u);
  // An empty string stands for a dangling link, a path that is no link and a missing path alike.
  // Only the log lines tell these apart.
  EXPECT_EQ(Sm().ResolveLink(P("plain")), "");
  EXPECT_EQ(CountCapturedLines("StorageManager::ResolveLink " + P("plain") + " is not a symbolic link"), 1u);
  EXPECT_EQ(Sm().ResolveLink(P("missing")), "");
  EXPECT_EQ(CountCapturedLines("StorageManager::ResolveLink " + P("missing") + " readlink failed: "), 1u);
}

TEST_F(StorageManagerTest, MarkerScanWithoutDirectory) {
  // No Initialize has run yet, so there is no directory to scan. The result is an empty set and a
  // log line, not an error.
  EXPECT_TRUE(Sm().GetInsertedVolumeUuids().empty());
  EXPECT_EQ(CountCapturedLines("json_db_path_ is empty, cannot scan for volume marker files"), 1u);
  AddRootMount();
  root_->MakeDir("srv");
  // A missing marker directory does not make Initialize fail; it just means that no volume was
  // inserted before.
  ASSERT_TRUE(Sm().Initialize(P("nojsondb"), kRecycleFiles, kFileSize));
  EXPECT_EQ(CountCapturedLines("StorageManager::GetInsertedVolumeUuids json_db_path_ does not exist: " +
                               P("nojsondb")),
            1u);
  EXPECT_FALSE(Sm().CheckFlagFile(".hdd_was_inserted"));
}

// ---- Directories and lookups ----

TEST_F(StorageManagerTest, CreateDirsMakesVideoAndPoolDirectories) {
  AddRootMount();
  AddSrvOnRaid(4000 * kGiB);
  root_->MakeDir("ssd1");
  root_->MakeDir("data");
  AddRaid("/dev/md3", kUuid3);
  root_->TouchMarker(".volume_" + kUuid2 + "_was_inserted");
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Sm().CreateDirs());
  for (const auto& volume : Sm().GetVolumes()) {
    SCOPED_TRACE(volume.tag);
    // A placeholder stays not ready and gets no directory, but it does not make CreateDirs fail.
    // Creating its path would put data on whatever file system lies beneath the absent volume.
    if (volume.is_shadow) {
      EXPECT_FALSE(volume.ready.load());
      EXPECT_FALSE(fs::exists(volume.video_path));
      continue;
    }
    EXPECT_TRUE(volume.ready.load());
    EXPECT_TRUE(fs::is_directory(volume.video_path));
    // Of the volumes here, the main one and the additional RAID get a pool directory. The SSD and
    // the data volume beside /srv get the video directory alone.
    const bool pool = !volume.is_ssd && volume.tag != "vol-data";
    EXPECT_EQ(fs::is_directory(StorageManager::GetPoolPath(volume.video_path)), pool);
    EXPECT_EQ(CountCapturedLinesInCategory(
                  "StorageManager::CreateDirs Volume " + volume.tag + " path=" + volume.video_path + " is ready",
                  kStartup),
              1u);
  }
  // Main on /srv, data, SSD, the RAID on /dev/md3 and the placeholder for kUuid2.
  EXPECT_EQ(Volumes().size(), 5u);
}

TEST_F(StorageManagerTest, MainVolumeOnReadOnlyMountIsRetried) {
  AddRootMount();
  // The test's mount table does not list this mount, so detection treats /srv as an ordinary
  // directory. The trouble first shows when CreateDirs tries to write.
  MakeReadOnly("srv");
  // The skip inside MakeReadOnly ended only that helper, so the test has to stop itself here.
  if (IsSkipped()) return;
  root_->MakeDir("data");
  ASSERT_TRUE(Init());
  EXPECT_FALSE(Sm().CreateDirs());
  EXPECT_FALSE(Sm().GetMainVolume()->ready.load());
  EXPECT_EQ(CountCapturedLines("StorageManager::CreateDirs Failed to create directories on main volume, path=" +
                               P("srv") + kVideo + " - retrying..."),
            1u);
  EXPECT_FALSE(fs::exists(P("data") + kVideo));  // later volumes wait for the next call
}

TEST_F(StorageManagerTest, AdditionalVolumeOnReadOnlyMountStaysNotReady) {
  AddRootMount();
  root_->MakeDir("srv");
  AddRaid("/dev/md3", kUuid3);
  MakeReadOnly("volume/" + kUuid3);
  if (IsSkipped()) return;
  ASSERT_TRUE(Init());
  // A failing additional volume does not hold up the others. CreateDirs returns true as long as
  // the main volume is ready, unlike the case above where main itself fails.
  EXPECT_TRUE(Sm().CreateDirs());
  const VolumeInfo* raid = Sm().GetVolume(kUuid3);
  ASSERT_NE(raid, nullptr);
  EXPECT_FALSE(raid->ready.load());
  // The log line says "volume disabled", but only ready stays false. The is_disabled flag is set
  // by detection and is not touched here, so callers must look at ready as well.
  EXPECT_FALSE(raid->is_disabled);
  EXPECT_TRUE(Sm().GetMainVolume()->ready.load());
  EXPECT_EQ(CountCapturedLines("Failed to create directories on additional volume, path=" + raid->video_path +
                               " - volume disabled"),
            1u);
  // The video directory and then its pool.
  EXPECT_EQ(CountCapturedLines("StorageManager::CreateDirs Failed to create writable directory: " + raid->video_path),
            2u);
  // The pool path begins with the video path, so this line is also one of the two counted above.
  EXPECT_EQ(CountCapturedLines("Failed to create writable directory: " + raid->video_path + "/pool"), 1u);
}

TEST_F(StorageManagerTest, PathLookups) {
  AddRootMount();
  root_->MakeDir("srv");
  AddRaid("/dev/md3", kUuid3);
  ASSERT_TRUE(Init());
  const VolumeInfo* main = Sm().GetMainVolume();
  const VolumeInfo* raid = Sm().GetVolume(kUuid3);
  const std::string video = main->video_path;
  EXPECT_EQ(Sm().GetVolumeByPath(video), main);
  EXPECT_EQ(Sm().GetVolumeByPath(video + "/2024/01/01/a.tzr"), main);
  EXPECT_EQ(Sm().GetVolumeByPath(raid->video_path + "/pool/x.tzr"), raid);
  // "videos" starts with the same text as "video" but is a different directory, so the match must
  // end at a path separator.
  EXPECT_EQ(Sm().GetVolumeByPath(video + "s/2024/a.tzr"), nullptr);
  EXPECT_EQ(Sm().GetVolumeByPath(P("other/a.tzr")), nullptr);

  // GetVolumeOfRecordingPath is stricter than GetVolumeByPath. The path must have the .tzr
  // extension, lie below the video directory and not climb out through ".."; the video directory
  // itself does not count. The files listed here need not exist.
  struct Case {
    std::string path;
    const VolumeInfo* volume;
  };
  const std::vector<Case> cases = {
      {video + "/2024/01/01/AABBCCDDEEFF_0_rotating_1.tzr", main},
      {video + "/pool/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.tzr", main},
      {video + "/../../../etc/x.tzr", nullptr},
      {video + "/2024/../../x.tzr", nullptr},
      {P("other/2024/a.tzr"), nullptr},
      {video + "s/a.tzr", nullptr},
      {video + "/2024/01/01/a.txt", nullptr},
      {video + "/2024/01/01/a", nullptr},
      {video, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sm().GetVolumeOfRecordingPath(c.path), c.volume) << c.path;
  }
  // A link where a recording file should be is none, whatever it points to.
  root_->MakeDir("outside");
  std::ofstream(P("outside/a.tzr")) << "x";
  std::filesystem::create_directories(video + "/2024/01/02");
  const std::string link = video + "/2024/01/02/AABBCCDDEEFF_0_rotating_2.tzr";
  std::filesystem::create_symlink(P("outside/a.tzr"), link);
  EXPECT_EQ(Sm().GetVolumeOfRecordingPath(link), nullptr);
  std::filesystem::remove(link);
  // Puts a regular file under the very same name. That it is now accepted shows that the link was
  // refused for being a link, not for its name.
  std::ofstream(link) << "x";
  EXPECT_EQ(Sm().GetVolumeOfRecordingPath(link), main);
  EXPECT_EQ(StorageManager::GetPoolPath(video), video + "/pool");
  EXPECT_TRUE(StorageManager::IsPoolPath(video + "/pool/a.tzr"));
  EXPECT_FALSE(StorageManager::IsPoolPath(video + "/2024/a.tzr"));
  // An unknown tag gives null and does not fall back to main as the empty tag does.
  EXPECT_EQ(Sm().GetVolume("nothing"), nullptr);
}

TEST_F(StorageManagerTest, ClearFileCachesEmptiesEveryVolume) {
  AddRootMount();
  root_->MakeDir("srv");
  AddRaid("/dev/md3", kUuid3);
  ASSERT_TRUE(Init());
  for (auto& volume : Sm().GetVolumes()) {
    volume.free_files.push_back({volume.video_path + "/pool/a.tzr", "a", 1});
    volume.recycling_candidates.push_back(FileInfoEx{});
  }
  // The call is static and receives no manager, so it can reach these volumes only through the
  // shared instance. The entries added above are made up and need no files on disk.
  StorageManager::ClearFileCaches();
  for (auto& volume : Sm().GetVolumes()) {
    EXPECT_TRUE(volume.free_files.empty());
    EXPECT_TRUE(volume.recycling_candidates.empty());
  }
}

// ---- Limits ----

TEST_F(StorageManagerTest, HddLimitsFromTheKeepFreeTable) {
  AddRootMount();
  AddSrvOnRaid(4000000000000ULL);
  ASSERT_TRUE(Init());
  VolumeInfo& main = *Sm().GetMainVolume();
  // About 3725 GiB of capacity keeps 32 GiB free. The recycle limit adds 40 files of 1 GiB, which
  // gives 72 GiB.
  EXPECT_EQ(main.keep_free_limit.load(), static_cast<int64_t>(32 * kGiB));
  EXPECT_EQ(main.recycle_limit.load(), static_cast<int64_t>(72 * kGiB));
  EXPECT_EQ(main.num_recycle_files.load(), 40);
  EXPECT_EQ(main.num_cameras.load(), 0);

  // A repeat with the same camera count keeps the limits, even when the
  // capacity changed meanwhile.
  Sm().SetSpace(P("volume/" + kUuid1), 256 * kGiB, 100 * kGiB);
  EXPECT_TRUE(Sm().ConfigureLimits(main, 0));
  EXPECT_EQ(CountCapturedLines("StorageManager::ConfigureLimits No (re-)configuration needed for vol-main"), 1u);
  EXPECT_EQ(main.keep_free_limit.load(), static_cast<int64_t>(32 * kGiB));

  // The changed camera count triggers the recomputation, and only now does the new capacity count.
  // 256 GiB keeps 16 GiB free, 30 cameras give 5 recycle files, and 16 + 5 = 21 GiB.
  EXPECT_TRUE(Sm().ConfigureLimits(main, 30));
  EXPECT_EQ(main.keep_free_limit.load(), static_cast<int64_t>(16 * kGiB));
  EXPECT_EQ(main.num_recycle_files.load(), 5);
  EXPECT_EQ(main.recycle_limit.load(), static_cast<int64_t>(21 * kGiB));
  EXPECT_EQ(main.num_cameras.load(), 30);
}

TEST_F(StorageManagerTest, SmallHddRecyclesByCameraCount) {
  AddRootMount();
  AddSrvOnRaid(549755813888ULL);
  ASSERT_TRUE(Init());
  VolumeInfo& main = *Sm().GetMainVolume();
  EXPECT_EQ(main.num_recycle_files.load(), kRecycleFiles);  // exactly 512 GiB

  // One byte less than 512 GiB switches from the configured number of recycle files to a number
  // based on the cameras.
  Sm().SetSpace(P("volume/" + kUuid1), 549755813887ULL, kGiB);
  // The order matters. Initialize configured 0 cameras, and a repeat with an unchanged count is
  // skipped, so starting with {0, 4} would still show the 40 files computed at exactly 512 GiB.
  // Placed last, it follows 100 and forces a new computation.
  for (const auto& [cameras, files] : std::vector<std::pair<int, int>>{{10, 4}, {24, 4}, {25, 5}, {100, 8}, {0, 4}}) {
    ASSERT_TRUE(Sm().ConfigureLimits(main, cameras));
    EXPECT_EQ(main.num_recycle_files.load(), files) << cameras;
    EXPECT_EQ(main.recycle_limit.load() - main.keep_free_limit.load(), static_cast<int64_t>(files * kFileSize));
  }
}

TEST_F(StorageManagerTest, SsdLimitsFromTheSsdThresholds) {
  AddRootMount();
  root_->MakeDir("srv");
  root_->MakeDir("ssd1");
  Sm().AddMount("/dev/nvme0n1p1", P("ssd1"));
  Sm().SetSpace(P("ssd1"), 1000000000000ULL, 500 * kGiB);
  ASSERT_TRUE(Init());
  VolumeInfo& ssd = *Sm().GetSsdVolume();
  // 1000000000000 bytes is about 931 GiB and counts as a large SSD, which keeps 100 GiB free. On
  // an ordinary HDD the table would keep 29 GiB for the same size.
  EXPECT_EQ(ssd.keep_free_limit.load(), static_cast<int64_t>(100 * kGiB));
  EXPECT_EQ(ssd.recycle_limit.load(), static_cast<int64_t>(120 * kGiB));
  // The file count is stored but does not set the SSD's recycle margin: that is 120 - 100 = 20
  // GiB, not 40 files of 1 GiB.
  EXPECT_EQ(ssd.num_recycle_files.load(), kRecycleFiles);

  // An SSD is recomputed at every call.
  Sm().SetSpace(P("ssd1"), 480000000000ULL, 100 * kGiB);
  EXPECT_TRUE(Sm().ConfigureLimits(ssd, 0));
  EXPECT_EQ(ssd.keep_free_limit.load(), static_cast<int64_t>(20 * kGiB));
  EXPECT_EQ(ssd.recycle_limit.load(), static_cast<int64_t>(30 * kGiB));

  // A camera count other than 0 is logged and stored for an SSD, but the call succeeds and the
  // limits do not depend on it.
  EXPECT_TRUE(Sm().ConfigureLimits(ssd, 3));
  EXPECT_EQ(CountCapturedLines("StorageManager::ConfigureLimits Wrong num_cameras=3 Should be 0 for SSD"), 1u);
  EXPECT_EQ(ssd.num_cameras.load(), 3);
  EXPECT_EQ(ssd.keep_free_limit.load(), static_cast<int64_t>(20 * kGiB));

  // Configured thresholds apply.
  FileManagerConfig::GetInstance()->large_ssd_threshold_gb = 400;
  FileManagerConfig::GetInstance()->min_free_ssd_space_large_ssd_gb = 50;
  EXPECT_TRUE(Sm().ConfigureLimits(ssd, 0));
  EXPECT_EQ(ssd.keep_free_limit.load(), static_cast<int64_t>(50 * kGiB));
}

TEST_F(StorageManagerTest, SsdAndDataOnOneMountBesideTheHdd) {
  AddRootMount();
  AddSrvOnRaid(4000 * kGiB);
  root_->MakeDir("ssd1");
  root_->MakeDir("data");
  // This mount is longer than "/" and so wins for /ssd1 and /data. The RAID behind /srv has a
  // longer mount path still and keeps its own figures.
  Sm().AddMount("/dev/sdb", root_->Root());  // holds both /ssd1 and /data
  Sm().SetSpace(root_->Root(), 1000000000000ULL, 500 * kGiB);
  ASSERT_TRUE(Init());
  const VolumeInfo& ssd = *Sm().GetSsdVolume();
  const VolumeInfo& data = *Sm().GetVolume("vol-data");
  ASSERT_EQ(ssd.mount, data.mount);
  // 931 GiB: the table keeps 29 GiB.
  EXPECT_EQ(ssd.keep_free_limit.load(), static_cast<int64_t>(29 * kGiB));
  EXPECT_EQ(ssd.recycle_limit.load(), static_cast<int64_t>((29 + 40) * kGiB));
  EXPECT_EQ(ssd.num_recycle_files.load(), 40);
  // The data volume's limits lie 2 GiB above the SSD's, so it reaches them first as the shared
  // space shrinks. At 30 GiB free, data is already below its 31 GiB while the SSD is still above
  // its 29 GiB.
  EXPECT_EQ(data.keep_free_limit.load(), static_cast<int64_t>((29 + 2) * kGiB));
  EXPECT_EQ(data.recycle_limit.load(), static_cast<int64_t>((29 + 40 + 2) * kGiB));
  EXPECT_EQ(CountCapturedLines("StorageManager::ConfigureLimits ConfigureLimits: /data and /ssd1 share mount point " +
                               root_->Root() + " and /srv present\u2014 adjusting limits for ordering"),
            2u);

  // A small shared SSD recycles four files.
  Sm().SetSpace(root_->Root(), 256 * kGiB, 100 * kGiB);
  // 256 GiB keeps 16 GiB free and is below 512 GiB, so 4 files are recycled and the recycle limit
  // is 16 + 4 = 20 GiB.
  EXPECT_TRUE(Sm().ConfigureLimits(*Sm().GetSsdVolume(), 0));
  EXPECT_EQ(ssd.num_recycle_files.load(), 4);
  EXPECT_EQ(ssd.recycle_limit.load(), static_cast<int64_t>((16 + 4) * kGiB));
}

// Without /srv the data volume is main and the ordering adjustment does not apply. The SSD keeps
// its own 100 GiB threshold and /data the plain table value of 29 GiB, although both share one
// mount.
TEST_F(StorageManagerTest, SharedMountWithoutHddIsNotAdjusted) {
  AddRootMount();
  root_->MakeDir("ssd1");
  root_->MakeDir("data");
  Sm().AddMount("/dev/sdb", root_->Root());
  Sm().SetSpace(root_->Root(), 1000000000000ULL, 500 * kGiB);
  ASSERT_TRUE(Init());
  EXPECT_EQ(Sm().GetSsdVolume()->keep_free_limit.load(), static_cast<int64_t>(100 * kGiB));
  EXPECT_EQ(Sm().GetMainVolume()->keep_free_limit.load(), static_cast<int64_t>(29 * kGiB));
  EXPECT_EQ(CountCapturedLines("share mount point"), 0u);
}

TEST_F(StorageManagerTest, FailedSpaceKeepsTheLimits) {
  AddRootMount();
  AddSrvOnRaid(4000000000000ULL);
  ASSERT_TRUE(Init());
  VolumeInfo& main = *Sm().GetMainVolume();
  Sm().FailSpace(P("volume/" + kUuid1), EIO);
  EXPECT_FALSE(Sm().ConfigureLimits(main, 12));
  EXPECT_EQ(CountCapturedLines("StorageManager::ConfigureLimits FAILED! Could not get free space for vol-main"), 1u);
  EXPECT_EQ(main.keep_free_limit.load(), static_cast<int64_t>(32 * kGiB));
  // The camera count must not change on failure. Were 12 stored here, the next call with 12
  // cameras would be taken for a repeat and would skip the configuration that never happened.
  EXPECT_EQ(main.num_cameras.load(), 0);
  EXPECT_EQ(Sm().GetCapacity(main), 0u);

  // Starting from 5 shows that a failed check resets both results to 0 instead of leaving the
  // caller's old values.
  int64_t recycle = 5, free = 5;
  EXPECT_FALSE(Sm().CheckDiskSpace(main, 0, recycle, free));
  EXPECT_EQ(recycle, 0);
  EXPECT_EQ(free, 0);
  EXPECT_EQ(CountCapturedLines("StorageManager::CheckDiskSpace FAILED! Could not get free space"), 1u);
}

TEST_F(StorageManagerTest, CheckDiskSpaceAgainstTheLimits) {
  AddRootMount();
  AddSrvOnRaid(4000000000000ULL);
  ASSERT_TRUE(Init());
  VolumeInfo& main = *Sm().GetMainVolume();  // keeps 32 GiB, recycles below 72 GiB
  struct Case {
    uint64_t available;
    uint64_t requested;
    int64_t to_recycle;
    int64_t to_free;
    const char* keep_state;
    const char* recycle_state;
  };
  const int64_t g = static_cast<int64_t>(kGiB);
  // Freeing is worked out first, then recycling for what remains. With 20 GiB available and 1 GiB
  // requested, 32 + 1 - 20 = 13 GiB must be freed; that brings the space to 33 GiB, and 72 - 33 =
  // 39 GiB are left to recycle. The request counts toward freeing but not toward recycling.
  const std::vector<Case> cases = {
      {50 * kGiB, 0, 22 * g, 0, "ok", "not ok"},
      {20 * kGiB, kGiB, 39 * g, 13 * g, "not ok", "not ok"},
      {33 * kGiB, kGiB, 39 * g, 0, "ok", "not ok"},  // exactly requested + keep
      {100 * kGiB, kGiB, 0, 0, "ok", "ok"},
      {72 * kGiB, 0, 0, 0, "ok", "ok"},
  };
  for (const auto& c : cases) {
    test::ClearCapturedLines();
    Sm().SetSpace(P("volume/" + kUuid1), 4000000000000ULL, c.available);
    // Starting from -1 shows that both results are written even when they are 0.
    int64_t to_recycle = -1, to_free = -1;
    ASSERT_TRUE(Sm().CheckDiskSpace(main, c.requested, to_recycle, to_free));
    EXPECT_EQ(to_recycle, c.to_recycle) << c.available;
    EXPECT_EQ(to_free, c.to_free) << c.available;
    EXPECT_EQ(CountCapturedLines("StorageManager::CheckDiskSpace Space: " + main.video_path + " " +
                                 Size(c.available) + "/" + Size(4000000000000ULL) + " req=" + Size(c.requested) +
                                 " keep_free_limit=" + Size(32 * kGiB) + "(" + c.keep_state + ") recycle_limit=" +
                                 Size(72 * kGiB) + "(" + c.recycle_state + ") num_recycle_files=40"),
              1u)
        << c.available;
  }
}

TEST_F(StorageManagerTest, SimulatedDiskInfoReachesEveryVolume) {
  AddRootMount();
  AddSrvOnRaid(4000000000000ULL);
  AddRaid("/dev/md3", kUuid3, 2000 * kGiB);
  ASSERT_TRUE(Init());
  const int64_t keep = Sm().GetMainVolume()->keep_free_limit.load();
  // The available space comes first and the capacity second: 10 GiB free out of 100 GiB.
  Sm().SetDiskInfo(static_cast<int64_t>(10 * kGiB), static_cast<int64_t>(100 * kGiB));
  EXPECT_EQ(CountCapturedLines("SetDiskInfo: simulated info, capacity=" + Size(100 * kGiB) +
                               " available=" + Size(10 * kGiB)),
            1u);
  for (const auto& volume : Sm().GetVolumes()) {
    std::filesystem::space_info space{};
    ASSERT_TRUE(Sm().Space(volume, space));
    EXPECT_EQ(space.capacity, 100 * kGiB);
    EXPECT_EQ(space.free, 10 * kGiB);
    EXPECT_EQ(space.available, 10 * kGiB);
  }
  EXPECT_EQ(CountCapturedLines("StorageManager::Space Overriding disk space, capacity=" + Size(100 * kGiB) +
                               " available=" + Size(10 * kGiB)),
            2u);
  // The limits change only through ConfigureLimits, so new disk figures alone leave them as they
  // were.
  EXPECT_EQ(Sm().GetMainVolume()->keep_free_limit.load(), keep);  // not recomputed

  // An available size of -1 ends the simulation, and each volume reports its own figures again.
  Sm().SetDiskInfo(-1, 0);
  EXPECT_EQ(CountCapturedLines("SetDiskInfo: use system info "), 1u);
  EXPECT_EQ(Sm().GetCapacity(*Sm().GetMainVolume()), 4000000000000ULL);
  EXPECT_EQ(Sm().GetCapacity(*Sm().GetVolume(kUuid3)), 2000 * kGiB);

  // A failing real query is not hidden by the simulation.
  Sm().SetDiskInfo(static_cast<int64_t>(10 * kGiB), static_cast<int64_t>(100 * kGiB));
  Sm().FailSpace(P("volume/" + kUuid3), EIO);
  EXPECT_EQ(Sm().GetCapacity(*Sm().GetVolume(kUuid3)), 0u);
}

TEST_F(StorageManagerTest, RecordingModeModifiers) {
  struct Case {
    const char* name;
    uint64_t srv_capacity;  // 0: no /srv; 1: a disabled /srv of 20 GiB
    bool ssd;
    const char* disabled_env;
    const char* motion_env;
    bool disabled;
    bool motion_only;
  };
  // With an SSD, a /srv of up to 60 GiB records motion only; without one the limit is 100 GiB.
  // Recording is off up to 55995635712 bytes: 53 GiB is 56908316672 bytes, just above that, so it
  // still records, but motion only.
  const std::vector<Case> cases = {
      {"Srv53GiBWithSsd", 53 * kGiB, true, nullptr, nullptr, false, true},
      {"SrvAtDisableLimitWithSsd", 55995635712ULL, true, nullptr, nullptr, true, true},
      {"SrvAt60GiBWithSsd", 64424509440ULL, true, nullptr, nullptr, false, true},
      {"SrvAbove60GiBWithSsd", 64424509441ULL, true, nullptr, nullptr, false, false},
      {"Srv100GiBWithoutSsd", 100 * kGiB, false, nullptr, nullptr, false, true},
      {"SrvAbove100GiBWithoutSsd", 100 * kGiB + 1, false, nullptr, nullptr, false, false},
      {"Srv30GiBWithoutSsd", 32212254720ULL, false, nullptr, nullptr, true, true},
      {"NoSrvWithSsd", 0, true, nullptr, nullptr, true, true},
      {"NoSrvWithoutSsd", 0, false, nullptr, nullptr, true, false},
      {"DisabledSrvIsAbsent", 1, false, nullptr, nullptr, true, false},
      {"UpperCaseTrueIsNotTrue", 53 * kGiB, true, "TRUE", "TRUE", false, false},
      {"EnvironmentForcesBoth", 4000 * kGiB, false, "true", "true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoot();
    AddRootMount();
    root_->MakeDir("data");  // main when there is no usable /srv
    // The value 1 is a marker, not a size. It builds a 20 GiB /srv that Initialize disables, and
    // the expected modes are then the same as with no /srv and no SSD.
    if (c.srv_capacity == 1) {
      AddSrvOnRaid(20 * kGiB);
    } else if (c.srv_capacity > 0) {
      AddSrvOnRaid(c.srv_capacity);
    }
    if (c.ssd) root_->MakeDir("ssd1");
    ASSERT_TRUE(Init());
    // The variables are set after Initialize and still take effect, so they are read when the
    // modes are queried. Only the lower-case "true" counts.
    if (c.disabled_env) ::setenv("KWEL_VDK_RECORDING_DISABLED", c.disabled_env, 1);
    if (c.motion_env) ::setenv("KWEL_VDK_RECORDING_MOTION_ONLY", c.motion_env, 1);
    // Both start as the opposite of the expected value, so a result that is never written fails
    // the test.
    bool disabled = !c.disabled;
    bool motion_only = !c.motion_only;
    Sm().GetRecordingModeModifiers(disabled, motion_only);
    EXPECT_EQ(disabled, c.disabled);
    EXPECT_EQ(motion_only, c.motion_only);
  }
}

TEST_F(StorageManagerTest, RecordingModeLines) {
  AddRootMount();
  AddSrvOnRaid(53 * kGiB);
  root_->MakeDir("ssd1");
  ASSERT_TRUE(Init());
  bool disabled = false, motion_only = false;
  Sm().GetRecordingModeModifiers(disabled, motion_only);
  const std::string head = "StorageManager::GetRecordingModeModifiers ";
  EXPECT_EQ(CountCapturedLines(head + "SRV volume capacity=" + Size(53 * kGiB) + " mount=" + P("volume/" + kUuid1)),
            1u);
  EXPECT_EQ(CountCapturedLines(head + "Internal SSD present: " + P("ssd1") + kVideo), 1u);
  EXPECT_EQ(CountCapturedLines(head + "Recording motion only: " + P("srv") + kVideo + " total capacity " +
                               Size(53 * kGiB) + " is <= " + Size(64424509440ULL)),
            1u);
  // Confirms that the first query logged no such line, so the single one counted below belongs to
  // the second query.
  EXPECT_EQ(CountCapturedLines("Recording disabled"), 0u);

  // An unreadable /srv counts as capacity 0 and disables recording.
  Sm().FailSpace(P("volume/" + kUuid1), EIO);
  // The failed query yields capacity 0, which is under the disable limit. Recording therefore
  // stops when the size of /srv cannot be read.
  Sm().GetRecordingModeModifiers(disabled, motion_only);
  EXPECT_TRUE(disabled);
  EXPECT_EQ(CountCapturedLines(head + "Recording disabled: " + P("srv") + kVideo + " total capacity " + Size(0) +
                               " is <= " + Size(55995635712ULL)),
            1u);
}

// ---- The real mount table over a loop-mounted ext4 image ----

TEST(StorageManagerLoopVolumeTest, SrvLinkToLoopMountedImage) {
  test::InstallLogCapture();
  std::string why;
  const test::LoopVolume* loop = test::SharedLoopVolume(why);
  if (loop == nullptr) GTEST_SKIP() << why;
  test::StorageTestRoot root(loop->root);
  auto real = std::make_shared<StorageManager>();
  // Makes the real manager the shared instance, so code that goes through the instance sees this
  // one and not a test double.
  StorageManager::SetInstanceForTesting(real);
  // The link points straight at the mount point, so the uuid has to come from the real mount
  // table's path.
  fs::create_symlink(loop->mount_point, root.Path("srv"));
  ASSERT_TRUE(real->Initialize(root.JsonDbPath(), kRecycleFiles, kFileSize));
  const VolumeInfo* main = real->GetMainVolume();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->tag, "vol-main");
  EXPECT_EQ(main->uuid, loop->uuid);
  EXPECT_EQ(main->mount, loop->mount_point);
  EXPECT_EQ(main->video_path, root.Path("srv") + kVideo);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(loop->mount_point.c_str(), &figures), 0);
  // statvfs counts f_blocks in units of f_frsize, so the product is the total size in bytes,
  // independent of free space.
  EXPECT_EQ(real->GetCapacity(*main), static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize);
  // The image must have at least 30 GiB of capacity. A smaller one would be disabled as /srv, and
  // with no /data Initialize would find no main volume.
  EXPECT_GE(real->GetCapacity(*main), 32212254720ULL);
  EXPECT_TRUE(real->CreateDirs());
  // The directories are created through the /srv link but must appear on the image itself.
  EXPECT_TRUE(fs::is_directory(loop->mount_point + kVideo + "/pool"));
  // The loop volume is shared and not owned by this test, so the directories made by CreateDirs
  // and the link are removed. Otherwise a later user of the image would find them there.
  fs::remove_all(loop->mount_point + "/orvia-vantor");
  fs::remove(root.Path("srv"));
}

}  // namespace
}  // namespace qv
