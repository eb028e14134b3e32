// vantorell._vantorell: the C API and the diagnostics for Python. The work
// runs with the GIL released; arrays are checked here, the rest of the
// argument handling (PIL images, out=, threads) is in vantorell/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "vantorell/api.h"

#include "calls.hpp"

namespace py = pybind11;

using vantorell::python::Check;
using vantorell::python::Outcome;
using vantorell::python::Raise;
using vantorell::python::Run;

namespace {

// The pixel, file and measuring functions take one path: arguments are checked and converted while
// the GIL is held, Run makes the C call without it and collects the status, errno and reason, and
// Check raises the matching exception once the GIL is back. Progress carries a Python callback
// into such a call and keeps its exception, which is raised ahead of the call's own status.
// transform works in place and returns False for a layout it cannot hand over, while the measuring
// functions make a contiguous copy if they need one. Keys are copied out of their Python object
// before a call that releases the GIL.
struct Key {
  vantorell_key raw{};
};

// A path as the OS takes it: str and os.PathLike through os.fsencode, bytes as they are.
std::string FsPath(const py::object &path, const char *what) {
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  std::string text = encoded;
  // The library takes paths as C strings, so a NUL inside one would cut it short and name another
  // file: "a.bmp", NUL, "x" would be read as "a.bmp".
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " contains a NUL character");
  }
  return text;
}

// A Python progress callback, called on the calling thread with the GIL taken
// back for it. Its exception stops the call and is raised once it returns;
// after one, the callback is not called again.
struct Progress {
  py::object callback;
  // Holds the exception while control goes back through the library's C frames, which a C++
  // exception must not cross.
  std::optional<py::error_already_set> raised;

  static int Call(void *context, std::uint64_t done, std::uint64_t total) {
    auto *self = static_cast<Progress *>(context);
    // Checked before the GIL is taken, as it touches no Python object. Returning 1 asks the
    // library to stop.
    if (self->raised) {
      return 1;
    }
    // Run released the GIL around the library call, so it has to be held for every Python object
    // below. It is declared outside the try block so that it is still held in the handlers, where
    // the exception is stored.
    py::gil_scoped_acquire acquire;
    try {
      // Goes by the truth of the callback's result: None, from a callback that returns nothing,
      // lets the call continue, and a true value stops it.
      return py::bool_(self->callback(done, total)) ? 1 : 0;
    } catch (py::error_already_set &error) {
      self->raised.emplace(std::move(error));
      return 1;
    } catch (...) { // nothing may cross into the library
      return 1;
    }
  }

  // Raises the callback's exception, if it raised one.
  void Rethrow() {
    if (raised) {
      // Moved out first, so that the slot is empty when the exception leaves and a second call
      // would do nothing.
      py::error_already_set error = std::move(*raised);
      raised.reset();
      throw error;
    }
  }
};

// The options keep the address of progress, so it must outlive the call they are used for; the
// callers hold both in the same scope.
vantorell_options Options(unsigned threads, bool sync, Progress &progress) {
  vantorell_options options{};
  options.size = sizeof options;
  options.threads = threads;
  // The library's flag is the negative one: sync = true sets no flag.
  options.flags = sync ? 0u : static_cast<std::uint32_t>(VANTORELL_NO_SYNC);
  // Without a callback the library gets no function at all, so a call without progress never has
  // to take the GIL back.
  if (!progress.callback.is_none()) {
    options.progress = &Progress::Call;
    options.context = &progress;
  }
  return options;
}

