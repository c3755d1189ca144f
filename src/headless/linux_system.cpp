#include "headless/linux_system.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fs/naming.h"
#include "utils/log.h"
#include "utils/process.h"

extern char** environ;

namespace ruvela::headless {
namespace stdfs = std::filesystem;
namespace {

const std::vector<std::string> kCaFolders = {"/etc/ssl/certs", "/usr/local/share/certs", "/etc/pki/tls/certs",
                                             "/etc/openssl/certs", "/etc/pki/ca-trust/extracted/pem"};
const std::vector<std::string> kCaBundles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};

std::string strip(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> first_existing(const std::vector<std::string>& candidates,
                                          const std::function<bool(const std::string&)>& exists) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<int> to_int(const std::string& s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  try {
    return std::stoi(s);
  } catch (...) {
    return std::nullopt;
  }
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  auto p = stdfs::canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

Distribution parse_os_release(const std::string& text) {
  Distribution d;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = strip(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "ID") {
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      d.id = value;
    } else if (key == "VERSION_ID") {
      d.version = value;
    }
  }
  return d;
}

Distribution read_distribution() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream s;
    s << in.rdbuf();
    return parse_os_release(s.str());
  }
  return {};
}

std::optional<std::string> choose_ca_path(const Distribution& d, const std::function<bool(const std::string&)>& exists) {
  if (d.id.find("opensuse") != std::string::npos) return first_existing(kCaFolders, exists);
  if (d.id.find("fedora") != std::string::npos) {
    auto v = to_int(d.version);
    if (!v || *v < 44) return std::nullopt;
    std::vector<std::string> order = {"/etc/pki/tls/certs"};
    order.insert(order.end(), kCaFolders.begin(), kCaFolders.end());
    return first_existing(order, exists);
  }
  return std::nullopt;
}

std::optional<std::string> choose_ca_bundle(const Distribution& d, const std::function<bool(const std::string&)>& exists) {
  if (d.id.find("mageia") != std::string::npos) return first_existing(kCaBundles, exists);
  return std::nullopt;
}

std::optional<std::string> get_ca_path() {
  return choose_ca_path(read_distribution(), [](const std::string& p) { return stdfs::is_directory(p); });
}

std::optional<std::string> get_ca_bundle() {
  return choose_ca_bundle(read_distribution(), [](const std::string& p) { return stdfs::is_regular_file(p); });
}

std::string edit_crontab(const std::string& current, bool enable) {
  std::string text = strip(current);
  if (enable) {
    if (text.empty() || text.find(kAutostartMarker) == std::string::npos) text += std::string("\n") + kAutostartLine;
  } else {
    std::istringstream lines(text);
    std::string kept;
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(kAutostartMarker) != std::string::npos) continue;
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    text = kept;
  }
  return text + "\n";
}

namespace {

// The missing crontab program is told once per process.
std::atomic<bool> g_crontab_missing_told{false};

}  // namespace

std::string read_crontab() {
  auto r = utils::run_process({"crontab", "-l"});
  if (r.exit_code == 0) return strip(r.output);
  if (r.start_error == ENOENT) throw CrontabMissingError();
  // "no crontab for <user>" is the one failure that means an empty crontab;
  // any other failure must not lead to overwriting the user's entries.
  if (r.exit_code > 0 && r.error_output.find("no crontab for") != std::string::npos) return "";
  throw std::runtime_error("cannot read the crontab: " + strip(r.error_output));
}

bool get_autostart() {
  try {
    return read_crontab().find(kAutostartMarker) != std::string::npos;
  } catch (const CrontabMissingError& e) {
    if (!g_crontab_missing_told.exchange(true)) RLOG_WARNING("Start at boot is off: {}.", e.what());
    return false;
  }
}

void set_autostart(bool enable) {
  std::string current;
  try {
    current = read_crontab();
  } catch (const CrontabMissingError&) {
    if (!enable) return;  // nothing to turn off
    g_crontab_missing_told = true;  // the caller reports this error
    throw;
  }
  std::string updated = edit_crontab(current, enable);
  std::string tmpl = (stdfs::temp_directory_path() / "ruvela-crontab-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary crontab file");
  bool written = ::write(fd, updated.data(), updated.size()) == static_cast<ssize_t>(updated.size());
  ::close(fd);
  utils::ProcessResult r{-1, {}, {}};
  if (written) r = utils::run_process({"crontab", tmpl});
  ::unlink(tmpl.c_str());
  if (!written || r.exit_code != 0) throw std::runtime_error("cannot install the crontab: " + strip(r.error_output));
}

void xdg_open(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (name == "LD_LIBRARY_PATH" || name == "QT_PLUGIN_PATH" || name == "QML2_IMPORT_PATH") continue;
    env.push_back(std::move(entry));
  }
  auto r = utils::run_process({"xdg-open", path}, {.environment = env, .detach = true});
  if (r.exit_code != 0) RLOG_WARNING("xdg-open doesn't exist, unable to open {}.", path);
}

void update_access_time(const std::string& path) {
  timespec times[2];
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_nsec = UTIME_OMIT;
  utimensat(AT_FDCWD, path.c_str(), times, 0);  // errors ignored
}

std::vector<std::string> listdir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().string());
  return out;
}

