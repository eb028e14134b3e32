// Plans through the C API: checked like the pixel calls, then run on the
// plan's tables.
#include <memory>
#include <new>
#include <string>

#include "api/api_files.hpp"
#include "api/api_internal.hpp"
#include "cipher/plan.hpp"

// Builds a cipher once for one key and picture size, then runs it on pixels or files as often as
// the caller likes. CreatePlan hands out the handle, RunPlan and RunPlanFile borrow it as const,
// and vantorell_plan_free ends it. Key, width and height come from the plan on later calls, while
// the options are read afresh each time, so threads, pixel limit and progress may differ from
// those at creation. Each entry that returns a status does its work inside Guarded.
struct vantorell_plan {
  std::unique_ptr<vantorell::CipherPlan> cipher;
};

namespace vantorell::api {

namespace {

// Clears the caller's place as soon as it is known to exist and fills it only at the very end, so
// a refusal after that point leaves NULL there, not a stale handle.
Status CreatePlan(const vantorell_key *key, std::uint32_t width, std::uint32_t height,
                  const vantorell_options *options, vantorell_plan **plan, Failure &failure) {
  if (plan == nullptr) {
    return Refuse(failure, Status::Argument, "the plan's place is NULL");
  }
  *plan = nullptr;
  Settings settings;
  CipherKey cipher_key;
  if (const Status status = ReadOptionsAndKey(options, key, settings, cipher_key, failure);
      status != Status::Ok) {
    return status;
  }
  if (const Status status = CheckSize(width, height, settings, failure); status != Status::Ok) {
    return status;
  }
  const std::uint64_t count = std::uint64_t{width} * height;
  // Held by unique_ptr until all has succeeded: if Create gives nothing, the handle is deleted on
  // the way out.
  auto made = std::unique_ptr<vantorell_plan>(new (std::nothrow) vantorell_plan);
  if (made) {
    made->cipher = CipherPlan::Create(cipher_key, width, height, settings.threads);
  }
  // Two steps can fail here, the handle's allocation and Create, and both are reported as one
  // memory failure. The message counts four bytes a pixel: 1920 x 1080 is 2073600 pixels, so
  // 8294400 bytes.
  if (!made || !made->cipher) {
    return Refuse(failure, Status::Memory,
                  "no memory for the plan's " + std::to_string(count * 4) + " bytes");
  }
  *plan = made.release();
  return Status::Ok;
}

// A plan's calls start alike: the plan there, the options read.
Status TakePlan(const vantorell_plan *plan, const vantorell_options *options, Settings &settings,
                Failure &failure) {
  // A handle without a cipher is refused like NULL, since the callers dereference plan->cipher
  // straight after this.
  if (plan == nullptr || !plan->cipher) {
    return Refuse(failure, Status::Argument, "the plan is NULL");
  }
  return ReadOptions(options, settings, failure);
}

// Unlike RunPixels, this neither packs nor reorders the pixels beforehand: the caller's layout is
// described to the cipher in a FrameLayout instead.
std::int32_t RunPlan(const vantorell_plan *plan, std::uint8_t *pixels, std::ptrdiff_t stride,
                     std::uint32_t layout, const vantorell_options *options,
                     bool encrypt) noexcept {
  return Guarded([&](Failure &failure) {
    Settings settings;
    if (const Status status = TakePlan(plan, options, settings, failure); status != Status::Ok) {
      return status;
    }
    const CipherPlan &cipher = *plan->cipher;
    CallerPicture picture{};
    // The limit in this call's options applies again, even to a plan already made: a 1000 x 1000
    // plan run with max_pixels at 500000 is refused as TooLarge.
    if (const Status status = Check(pixels, cipher.width(), cipher.height(), stride, layout,
                                    settings, picture, failure);
        status != Status::Ok) {
      return status;
    }
    // Two units a pixel, as in RunPixels, widened before doubling so that it cannot wrap at 32
    // bits. A 640 x 480 plan reports 0 of 614400 at the start and 614400 of 614400 at the end.
    const std::uint64_t total = std::uint64_t{cipher.count()} * 2;
    // The only place where the progress function can cancel: the cipher has not run, so the pixels
    // are as the caller left them.
    if (const Status status = ProgressStart(settings, total, failure); status != Status::Ok) {
      return status;
    }
    const FrameLayout frame{picture.pixels, picture.stride,
                            static_cast<std::uint32_t>(picture.pixel_bytes), picture.top_down,
                            picture.bgr};
    const Status status =
        encrypt ? cipher.Encrypt(frame, settings.threads) : cipher.Decrypt(frame, settings.threads);
    // Returns before ProgressEnd, so a failed run never reports its total as done.
    if (status != Status::Ok) {
      return Refuse(failure, status,
                    "no memory for this thread's " +
                        std::to_string(cipher.ScratchBytes(settings.threads)) +
                        " bytes of scratch");
    }
    ProgressEnd(settings, total);
    return Status::Ok;
  });
}

// A file through the file calls' route, with the plan's cipher in place of
// a fresh shuffle.
std::int32_t RunPlanFile(const vantorell_plan *plan, const char *source, const char *destination,
                         const vantorell_options *options, bool encrypt) noexcept {
  return Guarded([&](Failure &failure) {
    Settings settings;
    if (const Status status = TakePlan(plan, options, settings, failure); status != Status::Ok) {
      return status;
    }
    if (const Status status = CheckPaths(source, destination, failure); status != Status::Ok) {
      return status;
    }
    const CipherPlan &cipher = *plan->cipher;
    // The route borrows the cipher by pointer, so the plan must outlive this call. The key comes
    // from the plan too, as the caller gives none.
    return RunContentFile(encrypt, cipher.key(), source, destination, settings, failure, &cipher);
  });
}

} // namespace

} // namespace vantorell::api

extern "C" {

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_plan_create(const vantorell_key *key,
                                                              uint32_t width, uint32_t height,
                                                              const vantorell_options *options,
                                                              vantorell_plan **plan) {
  return vantorell::api::Guarded([&](vantorell::Failure &failure) {
    return vantorell::api::CreatePlan(key, width, height, options, plan, failure);
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_encrypt_pixels(const vantorell_plan *plan, uint8_t *pixels, ptrdiff_t stride,
                              uint32_t layout, const vantorell_options *options) {
  return vantorell::api::RunPlan(plan, pixels, stride, layout, options, true);
}

VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_decrypt_pixels(const vantorell_plan *plan, uint8_t *pixels, ptrdiff_t stride,
                              uint32_t layout, const vantorell_options *options) {
  return vantorell::api::RunPlan(plan, pixels, stride, layout, options, false);
}

VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_encrypt_file(const vantorell_plan *plan, const char *source, const char *destination,
                            const vantorell_options *options) {
  return vantorell::api::RunPlanFile(plan, source, destination, options, true);
}

VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_decrypt_file(const vantorell_plan *plan, const char *source, const char *destination,
                            const vantorell_options *options) {
  return vantorell::api::RunPlanFile(plan, source, destination, options, false);
}

// Takes the cipher with it, and NULL is harmless. No count of running calls is kept, so the caller
// must let them finish first and must not use the handle again.
VANTORELL_API_FN void VANTORELL_CALL vantorell_plan_free(vantorell_plan *plan) {
  delete plan;
}

} // extern "C"