// An H x W x 3 uint8 array, or TypeError / ValueError.
py::array CheckedArray(const py::handle &object, const char *what) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(what) + " must be a numpy array or a PIL RGB image, not " +
                         std::string(py::str(py::type::of(object).attr("__name__"))));
  }
  py::array array = py::reinterpret_borrow<py::array>(object);
  // By kind and size, not identity: a uint8 dtype may carry metadata.
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(std::string(what) + " must have dtype uint8, not " +
                         std::string(py::str(array.dtype())));
  }
  // The dimensions are counted first, because asking a two-dimensional array for shape(2) would
  // raise an error of its own.
  if (array.ndim() != 3 || array.shape(2) != 3) {
    throw py::value_error(std::string(what) + " must have the shape (height, width, 3), not " +
                          std::string(py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                              array.shape(), array.shape() + array.ndim()))))));
  }
  // Later arithmetic, such as height - 1 on an unsigned value in Transform, relies on both sides
  // being at least 1.
  if (array.shape(0) == 0 || array.shape(1) == 0) {
    throw py::value_error(std::string(what) + " has no pixels");
  }
  constexpr auto kMax = static_cast<py::ssize_t>(std::numeric_limits<std::uint32_t>::max());
  // Makes the callers' casts of both sides to 32 bits lossless.
  if (array.shape(0) > kMax || array.shape(1) > kMax) {
    Raise(VANTORELL_E_TOO_LARGE, std::string(what) + " is too large", 0);
  }
  return array;
}

// Returns false, for the caller's copy, unless the picture is beyond the
// format's limit: that is refused before the copy is made.
bool RefuseCopy(std::uint32_t width, std::uint32_t height) {
  // The product is taken in 64 bits: 70,000 x 70,000 is 4,900,000,000, which would wrap round in
  // 32.
  if (std::uint64_t{width} * height > VANTORELL_MAX_PIXELS) {
    Raise(VANTORELL_E_TOO_LARGE,
          std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
              std::to_string(VANTORELL_MAX_PIXELS) + " are read",
          0);
  }
  return false;
}

// Encrypts or decrypts a writable array in place when its rows are 3-byte
// pixels a fixed distance apart, either way up; returns false for any other
// layout, which the caller runs through a contiguous copy.
bool Transform(bool encrypt, const py::object &object, const Key &key, bool bgr, unsigned threads,
               const py::object &callback) {
  py::array array = CheckedArray(object, "pixels");
  // Comes before the layout checks, so a read-only array raises whatever its strides, and False is
  // left to mean only that a copy is needed.
  if (!array.writeable()) {
    throw py::value_error("the array is read-only");
  }
  const auto height = static_cast<std::uint32_t>(array.shape(0));
  const auto width = static_cast<std::uint32_t>(array.shape(1));
  // With a width of 1 there is no second pixel to step to, so the stride of that axis says nothing
  // and is not checked.
  if (array.strides(2) != 1 || (width > 1 && array.strides(1) != 3)) {
    return RefuseCopy(width, height);
  }
  // Signed, because it is compared with strides that are negative for a flipped view.
  const auto row = static_cast<ptrdiff_t>(width) * 3;
  auto *first = static_cast<std::uint8_t *>(array.mutable_data());
  // A single row has no next row, so its stride may be any number; the packed row length stands in
  // for it.
  ptrdiff_t stride = height == 1 ? row : array.strides(0);
  std::uint32_t layout = bgr ? VANTORELL_BGR : VANTORELL_RGB;
  // Gaps between rows are allowed. The left 4 columns of a 10-column array have a row of 12 bytes
  // and a stride of 30, and are handled in place.
  if (stride >= row) {
    layout |= VANTORELL_TOP_DOWN;
  } else if (stride <= -row) {
    // A flipped view (a[::-1]): the lowest address holds the bottom row.
    first += static_cast<ptrdiff_t>(height - 1) * stride;
    // With 3 rows and a stride of -12, first has just moved by 2 * -12 = -24 bytes to the lowest
    // row. That step needs the negative stride, so the sign is turned only now.
    stride = -stride;
    layout |= VANTORELL_BOTTOM_UP;
  } else {
    return RefuseCopy(width, height); // rows overlap
  }
  // Copied while the GIL is held, so that the call does not read an object that belongs to Python
  // without it.
  const vantorell_key raw = key.raw;
  Progress progress{callback, {}};
  const vantorell_options options = Options(threads, true, progress);
  // The direction is a parameter so that the same arguments also serve the inverse below, which
  // runs without options and so without a callback that could stop it.
  const auto run = [&](bool forward, const vantorell_options *with) {
    return forward ? vantorell_encrypt_pixels(&raw, first, width, height, stride, layout, with)
                   : vantorell_decrypt_pixels(&raw, first, width, height, stride, layout, with);
  };
  const Outcome outcome = Run([&] { return run(encrypt, &options); });
  // Needs both conditions: a stored exception with VANTORELL_OK means that the transform ran to
  // its end and has to be undone, while with any other status the exception is simply raised
  // below.
  if (progress.raised && outcome.status == VANTORELL_OK) {
    // The callback raised once the pixels were being written, which cannot
    // stop: the inverse puts them back, so that a raise means nothing changed.
    Check(Run([&] { return run(!encrypt, nullptr); }));
  }
  // Goes before the check of the status, so the caller sees the callback's own exception and not
  // the library's report of having been stopped. If the callback only returned a true value,
  // nothing is stored and the status decides.
  progress.Rethrow();
  Check(outcome);
  return true;
}

