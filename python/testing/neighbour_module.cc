// A module of another project that the host's process may hold beside
// zerin: built with the binding library alone, as any project builds one,
// with classes that copy and pickle as the library lets them (by state).
// The tests import it before and after zerin and expect its classes to
// behave as they do without zerin.

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Point {
  int x = 0;
  int y = 0;
};

}  // namespace

PYBIND11_MODULE(neighbour, m) {
  py::class_<Point>(m, "Point")
      .def(py::init<int, int>())
      .def_readwrite("x", &Point::x)
      .def_readwrite("y", &Point::y)
      .def("__eq__",
           [](const Point& a, const Point& b) {
             return a.x == b.x && a.y == b.y;
           })
      .def(py::pickle(
          [](const Point& p) { return py::make_tuple(p.x, p.y); },
          [](const py::tuple& state) {
            return Point{state[0].cast<int>(), state[1].cast<int>()};
          }));
}
