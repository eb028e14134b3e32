// One file's units (rows) moved by several threads. A failure keeps the
// system error taken on the thread that failed, since each thread has its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "common/status.hpp"
#include "platform/parallel.hpp"
#include "platform/system.hpp"

namespace vantorell::platform {

// Runs move(first, end) over runs of `per_run` units of [0, count), which up
// to `threads` threads take in turn: a thread that the machine holds back
// takes fewer, rather than keeping the others waiting at the end. Returns the
// first thread's failure, with its system error in `system_error`.
template <class Move>
Status ForEachRun(std::uint32_t count, std::uint32_t per_run, unsigned threads, int &system_error,
                  Move move) {
  per_run = std::max<std::uint32_t>(per_run, 1);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::array<Status, kMaxParts> statuses;
  statuses.fill(Status::Ok);
  std::array<int, kMaxParts> errors{};
  RunTeam(threads, [&](unsigned t, Team &) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::uint64_t first = next.fetch_add(per_run, std::memory_order_relaxed);
      if (first >= count) {
        return;
      }
      const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(first + per_run, count));
      statuses[t] = move(static_cast<std::uint32_t>(first), end);
      if (statuses[t] != Status::Ok) {
        errors[t] = SystemError();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  for (unsigned t = 0; t < kMaxParts; ++t) {
    if (statuses[t] != Status::Ok) {
      system_error = errors[t];
      return statuses[t];
    }
  }
  return Status::Ok;
}

// Cuts [0, count) into `bands` even bands and runs move(band, first, n) over
// pieces of at most `per_piece` units of each, in order, one band a thread
// (fewer threads take several). Returns the first band's failure, with its
// system error in `system_error`.
template <class Move>
Status ForEachBand(std::uint32_t count, std::uint32_t per_piece, unsigned bands, int &system_error,
                   Move move) {
  bands = std::clamp(bands, 1u, kMaxParts);
  per_piece = std::max<std::uint32_t>(per_piece, 1);
  std::array<Status, kMaxParts> statuses;
  statuses.fill(Status::Ok);
  std::array<int, kMaxParts> errors{};
  RunTeam(bands, [&](unsigned member, Team &team) {
    for (unsigned band = member; band < bands; band += team.members()) {
      const auto first = static_cast<std::uint32_t>(std::uint64_t{count} * band / bands);
      const auto end = static_cast<std::uint32_t>(std::uint64_t{count} * (band + 1) / bands);
      for (std::uint32_t at = first; at < end && statuses[band] == Status::Ok;) {
        const std::uint32_t n = std::min(per_piece, end - at);
        statuses[band] = move(band, at, n);
        if (statuses[band] != Status::Ok) {
          errors[band] = SystemError();
        }
        at += n;
      }
    }
  });
  for (unsigned band = 0; band < bands; ++band) {
    if (statuses[band] != Status::Ok) {
      system_error = errors[band];
      return statuses[band];
    }
  }
  return Status::Ok;
}

} // namespace vantorell::platform