void TransformFile(bool encrypt, const py::object &source, const py::object &destination,
                   const std::optional<Key> &key, unsigned threads, bool sync,
                   const py::object &callback, std::uint32_t flags, std::uint32_t format) {
  // Both paths are converted under the GIL and kept as C++ strings, whose pointers stay valid
  // until the call has returned.
  const std::string from = FsPath(source, "source");
  const std::string to = FsPath(destination, "destination");
  std::optional<vantorell_key> raw;
  if (key) {
    raw = key->raw;
  }
  Progress progress{callback, {}};
  vantorell_options options = Options(threads, sync, progress);
  // Added with OR, so that the no-sync flag set by Options is kept.
  options.flags |= flags; // the key check, depth and alpha, as the package chose them
  options.format = format;
  const Outcome outcome = Run([&] {
    // A key of None reaches the library as a null pointer.
    const vantorell_key *k = raw ? &*raw : nullptr;
    return encrypt ? vantorell_encrypt_file(k, from.c_str(), to.c_str(), &options)
                   : vantorell_decrypt_file(k, from.c_str(), to.c_str(), &options);
  });
  progress.Rethrow();
  Check(outcome);
}

// A checked H x W x 3 uint8 array with rows of 3-byte pixels and no gaps,
// as the library's measures read it: the array itself when it is so, else a
// copy (a picture beyond the format's limit is refused before any copy).
struct Pixels {
  // Owning a reference here keeps the pixels alive while the library reads them without the GIL.
  py::array array;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t layout = 0;

  Pixels(const py::object &object, const char *what, bool bgr) {
    const py::array checked = CheckedArray(object, what);
    height = static_cast<std::uint32_t>(checked.shape(0));
    width = static_cast<std::uint32_t>(checked.shape(1));
    (void)RefuseCopy(width, height);
    // NumPy returns the same array when it is already contiguous and copies it otherwise. A
    // flipped or sliced view thus comes out with its rows in index order and no gaps, which is why
    // the layout is fixed as top-down and the stride as width * 3.
    array = py::module_::import("numpy").attr("ascontiguousarray")(checked);
    layout = (bgr ? VANTORELL_BGR : VANTORELL_RGB) | VANTORELL_TOP_DOWN;
  }
  [[nodiscard]] const std::uint8_t *data() const {
    return static_cast<const std::uint8_t *>(array.data());
  }
  [[nodiscard]] ptrdiff_t stride() const { return static_cast<ptrdiff_t>(width) * 3; }
};

// A value of the library's measures; NaN, where it is undefined, is None.
py::object Value(double value) {
  return std::isnan(value) ? py::object(py::none()) : py::object(py::float_(value));
}

