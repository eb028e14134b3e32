// vantorell.Plan: one picture size under one key, made once and run on many
// frames. Frames are H x W x 3 (RGB or BGR) or H x W x 4 (RGBX or BGRX, the
// fourth byte left alone) uint8 arrays whose pixels lie together in each
// row; the cipher runs with the GIL released, so threads may share a plan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "calls.hpp"
#include "vantorell/api.h"

namespace vantorell::python {

namespace {

// Gives Python a class that holds a library plan and ciphers numpy frames with it. MakePlan turns
// the Python key into the library's raw form, builds the plan and keeps it behind a shared pointer
// with its size. Each encrypt or decrypt goes through Apply: Target settles which array to write,
// Layout picks the pixel code, then the library works on that array in place. Bad arguments raise
// Python exceptions before the cipher starts, and library status codes go through Check.
struct Plan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<vantorell_plan> plan;
};

// The key crosses over as text: str(key) must give the key file's line, such as "0123abcd:ff8000",
// which the library then parses.
vantorell_key RawKey(const py::object &key) {
  const py::object key_type = py::module_::import("vantorell._vantorell").attr("Key");
  if (!py::isinstance(key, key_type)) {
    throw py::type_error("key must be a vantorell.Key, not " +
                         std::string(py::str(py::type::of(key).attr("__name__"))));
  }
  const std::string line = py::str(key);
  vantorell_key raw{};
  if (const std::int32_t status = vantorell_key_parse(line.data(), line.size(), &raw);
      status != VANTORELL_OK) {
    // The reason is valid only until this thread's next library call, so it is read at once.
    Raise(status, vantorell_last_error(), 0);
  }
  return raw;
}

Plan MakePlan(const py::object &key, std::uint32_t width, std::uint32_t height, unsigned threads) {
  const vantorell_key raw = RawKey(key);
  vantorell_options options{};
  // The library refuses options whose size is zero. The other fields stay at zero, their defaults.
  options.size = sizeof options;
  options.threads = threads;
  vantorell_plan *made = nullptr;
  Check(Run([&] { return vantorell_plan_create(&raw, width, height, &options, &made); }));
  // Copies of Plan share one library plan, which is freed when the last owner lets go.
  return Plan{width, height, std::shared_ptr<vantorell_plan>(made, vantorell_plan_free)};
}

// Any count but 4 is taken as 3, so Target must have checked the shape first. "BGR" with 4
// channels gives VANTORELL_BGRX (2), which Apply turns into 0x102 by adding the row order.
std::uint32_t Layout(const std::string &order, py::ssize_t channels) {
  const bool four = channels == 4;
  if (order == "RGB") {
    return four ? VANTORELL_RGBX : VANTORELL_RGB;
  }
  if (order == "BGR") {
    return four ? VANTORELL_BGRX : VANTORELL_BGR;
  }
  throw py::value_error("order must be 'RGB' or 'BGR', not '" + order + "'");
}

// The array to cipher in place: `out` (given `frame`'s pixels first, unless
// it is `frame`), or a new copy of `frame`.
py::array Target(const Plan &plan, const py::array &frame, const py::object &out) {
  const std::string shape =
      "(" + std::to_string(plan.height) + ", " + std::to_string(plan.width) + ", 3 or 4)";
  // This compares object identity, which works because numpy keeps a single object for its
  // built-in uint8 dtype.
  if (!frame.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error("the frame must have dtype uint8, not " +
                         std::string(py::str(frame.dtype())));
  }
  // ndim is tested first so that no missing axis is read. Height comes before width: a 640x480
  // plan takes (480, 640, 3).
  if (frame.ndim() != 3 || frame.shape(0) != plan.height || frame.shape(1) != plan.width ||
      (frame.shape(2) != 3 && frame.shape(2) != 4)) {
    throw py::value_error("the frame must have the shape " + shape + ", not " +
                          std::string(py::str(py::getattr(frame, "shape"))));
  }
  const py::module_ numpy = py::module_::import("numpy");
  if (out.is_none()) {
    // C order packs the copy, so it passes Apply's stride checks even when the frame is a flipped
    // or transposed view.
    return numpy.attr("array")(frame, py::arg("order") = "C");
  }
  if (!py::isinstance<py::array>(out)) {
    throw py::type_error("out must be a numpy array, not " +
                         std::string(py::str(py::type::of(out).attr("__name__"))));
  }
  py::array target = py::reinterpret_borrow<py::array>(out);
  // The shapes must match exactly, channels included, since copyto would otherwise broadcast a
  // smaller frame.
  if (!target.dtype().is(py::dtype::of<std::uint8_t>()) ||
      !py::getattr(target, "shape").equal(py::getattr(frame, "shape"))) {
    throw py::value_error("out must be a uint8 array of the frame's shape");
  }
  if (!target.writeable()) {
    throw py::value_error("out is read-only");
  }
  if (!target.is(frame)) {
    numpy.attr("copyto")(target, frame);
  }
  return target;
}

py::array Apply(bool encrypt, const Plan &plan, const py::array &frame, const py::object &out,
                const std::string &order, unsigned threads) {
  py::array target = Target(plan, frame, out);
  const py::ssize_t channels = target.shape(2);
  const std::uint32_t layout = Layout(order, channels) | VANTORELL_TOP_DOWN;
  // Numpy gives no meaning to the stride of an axis of length 1, so those are skipped. For 640 RGB
  // pixels a row stride of 1920 or more passes, so a crop of a wider array is fine, while a
  // flipped view's negative stride is refused.
  if (target.strides(2) != 1 || (plan.width > 1 && target.strides(1) != channels) ||
      (plan.height > 1 && target.strides(0) < channels * target.shape(1))) {
    throw py::value_error("out must hold its pixels together in rows, top row first");
  }
  auto *pixels = static_cast<std::uint8_t *>(target.mutable_data());
  // With a single row the array's own stride may be anything, yet the library checks it against
  // the row's width, so it is computed.
  const std::ptrdiff_t stride =
      plan.height > 1 ? target.strides(0) : static_cast<std::ptrdiff_t>(channels * plan.width);
  vantorell_options options{};
  options.size = sizeof options;
  options.threads = threads;
  // A plan must not be freed while a call runs on it; this extra owner holds it until the cipher
  // returns.
  const std::shared_ptr<vantorell_plan> keep = plan.plan;
  // The lambda uses only plain pointers and numbers, taken beforehand, because it must touch no
  // Python object without the GIL.
  Check(Run([&] {
    return encrypt ? vantorell_plan_encrypt_pixels(keep.get(), pixels, stride, layout, &options)
                   : vantorell_plan_decrypt_pixels(keep.get(), pixels, stride, layout, &options);
  }));
  return target;
}

} // namespace

