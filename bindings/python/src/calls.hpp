// What the module's files share: calls into the C API with the GIL
// released, and a failed call's status raised as the package's exception.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "vantorell/api.h"

namespace vantorell::python {

namespace py = pybind11;

// Raises the package's exception for a failed call's status, with this
// thread's reason and the failing system call's errno (0 when none failed).
[[noreturn]] inline void Raise(std::int32_t status, const std::string &reason, int error) {
  if (status == VANTORELL_E_ARGUMENT) {
    throw py::value_error(reason);
  }
  if (status == VANTORELL_E_MEMORY) {
    PyErr_SetString(PyExc_MemoryError, reason.c_str());
    throw py::error_already_set();
  }
  const py::object errors = py::module_::import("vantorell._errors");
  const py::object exception = errors.attr("_from_status")(
      status, reason, error == 0 ? py::object(py::none()) : py::object(py::int_(error)));
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// What a call left behind, read on its own thread before the GIL is taken back.
struct Outcome {
  std::int32_t status = VANTORELL_OK;
  int error = 0;
  std::string reason;
};

template <class Call> Outcome Run(Call &&call) {
  Outcome outcome;
  {
    py::gil_scoped_release release;
    errno = 0; // a failure that made no system call leaves it so
    outcome.status = call();
    if (outcome.status != VANTORELL_OK) {
      outcome.error = errno;
      const char *text = vantorell_last_error();
      outcome.reason =
          text != nullptr && *text != '\0' ? text : vantorell_status_text(outcome.status);
    }
  }
  return outcome;
}

inline void Check(const Outcome &outcome) {
  if (outcome.status != VANTORELL_OK) {
    Raise(outcome.status, outcome.reason, outcome.error);
  }
}

// Plans (plan.cpp): vantorell.Plan.
void BindPlan(py::module_ &m);

} // namespace vantorell::python
