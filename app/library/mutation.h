#pragma once
// The one shape of a command that changes the library:
//   lock the library; look up what the command names (not there: its not-found text, and
//   nothing is changed or written); change the State; ask the state-file writer for a
//   write while the lock is still held; release the lock; await the write (a failed
//   write answers with its plain text, and the change stays in memory for the next
//   successful write). No other command waits for the disk.
// Jobs and events come after the write, in the caller, and only after a successful one.
//
// Coroutine rule: the change functions given to edit_* are copied into the task; let them
// capture by reference only (the caller's locals outlive the awaited task, and g++ 12 may
// destroy a temporary with owning captures twice inside a co_await expression).
#include <string_view>
#include <utility>

#include "model/app_state.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/records.h"
#include "model/state_file.h"

namespace vorn::library {

inline constexpr std::string_view kSceneNotFound = "scene not found";
inline constexpr std::string_view kMediaNotFound = "media not found";

// Runs `change(State&) -> Status` under the library lock. An error from `change` means the
// command was refused with nothing changed: it is answered and nothing is written.
// Otherwise the state file is written before the lock goes.
template <class Change>
rt::Task<Status> edit_library(AppState& st, Change change) {
  auto lib = co_await st.library->lock();
  Status accepted = change(*lib);
  if (!accepted) co_return accepted;
  const StateWrite write = request_library_write(st.library);
  lib.unlock();
  auto written = write.outcome();
  co_return co_await std::move(written);
}

namespace detail {
// The change of the record `find` gives for `id`, or `not_found` with nothing changed.
template <class Record, class Change>
auto change_found(Record* (*find)(State&, std::string_view), std::string_view not_found, std::string_view id,
                  Change change) {
  return [=](State& s) mutable -> Status {
    Record* record = find(s, id);
    if (!record) return Error(std::string(not_found));
    change(*record);
    return {};
  };
}
}  // namespace detail

// A change to one scene or one item found by id; "scene not found" / "media not found"
// without a write when the id names none. `id` must outlive the task.
template <class Change>
rt::Task<Status> edit_scene(AppState& st, std::string_view id, Change change) {
  return edit_library(st, detail::change_found(find_scene, kSceneNotFound, id, std::move(change)));
}
template <class Change>
rt::Task<Status> edit_media(AppState& st, std::string_view id, Change change) {
  return edit_library(st, detail::change_found(find_media, kMediaNotFound, id, std::move(change)));
}

// The reply of a command whose success answers null.
inline Result<std::string> null_or_error(Status st) {
  if (!st) return std::move(st).error();
  return std::string("null");
}

}  // namespace vorn::library