std::vector<std::string> prominent_mount_points(const std::vector<std::string>& mount_points, const std::string& home) {
  static const std::vector<std::string> kSystemPrefixes = {
      "/bin/",  "/boot/", "/cdrom/", "/dev/",         "/etc/", "/lib/",  "/lib32/", "/lib64/", "/libx32/",
      "/lost+found/", "/opt/", "/proc/", "/run/", "/sbin/", "/snap/", "/srv/", "/sys/"};
  std::vector<std::string> out;
  for (const auto& m : mount_points) {
    const std::string with_slash = m + "/";
    if (std::any_of(kSystemPrefixes.begin(), kSystemPrefixes.end(),
                    [&](const std::string& p) { return with_slash.rfind(p, 0) == 0; })) {
      continue;
    }
    std::string chosen = m == "/" ? home : m;
    if (std::find(out.begin(), out.end(), chosen) == out.end()) out.push_back(chosen);
  }
  return out;
}

std::vector<std::pair<std::string, fs::FileInfo>> prominent_folders(const std::vector<std::string>& mount_points,
                                                                    const std::string& home) {
  std::vector<std::pair<std::string, fs::FileInfo>> out;
  for (const auto& m : prominent_mount_points(mount_points, home)) {
    try {
      for (auto& [name, info] : fs::list_dir(m)) {
        if (!info || !info->is_dir() || name.empty() || name[0] == '.' || fs::is_excluded(name)) continue;
        out.emplace_back((std::filesystem::path(m) / name).string(), *info);
      }
    } catch (const std::exception& e) {
      RLOG_DEBUG("cannot list {}: {}", m, e.what());
    }
  }
  return out;
}

std::string decode_label(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

StorageProbe probe_storages() {
  StorageProbe p;
  std::error_code ec;
  for (stdfs::directory_iterator it("/dev/disk/by-id", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find("-part") != std::string::npos) continue;
    p.disks.push_back({name, resolve(it->path().string())});
  }
  std::sort(p.disks.begin(), p.disks.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (stdfs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
    p.labels[resolve(it->path().string())] = decode_label(it->path().filename().string());
  }
  std::ifstream partitions("/proc/partitions");
  for (std::string line; std::getline(partitions, line);) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    if (c.size() < 4 || c[0] == "major") continue;
    try {
      p.partitions["/dev/" + c[3]] = std::stoull(c[2]) * 1024;
    } catch (...) {
    }
  }
  if (FILE* mtab = setmntent("/proc/self/mounts", "r")) {
    while (mntent* m = getmntent(mtab)) {
      StorageProbe::Mount mount{m->mnt_fsname, resolve(m->mnt_fsname), m->mnt_dir, true, 0, 0};
      struct statvfs st{};
      if (statvfs(m->mnt_dir, &st) == 0) {
        mount.total = std::uint64_t(st.f_blocks) * st.f_frsize;
        mount.free = std::uint64_t(st.f_bavail) * st.f_frsize;
      }
      p.mounts.push_back(std::move(mount));
    }
    endmntent(mtab);
  }
  return p;
}

std::vector<core::StorageDevice> build_storages(const StorageProbe& probe, bool allow_duplicates) {
  std::vector<std::pair<std::string, core::StorageDevice>> stored;  // device -> storage, in order
  std::vector<core::StorageDevice> duplicates;
  auto find = [&](const std::string& dev) -> core::StorageDevice* {
    for (auto& [d, s] : stored) {
      if (d == dev) return &s;
    }
    return nullptr;
  };
  auto starts = [](const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; };

  for (const auto& disk : probe.disks) {
    auto dash = disk.name.find('-');
    std::string disk_type = disk.name.substr(0, dash);
    std::string serial = dash == std::string::npos ? "" : disk.name.substr(dash + 1);
    if (starts(disk.name, "dm-uuid-") || starts(disk.name, "dm-name-")) {
      auto d2 = serial.find('-');
      serial = d2 == std::string::npos ? serial : serial.substr(d2 + 1);
    }
    const std::string& dev = disk.device;
    auto label_it = probe.labels.find(dev);
    std::optional<std::string> label;
    if (label_it != probe.labels.end()) label = label_it->second;

    core::StorageDevice* seen = find(dev);
    if (seen && !allow_duplicates) {
      if (starts(disk.name, "wwn-") || starts(disk.name, "dm-uuid-")) seen->id = serial;
      if ((starts(disk.name, "ata-") || starts(disk.name, "dm-name-")) && !label) seen->name = serial;
      continue;
    }
    core::StorageType type = disk_type == "usb"   ? core::StorageType::USB
                             : disk_type == "mmc" ? core::StorageType::REMOVABLE
                                                  : core::StorageType::FIXED;
    std::vector<std::string> mount_points;
    std::uint64_t total = 0, free = 0;
    for (const auto& m : probe.mounts) {
      bool mine = starts(m.device, dev.c_str());
      bool mapper = starts(m.device, "/dev/mapper/") && m.resolved == dev && m.is_mount_point;
      if (!mine && !mapper) continue;
      if (mapper && !label) label = m.resolved;
      mount_points.push_back(m.mount_point);
      total += m.total;
      free += m.free;
    }
    if (mount_points.empty()) continue;
    auto size_it = probe.partitions.find(dev);
    core::StorageDevice sd{serial, type, label.value_or(serial), size_it != probe.partitions.end() ? size_it->second : total,
                           free, mount_points};
    if (seen) {
      if (starts(disk.name, "dm-uuid-")) seen->id = serial;
      else duplicates.push_back(std::move(sd));
    } else {
      stored.emplace_back(dev, std::move(sd));
    }
  }
  std::vector<core::StorageDevice> out;
  for (auto& [d, s] : stored) out.push_back(std::move(s));
  out.insert(out.end(), duplicates.begin(), duplicates.end());
  return out;
}

}  // namespace ruvela::headless
