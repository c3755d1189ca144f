#pragma once
// Content: the body of a request, streamed from a sequence of byte parts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ruvela::net {

// Produces the next part of a body, or absent at its end. Called on the core
// loop while the transfer runs, so the parts may be made lazily (a file read
// piece by piece) and the whole body is never held in memory. An exception
// thrown here ends the transfer with CallbackError carrying it as its cause.
using PartSource = std::function<std::optional<std::string>()>;

// Parts made elsewhere, e.g. read from a file on the worker pool, so the loop
// never waits for a disk. next() answers the next part, absent at the end, or
// an empty part when none is ready yet; in that case the transfer pauses and
// `wake` must be called (later, on the loop) once a part is ready. An
// exception thrown here ends the transfer as for PartSource.
class PartFeed {
 public:
  virtual ~PartFeed() = default;
  virtual std::optional<std::string> next(std::function<void()> wake) = 0;
};

struct Content {
  std::uint64_t length = 0;            // bytes announced to the server
  PartSource parts;                    // null: no parts
  std::shared_ptr<PartFeed> feed;      // used instead of `parts` when set
  std::optional<std::string> type;     // media type, sent as Content-Type

  // Length 0, no parts, no type.
  static Content empty() { return {}; }
  // One part holding `bytes`, of that length.
  static Content from_bytes(std::string bytes, std::optional<std::string> type = std::nullopt);
};

}  // namespace ruvela::net
