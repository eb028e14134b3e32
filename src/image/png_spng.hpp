// What the PNG decoder and encoder share: libspng's context and the
// signature. Only for builds with libspng.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <spng.h>

#include "common/status.hpp"

namespace vantorell::png {

inline constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                           '\r', '\n', 0x1a, '\n'};

struct ContextDeleter {
  void operator()(spng_ctx *ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

inline std::uint32_t LoadBig32(const std::uint8_t *p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

template <class T> Result<T> Refuse(Failure *failure, Status status, std::string reason) {
  return SetFailure(failure, status, {}, std::move(reason));
}

} // namespace vantorell::png
