// A module whose registration throws: importing it must fail with
// ImportError("x"), the text of the exception, after its first submodule was
// entered in sys.modules.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "python/module_init.h"

namespace {

void FillFailing(pybind11::module_& module) {
  module.def_submodule("partial");
  throw std::runtime_error("x");
}

PyModuleDef failing_import_def;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zerin_failing_import() {
  if (!zerin::internal::CheckInterpreterVersion()) return nullptr;
  return zerin::internal::CreateExtensionModule(
      "zerin_failing_import", &failing_import_def, &FillFailing);
}
