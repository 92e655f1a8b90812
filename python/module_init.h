// Building an extension module at import time.
//
// The entry point of a module checks the interpreter version and then hands
// a fill function to `CreateExtensionModule`, which creates the module, runs
// the fill and turns anything the fill throws into the ImportError of the
// import, carrying the exception's own text:
//
//   PyModuleDef example_def;
//   void FillExample(pybind11::module_& m) { m.def("f", &F); }
//
//   extern "C" PYBIND11_EXPORT PyObject* PyInit_example() {
//     if (!zerin::internal::CheckInterpreterVersion()) return nullptr;
//     return zerin::internal::CreateExtensionModule("example", &example_def,
//                                                   &FillExample);
//   }
//
// Unlike the binding library's module macro, a Python error raised by the
// fill is not wrapped in a generic "initialization failed" ImportError: the
// ImportError's text is the error's own type and message.

#ifndef ZERIN_PYTHON_MODULE_INIT_H_
#define ZERIN_PYTHON_MODULE_INIT_H_

#include <pybind11/pybind11.h>

#include <string>

namespace zerin {
namespace internal {

// The major.minor version of the interpreter this module was compiled for,
// e.g. "3.11".
const char* CompiledPythonVersion();

// True when `interpreter_version` (the interpreter's full version string)
// begins with `compiled_for` and the next character is not a decimal digit:
// "3.11.2 (main, ...)" and "3.11" match "3.11"; "3.110" and "3.8.1" do not.
bool InterpreterVersionMatches(const char* compiled_for,
                               const char* interpreter_version);

// The text of the ImportError raised for an interpreter that does not match.
std::string VersionMismatchMessage(const char* compiled_for,
                                   const char* interpreter_version);

// Checks the running interpreter against `CompiledPythonVersion()`. On a
// mismatch sets ImportError with `VersionMismatchMessage` and returns false.
bool CheckInterpreterVersion();

using ModuleFill = void (*)(pybind11::module_& module);

// Creates the extension module `name` from `def` (which must live as long as
// the module) and runs `fill` on it. Returns a new reference to the module,
// or null with ImportError set when creating or filling it threw; the
// ImportError's text is the exception's text (for a Python error, its type
// and message as the binding library formats them). Submodules entered in
// sys.modules before the failure stay there.
PyObject* CreateExtensionModule(const char* name, PyModuleDef* def,
                                ModuleFill fill);

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_MODULE_INIT_H_
