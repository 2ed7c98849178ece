#pragma once
// clang 14 with libstdc++ 12 has no std::source_location (the library needs a builtin that
// clang gained later). The fuzz build force-includes this so the project's panic records
// still carry file and line there.
#include <version>
#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(), const char* fn = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t col = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.fn_ = fn;
    loc.line_ = line;
    loc.col_ = col;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return col_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return fn_; }

 private:
  const char* file_ = "";
  const char* fn_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t col_ = 0;
};
}  // namespace std
#endif
