// The API's images by content: load a BMP, PNG or JPEG file into memory,
// save one as BMP or PNG.
#include <cstdlib>

#include "api/api_internal.hpp"

using vantorell::Failure;
using vantorell::Status;
using vantorell::api::Guarded;
using vantorell::api::Refuse;

extern "C" {

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load(const char *,
                                                             const vantorell_options *,
                                                             vantorell_image **image) {
  return Guarded([&](Failure &failure) {
    if (image != nullptr) {
      *image = nullptr;
    }
    return Refuse(failure, Status::Format, "images by content are not built yet");
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load_memory(const void *, size_t,
                                                                    const vantorell_options *,
                                                                    vantorell_image **image) {
  return vantorell_image_load(nullptr, nullptr, image);
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_save(const vantorell_image *, const char *,
                                                             uint32_t, const vantorell_options *) {
  return Guarded([&](Failure &failure) {
    return Refuse(failure, Status::Format, "images by content are not built yet");
  });
}

VANTORELL_API_FN void VANTORELL_CALL vantorell_image_free(vantorell_image *image) {
  std::free(image);
}

} // extern "C"
