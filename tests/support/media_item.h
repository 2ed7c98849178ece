/*
 * Holds one MediaItem that starts with its id and is changed in place by chained setters, which
 * share one member-pointer helper; the chain ends when the builder converts to MediaItem, handing
 * out a copy.
 */
#pragma once
// The tests' one way to make a library item: name only the fields the case is about,
//   MediaItem m = media_item("a").name("Clip a").kind(MediaKind::local_audio).local_path(file);
// every other field keeps the record's own default.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/records.h"

namespace vorn::testing {

class MediaItemBuilder {
 public:
  explicit MediaItemBuilder(std::string id) { item_.id = std::move(id); }

  MediaItemBuilder& name(std::string v) { return set(&MediaItem::name, std::move(v)); }
  MediaItemBuilder& kind(MediaKind v) { return set(&MediaItem::kind, v); }
  MediaItemBuilder& source(std::string v) { return set(&MediaItem::source, std::move(v)); }
  MediaItemBuilder& local_path(std::optional<std::string> v) { return set(&MediaItem::local_path, std::move(v)); }
  MediaItemBuilder& proxy_path(std::optional<std::string> v) { return set(&MediaItem::proxy_path, std::move(v)); }
  MediaItemBuilder& thumbnail_path(std::optional<std::string> v) {
    return set(&MediaItem::thumbnail_path, std::move(v));
  }
  MediaItemBuilder& duration_secs(std::optional<double> v) { return set(&MediaItem::duration_secs, v); }
  MediaItemBuilder& tags(std::vector<std::string> v) { return set(&MediaItem::tags, std::move(v)); }
  // Called bare it sets true; pass false to clear the flag.
  MediaItemBuilder& available(bool v = true) { return set(&MediaItem::available, v); }
  MediaItemBuilder& stale(bool v = true) { return set(&MediaItem::stale, v); }

  // Implicit, so a chain can stand where a MediaItem is expected; with auto the result stays a
  // builder. Copying leaves the builder usable for further items.
  operator MediaItem() const { return item_; }

 private:
  // Field and Value are deduced apart because an lvalue argument, as in kind(), makes Value a
  // reference type.
  template <class Field, class Value>
  MediaItemBuilder& set(Field MediaItem::*field, Value&& v) {
    item_.*field = std::forward<Value>(v);
    return *this;
  }

  MediaItem item_;
};

inline MediaItemBuilder media_item(std::string id) { return MediaItemBuilder(std::move(id)); }

}  // namespace vorn::testing
