// Work shared out over threads that gets done whatever threads the system
// grants: a large import's pieces, a large sort's passes.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kostep::platform {

// The threads a large job may use (a BUILD's sort, a large import): the
// setting KOSTEP_THREADS when it is a positive number (at most 64), else
// the machine's cores, at most 8. The one place the setting is read.
int ThreadsSetting();

// Runs fn(0) .. fn(parts - 1) side by side: fn(0) on the calling thread,
// every other part on a thread of its own. A part whose thread the system
// refuses to start (a limit on processes, no memory for a stack) runs on
// the calling thread after fn(0), so the parts must never wait for one
// another. An exception leaving a part is thrown again here once every
// part has ended (that of the lowest part), never on a thread of its own,
// where it would end the program.
template <typename Fn>
void OnThreads(int parts, const Fn& fn) {
  if (parts <= 0) return;
  std::vector<std::exception_ptr> failed(static_cast<size_t>(parts));
  std::vector<int> refused;
  std::vector<std::thread> helpers;
  refused.reserve(static_cast<size_t>(parts));
  helpers.reserve(static_cast<size_t>(parts));
  const auto run = [&](int i) {
    try {
      fn(i);
    } catch (...) {
      failed[static_cast<size_t>(i)] = std::current_exception();
    }
  };
  for (int i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(run, i);
    } catch (const std::system_error&) {
      refused.push_back(i);
    }
  }
  run(0);
  for (const int i : refused) run(i);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace kostep::platform
