#pragma once
// Records as JSON objects: one table of fields gives both the writer (keys in table order,
// every key always written) and the strict reader.
//
//   const json::Shape<Scene>& scene_shape() {
//     static const json::Shape<Scene> shape("Scene",
//         json::required("id", &Scene::id),
//         json::optional("note", &Scene::note),        // missing key -> the member's default
//         json::defaulted("grid_cols", &Scene::grid_cols));
//     return shape;
//   }
//   std::unique_ptr<json::Sink> sink_for(Scene& s) { return scene_shape().sink(s); }
//   void write_value(json::Writer& w, const Scene& s) { scene_shape().write(w, s); }
//
// Reading an object: keys in any order, compared exactly; unknown keys skipped with their
// values; a known key twice -> "duplicate field `k`"; after the closing brace the first
// missing `required` field in table order -> "missing field `k`". A missing `optional` or
// `defaulted` field keeps the value the record was default-constructed with, so the C++
// member initialisers are the reader's defaults.
// Reading an array: the values in table order. It may stop early only where every field
// left out is `defaulted` ("invalid length N, expected struct Name with M elements"
// otherwise); an element past the last field -> "trailing characters". `optional` fields
// (std::optional members and lists that may be left out of an object) are required here.
// Anything else -> "invalid type: ..., expected struct Name".
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vorn::json {

enum class Need : std::uint8_t {
  required,   // must be present in both forms
  optional,   // may be missing from an object, not from an array
  defaulted,  // may be missing from both
};

// The part of a shape the record reader needs, without the record's type.
class ShapeInfo {
 public:
  virtual ~ShapeInfo() = default;
  virtual std::string_view name() const = 0;
  virtual std::size_t size() const = 0;
  virtual std::string_view key(std::size_t i) const = 0;
  virtual Need need(std::size_t i) const = 0;
  // The sink of field i of the record at `target`.
  virtual std::unique_ptr<Sink> field_sink(void* target, std::size_t i) const = 0;
  // The index of a key, compared exactly; none for a key the record does not have.
  std::optional<std::size_t> index_of(std::string_view key) const;
};

std::unique_ptr<Sink> record_sink(const ShapeInfo& shape, void* target);

template <class Rec>
class FieldOf {
 public:
  FieldOf(std::string_view key, Need need) : key_(key), need_(need) {}
  virtual ~FieldOf() = default;
  std::string_view key() const { return key_; }
  Need need() const { return need_; }
  virtual std::unique_ptr<Sink> sink(Rec& r) const = 0;
  virtual void write(Writer& w, const Rec& r) const = 0;

 private:
  std::string_view key_;
  Need need_;
};

template <class Rec, class T>
class MemberField final : public FieldOf<Rec> {
 public:
  MemberField(std::string_view key, Need need, T Rec::*member) : FieldOf<Rec>(key, need), member_(member) {}
  std::unique_ptr<Sink> sink(Rec& r) const override { return sink_for(r.*member_); }
  void write(Writer& w, const Rec& r) const override { write_value(w, r.*member_); }

 private:
  T Rec::*member_;
};

template <class Rec, class T>
std::shared_ptr<const FieldOf<Rec>> required(std::string_view key, T Rec::*member) {
  return std::make_shared<MemberField<Rec, T>>(key, Need::required, member);
}
template <class Rec, class T>
std::shared_ptr<const FieldOf<Rec>> optional(std::string_view key, T Rec::*member) {
  return std::make_shared<MemberField<Rec, T>>(key, Need::optional, member);
}
template <class Rec, class T>
std::shared_ptr<const FieldOf<Rec>> defaulted(std::string_view key, T Rec::*member) {
  return std::make_shared<MemberField<Rec, T>>(key, Need::defaulted, member);
}

template <class Rec>
class Shape final : public ShapeInfo {
 public:
  template <class... F>
  explicit Shape(std::string_view name, F... fields) : name_(name), fields_{std::move(fields)...} {}

  std::string_view name() const override { return name_; }
  std::size_t size() const override { return fields_.size(); }
  std::string_view key(std::size_t i) const override { return fields_[i]->key(); }
  Need need(std::size_t i) const override { return fields_[i]->need(); }
  std::unique_ptr<Sink> field_sink(void* target, std::size_t i) const override {
    return fields_[i]->sink(*static_cast<Rec*>(target));
  }

  std::unique_ptr<Sink> sink(Rec& target) const { return record_sink(*this, &target); }

  void write(Writer& w, const Rec& r) const {
    write(w, r, [](std::size_t, Writer&) { return false; });
  }
  // `override(i, w)` may write field i's value itself and return true (the key is written
  // already); false writes the member as usual.
  template <class Override>
  void write(Writer& w, const Rec& r, Override&& override) const {
    w.begin_object();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      w.key(fields_[i]->key());
      if (!override(i, w)) fields_[i]->write(w, r);
    }
    w.end_object();
  }

 private:
  std::string_view name_;
  std::vector<std::shared_ptr<const FieldOf<Rec>>> fields_;
};

}  // namespace vorn::json