py::list Triple(const double (&values)[3]) {
  py::list out;
  for (const double value : values) {
    out.append(Value(value));
  }
  return out;
}

// The order must match the first index of vantorell_measures::correlation, since MeasuresDict
// pairs the two by position.
constexpr const char *kDirections[3] = {"horizontal", "vertical", "diagonal"};

// The measures as `vantorell analyze --json` prints them; with `passes`, the
// chi-square verdicts after the statistics.
py::dict MeasuresDict(const vantorell_measures &m, const std::int32_t *passes) {
  py::dict out;
  out["chi_square"] = Triple(m.chi_square);
  // Without verdicts the entry is left out altogether. It is added between the other two because a
  // Python dict keeps the order of insertion.
  if (passes != nullptr) {
    py::list verdicts;
    for (std::size_t c = 0; c < 3; ++c) {
      verdicts.append(py::bool_(passes[c] != 0));
    }
    out["chi_square_pass"] = verdicts;
  }
  out["entropy"] = Triple(m.entropy);
  py::dict correlation;
  for (std::size_t d = 0; d < 3; ++d) {
    correlation[kDirections[d]] = Triple(m.correlation[d]);
  }
  out["correlation"] = correlation;
  return out;
}

// Must follow the library call on the same thread, before another call to it, because the reason
// is the one the library keeps for the thread's last failure. If that text is missing or empty,
// the status's general text is used. errno is passed in, as the callers have to save it earlier.
Key KeyFrom(std::int32_t status, const vantorell_key &raw, int error) {
  if (status != VANTORELL_OK) {
    const char *text = vantorell_last_error();
    Raise(status, text != nullptr && *text != '\0' ? text : vantorell_status_text(status), error);
  }
  return Key{raw};
}

} // namespace