void BindPlan(py::module_ &m) {
  py::class_<Plan> plan_class(m, "Plan", R"(The cipher for one picture size under one key.

Plan(key, width, height, threads=0) makes it once (4 bytes a pixel); then
plan.encrypt(frame) and plan.decrypt(frame) run it on frames of that size,
giving the pixels that vantorell.encrypt and vantorell.decrypt give. Any
number of threads may run one plan at once.)");
  plan_class.attr("__module__") = "vantorell";
  const char *run_doc = "Returns the frame (an H x W x 3 or H x W x 4 uint8 array, top row "
                        "first, in `order`) %s; with out=, writes into out (which may be the "
                        "frame itself) and returns it. threads=0 uses every core.";
  // Fills the template's single %s, so both methods share one text.
  const auto doc = [&](const char *verb) {
    std::string text(run_doc);
    return text.replace(text.find("%s"), 2, verb);
  };
  static const std::string encrypt_doc = doc("encrypted");
  static const std::string decrypt_doc = doc("decrypted");
  // Width and height are read-only because the plan's tables are made for that size. Everything
  // after frame must be named, as in plan.encrypt(frame, out=frame).
  plan_class
      .def(py::init(&MakePlan), py::arg("key"), py::arg("width"), py::arg("height"),
           py::arg("threads") = 0)
      .def_property_readonly("width", [](const Plan &p) { return p.width; })
      .def_property_readonly("height", [](const Plan &p) { return p.height; })
      .def(
          "encrypt",
          [](const Plan &p, const py::array &frame, const py::object &out, const std::string &order,
             unsigned threads) { return Apply(true, p, frame, out, order, threads); },
          py::arg("frame"), py::kw_only(), py::arg("out") = py::none(), py::arg("order") = "RGB",
          py::arg("threads") = 0, encrypt_doc.c_str())
      .def(
          "decrypt",
          [](const Plan &p, const py::array &frame, const py::object &out, const std::string &order,
             unsigned threads) { return Apply(false, p, frame, out, order, threads); },
          py::arg("frame"), py::kw_only(), py::arg("out") = py::none(), py::arg("order") = "RGB",
          py::arg("threads") = 0, decrypt_doc.c_str())
      .def("__repr__", [](const Plan &p) {
        return "<vantorell.Plan " + std::to_string(p.width) + "x" + std::to_string(p.height) + ">";
      });
}

} // namespace vantorell::python
