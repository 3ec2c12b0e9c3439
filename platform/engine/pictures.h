// Pictures that arrive while the game runs (a player's own photo from a record, a downloaded
// social picture), kept as their encoded bytes (PNG or JPEG) under a name of their own. Game
// code puts them here; whoever draws (the window) decodes a name when it first meets it or when
// its version changed, so the rules and screens never need a decoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrova::engine {

class Pictures {
 public:
  struct Entry {
    std::string bytes;          // the encoded picture
    std::uint64_t version = 0;  // grows with every Put of any name
  };

  // Adds or replaces the picture of `name`.
  void Put(std::string name, std::string bytes) {
    auto& entry = entries_[std::move(name)];
    entry.bytes = std::move(bytes);
    entry.version = ++version_;
  }
  void Remove(std::string_view name) {
    if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
    ++version_;
  }
  const Entry* Find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Changes whenever any picture was put or removed, so a drawer can skip looking.
  std::uint64_t version() const { return version_; }
  // Every picture by name, for a drawer that catches up with what changed.
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t version_ = 0;
};

}  // namespace kestrova::engine