PYBIND11_MODULE(_vantorell, m) {
  vantorell::python::BindPlan(m);
  m.doc() = "The compiled half of the vantorell package; use the functions of vantorell itself.";
  m.attr("__version__") = vantorell_version();
  m.attr("CHI_SQUARE_CRITICAL") = VANTORELL_CHI_SQUARE_CRITICAL;

  py::class_<Key> key_class(
      m, "Key", R"(A cipher key: a nonzero 32-bit keystream seed and three chaining bytes.

str(key) gives the key file's line, "SSSSSSSS:RRGGBB" in lowercase hex;
repr(key) does not show it.)");
  // Shows the class to Python under the public package, as vantorell.Key, and not under the
  // compiled module.
  key_class.attr("__module__") = "vantorell";
  key_class
      .def(py::init([](std::uint32_t seed, std::array<std::uint8_t, 3> chain) {
             // An xorshift generator started at 0 stays at 0, so such a seed would give no
             // keystream.
             if (seed == 0) {
               throw py::value_error("the seed must not be 0");
             }
             Key key;
             key.raw.seed = seed;
             // The argument is an array of exactly three bytes, and pybind11 refuses a sequence of
             // any other length, so the copy fills the chain in full.
             std::memcpy(key.raw.chain, chain.data(), 3);
             return key;
           }),
           py::arg("seed"), py::arg("chain"),
           "Key(seed, chain): a key from its seed (nonzero) and its chaining bytes (red, green, "
           "blue).")
      .def_static(
          "parse",
          [](const py::object &text) {
            std::string line;
            if (py::isinstance<py::str>(text)) {
              // Lone surrogates pass as bytes, which no key has, so they fail as not a key.
              line = py::bytes(text.attr("encode")("utf-8", "surrogatepass"));
            } else if (py::isinstance<py::bytes>(text)) {
              line = std::string(py::bytes(text));
            } else {
              throw py::type_error("the key text must be str or bytes");
            }
            vantorell_key raw{};
            // The length goes with the text, so a NUL inside it is part of what is parsed and does
            // not end it.
            const std::int32_t status = vantorell_key_parse(line.data(), line.size(), &raw);
            // The 0 says that no system call failed, and an exception made from it carries None in
            // place of an errno.
            return KeyFrom(status, raw, 0);
          },
          py::arg("text"),
          "Returns the key of a key file's line (\"SSSSSSSS:RRGGBB\", optionally ended by LF or "
          "CRLF); raises KeyFileError when it is malformed or the seed is 0.")
      .def_static(
          "load",
          [](const py::object &path) {
            std::optional<std::string> name;
            // For None the name stays empty, and the library gets a null pointer, which selects
            // the default key file.
            if (!path.is_none()) {
              name = FsPath(path, "the key path");
            }
            vantorell_key raw{};
            std::int32_t status = 0;
            int error = 0;
            {
              py::gil_scoped_release release;
              // Cleared first, so that a failure without a system call does not report an errno
              // left over from earlier work.
              errno = 0;
              status = vantorell_key_load(name ? name->c_str() : nullptr, &raw);
              // Read before the block ends, because taking the GIL back may itself change errno.
              error = status == VANTORELL_OK ? 0 : errno;
            }
            return KeyFrom(status, raw, error);
          },
          py::arg("path") = py::none(),
          "Returns the key read from a key file (str, bytes or os.PathLike), or from the default "
          "key file when path is None; raises KeyFileError with the reason and errno.")
      .def_static(
          "generate",
          [] {
            vantorell_key raw{};
            // The same clearing as in load; here the GIL is held throughout, and errno is read
            // straight after the call.
            errno = 0;
            const std::int32_t status = vantorell_key_generate(&raw);
            return KeyFrom(status, raw, status == VANTORELL_OK ? 0 : errno);
          },
          "Returns a new key from the operating system's random source.")
      .def(
          "save",
          [](const Key &key, const py::object &path) {
            const std::string name = FsPath(path, "the key path");
            const vantorell_key raw = key.raw;
            Check(Run([&] { return vantorell_key_save(&raw, name.c_str()); }));
          },
          py::arg("path"),
          "Writes the key to a new key file, readable by its owner only; an existing file is never "
          "replaced (DestinationError with errno EEXIST).")
      .def_property_readonly(
          "seed", [](const Key &key) { return key.raw.seed; }, "The keystream seed.")
      .def_property_readonly(
          "chain",
          [](const Key &key) {
            return py::make_tuple(key.raw.chain[0], key.raw.chain[1], key.raw.chain[2]);
          },
          "The initial chaining bytes (red, green, blue).")
      .def("__str__",
           [](const Key &key) {
             // Room for the 15 characters of the line and its terminator.
             char text[16] = {};
             const std::int32_t status = vantorell_key_format(&key.raw, text);
             if (status != VANTORELL_OK) {
               Raise(status, vantorell_status_text(status), 0);
             }
             return std::string(text);
           })
      .def("__repr__", [](const Key &) { return std::string("<vantorell.Key>"); })
      .def("__eq__", [](const Key &a, const py::object &b) -> py::object {
        // Returning NotImplemented lets Python try the other operand and then fall back to
        // identity, so comparing a key with a string gives False and no exception.
        if (!py::isinstance<Key>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        const Key &other = b.cast<const Key &>();
        // Compares the fields one by one, as padding bytes after the three chaining bytes could
        // differ between equal keys.
        return py::bool_(a.raw.seed == other.raw.seed &&
                         std::memcmp(a.raw.chain, other.raw.chain, 3) == 0);
      });

  m.def("transform", &Transform, py::arg("encrypt"), py::arg("pixels"), py::arg("key"),
        py::arg("bgr"), py::arg("threads"), py::arg("progress"),
        "Encrypts or decrypts a writable H x W x 3 uint8 array in place when its pixels are 3 "
        "bytes apart; returns False for other layouts.");
  m.def("transform_file", &TransformFile, py::arg("encrypt"), py::arg("source"),
        py::arg("destination"), py::arg("key"), py::arg("threads"), py::arg("sync"),
        py::arg("progress"), py::arg("flags"), py::arg("format"),
        "Encrypts or decrypts an image file (BMP, PNG or JPEG) into a BMP or PNG.");
  // Exported from the C header, so the Python side can combine flags for transform_file without
  // writing their values a second time.
  m.attr("CHECK_KEY") = VANTORELL_CHECK_KEY;
  m.attr("DEPTH_8") = VANTORELL_DEPTH_8;
  m.attr("ALPHA_DROP") = VANTORELL_ALPHA_DROP;
  m.attr("ALPHA_KEEP") = VANTORELL_ALPHA_KEEP;
  m.attr("FORMAT_BMP") = VANTORELL_FORMAT_BMP;
  m.attr("FORMAT_PNG") = VANTORELL_FORMAT_PNG;

  m.def(
      "measure",
      [](const py::object &pixels, bool bgr) {
        // Built under the GIL and kept until the end of the function, so the pointer that the call
        // reads stays valid.
        const Pixels picture(pixels, "pixels", bgr);
        vantorell_measures measures{};
        Check(Run([&] {
          return vantorell_measure_pixels(picture.data(), picture.width, picture.height,
                                          picture.stride(), picture.layout, &measures);
        }));
        py::dict out = MeasuresDict(measures, nullptr);
        out["looks_like_noise"] = py::bool_(measures.looks_like_noise != 0);
        return out;
      },
      py::arg("pixels"), py::arg("bgr"),
      "The measures of a picture: chi_square, entropy, correlation by direction, "
      "looks_like_noise.");
  m.def(
      "difference",
      [](const py::object &a, const py::object &b, bool bgr) {
        const Pixels first(a, "a", bgr);
        const Pixels second(b, "b", bgr);
        // The call below takes one width, height, stride and layout for both pictures. With equal
        // shapes the values of the first also fit the second, because both are packed and share
        // the bgr setting.
        if (first.width != second.width || first.height != second.height) {
          throw py::value_error("a and b must have the same shape");
        }
        vantorell_difference difference{};
        Check(Run([&] {
          return vantorell_compare_pixels(first.data(), second.data(), first.width, first.height,
                                          first.stride(), first.layout, &difference);
        }));
        return py::make_tuple(difference.npcr, difference.uaci);
      },
      py::arg("a"), py::arg("b"), py::arg("bgr"), "The NPCR and UACI of two pictures.");
  m.def(
      "analyze",
      [](const py::object &pixels, const Key &key, bool bgr) {
        const Pixels picture(pixels, "pixels", bgr);
        const vantorell_key raw = key.raw;
        vantorell_analysis analysis{};
        Check(Run([&] {
          return vantorell_analyze_pixels(&raw, picture.data(), picture.width, picture.height,
                                          picture.stride(), picture.layout, nullptr, &analysis);
        }));
        // The names follow the order of analysis.changes and are joined to it by index in the loop
        // below, so a change to one order needs the same change to the other.
        constexpr const char *kChanges[VANTORELL_CHANGES] = {"pixel_first", "pixel_middle",
                                                             "pixel_last", "key_bit"};
        py::dict out, npcr, uaci;
        out["width"] = analysis.width;
        out["height"] = analysis.height;
        out["plain"] = MeasuresDict(analysis.plain, nullptr);
        // Only the encrypted picture gets chi-square verdicts; the plain one is reported without
        // them.
        out["cipher"] = MeasuresDict(analysis.cipher, analysis.chi_square_pass);
        for (std::size_t k = 0; k < VANTORELL_CHANGES; ++k) {
          npcr[kChanges[k]] = analysis.changes[k].npcr;
          uaci[kChanges[k]] = analysis.changes[k].uaci;
        }
        out["npcr"] = npcr;
        out["uaci"] = uaci;
        return out;
      },
      py::arg("pixels"), py::arg("key"), py::arg("bgr"),
      "The analysis that `vantorell analyze --json` prints, without the image's name.");
}
