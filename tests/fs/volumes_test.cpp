#include "fs/volumes.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>

#include "fs/naming.h"
#include "temp_dir.h"

namespace ruvela::fs {
namespace {

using testing::TempDir;

TEST(FsTypeFromMounts, DeepestMountHoldingThePathWins) {
  const std::vector<MountEntry> mounts = {
      {"/dev/sda1", "/", "ext4", "rw"},
      {"/dev/sdb1", "/media/usb", "vfat", "rw"},
      {"/dev/sdc1", "/media/usb/inner/", "ntfs", "rw"},
      {"/dev/sdd1", "/media/usb2", "exfat", "rw"},
  };
  struct Case {
    std::string path;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"/home/u/x", "ext4"},
      {"/media/usb", "vfat"},
      {"/media/usb/", "vfat"},
      {"/media/usb/a/b", "vfat"},
      {"/media/usb2/a", "exfat"},
      {"/media/usbx", "ext4"},  // not under /media/usb
      {"/media/usb/inner/z", "ntfs"},
      {"/media/usb/innerz", "vfat"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs_type_from_mounts(c.path, mounts), c.type);
  }
  EXPECT_EQ(fs_type_from_mounts("/x", {{"/dev/sdb1", "/media", "vfat", ""}}), std::nullopt);
}

TEST(Partitions, KeepOnlyMountsOfPartitionTypesWithADevice) {
  const std::vector<MountEntry> mounts = {
      {"/dev/sda1", "/", "ext4", ""}, {"proc", "/proc", "proc", ""}, {"", "/x", "ext4", ""},
      {"srv:/e", "/mnt/nfs", "nfs", ""}};
  auto out = filter_partitions(mounts, {"ext4", "nfs"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mount_point, "/");
  EXPECT_EQ(out[1].mount_point, "/mnt/nfs");

  // The running system's table: "nodev" types count only when they are network ones.
  auto types = partition_fs_types();
  EXPECT_EQ(std::ranges::find(types, "proc"), types.end());
  EXPECT_EQ(std::ranges::find(types, "tmpfs"), types.end());
  EXPECT_FALSE(read_mounts().empty());
}

TEST(NetworkPaths, TypesAndDesktopMounts) {
  for (const char* t : {"afp", "cifs", "nfs", "nfs4", "smb2"}) EXPECT_TRUE(is_network_fs_type(t)) << t;
  for (const char* t : {"ext4", "tmpfs", "fuse", "", "nfsd"}) EXPECT_FALSE(is_network_fs_type(t)) << t;

  EXPECT_TRUE(is_gvfs_path("/run/user/1000/gvfs/smb-share:server=x/f"));
  EXPECT_FALSE(is_gvfs_path("/run/user/gvfs/x"));
  EXPECT_FALSE(is_gvfs_path("/run/user/1000/gvfsx/x"));
  EXPECT_FALSE(is_gvfs_path("/home/run/user/1000/gvfs/x"));
  EXPECT_TRUE(is_remote("/run/user/1000/gvfs/anything"));
}

TEST(NetworkPaths, LocalFoldersAreNotRemote) {
  TempDir dir;
  EXPECT_TRUE(gio_filesystem_type(dir.path()).has_value());
  EXPECT_FALSE(is_remote(dir.path()));
  EXPECT_FALSE(requires_polling(dir.path()));
}

// A real vfat-like name rule needs a real volume: a tmpfs mount stands in when
// the sandbox allows mounting, and its type must then be found by device.
TEST(Volumes, AMountedVolumeIsFoundByDevice) {
  TempDir dir;
  const auto mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount here";
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto mounts = read_mounts();
  auto it = std::ranges::find(mounts, mnt.string(), &MountEntry::mount_point);
  ASSERT_NE(it, mounts.end());
  EXPECT_EQ(it->fs_type, "tmpfs");
  EXPECT_EQ(gio_filesystem_type(mnt), "tmpfs");
  // tmpfs is no partition type: it is not a volume, and names keep the default rules.
  EXPECT_EQ(get_filesystem_type(mnt), "");
  EXPECT_EQ(sanitize_name("a:b", mnt), "a:b");
}

// The partitions are kept between calls: a volume mounted or unmounted
// meanwhile must still be seen at once (a vfat stick plugged in while the
// daemon runs gets its own name rules). An ext2 image on a loop device stands
// in when the sandbox allows it.
TEST(Volumes, AVolumeMountedOrUnmountedIsSeenAtOnce) {
  TempDir dir;
  const auto mnt = dir / "mnt";
  const auto image = dir / "volume.img";
  std::filesystem::create_directory(mnt);
  const auto before = get_fs_type(mnt);
  ASSERT_NE(before, "ext2") << "the test's folder is already on an ext2 volume";
  const std::string make = "truncate -s 2M '" + image.string() + "' && mke2fs -q -F '" + image.string() +
                           "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + mnt.string() +
                           "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop device here";
  struct Unmount {
    std::filesystem::path p;
    bool done = false;
    ~Unmount() {
      if (!done) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mnt};
  EXPECT_EQ(get_fs_type(mnt / "a"), "ext2");
  EXPECT_EQ(get_fs_type(mnt / "b"), "ext2");
  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0);
  unmount.done = true;
  EXPECT_EQ(get_fs_type(mnt / "a"), before);
}

TEST(Volumes, VolumeDeviceIdsMatchTheirMountPoints) {
  for (const auto& v : get_volume_infos()) {
    SCOPED_TRACE(v.mount_point);
    EXPECT_EQ(v.device_id + "/", get_file_info(v.mount_point)->node_id.substr(0, v.device_id.size() + 1));
    EXPECT_EQ(get_filesystem_type(v.mount_point), v.fs_type);
  }
}

}  // namespace
}  // namespace ruvela::fs
