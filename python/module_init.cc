#include "python/module_init.h"

#include <cxxabi.h>

#include <cctype>
#include <cstring>
#include <exception>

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
  try {
    // Sets up the binding library's shared state (and the interpreter's
    // thread support) before the first binding object exists.
    py::detail::get_internals();
    py::module_ module =
        py::module_::create_extension_module(name, nullptr, def);
    fill(module);
    return module.release().ptr();
  } catch (py::error_already_set& e) {
    const std::string text = e.what();
    PyErr_SetString(PyExc_ImportError, text.c_str());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "Caught an unknown exception!");
  }
  return nullptr;
}

}  // namespace internal
}  // namespace zerin
