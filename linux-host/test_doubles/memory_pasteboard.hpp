// A pasteboard in memory, through which tests play the other applications.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/desktop/pasteboard.hpp"

namespace linux_host::pasteboard {

class MemoryPasteboard : public Pasteboard {
 public:
  std::uint64_t change_count() const override;
  std::optional<std::size_t> length_for_type(std::string_view type) const override;
  std::optional<Bytes> data_for_type(std::string_view type) const override;
  std::vector<std::string> file_urls(std::size_t max) const override;
  std::uint64_t clear_contents() override;
  bool write_items(std::vector<Item> items) override;
  void keep_while_shown(std::shared_ptr<const void> keep) override;

  // As another application: takes the pasteboard over with these items.
  void set_items(std::vector<Item> items);
  void set_string(std::string_view text);
  void set_file_paths(const std::vector<std::string>& paths);
  std::vector<Item> items() const;
  // The next write_items is refused, once.
  void refuse_next_write();
  // Whether something is kept for the items shown now.
  bool keeps_something() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t change_count_ = 1;
  std::vector<Item> items_;
  bool refuse_next_write_ = false;
  std::shared_ptr<const void> kept_;
};

}  // namespace linux_host::pasteboard
