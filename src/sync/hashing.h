#pragma once
// Content hashes of the providers' checksums: a cloud checksum is
// "<algorithm>:<hex digest>", and each provider names the algorithms it
// gives (md5 for Drive). Plain values; a hasher is used by one thread at a
// time.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ruvela::sync {

// One running content hash.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::string_view data) = 0;
  // Lower-case hexadecimal digest of what was given so far.
  virtual std::string hexdigest() const = 0;
};
using HashFactory = std::function<std::unique_ptr<Hasher>()>;
// Algorithm name (the part of a cloud checksum before ':') to hash.
using HashAlgos = std::map<std::string, HashFactory, std::less<>>;

std::unique_ptr<Hasher> make_md5_hasher();

}  // namespace ruvela::sync
