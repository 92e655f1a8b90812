#include "python/module_init.h"

#include <cxxabi.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "python/host_calls.h"

namespace zerin {
namespace internal {

namespace py = pybind11;

const char* CompiledPythonVersion() {
  return PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(
      PY_MINOR_VERSION);
}

bool InterpreterVersionMatches(const char* compiled_for,
                               const char* interpreter_version) {
  if (compiled_for == nullptr || interpreter_version == nullptr) return false;
  const size_t length = std::strlen(compiled_for);
  if (std::strncmp(interpreter_version, compiled_for, length) != 0) {
    return false;
  }
  // The next character is the terminating zero when the strings are equal.
  return !std::isdigit(static_cast<unsigned char>(interpreter_version[length]));
}

std::string VersionMismatchMessage(const char* compiled_for,
                                   const char* interpreter_version) {
  std::string message =
      "Python version mismatch: module was compiled for Python ";
  message += compiled_for;
  message += ", but the interpreter version is incompatible: ";
  message += interpreter_version;
  message += ".";
  return message;
}

bool CheckInterpreterVersion() {
  const char* compiled_for = CompiledPythonVersion();
  const char* running = Py_GetVersion();
  if (InterpreterVersionMatches(compiled_for, running)) return true;
  PyErr_SetString(PyExc_ImportError,
                  VersionMismatchMessage(compiled_for, running).c_str());
  return false;
}

PyObject* CreateExtensionModule(const char* name, PyModuleDef* def,
                                ModuleFill fill) {
  std::exception_ptr failure;
  try {
    // Sets up the binding library's shared state (and the interpreter's
    // thread support) before the first binding object exists.
    py::detail::get_internals();
    py::module_ module =
        py::module_::create_extension_module(name, nullptr, def);
    fill(module);
    return module.release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Turned into ImportError outside the handlers: the text of a Python
  // exception is made by Python code, which may end the thread.
  const InspectedException inspected = Inspect(failure);
  if (inspected.python != nullptr) {
    std::string text;
    try {
      text = inspected.python->what();
    } catch (abi::__forced_unwind&) {
      // The thread ends without the interpreter lock: the exception stays.
      Abandon(failure);
      throw;
    }
    PyErr_SetString(PyExc_ImportError, text.c_str());
  } else {
    PyErr_SetString(PyExc_ImportError, inspected.standard != nullptr
                                           ? inspected.standard->what()
                                           : "Caught an unknown exception!");
  }
  return nullptr;
}

}  // namespace internal
}  // namespace zerin
