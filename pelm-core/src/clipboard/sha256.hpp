// SHA-256 of clipboard data, file ranges and whole files.
#pragma once

#include <memory>
#include <span>

#include "pelm-core/src/clipboard/wire/wire.hpp"

namespace pelm_core::clipboard {

Digest sha256(std::span<const std::uint8_t> bytes);

// The same digest over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the hasher starts again after it.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelm_core::clipboard
