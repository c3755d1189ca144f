#include "utils/media_types.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace ruvela::utils {
namespace {

// The compiled-in table: common defaults, Debian's table, the system's additions.
constexpr std::string_view kBuiltInTable =
    R"mimetypes(
# Common defaults.
text/plain					txt text log
text/html					html htm
text/css					css
text/csv					csv
text/markdown					md
application/javascript				js
application/json				json
application/xml					xml
application/yaml				yaml yml
application/toml				toml
application/pdf					pdf
application/zip					zip
application/gzip				gz
application/x-tar				tar
image/png					png
image/jpeg					jpg jpeg
image/gif					gif
image/svg+xml					svg
image/webp					webp
audio/mpeg					mp3
video/mp4					mp4
application/msword				doc
application/vnd.ms-excel			xls
application/vnd.ms-powerpoint			ppt
application/vnd.openxmlformats-officedocument.wordprocessingml.document	docx
application/vnd.openxmlformats-officedocument.spreadsheetml.sheet	xlsx
application/vnd.openxmlformats-officedocument.presentationml.presentation	pptx
)mimetypes"
#include "utils/mime_types_table.inc"
    R"mimetypes(
# Additions of the system, over the tables above.
application/vnd.ms-word.document.macroEnabled.12	docm
application/vnd.ms-powerpoint.template.macroEnabled.12	potm
application/x-vnd.oasis.opendocument.spreadsheet	ods
application/rar					rar
video/mp2t					mts
application/vnd.ms-excel.sheet.macroEnabled.12	xlsm
application/x-iwork-pages-sffpages		pages
application/vnd.ms-powerpoint.slideshow.macroEnabled.12	ppsm
application/vnd.ms-word.template.macroEnabled.12	dotm
application/vnd.ms-powerpoint.presentation.macroEnabled.12	pptm
application/vnd.ms-excel.template.macroEnabled.12	xltm
application/dxf					dxf
image/x-photoshop				psd
application/x-iwork-numbers-sffnumbers		numbers
application/x-iwork-keynote-sffkey		key
)mimetypes";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

struct Registry {
  std::unordered_map<std::string, std::string> type_by_extension;          // lower-case extension → type
  std::unordered_map<std::string, std::vector<std::string>> by_type;      // lower-case type → extensions

  void add(std::string_view type, std::string_view extension) {
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    if (extension.empty() || type.empty()) return;
    std::string key = lower(extension);
    const std::string type_key = lower(type);
    auto [it, inserted] = type_by_extension.try_emplace(key, type);
    if (!inserted) {
      const std::string old_key = lower(it->second);
      it->second = std::string(type);
      if (old_key == type_key) return;
      auto& old = by_type[old_key];
      std::erase(old, key);
      if (old.empty()) by_type.erase(old_key);
    }
    by_type[type_key].push_back(std::move(key));
  }

  void add_text(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\v\f";
    while (!text.empty()) {
      const std::size_t eol = text.find('\n');
      std::string_view line = text.substr(0, eol);
      text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
      std::string_view type;
      while (true) {
        const std::size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos || line[start] == '#') break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
        const std::string_view word = line.substr(0, end);
        line.remove_prefix(end);
        if (type.empty()) {
          type = word;
        } else {
          add(type, word);
        }
      }
    }
  }
};

Registry built_in() {
  Registry registry;
  registry.add_text(kBuiltInTable);
  return registry;
}

// The registry and its lock, made on first use (safe during static initialisation).
struct State {
  std::shared_mutex mutex;
  Registry registry = built_in();
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void init_media_types() {
  Registry fresh = built_in();
  auto& [mutex, current] = state();
  std::unique_lock lock(mutex);
  current = std::move(fresh);
}

void add_media_types(const std::map<std::string, std::vector<std::string>>& type_to_extensions) {
  auto& [mutex, current] = state();
  std::unique_lock lock(mutex);
  for (const auto& [type, extensions] : type_to_extensions) {
    for (const auto& extension : extensions) current.add(type, extension);
  }
}

void add_media_types_text(std::string_view mime_types_text) {
  auto& [mutex, current] = state();
  std::unique_lock lock(mutex);
  current.add_text(mime_types_text);
}

std::optional<std::string> get_mime_type(std::string_view name) {
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string key = lower(name.substr(dot + 1));
  auto& [mutex, current] = state();
  std::shared_lock lock(mutex);
  const auto it = current.type_by_extension.find(key);
  if (it == current.type_by_extension.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> extensions_for(std::string_view media_type) {
  const std::string key = lower(media_type);
  auto& [mutex, current] = state();
  std::shared_lock lock(mutex);
  const auto it = current.by_type.find(key);
  if (it == current.by_type.end()) return {};
  return it->second;
}

}  // namespace ruvela::utils
